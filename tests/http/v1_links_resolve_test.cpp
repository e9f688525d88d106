// Signed HLS links (signature, expiry, tampering, query, file choice, the
// search link cache) and the pieces of resolve that need no server: query
// parsing, title matching, release-name detectors, source items and what a
// cached probe adds to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v1/hls_links.hpp"
#include "v1/release_names.hpp"
#include "v1/resolve_query.hpp"
#include "v1/source_items.hpp"
#include "v1/source_links.hpp"

namespace corvanta::v1 {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherHash = "1123456789abcdef0123456789abcdef01234567";
const std::string kDevice = "dev-AbCd_efGH-ijkLMNo";

// Byte i is i * 7 + 1 modulo 256 (1, 8, 15, ...), so the key is the same in each run and no two
// neighbouring bytes are equal.
LinkKey test_key() {
  LinkKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

TEST(SignedLinks, MasterUrlCarriesExpiryAndA43CharacterUrlSafeSignature) {
  const HlsLinkSigner signer{"https://media.example:8443", test_key(), 1700000000, kDevice};
  const std::string url = signed_master_url(signer, kHash, "3");
  const std::string head =
      "https://media.example:8443/api/v1/hls/" + kHash + "/3/master.m3u8?exp=1700000000&device=" + kDevice + "&sig=";
  // rfind with start 0 can only match at position 0, so this is a prefix check that doesn't search
  // the rest of the text.
  ASSERT_EQ(url.rfind(head, 0), 0u) << url;
  const std::string sig = url.substr(head.size());
  // 43 is the length of 32 bytes in base64 without padding: 256 bits at 6 per character is 42.67,
  // rounded up.
  ASSERT_EQ(sig.size(), 43u);
  // The cast matters because std::isalnum is undefined for a negative char. The two extra
  // characters are those of URL-safe base64, so the signature can stand in a query unescaped.
  for (char c : sig) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << sig;
  // Recomputing the signature from its parts pins what the URL signs: hash, device and file form
  // the message, and the expiry goes in beside it.
  EXPECT_EQ(sig, hls_link_signature(test_key(), hls_link_message(kHash, kDevice, "3"), 1700000000));
  // Another key signs otherwise.
  LinkKey other = test_key();
  // One flipped bit is the smallest possible change of key, and it must already give another
  // signature.
  other[0] ^= 1;
  EXPECT_NE(sig, hls_link_signature(other, hls_link_message(kHash, kDevice, "3"), 1700000000));
  // Device ids are of the issued form: no ":" that could shift the message.
  EXPECT_TRUE(is_link_device_id(kDevice));
  // The bad ids cover the empty text, the message separator, a space, a percent escape and one
  // that is too long at 65 characters.
  for (const std::string& bad : std::vector<std::string>{"", "dev:1", "dev 1", "dev-%41", std::string(65, 'a')})
    EXPECT_FALSE(is_link_device_id(bad)) << bad;
  // Two devices get two link texts for the same file.
  HlsLinkSigner second = signer;
  // The copy differs from the first signer in the device id alone, so a difference between the
  // URLs can only come from that.
  second.device_id = "dev-0000000000000002";
  EXPECT_NE(signed_master_url(second, kHash, "3"), url);
}

TEST(SignedLinks, ExpiryAndEveryAlteredPartAreRefused) {
  const LinkKey key = test_key();
  const std::int64_t exp = 1700000000;
  const std::string msg = hls_link_message(kHash, kDevice, "2");
  const std::string sig = hls_link_signature(key, msg, exp);
  // Expiry is signed in seconds, while the clock passed to verify_hls_link is in milliseconds.
  const std::int64_t exp_ms = exp * 1000;
  // The boundary is exclusive: the link holds one millisecond before its expiry and is refused at
  // the expiry itself.
  EXPECT_TRUE(verify_hls_link(key, msg, exp, sig, exp_ms - 1));
  EXPECT_FALSE(verify_hls_link(key, msg, exp, sig, exp_ms));

  std::string changed = sig;
  // Choosing between two letters guarantees a real change whatever the signature holds. A position
  // in the middle is used because the last of 43 characters carries only 4 signature bits and 2
  // spare ones.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string message;
    std::int64_t exp;
    std::string sig;
  };
  // Most rows pair the good signature with one altered input. The last three are signed correctly
  // for their own expiry, so only the check of the expiry value can refuse them. 9223372036854776
  // seconds times 1000 is just past the largest 64-bit signed value.
  const std::vector<Case> cases = {
      {"one character changed", msg, exp, changed},
      {"one character more", msg, exp, sig + "A"},
      {"one character fewer", msg, exp, sig.substr(1)},
      {"empty signature", msg, exp, ""},
      {"another file", hls_link_message(kHash, kDevice, "3"), exp, sig},
      {"auto instead of the file", hls_link_message(kHash, kDevice, "auto"), exp, sig},
      {"another hash", hls_link_message(kOtherHash, kDevice, "2"), exp, sig},
      {"another device", hls_link_message(kHash, "dev-0000000000000002", "2"), exp, sig},
      {"no device", hls_link_message(kHash, "", "2"), exp, sig},
      {"another expiry", msg, exp + 1, sig},
      {"expiry 0", msg, 0, hls_link_signature(key, msg, 0)},
      {"negative expiry", msg, -5, hls_link_signature(key, msg, -5)},
      {"expiry overflowing in ms", msg, 9223372036854776, hls_link_signature(key, msg, 9223372036854776)},
  };
  // The clock is 0 here, long before the normal expiry, so those rows can't be refused merely for
  // being late.
  for (const auto& c : cases) EXPECT_FALSE(verify_hls_link(key, c.message, c.exp, c.sig, 0)) << c.what;
  // The largest expiry whose milliseconds fit still verifies.
  const std::int64_t top = 9223372036854775;
  // 9223372036854775 * 1000 ends in 775000 and stays below the 64-bit limit, which ends in 775807.
  // One second more is the overflowing row above.
  EXPECT_TRUE(verify_hls_link(key, msg, top, hls_link_signature(key, msg, top), exp_ms));
}

TEST(SignedLinks, QueryParsingAndTheSuffixNestedUrisCarry) {
  // The sid value decodes to "ab c!d", and the space and the exclamation mark are then dropped,
  // leaving "abcd".
  auto q = parse_hls_query("exp=12&sig=a-b_c&audio=2&start=30&sid=ab%20c!d&exp=15");
  EXPECT_EQ(q.exp, 15);  // the last one counts
  EXPECT_EQ(q.sig, "a-b_c");
  EXPECT_EQ(q.audio, 2u);
  EXPECT_EQ(q.start, 30);
  EXPECT_EQ(q.sid, "abcd");
  // A missing, half-numeric or empty expiry is absent rather than 0, while a negative one is
  // parsed as it stands and left for verify_hls_link to refuse.
  EXPECT_FALSE(parse_hls_query("sig=x").exp);
  EXPECT_FALSE(parse_hls_query("exp=12x").exp);
  EXPECT_FALSE(parse_hls_query("exp=").exp);
  EXPECT_EQ(parse_hls_query("exp=-3").exp, -3);
  EXPECT_EQ(parse_hls_query("exp=1").sig, "");
  // Audio is an unsigned 32-bit index. A value that is negative, one past the range or not a
  // number falls back to track 0 and doesn't fail the query.
  for (const char* bad : {"audio=-1", "audio=4294967296", "audio=x"}) EXPECT_EQ(parse_hls_query(bad).audio, 0u) << bad;
  EXPECT_EQ(parse_hls_query("audio=4294967295").audio, 4294967295u);
  // A negative start is raised to 0, and a long sid is cut to its first 32 characters.
  EXPECT_EQ(parse_hls_query("start=-4").start, 0);
  EXPECT_EQ(parse_hls_query("sid=" + std::string(40, 'x')).sid, std::string(32, 'x'));
  // "%3F" decodes to a question mark, so no permitted character is left and sid is absent, not an
  // empty text.
  EXPECT_FALSE(parse_hls_query("sid=!!%3F").sid);
  // The signature survives the round trip through a nested URI.
  const std::string suffix = link_query_suffix(99, "dev-a_B", "Ab-_9");
  // Here "-" and "_" are escaped as %2D and %5F, unlike in the master URL, which carries them
  // plain. Both forms must parse to the same values or the signature would no longer match.
  EXPECT_EQ(suffix, "exp=99&device=dev%2Da%5FB&sig=Ab%2D%5F9");
  // The suffix is appended after other parameters, as in a nested URI, and must not disturb them.
  auto back = parse_hls_query("index=1&audio=0&" + suffix);
  EXPECT_EQ(back.exp, 99);
  EXPECT_EQ(back.device, "dev-a_B");
  EXPECT_EQ(back.sig, "Ab-_9");
}

TEST(SignedLinks, FileSpecsAndTheFilePicked) {
  // File indexes start at 1 and must fit 32 bits.
  EXPECT_EQ(file_spec_index("1"), 1u);
  EXPECT_EQ(file_spec_index("4294967295"), 4294967295u);
  // The whole text must be digits: a sign or a leading space is refused, as is 4294967296, one
  // past the range.
  for (const char* not_index : {"0", "-1", "4294967296", "auto", "+3", " 3", "s1e2"})
    EXPECT_FALSE(file_spec_index(not_index)) << not_index;
  auto e = parse_episode_spec("S01E02");
  EXPECT_EQ(e.season, 1u);
  EXPECT_EQ(e.episode, 2u);
  // A season without an episode counts as no episode spec at all, so neither number is set.
  e = parse_episode_spec("s3");
  EXPECT_FALSE(e.season || e.episode);
  // Zero is treated as not given, and each number is judged alone: season 0 is dropped while
  // episode 4 stays.
  e = parse_episode_spec("s0e4");
  EXPECT_FALSE(e.season);
  EXPECT_EQ(e.episode, 4u);
  EXPECT_FALSE(parse_episode_spec("auto").season);

  // The largest entry is a text file and the wanted episode is the smallest, so size alone would
  // give the wrong answer in both cases below.
  const std::vector<TorrentFileStat> show = {
      {1, "Show/show.s01e02.mkv", 100}, {2, "Show/show.s01e03.mkv", 200}, {3, "Show/notes.txt", 900}};
  auto spec = parse_episode_spec("S01E02");
  EXPECT_EQ(pick_source_file(show, spec.season, spec.episode)->id, 1);
  EXPECT_EQ(pick_source_file(show, std::nullopt, std::nullopt)->id, 2);  // "auto": the largest video
  EXPECT_EQ(pick_source_file(show, 1, 9)->id, 2);                        // no such episode
  // The "1x2" form names season 1, episode 2 as well, and the match beats the ten times larger
  // second file. Extensions are compared without regard to case.
  const std::vector<TorrentFileStat> forms = {{1, "a/1x2.MKV", 5}, {2, "b/other.mp4", 50}};
  EXPECT_EQ(pick_source_file(forms, 1, 2)->id, 1);
  // With equal sizes the later entry wins.
  const std::vector<TorrentFileStat> ties = {{1, "a.mp4", 7}, {2, "b.MKV", 7}};
  EXPECT_EQ(pick_source_file(ties, std::nullopt, std::nullopt)->id, 2);
  // With no video among the files the largest file of any kind is taken, here the 40-byte one.
  const std::vector<TorrentFileStat> texts = {{1, "a.srt", 30}, {2, "b.txt", 40}, {3, "c.nfo", 10}};
  EXPECT_EQ(pick_source_file(texts, std::nullopt, std::nullopt)->id, 2);
  // An entry with id 0 can't be picked even though it is a video, and picked_file_index turns
  // "nothing picked" into index 1.
  const std::vector<TorrentFileStat> no_ids = {{0, "a.mkv", 30}};
  EXPECT_FALSE(pick_source_file(no_ids, std::nullopt, std::nullopt));
  EXPECT_EQ(picked_file_index(pick_source_file(no_ids, std::nullopt, std::nullopt)), 1u);
  EXPECT_EQ(file_extension_lower("Dir/Movie.Name.M2TS"), "m2ts");
  // Without a dot the whole name comes back in lower case; build_source_item shows the same result
  // as its container.
  EXPECT_EQ(file_extension_lower("NoDot"), "nodot");
}

TEST(SignedLinks, SourceLinkCacheKeepsTheNewest512) {
  SourceLinkCache cache;
  // The number is padded in front with "a" to 40 characters. These letters also give the
  // upper-case lookup at the end something to change.
  auto hash_of = [](int n) {
    std::string h = std::to_string(n);
    return std::string(40 - h.size(), 'a') + h;
  };
  for (int n = 0; n < 512; ++n) cache.remember(hash_of(n), "magnet:?n=" + std::to_string(n));
  // Storing a known hash again replaces its link and renews its age. Entry 1 is then the oldest,
  // so adding number 512 evicts entry 1 and not entry 0.
  cache.remember(hash_of(0), "magnet:?again");  // now the newest
  // The blanks around the link are trimmed before it is stored.
  cache.remember(hash_of(512), " magnet:?new ");
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_EQ(cache.lookup(hash_of(0)), "magnet:?again");
  EXPECT_FALSE(cache.lookup(hash_of(1)));
  EXPECT_EQ(cache.lookup(hash_of(512)), "magnet:?new");
  // A blank link is ignored and doesn't overwrite the one already held.
  cache.remember(hash_of(5), "  ");
  EXPECT_EQ(cache.lookup(hash_of(5)), "magnet:?n=5");
  // Lookup doesn't depend on the letter case of the hash.
  std::string upper = hash_of(7);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cache.lookup(upper), "magnet:?n=7");
}

