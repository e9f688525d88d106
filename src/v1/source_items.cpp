/*
 * Builds the source entries of a resolve answer and writes them as JSON. An entry starts from a
 * stored torrent or a search hit, with quality, codec and dynamic range guessed from release
 * names. Merging a search hit mostly fills gaps, whereas a probe's findings replace the guesses,
 * since they describe the actual tracks. The functions keep no state of their own: they work on
 * the item passed in and on the context that one answer's items share.
 */
#include "v1/source_items.hpp"

#include <algorithm>
#include <cstdio>

#include "auth/infohash.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"
#include "v1/release_names.hpp"

namespace corvanta::v1 {

namespace {

using nlohmann::ordered_json;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A missing, empty or "und" language (in any ASCII case) all mean that the track doesn't tell its
// language.
bool is_undetermined(const std::optional<std::string>& language) {
  return !language || language->empty() || ascii_lower(*language) == "und";
}

// Appends unless empty, already listed or the list is full.
void add_entry(std::vector<std::string>& list, std::string entry) {
  if (entry.empty() || list.size() >= kMaxMetaList) return;
  if (std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(std::move(entry));
}

// Creates the meta on first use, so a caller that may end up writing nothing into it has to finish
// with drop_empty_meta.
SourceMeta& meta_of(SourceItem& item) {
  if (!item.meta) item.meta.emplace();
  return *item.meta;
}

void drop_empty_meta(SourceItem& item) {
  if (item.meta && item.meta->empty()) item.meta.reset();
}

// An unlisted caps name gives none, and apply_probe_meta then keeps the codec guessed from the
// release name.
std::optional<std::string> probe_codec(std::string_view caps) {
  if (caps == "video/x-h265") return "hevc";
  if (caps == "video/x-h264") return "h264";
  if (caps == "video/x-av1") return "av1";
  if (caps == "video/x-vp9") return "vp9";
  return std::nullopt;
}

std::optional<std::string> probe_dynamic_range(const decoder::MediaProbeTrack& video) {
  // The order matters: a Dolby Vision track can also carry the PQ transfer or mastering data, and
  // would be reported as HDR10 if those were tested first.
  if (video.IsDolbyVision.value_or(false)) return "DV";
  if (video.Transfer == "arib-std-b67") return "HLG";
  if (video.Transfer == "smpte2084" || video.HasMasteringDisplayInfo.value_or(false) ||
      video.HasContentLightLevel.value_or(false))
    return "HDR10";
  // Reached only without any HDR sign, so bit depth alone never makes a track HDR10.
  if (video.BitDepth && *video.BitDepth >= 10) return "10-bit";
  return std::nullopt;
}

// Expects a name already lowercased. A word counts only as the whole name or before a space,
// comma, opening parenthesis or hyphen: "dub, studio" matches "dub", "dubbed" doesn't.
bool starts_with_kind_word(const std::string& lower_name) {
  static const char* const kWords[] = {"dub",     "mvo",        "dvo",        "avo",        "vo",
                                       "amateur", "original",   "дубляж",     "дубл",       "многоголос",
                                       "двухголос", "одноголос", "авторск",    "любительск", "оригинал"};
  for (std::string_view w : kWords) {
    if (lower_name == w) return true;
    if (lower_name.size() > w.size() && lower_name.starts_with(w)) {
      const char next = lower_name[w.size()];
      if (next == ' ' || next == ',' || next == '(' || next == '-') return true;
    }
  }
  return false;
}

// Compares the whole name, so "russian" matches but "russian studio" doesn't.
bool is_language_word(const std::string& lower_name) {
  static const char* const kWords[] = {"ru",      "rus",        "russian",    "русский", "русская",
                                       "en",      "eng",        "english",    "английский", "английская",
                                       "uk",      "ukr",        "ukrainian",  "украинский", "українська"};
  for (std::string_view w : kWords)
    if (lower_name == w) return true;
  return false;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of a counted year. For
  // 1970-01-01, z becomes 719468, which gives era 4, doe 135080, yoe 369 and doy 306.
  z += 719468;
  // Division truncates toward zero; the adjustment makes it round down for negative days, which
  // keeps doe within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March as 0, so 10 and 11 are January and February and belong to the next
  // calendar year. With doy 306, mp is 10 and d is 1: January 1, and the year 1969 becomes 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

ordered_json meta_json(const SourceMeta& meta) {
  ordered_json j = ordered_json::object();
  if (meta.seeders) j["seeders"] = *meta.seeders;
  if (meta.peers) j["peers"] = *meta.peers;
  if (meta.tracker) j["tracker"] = *meta.tracker;
  if (meta.dynamic_range) j["dynamicRange"] = *meta.dynamic_range;
  if (meta.voices) j["voices"] = *meta.voices;
  if (meta.subtitle_langs) j["subtitleLangs"] = *meta.subtitle_langs;
  return j;
}

}  // namespace

// Presence counts, not content: a seeder count of 0 or an empty voices list still makes the meta
// non-empty.
bool SourceMeta::empty() const {
  return !seeders && !peers && !tracker && !dynamic_range && !voices && !subtitle_langs;
}

std::optional<StoredSource> build_source_item(const http_torrents::TorrentStatusDto& status, const SourceContext& ctx) {
  auto hash = auth::canonical_infohash(status.hash);
  if (!hash) return std::nullopt;
  const auto file = pick_source_file(status.file_stats, ctx.query.season, ctx.query.episode);
  // The chosen file's id is fixed in the link; with no file to choose, "auto" leaves the choice to
  // the time the link is used.
  const std::string file_spec = file ? std::to_string(file->id) : "auto";
  const std::string& path = file ? file->path : status.name;
  // Title and file path are judged together, so a marker in either one is found.
  const std::string release = status.title + " " + path;

  StoredSource out{*hash, picked_file_index(file), {}};
  SourceItem& item = out.item;
  item.id = *hash + ":" + file_spec;
  item.url = signed_master_url(ctx.signer, *hash, file_spec);
  item.label = trim_white_space(status.title).empty() ? status.name : status.title;
  item.quality = release_quality(release);
  item.video_codec = release_codec(release);
  item.container = file_extension_lower(path);
  if (item.container.empty()) item.container = "mkv";
  // The file's own length is preferred, because the torrent's size covers all its files. Both are
  // tested above 0 before the cast, as a negative number would turn into a huge unsigned one.
  if (file && file->length > 0)
    item.size = static_cast<std::uint64_t>(file->length);
  else if (status.torrent_size > 0)
    item.size = static_cast<std::uint64_t>(status.torrent_size);
  SourceMeta meta;
  // Counts of 0 stay unset, so a torrent without connections doesn't get a meta just for them.
  if (status.connected_seeders > 0) meta.seeders = static_cast<std::uint64_t>(status.connected_seeders);
  if (status.total_peers > 0) meta.peers = static_cast<std::uint64_t>(status.total_peers);
  meta.dynamic_range = release_dynamic_range(release);
  if (!meta.empty()) item.meta = std::move(meta);
  item.expires_at = ctx.expires_at;
  return out;
}

SourceItem build_search_item(const search::SearchReleaseHit& hit, std::string_view hash, const SourceContext& ctx) {
  const std::optional<std::string> dn = hit.magnet ? magnet_display_name(*hit.magnet) : std::nullopt;
  // No file list is at hand here, so the link names an episode or "auto", and v1_signed_hls picks
  // the file when the link is opened.
  const std::string file_spec = search_file_spec(ctx.query);
  SourceItem item;
  item.id = std::string(hash) + ":" + file_spec;
  item.url = signed_master_url(ctx.signer, hash, file_spec);
  item.quality = release_quality(hit.title);
  // The title is asked first, then the quality the hit states, then the magnet's display name.
  if (!item.quality) item.quality = hit.quality;
  if (!item.quality && dn) item.quality = release_quality(*dn);
  item.video_codec = release_codec(hit.title);
  if (!item.video_codec && dn) item.video_codec = release_codec(*dn);
  item.label = hit.title;
  item.container = "mkv";
  item.size = hit.size;
  item.expires_at = ctx.expires_at;
  SourceMeta meta;
  meta.dynamic_range = release_dynamic_range(hit.title);
  if (!meta.dynamic_range && dn) meta.dynamic_range = release_dynamic_range(*dn);
  if (!meta.dynamic_range) meta.dynamic_range = hit.dynamicRange;
  if (!has_track_kind_marker(hit.title)) meta.voices = hit.voices;
  meta.seeders = hit.seeders;
  meta.peers = hit.peers;
  meta.tracker = hit.tracker;
  item.meta = std::move(meta);
  return item;
}

// Order of merging matters for several hits: a field filled by one is no longer lacking for the
// next.
void merge_hit_into_item(SourceItem& item, const search::SearchReleaseHit& hit) {
  if (item.size == 0 && hit.size != 0) item.size = hit.size;
  if (!item.quality) {
    item.quality = release_quality(hit.title);
    if (!item.quality) item.quality = hit.quality;
  }
  if (!item.video_codec) item.video_codec = release_codec(hit.title);
  SourceMeta& meta = meta_of(item);
  // Seeders and peers are taken as a pair, so both come from one source: an item with no seeders
  // and 5 peers, merged with a hit of 12 and 3, ends with 12 and 3.
  if (hit.seeders != 0 && meta.seeders.value_or(0) == 0) {
    meta.seeders = hit.seeders;
    meta.peers = hit.peers;
  }
  if (!meta.tracker) meta.tracker = hit.tracker;
  if (!meta.dynamic_range) {
    meta.dynamic_range = release_dynamic_range(hit.title);
    if (!meta.dynamic_range) meta.dynamic_range = hit.dynamicRange;
  }
  // Reads the label before the step below may replace it, so a marker in the item's own label
  // still counts.
  if (!meta.voices && !has_track_kind_marker(item.label) && !has_track_kind_marker(hit.title) && hit.voices &&
      !hit.voices->empty())
    meta.voices = hit.voices;
  // The label gives way only to a longer title that has release info where the label has none.
  if (!has_release_info(item.label) && hit.title.size() > item.label.size() && has_release_info(hit.title))
    item.label = hit.title;
  drop_empty_meta(item);
}

std::optional<std::uint32_t> video_quality(std::optional<std::int64_t> width, std::optional<std::int64_t> height) {
  // Wide films are cropped in height, so the width decides as well; a
  // little slack takes in encodes trimmed by a few pixels (1916x800).
  struct Class {
    std::uint32_t quality;
    std::int64_t width;
    std::int64_t height;
  };
  // Highest class first, as the first match is returned. Each width is 95% of the usual one, such
  // as 1824 for 1920: 1916x800 is 1080 by its width, while 640x360 reaches no class.
  static constexpr Class kClasses[] = {
      {2160, 3648, 2160}, {1440, 2432, 1440}, {1080, 1824, 1080}, {720, 1216, 720}, {480, 684, 480}};
  const std::int64_t w = width.value_or(0), h = height.value_or(0);
  for (const auto& c : kClasses)
    if (w >= c.width || h >= c.height) return c.quality;
  return std::nullopt;
}

// With language "eng", the name "Studio" gives "ENG (Studio)", "English" or an empty name gives
// "ENG", and "Dub, Studio" stays as it is.
std::string voice_label(std::string_view name, const std::optional<std::string>& language) {
  // The result may be empty here; add_entry drops it.
  if (is_undetermined(language)) return std::string(name);
  const std::string lang = ascii_upper(*language);
  if (name.empty()) return lang;
  // Lowercasing has to cover Cyrillic, since both word lists hold Cyrillic words that ASCII
  // folding would miss.
  const std::string lower = unicode_lower(trim_white_space(name));
  if (starts_with_kind_word(lower)) return std::string(name);
  if (is_language_word(lower)) return lang;
  return lang + " (" + std::string(name) + ")";
}

void apply_probe_meta(SourceItem& item, const decoder::MediaProbeResult& probe) {
  if (!item.duration_sec && probe.DurationNS && *probe.DurationNS > 0)
    item.duration_sec = static_cast<double>(*probe.DurationNS) / 1e9;
  std::vector<std::string> voices, subtitles;
  bool video_seen = false;
  for (const auto& track : probe.Tracks) {
    // Only the first video track describes the item; later ones are ignored.
    if (track.Type == "video" && !video_seen) {
      video_seen = true;
      if (auto q = video_quality(track.Width, track.Height)) item.quality = q;
      if (auto codec = probe_codec(track.CapsName)) item.video_codec = codec;
      if (auto range = probe_dynamic_range(track)) {
        SourceMeta& meta = meta_of(item);
        // A Dolby Vision release can carry an HDR10 base layer, so HDR10 from the probe doesn't
        // overrule a "DV" already known. Any other range replaces it.
        if (!(meta.dynamic_range == "DV" && *range == "HDR10")) meta.dynamic_range = range;
      }
    } else if (track.Type == "audio") {
      add_entry(voices, voice_label(track.Title.value_or(""), track.Language));
    } else if (track.Type == "subtitle" && !is_undetermined(track.Language)) {
      // Lowercased before add_entry compares, so "ENG" and "eng" are listed once.
      add_entry(subtitles, ascii_lower(*track.Language));
    }
  }
  // A probe that yields no voices leaves those from the search hit in place.
  if (!voices.empty()) meta_of(item).voices = std::move(voices);
  if (!subtitles.empty()) meta_of(item).subtitle_langs = std::move(subtitles);
  drop_empty_meta(item);
}

std::string format_rfc3339_utc(std::int64_t unix_secs) {
  if (unix_secs < 0) unix_secs = 0;
  // 90061 seconds are 1 day and a rest of 3661, which gives "1970-01-02T01:01:01Z".
  const std::int64_t days = unix_secs / 86400, rest = unix_secs % 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
  return buf;
}

std::optional<std::string> magnet_display_name(std::string_view magnet) {
  const auto q = magnet.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  for (const auto& [key, value] : form_pairs(magnet.substr(q + 1))) {
    // A blank "dn" is passed over and the search goes on to the next one.
    if (ascii_lower(key) != "dn") continue;
    const std::string_view v = trim_white_space(value);
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

// Fields without a value are left out rather than written as null, except that size is written as
// 0 when unknown. The ordered type keeps the keys in the order set here.
ordered_json to_json(const SourceItem& item) {
  ordered_json j;
  j["id"] = item.id;
  j["url"] = item.url;
  j["protocol"] = "hls";
  if (item.quality) j["quality"] = *item.quality;
  j["label"] = item.label;
  j["size"] = item.size;
  if (item.duration_sec) j["durationSec"] = *item.duration_sec;
  j["container"] = item.container;
  if (item.video_codec) j["videoCodec"] = *item.video_codec;
  j["expiresAt"] = item.expires_at;
  if (item.meta && !item.meta->empty()) j["meta"] = meta_json(*item.meta);
  return j;
}

}  // namespace corvanta::v1
