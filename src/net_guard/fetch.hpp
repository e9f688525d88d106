#pragma once
// Guarded GETs that follow redirects by hand, checking every hop.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net_guard/http_client.hpp"

namespace corvanta::net_guard {

inline constexpr std::uint64_t kIndexerBodyLimit = 8u << 20;
inline constexpr int kMaxRedirects = 6;

// One hop of a redirect chain: narrows the private allowance, checks the URL
// and picks the client that matches the allowance.
Result<const HttpClient*, FetchError> prepare_hop(const NetGuard& guard, bool& allowance, const Url& url,
                                                  const std::vector<UrlOrigin>& trusted);

struct FetchedBody {
  std::uint16_t status = 0;
  std::string body;
};

// One guarded GET of an indexer URL, at most 6 redirects followed. Every
// final non-redirect status comes back with its body (at most 8 MiB); the
// caller judges the status. `timeout` applies to each request; a raised
// `cancel` ends the request in flight (its transfer too).
boost::asio::awaitable<Result<FetchedBody, FetchError>> fetch_indexer(NetGuard guard,
                                                                      std::chrono::milliseconds timeout,
                                                                      std::string url,
                                                                      std::vector<UrlOrigin> trusted,
                                                                      async::CancelToken cancel = {});

}  // namespace corvanta::net_guard