TEST(ResolveQueryTest, ParsingEdgeCases) {
  // "HARBOR" and "harbor" repeat the first title in another case and are dropped, keeping the
  // first spelling; "+Port+" decodes to blanks around the word and is trimmed. The type is
  // compared exactly, so "TV" is not "tv" and falls back to "movie".
  auto q = parse_resolve_query("original_title=Harbor&title=HARBOR&alias=harbor&alias=+Port+&year=1994&type=TV");
  EXPECT_EQ(q.titles, (std::vector<std::string>{"Harbor", "Port"}));
  EXPECT_EQ(q.type, "movie");
  // A movie search carries the year.
  EXPECT_EQ(search_text(q), "Harbor 1994");
  EXPECT_EQ(search_file_spec(q), "auto");
  // Out-of-range or zero values become absent one by one: year 1850, season 0 and tmdb_id 0 go,
  // while episode 3 stays.
  q = parse_resolve_query("title=A&title=&type=tv&year=1850&season=0&episode=3&tmdb_id=0");
  EXPECT_EQ(q.titles, (std::vector<std::string>{"A"}));
  EXPECT_EQ(q.type, "tv");
  EXPECT_FALSE(q.year);
  EXPECT_FALSE(q.season);
  EXPECT_EQ(q.episode, 3u);
  EXPECT_FALSE(q.tmdb_id);
  q = parse_resolve_query("title=Show&type=tv&year=2020&season=2&episode=5&tmdb_id=77");
  // For a series the year stays out of the search text even though 2020 was given; season and
  // episode go into the file spec instead.
  EXPECT_EQ(search_text(q), "Show");
  EXPECT_EQ(search_file_spec(q), "s2e5");
  EXPECT_EQ(q.tmdb_id, 77u);
}

