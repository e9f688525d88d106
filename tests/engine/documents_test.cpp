/*
 * Tests two things made for a torrent: the order of its files and the JSON text of its status. The
 * name comparison is checked on its own first, then through file_order on torrents built in
 * memory. The status tests need no running session: they fill an Entry by hand, pass it through
 * entry_json and render_document, and compare the text with stored samples. The samples are
 * matched whole, so a changed key or format fails them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "documents/file_order.hpp"
#include "documents/render.hpp"
#include "documents/status_json.hpp"
#include "links/hex.hpp"
#include "sample_torrents.hpp"
#include "support/engine_document_samples.hpp"

namespace cv::engine {
namespace {

using testing::SampleFile;

TEST(NaturalOrder, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Runs of digits compare by value, so 2 sorts before 10 although the character '1' is below '2'.
  // Leading zeros don't count: "ep01" and "ep1" are equivalent, neither being less. A digit sorts
  // before the end of a name, and the end before a letter: "ep1", "ep", "epa". The byte 0xc3 must
  // rank above 'z', which a signed char comparison would get wrong. The last pair has 20 and 21
  // digits, too large for a 64-bit integer.
  const Case cases[] = {
      {"ep2.mkv", "ep10.mkv", true},   {"ep10.mkv", "ep2.mkv", false},
      {"ep1", "ep10", true},           {"ep10", "ep1", false},
      {"ep1.mkv", "ep10.mkv", true},   {"ep10.mkv", "ep1.mkv", false},
      {"ep9", "ep10", true},           {"a10b2", "a10b10", true},
      {"a", "b", true},                {"b", "a", false},
      {"a.nfo", "b/ep2.mkv", true},    {"x1", "xa", true},
      {"xa", "x1", false},             {"ep01", "ep1", false},
      {"ep1", "ep01", false},          {"same", "same", false},
      {"ep", "ep1", false},            {"ep1", "ep", true},
      {"ep", "epa", true},             {"\xc3\xa9", "z", false},
      {"ep99999999999999999999", "ep100000000000000000000", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(natural_path_less(tc.a, tc.b), tc.less) << tc.a << " < " << tc.b;
}

// std::sort has undefined behaviour if its comparison isn't a strict weak ordering, so the rules
// are tried on every pair and triple of names that mix numbers, leading zeros, prefixes and
// letters.
TEST(NaturalOrder, IsAStrictWeakOrderingOverAMixedSet) {
  std::vector<std::string> names = {"ep1",  "ep10",  "ep2",  "ep01", "ep", "epa", "ep1a",
                                    "ep1b", "ep10a", "e",    "ep0",  "a9", "a09", "a10"};
  for (const auto& a : names) {
    EXPECT_FALSE(natural_path_less(a, a));
    for (const auto& b : names) {
      if (natural_path_less(a, b)) {
        EXPECT_FALSE(natural_path_less(b, a)) << a << " " << b;
      }
      for (const auto& c : names) {
        if (natural_path_less(a, b) && natural_path_less(b, c)) {
          EXPECT_TRUE(natural_path_less(a, c)) << a << " " << b << " " << c;
        }
        // Two names are equivalent when neither is less, like "ep1" and "ep01". This must carry
        // over from a~b and b~c to a~c, or sorting has no consistent groups to work with.
        const bool ab = !natural_path_less(a, b) && !natural_path_less(b, a);
        const bool bc = !natural_path_less(b, c) && !natural_path_less(c, b);
        const bool ac = !natural_path_less(a, c) && !natural_path_less(c, a);
        if (ab && bc) {
          EXPECT_TRUE(ac) << a << " ~ " << b << " ~ " << c;
        }
      }
    }
  }
  std::sort(names.begin(), names.end(), [](const auto& x, const auto& y) { return natural_path_less(x, y); });
  // Equivalent names may land in either order after std::sort, so only names with a strict order
  // between them are looked up.
  const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("ep1"), at("ep2"));
  EXPECT_LT(at("ep2"), at("ep10"));
}

std::vector<std::string> ordered_paths(const lt::torrent_info& info) {
  std::vector<std::string> out;
  for (const auto index : file_order(info)) out.push_back(torrent_file_path(info.files(), index));
  return out;
}

TEST(FileOrder, NaturalOrderOfV1Files) {
  // The files are given with ep10 first, so neither the stored order nor a plain string sort would
  // pass.
  const auto info = testing::info_of(
      testing::make_v1_torrent({{"t/b/ep10.mkv", 30000}, {"t/a.nfo", 10}, {"t/b/ep2.mkv", 20000}}));
  EXPECT_EQ(ordered_paths(*info), (std::vector<std::string>{"t/a.nfo", "t/b/ep2.mkv", "t/b/ep10.mkv"}));
}

// The expected size of 50010 is 30000 + 10 + 20000, the three real files alone.
TEST(FileOrder, PadFilesOfHybridTorrentsTakeNoNumber) {
  const auto info = testing::info_of(
      testing::make_hybrid_torrent({{"t/b/ep10.mkv", 30000}, {"t/a.nfo", 10}, {"t/b/ep2.mkv", 20000}}));
  ASSERT_TRUE(info->files().v2());
  // Without a pad file in the torrent the checks below would pass and prove nothing.
  bool has_pad = false;
  for (const auto f : info->files().file_range()) has_pad |= info->files().pad_file_at(f);
  ASSERT_TRUE(has_pad);
  EXPECT_EQ(ordered_paths(*info), (std::vector<std::string>{"t/a.nfo", "t/b/ep2.mkv", "t/b/ep10.mkv"}));
  // Total size without pads.
  EXPECT_EQ(torrent_payload_size(*info), 50010);
}

TEST(FileOrder, V1OnlyTorrentsNumberPadFilesLikeOthers) {
  // A v1 torrent may carry pad files of its own (made by other tools).
  lt::file_storage fs;
  fs.add_file("t/a.bin", 10000);
  // 10000 + 6384 = 16384, so the pad fills the first piece and b.bin starts on the second.
  fs.add_file("t/.pad/6384", 6384, lt::file_storage::flag_pad_file);
  fs.add_file("t/b.bin", 100);
  lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
  // There is no file data to hash, so each piece gets the same 20 bytes, the length of a SHA-1
  // digest.
  for (const auto p : fs.piece_range()) ct.set_hash(p, lt::sha1_hash("01234567890123456789"));
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), ct.generate());
  const auto info = testing::info_of(bytes);
  ASSERT_FALSE(info->files().v2());
  EXPECT_EQ(file_order(*info).size(), 3u);
  // The pad counts here: 10000 + 6384 + 100 = 16484.
  EXPECT_EQ(torrent_payload_size(*info), 16484);
}

// Sets just the fields both kinds of status share; the rest keep Entry's defaults until a test
// changes them.
void fill_sample(Entry& e) {
  e.hash = "0123456789abcdef0123456789abcdef01234567";
  e.title = "My Title";
  e.added = 1700000000;
}

TEST(StatusDocument, MagnetWithoutMetadata) {
  Entry e;
  fill_sample(e);
  const auto added = render_document(entry_json(e, true));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value, samples::kStatusAdded);
  const auto held = render_document(entry_json(e, false));
  EXPECT_EQ(held.value, samples::kStatusHeld);
}

TEST(StatusDocument, WithMetadataAndCounters) {
  Entry e;
  fill_sample(e);
  e.metadata = testing::info_of(
      testing::make_v1_torrent({{"show/b/ep10.mkv", 30000}, {"show/a.nfo", 0}, {"show/b/ep2.mkv", 20000}}));
  e.download_rate = 1500;
  e.status.num_peers = 3;
  e.status.num_connections = 5;
  e.status.list_peers = 9;
  e.status.connect_candidates = 4;
  e.status.num_seeds = 1;
  e.status.total_download = 70000;
  // Equals the size of the whole torrent, 30000 + 0 + 20000. total_download is larger because
  // libtorrent counts protocol bytes in it as well.
  e.status.total_payload_download = 50000;
  e.status.total_redundant_bytes = 100;
  e.status.total_failed_bytes = 16384;
  e.pieces_finished = 2;
  e.hash_failures = 1;
  e.active_readers = 2;
  const auto text = render_document(entry_json(e, true));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, samples::kStatusWorking);
  // Without readers the key is left out.
  e.active_readers = 0;
  EXPECT_FALSE(entry_json(e, false).contains("active_readers"));
  EXPECT_FALSE(status_json(e, false).contains("upload_speed"));
  // A torrent libtorrent stopped says why; a running one has no such key.
  EXPECT_FALSE(status_json(e, false).contains("error"));
  e.status.errc = lt::errors::torrent_inconsistent_hashes;
  // The expected text comes from the error code itself, so the test doesn't depend on libtorrent's
  // wording.
  EXPECT_EQ(status_json(e, false)["error"], e.status.errc.message());
}

TEST(StatusDocument, InvalidUtf8InATitleIsReplaced) {
  Entry e;
  fill_sample(e);
  e.title = "bad \xff\xfe name \xc3";
  const auto text = render_document(entry_json(e, false));
  ASSERT_TRUE(text.ok()) << text.error;
  // EF BF BD is U+FFFD in UTF-8. The bytes ff and fe can't occur in UTF-8 and get one replacement
  // each; c3 opens a two-byte sequence that the end of the title cuts short, and gets one too.
  EXPECT_NE(text.value.find("\"title\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD name \xEF\xBF\xBD\""), std::string::npos)
      << text.value;
}

}  // namespace
}  // namespace cv::engine
