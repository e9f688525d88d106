/*
 * Resolves host names under a time limit and refuses a name if even one of its addresses is
 * forbidden. GuardedResolver asks a NameLookup, by default SystemLookup, which queues the name in
 * one process-wide BlockingLookupPool. There a worker runs getaddrinfo while the caller waits on
 * the job's own condition. getaddrinfo can't be interrupted, so a caller whose time is up leaves
 * and the worker finishes alone.
 */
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
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvanta::net_guard {
namespace {

Result<AddressList, ResolveError> getaddrinfo_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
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

// Four lookups can run while 64 more wait; the next one is refused.
constexpr std::size_t kResolverThreads = 4;
constexpr std::size_t kMaxQueuedLookups = 64;

BlockingLookupPool& system_pool() {
  // Never destroyed: a worker may sit in getaddrinfo when the process ends.
  static auto* pool = new BlockingLookupPool(getaddrinfo_blocking, kResolverThreads, kMaxQueuedLookups);
  return *pool;
}

class SystemLookup final : public NameLookup {
 public:
  explicit SystemLookup(std::chrono::milliseconds limit) : limit_(limit) {}
  Result<AddressList, ResolveError> lookup(const std::string& host) const override {
    return system_pool().lookup(host, limit_);
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

// Everything the threads share. The mutex m guards the queue, stopping, and each job's result and
// abandoned flag.
struct BlockingLookupPool::State {
  // Held by both the caller and the worker, so it lasts until the later of the two lets go.
  struct Job {
    std::string host;
    std::optional<Result<AddressList, ResolveError>> result;
    bool abandoned = false;
    std::condition_variable done;
  };
  Fn fn;
  std::size_t max_queued;
  std::mutex m;
  std::condition_variable work;
  std::deque<std::shared_ptr<Job>> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  void run() {
    std::unique_lock lock(m);
    for (;;) {
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      // Awake with an empty queue means stopping is set.
      if (queue.empty()) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      if (job->abandoned) continue;
      // fn may block for long, so the lock is released for it; otherwise the other workers and the
      // callers' time-outs would be stuck behind it.
      lock.unlock();
      auto r = fn(job->host);
      lock.lock();
      job->result.emplace(std::move(r));
      job->done.notify_all();
    }
  }
};

BlockingLookupPool::BlockingLookupPool(Fn fn, std::size_t threads, std::size_t max_queued)
    : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  state_->max_queued = max_queued;
  for (std::size_t i = 0; i < threads; ++i)
    state_->workers.emplace_back([st = state_] { st->run(); });
}

BlockingLookupPool::~BlockingLookupPool() {
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    for (auto& job : state_->queue) job->abandoned = true;
    state_->queue.clear();
  }
  state_->work.notify_all();
  // Waits for lookups already running, so this can take as long as fn does; system_pool avoids
  // that by never being destroyed.
  for (auto& t : state_->workers) t.join();
}

Result<AddressList, ResolveError> BlockingLookupPool::lookup(const std::string& host,
                                                            std::chrono::milliseconds limit) {
  auto job = std::make_shared<State::Job>();
  job->host = host;
  std::unique_lock lock(state_->m);
  // Only waiting jobs count, including abandoned ones that no worker has taken off yet.
  if (state_->queue.size() >= state_->max_queued)
    return err(ResolveError{ResolveError::Kind::Other, "DNS resolver busy for " + host});
  state_->queue.push_back(job);
  state_->work.notify_one();
  // The limit covers the time in the queue as well as the lookup. On time-out the flag makes a
  // worker skip the job if it hasn't started; a lookup under way runs on, and its result goes
  // unread.
  if (!job->done.wait_for(lock, limit, [&] { return job->result.has_value(); })) {
    job->abandoned = true;
    return err(ResolveError{ResolveError::Kind::TimedOut, "DNS resolution timed out for " + host});
  }
  return std::move(*job->result);
}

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
  // A name with one permitted and one forbidden address is refused as a whole, not cut down to the
  // permitted one.
  for (const address& ip : *found) {
    if (!is_blocked_ip(ip, allow_private_)) continue;
    // The caller learns that the name is refused, not where it points: the
    // address would map the internal DNS for whoever may name a URL. The log
    // keeps it.
    std::fprintf(stderr, "[corvanta] outbound request refused: %s resolved to forbidden IP %s\n", host.c_str(),
                 address_text(ip).c_str());
    return err(ResolveError{ResolveError::Kind::PermissionDenied,
                            "SSRF blocked: " + host + " resolved to a forbidden address"});
  }
  return found;
}

}  // namespace corvanta::net_guard