TEST(ResolveQueryTest, TitleAndCatalogueMatching) {
  const std::vector<std::string> titles{"Movie Name"};
  // A year in the text rejects only when none of the years found is the wanted one: 2019 alone
  // fails, no year passes, and 2019 with 2020 passes.
  EXPECT_FALSE(text_matches_titles("Movie Name 2019 1080p", titles, 2020));
  EXPECT_TRUE(text_matches_titles("Movie Name 2020 1080p", titles, 2020));
  EXPECT_TRUE(text_matches_titles("Movie Name 1080p", titles, 2020));
  EXPECT_TRUE(text_matches_titles("Movie.Name.2019.2020.Remaster", titles, 2020));
  EXPECT_FALSE(text_matches_titles("Movie Other", titles, std::nullopt));
  // Case folding has to work beyond ASCII, since the upper-case Cyrillic title must match its
  // lower-case form.
  EXPECT_TRUE(text_matches_titles("ГАВАНЬ (Harbor) 1994", {"гавань"}, 1994));

  http_torrents::TorrentStatusDto status;
  // The title can't match and the query holds no titles, so the catalogue id in the stored data
  // decides alone.
  status.title = "unrelated";
  ResolveQuery q;
  q.tmdb_id = 603;
  // The id is accepted under three different keys.
  for (const char* data : {R"({"tmdbId":603})", R"({"tmdb_id":603})", R"({"id":603})"}) {
    status.data = data;
    EXPECT_TRUE(title_matches(status, q)) << data;
  }
  // Only a JSON integer counts. With {"tmdbId":604,"id":603} the more specific key decides and the
  // matching "id" is not consulted. Text that isn't JSON is simply no match.
  for (const char* data : {R"({"tmdbId":"603"})", R"({"tmdbId":604,"id":603})", R"({"id":603.5})", "not json"}) {
    status.data = data;
    EXPECT_FALSE(title_matches(status, q)) << data;
  }
}

