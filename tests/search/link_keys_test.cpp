// Indexer keys in search hits: blanked in what anyone but the owner gets,
// put back when a blanked link of a source comes back in an add, and no
// reach into the local network through a source the owner switched off.
#include "fake_engine/fake_engine.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "indexer_fixture.hpp"
#include "search/link_keys.hpp"
#include "search_world.hpp"

namespace corvanta::search_test {
namespace {

namespace fe = corvanta::fake_engine;

const std::string kSourceKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// Holds +, / and =, which change when percent-encoded. The tests expect both spellings to be
// blanked and the encoded one to be written when a key is put back.
const std::string kOtherKey = "Zx9+key/with=signs";
const std::string kKeyedHash = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A source with fixed values in the fields these tests don't look at. A nullopt key makes a source
// that has none to give back.
search::SearchSource keyed(std::string id, std::string url, std::optional<std::string> key, bool enabled = true) {
  return {std::move(id), "N", "auto", std::move(url), "owner", std::move(key), enabled};
}

TEST(LinkKeys, BlankedForOthersAndPutBackForTheSourcesOrigin) {
  const std::vector<search::SearchSource> sources{keyed("jackett", " jackett.lan:9117 ", kSourceKey),
                                                  keyed("other", "https://idx.example/api", kOtherKey, false),
                                                  keyed("keyless", "http://free.example", std::nullopt)};
  const auto keys = search::source_keys(sources);
  struct Blank {
    std::string in, out;
  } blanks[] = {
      {"http://jackett.lan:9117/dl/x/?jackett_apikey=" + kSourceKey + "&path=p&file=F",
       "http://jackett.lan:9117/dl/x/?jackett_apikey=&path=p&file=F"},
      {"http://p:9696/1/download?APIKEY=abc&link=L#apikey=frag", "http://p:9696/1/download?APIKEY=&link=L#apikey=frag"},
      {"http://t.example/dl.php?id=7&pass%6Bey=secret&x", "http://t.example/dl.php?id=7&pass%6Bey=&x"},
      {"http://idx.example/get/" + kSourceKey + "/f.torrent?r=" + kSourceKey, "http://idx.example/get//f.torrent?r="},
      {"http://idx.example/f?k=Zx9%2Bkey%2Fwith%3Dsigns&k2=" + kOtherKey, "http://idx.example/f?k=&k2="},
      {"magnet:?xt=urn:btih:" + kKeyedHash + "&dn=f&apikey=" + kSourceKey + "&tr=http://t/a?passkey=9",
       "magnet:?xt=urn:btih:" + kKeyedHash + "&dn=f&apikey=&tr=http://t/a?passkey=9"},
      {"not a link " + kSourceKey, "not a link "},
      {"http://free.example/plain?id=1", "http://free.example/plain?id=1"},
  };
  // Two rules meet here. A value goes because of its parameter's name, compared without case and
  // after percent-decoding, so abc and secret go though no source has them as keys. A source's key
  // also goes by its value, even in a path or in text that is no link. The fragment stays, and so
  // does the passkey inside the magnet's tr value, which belongs to that parameter.
  for (const auto& b : blanks) EXPECT_EQ(search::blank_link_keys(b.in, keys), b.out) << b.in;

  struct Fill {
    std::string in, out;
  } fills[] = {
      // The key only where it was blanked, and only at its source's origin.
      {"http://jackett.lan:9117/dl/x/?jackett_apikey=&path=p&apikey", "http://jackett.lan:9117/dl/x/?jackett_apikey=" +
                                                                          kSourceKey + "&path=p&apikey"},
      {"http://JACKETT.lan:9117/dl?apikey=&x=", "http://JACKETT.lan:9117/dl?apikey=" + kSourceKey + "&x="},
      {"http://jackett.lan:9117/dl?apikey=mine", "http://jackett.lan:9117/dl?apikey=mine"},
      {"http://jackett.lan:9118/dl?apikey=", "http://jackett.lan:9118/dl?apikey="},
      {"https://jackett.lan:9117/dl?apikey=", "https://jackett.lan:9117/dl?apikey="},
      {"http://free.example/dl?apikey=", "http://free.example/dl?apikey="},
      {"magnet:?xt=urn:btih:" + kKeyedHash + "&apikey=", "magnet:?xt=urn:btih:" + kKeyedHash + "&apikey="},
  };
  // Only an empty value after a key name's equals sign is filled: a bare apikey, an empty x and a
  // value already given stay as they are. The host is matched without case, but another port or
  // scheme is another origin, and a magnet has no origin to match.
  for (const auto& f : fills) EXPECT_EQ(search::with_source_key(f.in, sources), f.out) << f.in;
}

TEST(LinkKeys, OnlyAnEnabledSourceGivesItsKeyBack) {
  // Both parameters are empty, but only apikey is expected to be filled; passkey stays blank.
  const std::string link = "https://idx.example/f?passkey=&apikey=";
  // The key goes in percent-encoded, + as %2B, / as %2F and = as %3D, so that none of it is read
  // as query syntax.
  const std::string filled = "https://idx.example/f?passkey=&apikey=Zx9%2Bkey%2Fwith%3Dsigns";
  const auto off = keyed("off", "https://idx.example/api", kSourceKey, false);
  const auto on = keyed("on", "https://idx.example/other", kOtherKey);
  struct Case {
    const char* what;
    std::vector<search::SearchSource> sources;
    std::string out;
  } cases[] = {
      {"the enabled one alone", {on}, filled},
      {"a disabled one alone", {off}, link},
      {"a disabled one listed first", {off, on}, filled},
      {"the enabled one listed first", {on, off}, filled},
  };
  // Both orders are tried because a lookup that stopped at the first source of the origin, enabled
  // or not, would leave the link blank in the third case.
  for (const auto& c : cases) EXPECT_EQ(search::with_source_key(link, c.sources), c.out) << c.what;
}

// A .torrent file the stand-in engine takes as it is.
const std::string kStandInTorrent = "d4:infod6:lengthi1e4:name1:aee";

class SearchKeys : public SearchWorld {
 protected:
  // The flag has to be set in the constructor: GoogleTest calls SetUp after it, and SetUp runs
  // start(), which reads the flag to decide whether to start the engine.
  SearchKeys() {
    fe::reset();
    with_engine_ = true;
  }
  // The added torrent's hash, or the add's error.
  struct Added {
    std::string hash;
    std::optional<ApiError> error;
    // True when the add went through; hash is empty otherwise. It lets ASSERT_TRUE and
    // ASSERT_FALSE take an Added directly.
    explicit operator bool() const { return !error; }
  };
  Added add(const std::string& link) { return rt_.run(add_call(app_->ops, link)); }
  // Takes its arguments by value so that they live in the coroutine's frame; a reference could
  // dangle once the coroutine is suspended.
  static boost::asio::awaitable<Added> add_call(SharedOps ops, std::string link) {
    http_torrents::AddTorrentRequest req;
    req.link = std::move(link);
    auto added = co_await http_torrents::add_torrent(std::move(ops), std::move(req));
    if (!added) co_return Added{{}, std::move(added).error()};
    co_return Added{added->hash, std::nullopt};
  }
};

TEST_F(SearchKeys, OnlyTheOwnerSeesKeysAndABlankedLinkIsAddedWithTheKey) {
  // Declared before the fixture, whose answers read it by reference on worker threads: the fixture
  // is then destroyed first and joins those threads while the string still exists.
  std::string base;  // the fixture's own URL, set before any request
  IndexerFixture jackett([&](const std::string& t) -> FixtureReply {
    if (t == "/api/v2.0/indexers/all/results?apikey=" + kSourceKey + "&Query=film")
      return {200, "application/json", R"({"Results":[
        {"Title":"Film one","Link":")" + base + "/dl/one/?jackett_apikey=" + kSourceKey + R"(&path=abc&file=Film","Seeders":9},
        {"Title":"Film two","Link":")" + base + "/get/" + kSourceKey + R"(/two.torrent?passkey=PASS123",
         "MagnetUri":"magnet:?xt=urn:btih:)" + kKeyedHash + "&dn=two&apikey=" + kSourceKey + R"(","Seeders":3}]})"};
    if (t == "/dl/one/?jackett_apikey=" + kSourceKey + "&path=abc&file=Film")
      return {200, "application/x-bittorrent", kStandInTorrent};
    // A target without the exact key ends up here, so an add whose key was not put back could not
    // get the torrent file.
    return {403, "text/plain", "wrong key"};
  });
  base = jackett.url();
  save({{"jackettUrl", base}, {"jackettKey", kSourceKey}});

