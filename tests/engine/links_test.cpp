/*
 * Tests how links and torrent files are read and written: a bare hash or magnet becomes a hash or
 * libtorrent's add parameters, and magnets and .torrent bytes are built from their parts. Refused
 * input comes back as a result with an error text and code 400, not as an exception. Where
 * something is built, the tests also read it back, so that writer and reader are held to the same
 * format.
 */
#include <gtest/gtest.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/torrent_info.hpp>

#include "links/base64.hpp"
#include "links/hex.hpp"
#include "links/link.hpp"
#include "links/torrent_file.hpp"
#include "sample_torrents.hpp"

namespace cv::engine {
namespace {

// Lower case is the form the parsers answer with, whatever case the link used.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
// Base32 of the 20 bytes of kHash.
const std::string kBase32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";

TEST(Links, ParseLinkHash) {
  struct Case {
    std::string link;
    std::optional<std::string> hash;
  };
  // Whitespace around the link and letter case don't matter, and xt may stand anywhere among the
  // magnet's parameters. The hash has to be exactly 40 hex digits: 39, 41 or a 'g' in the last
  // place are refused, and so is base32, which link_to_add_params does take.
  const Case cases[] = {
      {kHash, kHash},
      {" \t0123456789ABCDEF0123456789abcdef01234567\n", kHash},
      {"MAGNET:?XT=URN:BTIH:0123456789ABCDEF0123456789ABCDEF01234567", kHash},
      {"magnet:?dn=x&xt=urn:btih:" + kHash + "&tr=udp%3A%2F%2Fa", kHash},
      {"magnet:?xt=urn:btih:" + kBase32, std::nullopt},
      {kHash.substr(0, 39), std::nullopt},
      {kHash + "0", std::nullopt},
      {kHash.substr(0, 39) + "g", std::nullopt},
      {"magnet:?dn=nothing", std::nullopt},
      {"magnet:?xt=urn:btih:0123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    const auto r = parse_link_hash(tc.link);
    if (tc.hash) {
      EXPECT_TRUE(r.ok()) << tc.link;
      EXPECT_EQ(r.value, *tc.hash) << tc.link;
      EXPECT_EQ(r.code, 200);
    } else {
      EXPECT_EQ(r.error, kLinkError) << tc.link;
      EXPECT_EQ(r.code, 400) << tc.link;
    }
  }
}

TEST(Links, LinkToAddParams) {
  struct Case {
    std::string link;
    bool ok;
  };
  // Base32 is accepted here, unlike in parse_link_hash. A web address is refused even if it ends
  // in .torrent.
  const Case cases[] = {
      {"  " + kHash + "\r\n", true},
      {"0123456789ABCDEF0123456789ABCDEF01234567", true},
      {"MaGnEt:?xt=urn:btih:" + kHash, true},
      {"magnet:?xt=urn:btih:" + kBase32, true},
      {"magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), false},  // v2 only
      {"magnet:?dn=x", false},
      {kHash + "0", false},
      {"http://example.invalid/x.torrent", false},
  };
  for (const auto& tc : cases) {
    const auto r = link_to_add_params(tc.link);
    EXPECT_EQ(r.ok(), tc.ok) << tc.link;
    if (tc.ok) {
      // The parameters hold the hash as 20 raw bytes. Turning them back to hex shows that the hex
      // and base32 spellings lead to the same torrent.
      EXPECT_EQ(hash_to_hex(std::string_view(r.value.info_hashes.v1.data(), 20)), kHash) << tc.link;
    } else {
      EXPECT_EQ(r.error, kLinkError);
      EXPECT_EQ(r.code, 400);
    }
  }
}

TEST(Links, MagnetFieldsReachTheParams) {
  const auto r = link_to_add_params("magnet:?xt=urn:btih:" + kHash +
                                    "&dn=My+Show&tr=udp%3A%2F%2Ft.example%3A80&tr=udp%3A%2F%2Ft.example%3A80"
                                    "&x.pe=127.0.0.1:6881");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.name, "My Show");
  // The link names this tracker twice, and it must come out once.
  EXPECT_EQ(params_trackers(r.value), std::vector<std::string>{"udp://t.example:80"});
  EXPECT_EQ(r.value.peers.size(), 1u);
}

TEST(Links, BuildMagnet) {
  // An empty name or list leaves its parameter out altogether instead of writing an empty one.
  EXPECT_EQ(build_magnet(kHash, "", {}), "magnet:?xt=urn:btih:" + kHash);
  EXPECT_EQ(build_magnet(kHash, "My Show", {"udp://t.example:80/announce"}),
            "magnet:?xt=urn:btih:" + kHash + "&dn=My+Show&tr=udp%3A%2F%2Ft.example%3A80%2Fannounce");
  // The characters ~ - . _ need no escape in a URL and stay as they are.
  EXPECT_EQ(build_magnet(kHash, "", {"a", "b~-._"}), "magnet:?xt=urn:btih:" + kHash + "&tr=a&tr=b~-._");
  // Each byte of the UTF-8 name is escaped separately. A bare & or = would be read as the start of
  // another parameter or value.
  EXPECT_EQ(build_magnet(kHash, "\xC3\xA9&=", {}), "magnet:?xt=urn:btih:" + kHash + "&dn=%C3%A9%26%3D");
  // A built magnet reads back to the same hash, name and trackers.
  const auto back = link_to_add_params(build_magnet(kHash, "a b+c", {"udp://x:1", "http://y/z?q=1"}));
  ASSERT_TRUE(back.ok());
  // A space is written as '+', so the real plus sign in this name has to be escaped to survive the
  // trip.
  EXPECT_EQ(back.value.name, "a b+c");
  EXPECT_EQ(params_trackers(back.value), (std::vector<std::string>{"udp://x:1", "http://y/z?q=1"}));
  // Its peers too, v4 and v6.
  const std::vector<lt::tcp::endpoint> peers{{lt::make_address("127.0.0.1"), 6881},
                                             {lt::make_address("::1"), 51413}};
  const std::string with_peers = build_magnet(kHash, "", {}, peers);
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  EXPECT_EQ(with_peers, "magnet:?xt=urn:btih:" + kHash + "&x.pe=127.0.0.1:6881&x.pe=[::1]:51413");
  EXPECT_EQ(magnet_peers(with_peers), peers);
  EXPECT_TRUE(magnet_peers(kHash).empty());
  // A stored link gains the peers it lacks, each once, and keeps the rest.
  const std::string named = build_magnet(kHash, "n", {"udp://x:1"}, {peers[0]});
  // The link already lists peers[0], so only the second peer is appended. With nothing to add the
  // link comes back unchanged, and an empty link is built anew from the hash.
  EXPECT_EQ(magnet_with_peers(named, kHash, peers), named + "&x.pe=[::1]:51413");
  EXPECT_EQ(magnet_with_peers(named, kHash, {peers[0]}), named);
  EXPECT_EQ(magnet_with_peers("", kHash, {peers[1], peers[1]}), "magnet:?xt=urn:btih:" + kHash + "&x.pe=[::1]:51413");
  EXPECT_EQ(magnet_peers(magnet_with_peers(named, kHash, peers)), peers);
}

TEST(Links, HexCodec) {
  const auto bytes = hash_from_hex("0123456789ABCDEF0123456789abcdef01234567");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x01);
  // Two digits make one byte, so index 7 holds digits 15 and 16, "EF".
  EXPECT_EQ((*bytes)[7], 0xef);
  EXPECT_EQ(hash_to_hex(*bytes), kHash);
  EXPECT_FALSE(hash_from_hex(kHash.substr(1)));
  // Still 40 characters long, so the length check alone wouldn't catch it.
  EXPECT_FALSE(hash_from_hex(kHash.substr(1) + "x"));
  EXPECT_TRUE(is_hex40("ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD"));
  // Also 40 characters with the space: is_hex40 doesn't trim as the link parsers do.
  EXPECT_FALSE(is_hex40(" " + kHash.substr(1)));
}

TEST(Links, Base64) {
  struct Case {
    std::string bytes, text;
  };
  // The last entry gives its length because the literal contains a zero byte, where a plain C
  // string would end. It also yields '/', one of the two characters that the URL-safe alphabet
  // replaces.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(base64_encode(tc.bytes), tc.text);
    EXPECT_EQ(base64_decode(tc.text), tc.bytes) << tc.text;
  }
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob");   // unpadded
  // 'Y' is 011000 and 'h' is 100001; the first eight bits, 01100010, are 'b', and the remaining
  // 0001 is dropped.
  EXPECT_EQ(base64_decode("Zm9vYh=="), "foob"); // unused bits not checked
  // Refused are a single character left over after groups of four, which holds too few bits for a
  // byte, whitespace, padding in the middle and the URL-safe characters.
  for (const char* bad : {"Zm9vY", "Zm9v Yg==", "Zm=9v", "Zm9v\n", "Zm9v-_", "A"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(TorrentFile, LoadErrors) {
  auto r = load_torrent_bytes("");
  EXPECT_EQ(r.error, "not a torrent file: empty");
  EXPECT_EQ(r.code, 400);
  r = load_torrent_bytes("not bencode");
  EXPECT_EQ(r.error.rfind("not a torrent file: ", 0), 0u);
  // The wording of the reason is left open, but some reason has to follow the prefix.
  EXPECT_GT(r.error.size(), std::string("not a torrent file: ").size());
  EXPECT_EQ(r.code, 400);
  const auto good = testing::make_v1_torrent({{"a.bin", 40000}}, {"udp://t.example:1"});
  r = load_torrent_bytes(good);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(torrent_trackers(*r.value), std::vector<std::string>{"udp://t.example:1"});
}

TEST(TorrentFile, ExportParsesBackWithTheSameHash) {
  const auto original = testing::make_v1_torrent({{"d/a.bin", 40000}, {"d/b.bin", 5}});
  const auto info = testing::info_of(original);
  const auto section = info->info_section();
  // The info hash is taken over these exact bytes, so the export must copy them unchanged instead
  // of encoding them again. The view points into info, which has to outlive it.
  const std::string_view raw(section.data(), static_cast<std::size_t>(section.size()));

  const std::vector<std::string> trackers = {"udp://one.example:80", "http://two.example/announce"};
  const std::string exported = export_torrent_bytes(raw, trackers);
  lt::error_code ec;
  const lt::torrent_info back(exported, ec, lt::from_span);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(back.info_hashes(), info->info_hashes());
  // libtorrent shuffles a tier, so the order is checked in the bencoding.
  ASSERT_EQ(back.trackers().size(), 2u);
  for (const auto& t : back.trackers()) EXPECT_EQ(t.tier, 0);  // one tier holds both
  // The decoded nodes refer to the buffer of exported, so it must stay alive and unchanged while
  // dict is used.
  const auto dict = lt::bdecode(exported, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(dict.dict_find_string_value("announce"), trackers[0]);
  const auto tiers = dict.dict_find_list("announce-list");
  ASSERT_EQ(tiers.list_size(), 1);
  ASSERT_EQ(tiers.list_at(0).list_size(), 2);
  EXPECT_EQ(tiers.list_at(0).list_string_value_at(0), trackers[0]);
  EXPECT_EQ(tiers.list_at(0).list_string_value_at(1), trackers[1]);
  // Bencoded dictionaries keep their keys sorted, which puts announce first.
  EXPECT_EQ(exported.substr(0, 11), "d8:announce");

  const std::string bare = export_torrent_bytes(raw, {});
  // With no trackers the file is a dictionary with info as its only key: no empty announce is
  // written.
  EXPECT_EQ(bare, "d4:info" + std::string(raw) + "e");
  const lt::torrent_info bare_back(bare, ec, lt::from_span);
  ASSERT_FALSE(ec);
  EXPECT_EQ(bare_back.info_hashes(), info->info_hashes());
  EXPECT_TRUE(bare_back.trackers().empty());
  EXPECT_EQ(bencode_string("ab"), "2:ab");
}

}  // namespace
}  // namespace cv::engine
