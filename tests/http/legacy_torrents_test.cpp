// POST "/torrents" through the route table: refusals and their messages,
// the owner-only actions, and what set, drop, rem, add, get and list do to
// the engine, the library and the known hashes.
#include "http/legacy_api_fixture.hpp"

#include "auth/client_address.hpp"
#include "db/torrent_rows.hpp"
#include "db/viewed_rows.hpp"
#include "net_guard/transfer_pool.hpp"
#include "search/indexer_fixture.hpp"

#include <set>
#include <thread>

namespace corvanta::legacy_test {
namespace {

class TorrentsRoute : public LegacyApiTest {
 protected:
  mux::Response act(const json& body, std::optional<bool> owner = false) {
    return post("/torrents", body.dump(), owner);
  }
  void store(const std::string& hash, const std::string& title, const std::string& data = "") {
    TorrentRecord rec;
    rec.hash = hash;
    rec.title = title;
    rec.link = "magnet:?xt=urn:btih:" + hash + "&dn=stored";
    rec.data = data;
    rec.timestamp = 1700000000;
    rec.file_stats = {{1, "film/film.mkv", 700}};
    ASSERT_TRUE(upsert_torrent_record(db(), rec));
  }
  std::optional<TorrentRecord> row(const std::string& hash) {
    auto r = get_torrent_record(db(), hash);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  void not_held(const char* fn = "get") { fe::set_reply(fn, {2, "torrent not held", {}}); }
};

TEST_F(TorrentsRoute, RefusalsAnswerJsonErrors) {
  struct Case {
    std::string body;
    std::optional<bool> owner;
    unsigned status;
    std::string error;
  } cases[] = {
      {"", true, 400, "Invalid JSON body"},
      {"{\"action\":", true, 400, "Invalid JSON body"},
      {"{} {}", true, 400, "Invalid JSON body"},
      {"[]", true, 400, "Expected JSON object"},
      {"{}", true, 400, "Unsupported action: "},
      {R"({"action":"LIST"})", true, 400, "Unsupported action: LIST"},
      {R"({"action":5})", true, 400, "Unsupported action: "},
      {R"({"action":"drop","hash":"xyz"})", false, 403, "Owner verification required"},
      {R"({"action":"rem","hash":")" + kHash + R"("})", false, 403, "Owner verification required"},
      {R"({"action":"rem","hash":")" + kHash + R"("})", std::nullopt, 403, "Owner verification required"},
      {R"({"action":"set","hash":"xyz"})", false, 404, "Torrent not found"},
      {R"({"action":"get","hash":"xyz"})", false, 404, "Torrent not found"},
      {R"({"action":"add"})", false, 400, "Missing torrent link"},
      {R"({"action":"add","link":" ","magnet":"http://x"})", false, 400, "Missing torrent link"},
  };
  for (const auto& c : cases) {
    auto r = post("/torrents", c.body, c.owner);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    EXPECT_EQ(content_type(r), "application/json; charset=utf-8") << c.body;
  }
  EXPECT_TRUE(fe::counters().removed_hashes.empty());
}

TEST_F(TorrentsRoute, DropOfNoInfoHashAnswersEmptyAndRemovesNothing) {
  auto r = act({{"action", "drop"}, {"hash", "xyz"}}, true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.bytes, "");
  EXPECT_TRUE(fe::counters().removed_hashes.empty());
}

TEST_F(TorrentsRoute, DropKeepsTheRowAndIgnoresNotHeld) {
  store(kHash, "Film");
  known_hash_insert(*app_, kHash);
  not_held("remove");
  auto r = act({{"action", "drop"}, {"hash", kHash}}, true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.bytes, "");
  EXPECT_EQ(fe::counters().removed_hashes, std::vector<std::string>{kHash});
  EXPECT_TRUE(row(kHash));
  EXPECT_TRUE(known_hash_contains(*app_, kHash));
}

TEST_F(TorrentsRoute, RemovalFailureOfTheEngineIsAnswered) {
  store(kHash, "Film");
  fe::set_reply("remove", {5, "engine broke", {}});
  auto r = act({{"action", "drop"}, {"hash", kHash}}, true);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(error_of(r), "engine broke");
  EXPECT_TRUE(row(kHash));
}

TEST_F(TorrentsRoute, RemDeletesRowMarksAndKnownHash) {
  store(kHash, "Film");
  store(kOther, "Other");
  ASSERT_TRUE(mark_viewed(db(), kHash, 1));
  ASSERT_TRUE(mark_viewed(db(), kOther, 1));
  known_hash_insert(*app_, kHash);
  not_held("remove");  // the engine no longer holds it
  auto r = act({{"action", "rem"}, {"hash", kHash}}, true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.bytes, "");
  EXPECT_FALSE(row(kHash));
  EXPECT_TRUE(row(kOther));
  auto marks = list_viewed(db(), std::nullopt);
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, (std::vector<ViewedItem>{{kOther, 1}}));
  EXPECT_FALSE(known_hash_contains(*app_, kHash));
  EXPECT_EQ(fe::counters().removed_hashes, std::vector<std::string>{kHash});
}

TEST_F(TorrentsRoute, SetOnAStoredOnlyTorrentStoresTheTitle) {
  store(kHash, "Old");
  not_held();
  auto r = act({{"action", "set"}, {"hash", kHash}, {"title", "New"}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  EXPECT_EQ(content_type(r), "application/json");
  auto j = body_json(r);
  EXPECT_EQ(j["stat"], 5);
  EXPECT_EQ(j["stat_string"], "Torrent in db");
  EXPECT_EQ(j["title"], "New");
  EXPECT_EQ(row(kHash)->title, "New");
  EXPECT_EQ(row(kHash)->link, "magnet:?xt=urn:btih:" + kHash + "&dn=stored");
  // set never touches the engine beyond its lookup.
  EXPECT_EQ(fe::counters().call_log, std::vector<std::string>{"get"});

  // Once the engine holds it, the stored title still wins in the answer.
  fe::set_reply("get", {0, {}, engine_status(kHash)});
  auto got = act({{"action", "get"}, {"hash", kHash}});
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(body_json(got)["title"], "New");
  EXPECT_EQ(body_json(got)["stat_string"], "Torrent working");
}

TEST_F(TorrentsRoute, SetOnAHeldTorrentCreatesItsRow) {
  fe::set_reply("get", {0, {}, engine_status(kHash)});
  auto r = act({{"action", "set"}, {"hash", kHash}, {"poster", "p.jpg"}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  auto j = body_json(r);
  EXPECT_EQ(j["stat"], 3);
  EXPECT_EQ(j["poster"], "p.jpg");
  auto stored = row(kHash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->link, "magnet:?xt=urn:btih:" + kHash);
  EXPECT_EQ(stored->poster, "p.jpg");
  EXPECT_EQ(stored->name, "film");
}

TEST_F(TorrentsRoute, SetReadsDataAsText) {
  store(kHash, "Film", "kept");
  not_held();
  struct Case {
    json body;
    std::string data;
  } cases[] = {
      {{{"action", "set"}, {"hash", kHash}}, "kept"},
      {{{"action", "set"}, {"hash", kHash}, {"data", {{"b", 1}, {"a", "x"}}}}, R"({"a":"x","b":1})"},
      {{{"action", "set"}, {"hash", kHash}, {"data", nullptr}}, ""},
      {{{"action", "set"}, {"hash", kHash}, {"data", 12}}, "12"},
      {{{"action", "set"}, {"hash", kHash}, {"data", "plain"}}, "plain"},
      // A title of another type counts as absent and keeps the stored one.
      {{{"action", "set"}, {"hash", kHash}, {"title", 7}}, "plain"},
  };
  for (const auto& c : cases) {
    auto r = act(c.body);
    ASSERT_EQ(r.status, 200u) << c.body.dump();
    EXPECT_EQ(row(kHash)->data, c.data) << c.body.dump();
    EXPECT_EQ(row(kHash)->title, "Film") << c.body.dump();
  }
}

TEST_F(TorrentsRoute, SetOfAnUnknownTorrentOrAFailingLookup) {
  not_held();
  auto unknown = act({{"action", "set"}, {"hash", kHash}, {"title", "x"}});
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(error_of(unknown), "Torrent not found");
  EXPECT_FALSE(row(kHash));

  store(kHash, "Film");
  fe::set_reply("get", {3, "engine wait ran out", {}});
  auto failed = act({{"action", "set"}, {"hash", kHash}, {"title", "x"}});
  EXPECT_EQ(failed.status, 504u);
  EXPECT_EQ(error_of(failed), "engine wait ran out");
  EXPECT_EQ(row(kHash)->title, "Film");
}

TEST_F(TorrentsRoute, AddTakesTheMagnetWhenTheLinkIsEmptyAndReadsSaveToDb) {
  fe::set_reply("add", {0, {}, engine_status(kHash)});
  struct Case {
    json save;
    bool stored;
  } cases[] = {
      {"TRUE", true}, {"1", true}, {true, true}, {"yes", false}, {1, false}, {false, false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(delete_torrent_record(db(), kHash));
    json body = {{"action", "add"}, {"link", ""}, {"magnet", "magnet:?xt=urn:btih:" + kHash},
                 {"title", "T"}, {"category", "movie"}};
    if (!c.save.is_null()) body["save_to_db"] = c.save;
    auto r = act(body);
    ASSERT_EQ(r.status, 200u) << r.body.bytes;
    auto j = body_json(r);
    EXPECT_EQ(j["hash"], kHash);
    EXPECT_EQ(row(kHash).has_value(), c.stored) << c.save.dump();
    EXPECT_EQ(j.contains("category"), c.stored) << c.save.dump();
  }
  EXPECT_TRUE(known_hash_contains(*app_, kHash));
}

TEST_F(TorrentsRoute, AddFailureOfTheEngineIsAnswered) {
  fe::set_reply("add", {1, "the link must be a magnet or a 40-character infohash", {}});
  auto r = act({{"action", "add"}, {"link", "nonsense"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(error_of(r), "the link must be a magnet or a 40-character infohash");
}

// Names that stand for hosts of the internal network: none of them is
// looked up outside the test.
class InternalNames final : public net_guard::NameLookup {
 public:
  Result<net_guard::AddressList, net_guard::ResolveError> lookup(const std::string& host) const override {
    if (host == "nas.internal") return net_guard::AddressList{boost::asio::ip::make_address("10.20.30.40")};
    if (host == "printer.internal")
      return net_guard::AddressList{boost::asio::ip::make_address("fd12:3456::7")};
    return err(net_guard::ResolveError{net_guard::ResolveError::Kind::NotFound, "no such name " + host});
  }
};

class TorrentUrlOnInternalName : public TorrentsRoute {
 protected:
  TorrentUrlOnInternalName() { lookup_ = std::make_shared<InternalNames>(); }
};

TEST_F(TorrentUrlOnInternalName, TheRefusalNamesNoAddress) {
  struct Case {
    const char* host;
    const char* address;
  } cases[] = {{"nas.internal", "10.20.30.40"}, {"printer.internal", "fd12:3456::7"}};
  for (const auto& c : cases) {
    auto r = act({{"action", "add"}, {"link", std::string("http://") + c.host + "/film.torrent"}});
    EXPECT_EQ(r.status, 400u) << c.host;
    EXPECT_EQ(error_of(r), std::string("SSRF blocked: ") + c.host + " resolved to a forbidden address");
    EXPECT_EQ(r.body.bytes.find(c.address), std::string::npos) << r.body.bytes;
  }
  EXPECT_TRUE(fe::counters().call_log.empty());
  EXPECT_TRUE(fe::counters().upload_bytes.empty());
}

// Adds of .torrent URLs on loopback hosts the owner's sources make trusted.
class TorrentUrlShares : public TorrentsRoute {
 protected:
  using Fixture = search_test::IndexerFixture;
  TorrentUrlShares() {
    std::vector<net_guard::UrlOrigin> trusted;
    for (const Fixture* host : {&*silent_a_, &*silent_b_, &answering_}) trusted.push_back({"http", "127.0.0.1", host->port()});
    trusted_origins_ = [trusted](std::string_view) { return trusted; };
  }
  // The add of `link` by the client at `address`, as the access layer hands it on.
  std::future<mux::Response> add_from(const std::string& address, const std::string& link) {
    auto req = router_test::make_request("POST", "/torrents", address, {{"content-type", "application/json"}});
    req.body = router_test::body_of(json{{"action", "add"}, {"link", link}}.dump());
    req.ext.insert(auth::OwnerSurfaceVerified{false});
    req.ext.insert(auth::ClientAddress{boost::asio::ip::make_address(address)});
    return rt_.start(routes_->dispatch(std::move(req)));
  }
  template <class Cond>
  static bool soon(Cond cond) {
    for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  }

  // Accepts, reads the request and never answers while the add waits.
  static search_test::FixtureReply silence(const std::string&) {
    search_test::FixtureReply reply;
    reply.hold = true;
    return reply;
  }
  static search_test::FixtureReply torrent_file(const std::string&) {
    search_test::FixtureReply reply;
    reply.content_type = "application/x-bittorrent";
    reply.body = "d4:infod6:lengthi1e4:name1:aee";
    return reply;
  }

  std::optional<Fixture> silent_a_{std::in_place, &silence};
  std::optional<Fixture> silent_b_{std::in_place, &silence};
  Fixture answering_{&torrent_file};
};

TEST_F(TorrentUrlShares, OneClientsFloodLeavesAnotherClientsAddItsAnswer) {
  // Two addresses of one IPv6 /64: one client.
  const std::string flooder[] = {"fd00:1::a", "fd00:1::b"};
  const std::string key = auth::client_key(boost::asio::ip::make_address(flooder[0]));
  std::vector<std::future<mux::Response>> flood;
  for (int i = 0; i < 40; ++i) {
    const Fixture& host = i % 2 ? *silent_a_ : *silent_b_;
    flood.push_back(add_from(flooder[i % 2], host.url("/f" + std::to_string(i) + ".torrent")));
  }
  auto answered = [&] {
    std::size_t n = 0;
    for (auto& f : flood) n += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  // Every add of the flood answered or inside the gate (running or waiting).
  const auto gate = net_guard::transfer_gate();
  ASSERT_TRUE(soon([&] { return answered() + gate->counts().running + gate->counts().queued == flood.size(); }))
      << answered() << " answered";

  fe::set_reply("upload", {0, {}, R"({"hash":")" + kHash + R"(","name":"a"})"});
  auto other = add_from("192.168.1.21", answering_.url("/film.torrent")).get();
  EXPECT_EQ(other.status, 200u) << other.body.bytes;
  EXPECT_EQ(body_json(other).value("hash", ""), kHash);
  EXPECT_EQ(answering_.requests(), 1);

  // The flooding client: 4 running, 8 waiting, the others refused at once.
  const auto file = net_guard::TransferKind::TorrentFile;
  EXPECT_EQ(gate->requester_counts(file, key).running, 4u);
  EXPECT_EQ(gate->requester_counts(file, key).queued, 8u);
  EXPECT_EQ(answered(), 28u);
  for (auto& f : flood) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    auto r = f.get();
    EXPECT_EQ(r.status, 429u) << r.body.bytes;
    EXPECT_EQ(error_of(r), "too many outbound requests from this client at once; try again when one has answered");
    const std::string* retry = r.headers.get("retry-after");
    EXPECT_TRUE(retry && *retry == std::to_string(net_guard::kFetchRetryAfterSecs));
  }

  // The silent hosts close: every waiting add gets its answer.
  silent_a_.reset();
  silent_b_.reset();
  for (auto& f : flood) {
    if (!f.valid()) continue;
    EXPECT_NE(f.get().status, 200u);
  }
}

TEST_F(TorrentsRoute, ListMergesHeldAndStored) {
  store(kOther, "Stored");
  fe::set_reply("list", {0, {}, "[" + engine_status(kHash) + "]"});
  auto r = act({{"action", "list"}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  auto j = body_json(r);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  std::set<std::string> hashes{j[0]["hash"], j[1]["hash"]};
  EXPECT_EQ(hashes, (std::set<std::string>{kHash, kOther}));
}

TEST_F(TorrentsRoute, GetAnswersTheStatusAndIgnoresAFloatWait) {
  fe::set_reply("get", {0, {}, engine_status(kHash)});
  auto r = act({{"action", "get"}, {"hash", kHash}, {"wait_ms", 1.5}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  auto j = body_json(r);
  EXPECT_EQ(j["hash"], kHash);
  EXPECT_EQ(j["loaded_size"], 300);
  EXPECT_EQ(j["active_readers"], 1);
}

TEST_F(TorrentsRoute, GetStopsWaitingWhenTheClientGoesAway) {
  // The status read without waiting answers; the metadata wait after it is held.
  fe::hold_next("wait", 1);
  auto req = router_test::make_request("POST", "/torrents", "127.0.0.1",
                                       {{"content-type", "application/json"}});
  req.body = router_test::body_of(json{{"action", "get"}, {"hash", kHash}, {"wait_ms", 60000}}.dump());
  req.ext.insert(auth::OwnerSurfaceVerified{false});
  auto gone = req.gone;
  auto answer = rt_.start(routes_->dispatch(std::move(req)));
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return fe::held(c, "wait") == 1; }));
  gone->cancel();
  const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  fe::release_held("wait");  // lets a call the cancel missed go, so the test ends either way
  EXPECT_TRUE(ended) << "the engine's wait went on after the client left";
  answer.get();
}

}  // namespace
}  // namespace corvanta::legacy_test
