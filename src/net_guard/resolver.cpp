#include "net_guard/resolver.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvanta::net_guard {
namespace {

Result<AddressList, ResolveError> getaddrinfo_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) return err(ResolveError{ResolveError::Kind::Other, ::gai_strerror(rc)});
  AddressList out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

class SystemLookup final : public NameLookup {
 public:
  explicit SystemLookup(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<AddressList, ResolveError> lookup(const std::string& host) const override {
    // getaddrinfo cannot be interrupted: it runs on a thread of its own that
    // may outlive this call; the shared slot keeps its result alive.
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Result<AddressList, ResolveError>> result;
    };
    auto slot = std::make_shared<Slot>();
    std::thread([slot, host] {
      auto r = getaddrinfo_blocking(host);
      std::lock_guard lock(slot->m);
      slot->result.emplace(std::move(r));
      slot->cv.notify_all();
    }).detach();
    std::unique_lock lock(slot->m);
    if (!slot->cv.wait_for(lock, limit_, [&] { return slot->result.has_value(); }))
      return err(ResolveError{ResolveError::Kind::TimedOut, "DNS resolution timed out for " + host});
    return std::move(*slot->result);
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<const NameLookup> system_lookup(std::chrono::milliseconds limit) {
  return std::make_shared<SystemLookup>(limit);
}

GuardedResolver::GuardedResolver(bool allow_private, std::shared_ptr<const NameLookup> lookup)
    : allow_private_(allow_private), lookup_(lookup ? std::move(lookup) : system_lookup()) {}

Result<AddressList, ResolveError> GuardedResolver::resolve(const std::string& host) const {
  auto found = lookup_->lookup(host);
  if (!found) return found;
  if (found->empty())
    return err(ResolveError{ResolveError::Kind::NotFound, "DNS resolution returned no addresses for " + host});
  for (const address& ip : *found) {
    if (is_blocked_ip(ip, allow_private_))
      return err(ResolveError{ResolveError::Kind::PermissionDenied,
                              "SSRF blocked: " + host + " resolved to forbidden IP " + address_text(ip)});
  }
  return found;
}

}  // namespace corvanta::net_guard
