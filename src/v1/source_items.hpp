#pragma once
// The playable sources of a resolve answer: one per stored torrent or
// search hit, each with its signed master link, and what stored rows,
// search hits and cached probes tell about it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/probe_record.hpp"
#include "http_torrents/status_records.hpp"
#include "search/hit.hpp"
#include "v1/hls_links.hpp"
#include "v1/resolve_query.hpp"

namespace corvanta::v1 {

inline constexpr std::size_t kMaxSources = 30;
inline constexpr std::size_t kMaxMetaList = 16;

struct SourceMeta {
  std::optional<std::uint64_t> seeders;
  std::optional<std::uint64_t> peers;
  std::optional<std::string> tracker;
  std::optional<std::string> dynamic_range;  // "DV", "HLG", "HDR10", "10-bit", "SDR"
  std::optional<std::vector<std::string>> voices;
  std::optional<std::vector<std::string>> subtitle_langs;
  bool empty() const;
};

struct SourceItem {
  std::string id;   // hash ":" file_spec
  std::string url;  // signed master link
  std::optional<std::uint32_t> quality;
  std::string label;
  std::uint64_t size = 0;
  std::optional<double> duration_sec;
  std::string container;
  std::optional<std::string> video_codec;
  std::string expires_at;
  std::optional<SourceMeta> meta;
};

// Everything one answer's items share.
struct SourceContext {
  const ResolveQuery& query;
  const HlsLinkSigner& signer;
  std::string expires_at;
};

// The item of a stored torrent with its file index; none when its hash is
// not an info-hash.
struct StoredSource {
  std::string hash;
  std::uint32_t file_index = 1;
  SourceItem item;
};
std::optional<StoredSource> build_source_item(const http_torrents::TorrentStatusDto& status, const SourceContext& ctx);

// The item of a search hit no listed torrent had.
SourceItem build_search_item(const search::SearchReleaseHit& hit, std::string_view hash, const SourceContext& ctx);
// Fills what the item lacks from a hit for the same torrent.
void merge_hit_into_item(SourceItem& item, const search::SearchReleaseHit& hit);
// Duration, quality, codec, dynamic range, voices and subtitle languages of
// a cached probe.
void apply_probe_meta(SourceItem& item, const decoder::MediaProbeResult& probe);

// The resolution class of a video: the highest of 2160, 1440, 1080, 720
// and 480 that its width or its height reaches (a 3840x1600 film is 2160).
std::optional<std::uint32_t> video_quality(std::optional<std::int64_t> width, std::optional<std::int64_t> height);
// One voice label from an audio track's name and language.
std::string voice_label(std::string_view name, const std::optional<std::string>& language);

// "YYYY-MM-DDTHH:MM:SSZ"; negative input counts as 0.
std::string format_rfc3339_utc(std::int64_t unix_secs);
// The first non-blank "dn" of a magnet link, trimmed.
std::optional<std::string> magnet_display_name(std::string_view magnet);

nlohmann::ordered_json to_json(const SourceItem& item);

}  // namespace corvanta::v1