TEST(ReleaseNames, Detectors) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> quality;
    std::optional<std::string> codec;
    std::optional<std::string> range;
  };
  // The rows also pin the word borders: "HDRip" gives a quality but no HDR range, and "x10800"
  // contains 1080 without being one. "DV" wins as the range, and both "HDR" and "hdr10plus" come
  // out as HDR10.
  const std::vector<Case> cases = {
      {"Film.2019.2160p.UHD.x265.DV", 2160, "hevc", "DV"},
      {"Film 4K HDR", 2160, std::nullopt, "HDR10"},
      {"Film.1440p.AV1.HLG", 1440, "av1", "HLG"},
      {"Film FullHD h.264 10bit", 1080, "h264", "10-bit"},
      {"Film [1080] AVC SDR", 1080, "h264", "SDR"},
      {"Film HDRip", 720, std::nullopt, std::nullopt},
      {"Film DVDRip", 480, std::nullopt, std::nullopt},
      {"Film.dvd.hdr10plus", std::nullopt, std::nullopt, "HDR10"},
      {"Film x10800", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_quality(c.text), c.quality) << c.text;
    EXPECT_EQ(release_codec(c.text), c.codec) << c.text;
    EXPECT_EQ(release_dynamic_range(c.text), c.range) << c.text;
  }
  // Markers count only after the year and only as whole words, so a title that itself contains
  // "Dub" and a longer word such as "Dubai" don't trigger them.
  EXPECT_TRUE(has_track_kind_marker("Film 2010 Dub + Original"));
  EXPECT_TRUE(has_track_kind_marker("Фильм 2010 ПМ"));
  EXPECT_TRUE(has_track_kind_marker("Фильм 2010 многоголосый"));
  EXPECT_FALSE(has_track_kind_marker("Dub Story 2010 1080p"));  // before the year only
  EXPECT_FALSE(has_track_kind_marker("Film 2010 Dubai"));
  EXPECT_FALSE(has_track_kind_marker("Фильм 2010 ПМЖ"));
  EXPECT_TRUE(has_release_info("Film 2010 subs"));
  EXPECT_FALSE(has_release_info("Just A Title"));
}

