/*
 * Fetches an indexer URL and follows redirects itself, one request per hop. Each hop's URL goes
 * through prepare_hop, which checks it and picks the client before anything is sent, so a redirect
 * target meets check_url just as the first URL does. The loop ends with the first answer outside
 * 3xx or with an error.
 */
#include "net_guard/fetch.hpp"
#include "lib/white_space.hpp"

namespace corvanta::net_guard {
Result<const HttpClient*, FetchError> prepare_hop(const NetGuard& guard, bool& allowance, const Url& url,
                                                  const std::vector<UrlOrigin>& trusted) {
  // allowance lives in the caller's loop and comes in by reference, so what one hop leaves in it
  // is where the next hop starts.
  const bool allow = keep_private_allowance(allowance, url, trusted);
  if (auto checked = check_url(url, allow); !checked) return err(std::move(checked).error());
  return &guard.client(allow);
}

boost::asio::awaitable<Result<FetchedBody, FetchError>> fetch_indexer(NetGuard guard,
                                                                      std::chrono::milliseconds timeout,
                                                                      std::string url_text,
                                                                      std::vector<UrlOrigin> trusted,
                                                                      async::CancelToken cancel) {
  auto parsed = Url::parse(std::string(trim_ascii(url_text)));
  if (!parsed) co_return err(FetchError::blocked("invalid indexer URL: " + parsed.error()));
  Url url = std::move(*parsed);
  bool allowance = true;
  for (int hop = 0;; ++hop) {
    auto client = prepare_hop(guard, allowance, url, trusted);
    if (!client) co_return err(std::move(client).error());
    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json, application/xml, text/xml, */*"}};
    request.timeout = timeout;
    request.body_limit = kIndexerBodyLimit;
    request.kind = TransferKind::Search;
    request.cancel = cancel;
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return err(std::move(response).error());
    const std::uint16_t status = response->status;
    // Statuses such as 404 or 500 also return as a FetchedBody, for the caller to judge by status.
    if (status < 300 || status > 399) co_return FetchedBody{status, std::move(response->body)};
    // hop counts from 0, so kMaxRedirects redirects are followed and the one after that fails.
    if (hop == kMaxRedirects) co_return err(FetchError::upstream("too many redirects from indexer"));
    auto location = redirect_location(*response);
    if (!location) co_return err(std::move(location).error());
    auto next = url.join(*location);
    if (!next) co_return err(FetchError::blocked("invalid redirect URL: " + next.error()));
    url = std::move(*next);
  }
}

}  // namespace corvanta::net_guard
