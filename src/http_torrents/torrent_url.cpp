/*
 * Walks a redirect chain in one loop to fetch a .torrent: each pass gets a client for the current
 * URL from the guard, sends one request, and then returns the body, returns a magnet link, fails,
 * or replaces the URL and goes round again. The URL, the hop counter and the allowance flag carry
 * over between passes. Errors from the guard and the client are passed on as they are.
 */
#include "http_torrents/torrent_url.hpp"

#include <cctype>

#include "lib/white_space.hpp"
#include "net_guard/fetch.hpp"

namespace corvanta::http_torrents {
namespace {

// `prefix` must be lower case, since only `text` is folded. The cast matters because std::tolower
// is undefined for negative char values.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool accepts_success_body(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

bool is_http_url(std::string_view text) {
  return starts_with_nocase(text, "http://") || starts_with_nocase(text, "https://");
}

boost::asio::awaitable<Result<TorrentUrlResult, net_guard::FetchError>> fetch_torrent_url(
    net_guard::NetGuard guard, std::string url_text, std::vector<net_guard::UrlOrigin> trusted,
    std::string requester) {
  using net_guard::FetchError;
  auto parsed = net_guard::Url::parse(trim_white_space(url_text));
  if (!parsed) co_return err(FetchError::blocked("invalid URL: " + parsed.error()));
  net_guard::Url url = std::move(*parsed);
  // Declared outside the loop, so one flag serves the whole chain and is not reset at each hop.
  bool allowance = true;
  for (int hop = 0;; ++hop) {
    auto client = net_guard::prepare_hop(guard, allowance, url, trusted);
    if (!client) co_return err(std::move(client).error());
    net_guard::HttpRequest request;
    // Copied, not moved: `url` is still the base for a relative redirect below.
    request.url = url;
    request.timeout = kTorrentUrlTimeout;
    request.slot_wait = kTorrentUrlSlotWait;
    request.body_limit = kTorrentUrlBodyLimit;
    // Keep this in step with the status test below, which treats the same range as success and
    // reads the body.
    request.wants_body = &accepts_success_body;
    request.kind = net_guard::TransferKind::TorrentFile;
    request.requester = requester;
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return err(std::move(response).error());
    const std::uint16_t status = response->status;
    if (status >= 200 && status <= 299) {
      if (response->body.empty()) co_return err(FetchError::upstream("empty .torrent response"));
      const auto& body = response->body;
      co_return TorrentUrlResult{TorrentFileBytes{std::vector<std::uint8_t>(body.begin(), body.end())}};
    }
    if (status < 300 || status > 399) {
      co_return err(FetchError::bad_status(status, "torrent URL answered HTTP " + std::to_string(status)));
    }
    // `hop` starts at 0, so a limit of 6 allows seven requests, and a redirect answer to the
    // seventh fails, even one to a magnet link.
    if (hop == net_guard::kMaxRedirects) {
      co_return err(FetchError::upstream("too many redirects while fetching torrent URL"));
    }
    auto location = net_guard::redirect_location(*response);
    if (!location) co_return err(std::move(location).error());
    // Tested before the join, so the link is returned as received and never goes back to
    // prepare_hop.
    if (starts_with_nocase(*location, "magnet:")) co_return TorrentUrlResult{RedirectedMagnet{*location}};
    auto next = url.join(*location);
    if (!next) co_return err(FetchError::blocked("invalid redirect URL: " + next.error()));
    url = std::move(*next);
  }
}

}  // namespace corvanta::http_torrents