// Sets only what the quality and codec rules read. Tests add transfer or Dolby Vision flags to the
// returned track themselves.
decoder::MediaProbeTrack video(std::int64_t w, std::int64_t h, std::string caps) {
  decoder::MediaProbeTrack t;
  t.Type = "video";
  t.Width = w;
  t.Height = h;
  t.CapsName = std::move(caps);
  return t;
}

TEST(SourceItems, QualityFollowsWidthAsWellAsHeight) {
  struct Case {
    std::int64_t w, h;
    std::optional<std::uint32_t> quality;
  };
  // The better of the two dimensions decides: 3840x1600 is 2160 by its width, 1440x1080 is 1080 by
  // its height. Widths a few pixels short, such as 3832 and 1916, still reach their class, and
  // 320x240 is too small for one.
  const std::vector<Case> table = {
      {3840, 2160, 2160}, {3840, 1600, 2160}, {3832, 1600, 2160}, {2560, 1440, 1440}, {2560, 1072, 1440},
      {1920, 1080, 1080}, {1920, 800, 1080},  {1916, 800, 1080},  {1440, 1080, 1080}, {1280, 720, 720},
      {1280, 536, 720},   {720, 576, 480},    {720, 304, 480},    {640, 480, 480},    {320, 240, std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(video_quality(c.w, c.h), c.quality) << c.w << "x" << c.h;
  EXPECT_FALSE(video_quality(std::nullopt, std::nullopt));
}

TEST(SourceItems, ProbeFactsFoldIntoAStoredItem) {
  SourceItem item;
  // A quality already stored must give way to what the probe measured, 2160 by the first track's
  // width.
  item.quality = 720;
  decoder::MediaProbeResult dv;
  dv.DurationNS = 5'500'000'000;
  auto v = video(3840, 1600, "video/x-h265");
  v.IsDolbyVision = true;
  // This transfer alone would mean HDR10, as the second item below shows; the Dolby Vision flag
  // takes precedence over it.
  v.Transfer = "smpte2084";
  dv.Tracks.push_back(v);
  dv.Tracks.push_back(video(1920, 1080, "video/x-h264"));  // later videos ignored
  auto audio = [](std::optional<std::string> lang, std::optional<std::string> name) {
    decoder::MediaProbeTrack t;
    t.Type = "audio";
    t.Language = std::move(lang);
    t.Title = std::move(name);
    return t;
  };
  dv.Tracks.push_back(audio("rus", "MVO Studio"));
  dv.Tracks.push_back(audio("eng", "Commentary"));
  dv.Tracks.push_back(audio("ru", "Russian"));
  dv.Tracks.push_back(audio("und", "Original"));
  dv.Tracks.push_back(audio("ru", "Russian"));  // duplicate label
  dv.Tracks.push_back(audio(std::nullopt, std::nullopt));  // empty label
  decoder::MediaProbeTrack sub;
  sub.Type = "subtitle";
  sub.Language = "ENG";
  dv.Tracks.push_back(sub);
  // push_back stored a copy, so changing the track here leaves the first subtitle as it was.
  sub.Language = "und";
  dv.Tracks.push_back(sub);
  apply_probe_meta(item, dv);
  EXPECT_EQ(item.quality, 2160u);
  EXPECT_EQ(item.video_codec, "hevc");
  ASSERT_TRUE(item.meta);
  EXPECT_EQ(item.meta->dynamic_range, "DV");
  // A useful title stands alone or follows its language, as in "ENG (Commentary)". "Russian"
  // merely repeats "ru", so the language code is used, and "und" adds nothing to "Original". The
  // repeated and the empty label are dropped, and track order is kept.
  EXPECT_EQ(item.meta->voices, (std::vector<std::string>{"MVO Studio", "ENG (Commentary)", "RU", "Original"}));
  // Languages are lower-cased, and "und" is left out.
  EXPECT_EQ(item.meta->subtitle_langs, (std::vector<std::string>{"eng"}));
  EXPECT_DOUBLE_EQ(*item.duration_sec, 5.5);

  SourceItem hdr;
  decoder::MediaProbeResult p;
  auto wide = video(1920, 800, "video/x-h264");
  wide.Transfer = "smpte2084";
  p.Tracks.push_back(wide);
  apply_probe_meta(hdr, p);
  EXPECT_EQ(hdr.quality, 1080u);
  EXPECT_EQ(hdr.meta->dynamic_range, "HDR10");
  // An existing DV stays when the probe only sees HDR10.
  hdr.meta->dynamic_range = "DV";
  // Applying the same probe a second time must not lower the range already stored.
  apply_probe_meta(hdr, p);
  EXPECT_EQ(hdr.meta->dynamic_range, "DV");
  // Nothing to say: no meta at all.
  SourceItem bare;
  apply_probe_meta(bare, decoder::MediaProbeResult{});
  EXPECT_FALSE(bare.meta);
}

TEST(SourceItems, StoredAndSearchItemsAndTheirMerge) {
  ResolveQuery q;
  q.titles = {"Harbor"};
  const HlsLinkSigner signer{"http://127.0.0.1:1", test_key(), 1000, kDevice};
  // The expiry text is built from the same 1000 seconds the signer uses: 16 minutes and 40 seconds
  // after the epoch.
  const SourceContext ctx{q, signer, format_rfc3339_utc(1000)};
  http_torrents::TorrentStatusDto status;
  // The upper-case hash must come out in lower case in the id, the URL and the signed message
  // alike, or the link wouldn't verify.
  status.hash = "0123456789ABCDEF0123456789ABCDEF01234567";
  // A title of blanks counts as missing, so the label falls back to the name.
  status.title = "  ";
  status.name = "Harbor.Release";
  status.torrent_size = 4096;
  auto stored = build_source_item(status, ctx);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hash, kHash);
  EXPECT_EQ(stored->file_index, 1u);
  EXPECT_EQ(stored->item.id, kHash + ":auto");
  EXPECT_EQ(stored->item.url, signed_master_url(signer, kHash, "auto"));
  EXPECT_EQ(stored->item.label, "Harbor.Release");
  // The container is whatever follows the last dot of the name, even when it is no media
  // extension.
  EXPECT_EQ(stored->item.container, "release");
  EXPECT_EQ(stored->item.size, 4096u);
  EXPECT_FALSE(stored->item.meta);
  EXPECT_EQ(stored->item.expires_at, "1970-01-01T00:16:40Z");
  status.name = "HarborNoDot";
  EXPECT_EQ(build_source_item(status, ctx)->item.container, "harbornodot");
  // A hash that isn't valid hex gives no item at all.
  status.hash = "nothex";
  EXPECT_FALSE(build_source_item(status, ctx));

  search::SearchReleaseHit hit;
  hit.title = "Harbor 1994 1080p x265 HDR MVO";
  hit.magnet = "magnet:?xt=urn:btih:" + kHash + "&dn=Harbor";
  // Zero seeders is a known value and has to be kept apart from an absent one.
  hit.seeders = 0;
  hit.voices = std::vector<std::string>{"MVO"};
  hit.tracker = "fixture";
  auto item = build_search_item(hit, kHash, ctx);
  EXPECT_EQ(item.id, kHash + ":auto");
  EXPECT_EQ(item.quality, 1080u);
  EXPECT_EQ(item.video_codec, "hevc");
  ASSERT_TRUE(item.meta);
  EXPECT_EQ(item.meta->seeders, 0u);  // always present for a hit
  EXPECT_EQ(item.meta->dynamic_range, "HDR10");
  EXPECT_FALSE(item.meta->voices);  // the title names its track kinds
  const auto json = to_json(item).dump();
  // Position 1 is right after the opening brace, so "id" must be the first key written.
  EXPECT_EQ(json.find("\"id\""), 1u);
  EXPECT_NE(json.find("\"protocol\":\"hls\""), std::string::npos);

  // The bare label carries no release details, so merging replaces it with the fuller title of the
  // hit.
  SourceItem plain;
  plain.label = "Harbor";
  hit.title = "Harbor 1994 2160p";
  hit.seeders = 8;
  hit.peers = 9;
  hit.size = 77;
  // This title has no track-kind marker after its year, so unlike the item above it keeps the
  // voices of the hit.
  hit.voices = std::vector<std::string>{"RU"};
  merge_hit_into_item(plain, hit);
  EXPECT_EQ(plain.size, 77u);
  EXPECT_EQ(plain.quality, 2160u);
  EXPECT_EQ(plain.meta->seeders, 8u);
  EXPECT_EQ(plain.meta->peers, 9u);
  EXPECT_EQ(plain.meta->tracker, "fixture");
  EXPECT_EQ(plain.meta->voices, (std::vector<std::string>{"RU"}));
  EXPECT_EQ(plain.label, "Harbor 1994 2160p");
}

TEST(SourceItems, DatesAndMagnetNames) {
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // A time before the epoch is clamped to the epoch.
  EXPECT_EQ(format_rfc3339_utc(-9), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(1741370709), "2025-03-07T18:05:09Z");
  // 2000 is a leap year because it divides by 400, so the 29th of February must exist.
  EXPECT_EQ(format_rfc3339_utc(951782400), "2000-02-29T00:00:00Z");
  // The key is matched in any case. The first value decodes to a blank and is skipped; in the
  // second, "+" becomes a space, %21 an exclamation mark, and the trailing blank is trimmed.
  EXPECT_EQ(magnet_display_name("magnet:?xt=urn:btih:x&DN=+&dn=Quiet+Lake%21+"), "Quiet Lake!");
  EXPECT_FALSE(magnet_display_name("magnet:?xt=urn:btih:x"));
  EXPECT_FALSE(magnet_display_name("no query"));
}

}  // namespace
}  // namespace corvanta::v1
