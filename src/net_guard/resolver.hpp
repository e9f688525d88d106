#pragma once
// Name resolution for guarded clients: a replaceable lookup (the system's by
// default, a stub in tests) wrapped by the check of every address it gives.
#include <memory>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "net_guard/address.hpp"

namespace corvanta::net_guard {

struct ResolveError {
  enum class Kind { Other, TimedOut, NotFound, PermissionDenied };
  Kind kind = Kind::Other;
  std::string message;
};

using AddressList = std::vector<address>;

// A plain name lookup: addresses in the order the source gives them.
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  virtual Result<AddressList, ResolveError> lookup(const std::string& host) const = 0;
};

// The system resolver under a time limit (5 s by default). A lookup that
// outlives the limit finishes on its own thread and is then discarded.
std::shared_ptr<const NameLookup> system_lookup(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The resolver of one guarded client: refuses the whole lookup when any
// address it gives is forbidden.
class GuardedResolver {
 public:
  GuardedResolver(bool allow_private, std::shared_ptr<const NameLookup> lookup);
  Result<AddressList, ResolveError> resolve(const std::string& host) const;
  bool allow_private() const { return allow_private_; }

 private:
  bool allow_private_;
  std::shared_ptr<const NameLookup> lookup_;
};

}  // namespace corvanta::net_guard