  const std::string json_search = "/torznab/search?query=film";
  const std::string rss_search = "/torznab/api?t=search&q=film";
  // A request without the owner mark and one marked false must both be treated as someone other
  // than the owner.
  for (std::optional<bool> owner : {std::optional<bool>(), std::optional<bool>(false)}) {
    for (const std::string& target : {json_search, rss_search}) {
      auto r = get(target, owner);
      ASSERT_EQ(r.status, 200u);
      // Shows that the hits did arrive; an empty answer would pass the two key checks below.
      EXPECT_NE(r.body.bytes.find("Film two"), std::string::npos) << r.body.bytes;
      EXPECT_EQ(r.body.bytes.find(kSourceKey), std::string::npos) << r.body.bytes;
      // PASS123 is no source's key, so it can only go because its parameter is named passkey.
      EXPECT_EQ(r.body.bytes.find("PASS123"), std::string::npos) << r.body.bytes;
    }
  }
  auto viewer = body_json(get(json_search));
  ASSERT_EQ(viewer.size(), 2u) << viewer.dump();
  EXPECT_EQ(viewer[0]["Link"], base + "/dl/one/?jackett_apikey=&path=abc&file=Film");
  // A key in the path is cut out without closing the gap, which leaves two slashes.
  EXPECT_EQ(viewer[1]["Link"], base + "/get//two.torrent?passkey=");
  EXPECT_EQ(viewer[1]["Magnet"], "magnet:?xt=urn:btih:" + kKeyedHash + "&dn=two&apikey=");

