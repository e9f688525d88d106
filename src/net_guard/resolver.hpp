#pragma once
// Name resolution for guarded clients: a replaceable lookup (the system's by
// default, a stub in tests) wrapped by the check of every address it gives.
#include <chrono>
#include <functional>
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

// Blocking lookups (getaddrinfo cannot be interrupted) on a fixed set of
// threads with a bounded queue: no thread per lookup, a lookup that hangs
// holds one worker at most, and a full queue refuses at once. A caller waits
// up to its limit; a job whose caller gave up is skipped or its answer dropped.
class BlockingLookupPool {
 public:
  using Fn = std::function<Result<AddressList, ResolveError>(const std::string&)>;
  BlockingLookupPool(Fn fn, std::size_t threads, std::size_t max_queued);
  // Waits for the workers: `fn` must return.
  ~BlockingLookupPool();
  BlockingLookupPool(const BlockingLookupPool&) = delete;
  BlockingLookupPool& operator=(const BlockingLookupPool&) = delete;
  Result<AddressList, ResolveError> lookup(const std::string& host, std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The system resolver under a time limit (5 s by default), on one process-wide
// pool of 4 workers with at most 64 lookups queued.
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
