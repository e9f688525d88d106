/*
 * Reads user links and writes magnets. There are two ways in: parse_link_hash only extracts the
 * hex hash by text search, while link_to_add_params hands the link to libtorrent and so accepts
 * more forms. A bare hash is first wrapped into a minimal magnet, so both kinds share
 * parse_magnet. In the other direction, build_magnet writes a link from its parts, and
 * magnet_with_peers uses it to extend a stored link.
 */
#include "links/link.hpp"

#include <algorithm>

#include <libtorrent/magnet_uri.hpp>

#include "links/hex.hpp"
#include "util/text.hpp"

namespace cv::engine {
namespace {

bool is_magnet(std::string_view text) {
  return text.size() >= 7 && to_lower_ascii(text.substr(0, 7)) == "magnet:";
}

}  // namespace

Outcome<std::string> parse_link_hash(std::string_view link) {
  using Result = Outcome<std::string>;
  link = trim_space(link);
  std::string candidate;
  if (is_magnet(link)) {
    // Lower-casing the whole link makes the search ignore case and leaves the hash in the form
    // returned.
    const std::string lower = to_lower_ascii(link);
    const auto at = lower.find("urn:btih:");
    if (at == std::string::npos) return Result::failure(kCodeBadInput, kLinkError);
    const auto start = at + 9;
    // "urn:btih:" is 9 characters long. A 32-character base32 hash fails here, or at is_hex40 when
    // the text after it fills up the 40.
    if (lower.size() - start < 40) return Result::failure(kCodeBadInput, kLinkError);
    candidate = lower.substr(start, 40);
  } else {
    candidate = std::string(link);
  }
  if (!is_hex40(candidate)) return Result::failure(kCodeBadInput, kLinkError);
  return Result::success(to_lower_ascii(candidate));
}

Outcome<lt::add_torrent_params> parse_magnet(std::string_view text) {
  using Result = Outcome<lt::add_torrent_params>;
  lt::error_code ec;
  lt::add_torrent_params params;
  try {
    params = lt::parse_magnet_uri(lt::string_view(text.data(), text.size()), ec);
  } catch (const std::exception&) {
    return Result::failure(kCodeBadInput, kLinkError);
  }
  // libtorrent can report failure by exception or by error code, and a link with only a v2 hash
  // parses without error, so each case is checked.
  if (ec || !params.info_hashes.has_v1() || params.info_hashes.v1.is_all_zeros())
    return Result::failure(kCodeBadInput, kLinkError);
  return Result::success(std::move(params));
}

Outcome<lt::add_torrent_params> link_to_add_params(std::string_view link) {
  link = trim_space(link);
  // is_magnet accepts the scheme in any case; it is rewritten in lower case before parsing.
  if (is_magnet(link)) return parse_magnet("magnet:" + std::string(link.substr(7)));
  if (is_hex40(link)) return parse_magnet("magnet:?xt=urn:btih:" + to_lower_ascii(link));
  return Outcome<lt::add_torrent_params>::failure(kCodeBadInput, kLinkError);
}

std::string build_magnet(std::string_view hash, std::string_view name,
                         const std::vector<std::string>& trackers,
                         const std::vector<lt::tcp::endpoint>& peers) {
  std::string params;
  const auto add = [&](const std::string& pair) {
    if (!params.empty()) params += '&';
    params += pair;
  };
  if (!name.empty()) add("dn=" + url_encode(name));
  for (const auto& tracker : trackers) add("tr=" + url_encode(tracker));
  for (const auto& peer : peers) {
    const std::string ip = peer.address().to_string();
    // Brackets separate an IPv6 address from its port, as in [::1]:6881.
    const std::string host = peer.address().is_v6() ? "[" + ip + "]" : ip;
    // libtorrent reads x.pe without percent-decoding it.
    add("x.pe=" + host + ":" + std::to_string(peer.port()));
  }
  std::string out = "magnet:?xt=urn:btih:" + std::string(hash);
  if (!params.empty()) out += "&" + params;
  return out;
}

std::vector<lt::tcp::endpoint> magnet_peers(std::string_view magnet) {
  if (!is_magnet(trim_space(magnet))) return {};
  auto parsed = link_to_add_params(magnet);
  return parsed.ok() ? std::move(parsed.value.peers) : std::vector<lt::tcp::endpoint>{};
}

std::string magnet_with_peers(std::string_view magnet, std::string_view hash,
                              const std::vector<lt::tcp::endpoint>& peers) {
  // A bare hash counts as not parsed here, so that it is rebuilt as a magnet below instead of
  // having parameters appended to it.
  auto parsed = is_magnet(trim_space(magnet)) ? link_to_add_params(magnet)
                                              : Outcome<lt::add_torrent_params>::failure(kCodeBadInput, kLinkError);
  const std::vector<lt::tcp::endpoint> known = parsed.ok() ? parsed.value.peers : std::vector<lt::tcp::endpoint>{};
  // As many as a record keeps of any link.
  constexpr std::size_t kMostPeers = 64;
  std::vector<lt::tcp::endpoint> added;
  // Peers the link already names count towards the limit: with 60 known, at most 4 are added. The
  // second search drops repeats within `peers` itself.
  for (const auto& peer : peers)
    if (known.size() + added.size() < kMostPeers && std::find(known.begin(), known.end(), peer) == known.end() &&
        std::find(added.begin(), added.end(), peer) == added.end())
      added.push_back(peer);
  if (added.empty()) return std::string(magnet);
  if (!parsed.ok()) return build_magnet(hash, "", {}, added);
  // Appended, so whatever else the stored link says stays as it was.
  std::string out(trim_space(magnet));
  // With no name or trackers, the built magnet is the hash followed by the x.pe pairs, so
  // everything from the first '&' is just the new peers. That '&' exists because `added` is not
  // empty here.
  const std::string extra = build_magnet(hash, "", {}, added);
  out += extra.substr(extra.find('&'));
  return out;
}

std::vector<std::string> params_trackers(const lt::add_torrent_params& params) {
  std::vector<std::string> out;
  merge_unique(out, params.trackers);
  return out;
}

}  // namespace cv::engine