  for (const std::string& target : {json_search, rss_search}) {
    auto r = get(target, true);
    // The text stops before the next parameter because RSS writes the ampersand as &amp;, while
    // JSON keeps it plain.
    EXPECT_NE(r.body.bytes.find("/dl/one/?jackett_apikey=" + kSourceKey), std::string::npos) << r.body.bytes;
  }
  auto owner = body_json(get(json_search, true));
  ASSERT_EQ(owner.size(), 2u);
  EXPECT_EQ(owner[0]["Link"], base + "/dl/one/?jackett_apikey=" + kSourceKey + "&path=abc&file=Film");

  // The viewer's blanked link, added: fetched with the key, kept without it.
  fe::set_reply("upload", {0, {}, R"({"hash":")" + kKeyedHash + R"(","name":"a"})"});
  // The searches above have already reached the fixture, so the add is measured against this
  // count.
  const int before = jackett.requests();
  auto added = add(viewer[0]["Link"].get<std::string>());
  ASSERT_TRUE(added) << added.error->message;
  // The hash is the one in the engine reply set above, not one worked out from the file.
  EXPECT_EQ(added.hash, kKeyedHash);
  ASSERT_EQ(jackett.requests(), before + 1);
  EXPECT_EQ(jackett.targets().back(), "/dl/one/?jackett_apikey=" + kSourceKey + "&path=abc&file=Film");
  const auto uploads = fe::counters().upload_bytes;
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(std::string(uploads[0].begin(), uploads[0].end()), kStandInTorrent);
}

TEST_F(SearchKeys, ASourceSwitchedOffIsNoTrustedOriginForTorrentUrls) {
  // Every target gets a valid file, so a refused add cannot be the fixture's doing.
  IndexerFixture files([](const std::string&) { return FixtureReply{200, "application/x-bittorrent", kStandInTorrent}; });
  fe::set_reply("upload", {0, {}, R"({"hash":")" + kKeyedHash + R"(","name":"a"})"});
  // The source's url ends in /api while the links added below have other paths: only the origin
  // has to agree.
  save({{"customSources", json::array({json{{"id", "lan"}, {"name", "LAN"}, {"kind", "torznab"},
                                            {"url", files.url("/api")}, {"apiKey", nullptr}}})}});
  ASSERT_TRUE(add(files.url("/one.torrent"))) << "an enabled source's origin is trusted";
  ASSERT_EQ(files.requests(), 1);

  struct Off {
    const char* how;
    json patch;
  } offs[] = {
      {"by the disabled list", {{"disabledSourceIds", {"lan"}}}},
      {"by its own flag", {{"disabledSourceIds", json::array()},
                           {"customSources", json::array({json{{"id", "lan"}, {"name", "LAN"}, {"kind", "torznab"},
                                                               {"url", files.url("/api")}, {"apiKey", nullptr},
                                                               {"enabled", false}}})}}},
  };
  // The second patch also empties the disabled list left by the first, so that the source's own
  // flag is the only thing switching it off.
  for (const auto& off : offs) {
    save(off.patch);
    auto refused = add(files.url("/two.torrent"));
    ASSERT_FALSE(refused) << off.how;
    EXPECT_EQ(refused.error->status, 400u) << off.how;
    EXPECT_EQ(refused.error->message, "SSRF blocked: target IP 127.0.0.1 is not allowed") << off.how;
  }
  // Still the one request from the first add: both refusals came before anything was asked of the
  // fixture.
  EXPECT_EQ(files.requests(), 1);
}

}  // namespace
}  // namespace corvanta::search_test
