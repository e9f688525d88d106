/*
 * Runs whole searches against local HTTP fixtures that play the indexers, and checks both the hits
 * and the number of requests each fixture received. A test saves settings that point at its
 * fixtures, then either runs search_sources directly through the search helper or sends requests
 * to the routes. Request counts show which sources were asked and how many flavours were tried,
 * which the hits alone can't tell. Fixtures that hold their reply stand in for indexers that never
 * answer, and those tests also wait until no connection is held and the transfer gate is empty.
 * Flavours are remembered under the source's URL and kind, so tests that need one exact request
 * seed that cache first.
 */
#include <atomic>
#include <future>
#include <thread>

#include "http_torrents/torrent_url.hpp"
#include "indexer_fixture.hpp"
#include "net_guard/transfer_pool.hpp"
#include "search/client_searches.hpp"
#include "search/fanout.hpp"
#include "search/torznab_feed.hpp"
#include "search_world.hpp"
#include "support/canned_http_server.hpp"

namespace corvanta::search_test {
namespace {

using search::Flavour;
using search::HitList;

// Info hashes of 40 hex digits. Hits that carry the same one are expected to merge, so a test
// gives sources the same constant to force a merge and different ones to keep their hits apart.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccccccccccc";

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Sleeps at least 1 ms per round, so it gives up after ten seconds or a little more. The condition
// is evaluated once again after the loop, so it must bear being called after it has turned true.
template <class Cond>
bool within_ten_seconds(Cond cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

// Counts running and queued transfers of every kind in the shared gate, so a transfer left over
// from anything else in the process would also make this false.
bool no_transfers_left() {
  const auto counts = net_guard::transfer_gate()->counts();
  return counts.running == 0 && counts.queued == 0;
}

FixtureReply json_reply(std::string body) { return {200, "application/json", std::move(body)}; }
FixtureReply xml_reply(std::string body) { return {200, "application/rss+xml", std::move(body)}; }
FixtureReply not_found() { return {404, "text/plain", "no"}; }

// Items go in as raw XML: callers must escape an ampersand as &amp; themselves. The root declares
// the torznab prefix that the torznab:attr elements need.
std::string torznab_items(const std::string& items) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><title>t</title>)" +
         items + "</channel></rss>";
}

// Each entity repeats the one before it ten times, so l9 stands for 10^9 copies of "ha", about 2
// GB of text from under a kilobyte of XML. A parser that expanded it would exhaust memory instead
// of failing this one source.
const std::string kBillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY l0 "ha"><!ENTITY l1 "&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;">
<!ENTITY l2 "&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;"><!ENTITY l3 "&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;">
<!ENTITY l4 "&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;"><!ENTITY l5 "&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;">
<!ENTITY l6 "&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;"><!ENTITY l7 "&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;">
<!ENTITY l8 "&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;"><!ENTITY l9 "&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;">]>
<rss><channel><item><title>&l9;</title><link>http://evil/x</link></item></channel></rss>)";

// Builds one customSources entry whose name equals its id. Without a key, apiKey is written as
// JSON null rather than left out. Entries are always enabled; a test switches one off through
// disabledSourceIds.
json source(const std::string& id, const std::string& url, const std::string& kind,
            std::optional<std::string> key = std::nullopt) {
  return {{"id", id}, {"name", id}, {"kind", kind}, {"url", url},
          {"apiKey", key ? json(*key) : json(nullptr)}, {"enabled", true}, {"origin", "owner"}};
}

class SearchFanOut : public SearchWorld {
 protected:
  // Blocks the test thread until the search coroutine has finished, and leaves the limits at their
  // defaults.
  HitList search(const std::string& query, std::optional<std::string> only = std::nullopt) {
    return rt_.run(search::search_sources(app_, query, std::move(only)));
  }
};

// Three good sources share one film under kA and add one hit of their own each; the others hang,
// send hostile or oversized bodies, redirect or refuse. The good hits must come through whatever
// the rest do.
TEST_F(SearchFanOut, EverySourceAtOnceMergedRankedAndHostileOnesFailAlone) {
  IndexerFixture jackett([](const std::string& t) {
    // Only this exact prefix gets hits. It also proves that the padded query "  the film " was
    // trimmed and its inner space sent as %20, since any other form gets a 404 and the titles
    // below would be missing.
    if (!starts(t, "/api/v2.0/indexers/all/results?apikey=JK&Query=the%20film")) return not_found();
    return json_reply(R"({"Results":[
      {"Title":"film jackett","Link":"http://j/dl/1?xt=urn:btih:)" + kA + R"(","Seeders":5,"Size":700,"Tracker":"JT"},
      {"Title":"jackett only","Link":"http://j/dl/2","Seeders":1}]})");
  });
  IndexerFixture prowlarr([](const std::string& t) {
    if (!starts(t, "/api/v1/search?query=the%20film&type=search")) return not_found();
    // The same hash as Jackett's but in upper case: the hits merge only if hex case is ignored.
    std::string upper = kA;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    return json_reply(R"([{"title":"film prowlarr","magnetUrl":"magnet:?xt=urn:btih:)" + upper + R"(","seeders":2},
      {"title":"prowlarr only","magnetUrl":"magnet:?xt=urn:btih:)" + kC + R"(","seeders":7}])");
  });
  IndexerFixture torznab([](const std::string& t) {
    if (!starts(t, "/feed/api?t=search&q=the%20film&apikey=TK")) return not_found();
    return xml_reply(torznab_items(
        "<item><title>film torznab</title><torznab:attr name=\"magneturl\" value=\"magnet:?xt=urn:btih:" + kA +
        "&amp;dn=t\"/><torznab:attr name=\"seeders\" value=\"9\"/></item>"
        "<item><title>torznab only</title><guid>magnet:?xt=urn:btih:" + kB +
        "</guid><torznab:attr name=\"seeders\" value=\"8\"/></item>"));
  });
  IndexerFixture slow([](const std::string&) { return FixtureReply{.hold = true}; });
  IndexerFixture laughs([](const std::string&) { return xml_reply(kBillionLaughs); });
  // The body opens a JSON array and goes on with 50 * 2^20 = 52,428,800 bytes of x, so it would
  // not parse even if it were read to the end.
  IndexerFixture big([](const std::string&) {
    static const std::string fifty_mb(50u << 20, 'x');
    return FixtureReply{200, "application/json", "{\"Results\":[" + fifty_mb, "", false, true};
  });
  // Not listed in the settings, so the redirecting source is the only way to reach it and one
  // request here means the redirect was followed.
  IndexerFixture trap([](const std::string&) { return json_reply(R"({"Results":[]})"); });
  IndexerFixture disabled([](const std::string&) { return json_reply(R"({"Results":[]})"); });
  IndexerFixture redirect([&trap](const std::string&) {
    return FixtureReply{302, "text/plain", "", trap.url("/api/v2.0/indexers/all/results")};
  });
  IndexerFixture refusing([](const std::string&) { return FixtureReply{403, "text/plain", "no key"}; });

  // Jackett comes from its own two settings, the rest from customSources. The source "off" is
  // marked enabled in its entry, so only disabledSourceIds keeps it out.
  save({{"jackettUrl", jackett.url()},
        {"jackettKey", "JK"},
        {"customSources", json::array({source("p", prowlarr.url(), "prowlarr"),
                                       source("t", torznab.url("/feed"), "torznab", "TK"),
                                       source("slow", slow.url(), "auto"), source("laughs", laughs.url(), "torznab"),
                                       source("big", big.url(), "jackett"), source("redirect", redirect.url(), "auto"),
                                       source("refusing", refusing.url(), "auto"),
                                       source("off", disabled.url(), "auto")})},
        {"disabledSourceIds", {"off"}}});

  // The slow source never answers: the search still returns.
  HitList hits = search("  the film ");
  std::vector<std::string> titles;
  for (const auto& h : hits) titles.push_back(h.title);
  // Ordered by seeders: 9, 8, 7, 1. The film was reported with 5, 2 and 9 seeders; the merged hit
  // shows the highest count and the title that came with it, and stands once in the list.
  ASSERT_EQ(titles, (std::vector<std::string>{"film torznab", "torznab only", "prowlarr only", "jackett only"}));
  EXPECT_EQ(hits[0].infoHash, kA);
  EXPECT_EQ(hits[0].seeders, 9u);
  // The magnet comes from the Torznab hit with its &amp; decoded, while link, tracker and size,
  // which that hit lacked, are filled in from Jackett's.
  EXPECT_EQ(hits[0].magnet, "magnet:?xt=urn:btih:" + kA + "&dn=t");
  EXPECT_EQ(hits[0].link, "http://j/dl/1?xt=urn:btih:" + kA);
  EXPECT_EQ(hits[0].tracker, "JT");
  EXPECT_EQ(hits[0].size, 700u);

  EXPECT_EQ(trap.requests(), 0) << "a redirect left the trusted origins";
  EXPECT_EQ(disabled.requests(), 0);
  EXPECT_EQ(refusing.requests(), 1) << "a refused key is not tried with other flavours";
  EXPECT_GE(slow.requests(), 1);
  // Each has its kind configured, so the matching flavour is tried first and succeeds, and no
  // further one is probed.
  for (const auto* f : {&jackett, &prowlarr, &torznab}) EXPECT_EQ(f->requests(), 1);

  // Flavours are remembered: a second search costs one request per source,
  // and a source id restricts the search (ASCII case ignored).
  hits = search("the film", " JACKETT ");
  // Both of Jackett's hits come back, now with no other source to merge with, and Prowlarr's count
  // stays at one because it was not asked.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(jackett.requests(), 2);
  EXPECT_EQ(prowlarr.requests(), 1);
  EXPECT_TRUE(search("the film", "nope").empty());
  EXPECT_TRUE(search("   ").empty());
  // Neither the unknown source id nor the blank query sent anything.
  EXPECT_EQ(jackett.requests(), 2);
}

TEST_F(SearchFanOut, ARememberedFlavourThatStopsParsingIsDetectedAgain) {
  // Atomic because the fixture's handler need not run on the thread that sets it.
  std::atomic<bool> switched{false};
  IndexerFixture indexer([&switched](const std::string& t) {
    const std::string hit = R"({"title":"x","magnetUrl":"magnet:?xt=urn:btih:)" + kA + R"("})";
    // Before the switch only the Torznab path answers. Afterwards that path returns XML that is
    // never closed and the Prowlarr path returns a hit, so the second search succeeds only if the
    // parse failure starts detection anew.
    if (!switched && starts(t, "/api?t=search"))
      return xml_reply(torznab_items("<item><title>x</title><link>http://l/x</link></item>"));
    if (switched && starts(t, "/api?t=search")) return xml_reply("<rss><unclosed>");
    if (switched && starts(t, "/api/v1/search?")) return json_reply("[" + hit + "]");
    return not_found();
  });
  save({{"customSources", json::array({source("a", indexer.url(), "auto")})}});
  // The cache key is the base URL, a bar and the kind, here "auto" as configured.
  const std::string key = indexer.url() + "|auto";
  ASSERT_EQ(search("x").size(), 1u);
  EXPECT_EQ(search::cached_flavour(*app_->flavours, key), Flavour::Torznab);
  EXPECT_EQ(indexer.requests(), 3);  // Jackett, Prowlarr, Torznab
  switched = true;
  ASSERT_EQ(search("x").size(), 1u);
  EXPECT_EQ(search::cached_flavour(*app_->flavours, key), Flavour::Prowlarr);
  // A settings change forgets every remembered flavour.
  search::notify_settings_changed(*app_);
  EXPECT_EQ(search::cached_flavour(*app_->flavours, key), std::nullopt);
}

TEST_F(SearchFanOut, AnAnswerNestedTooDeepFailsItsSourceAlone) {
  // Hits that read well, but with a member nested 100,000 levels deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The three fixtures use different hashes, so a hit wrongly read from a deep answer would appear
  // under its own title instead of merging into the plain one.
  IndexerFixture jackett([&deep](const std::string&) {
    return json_reply(R"({"Results":[{"Title":"deep jackett","Link":"magnet:?xt=urn:btih:)" + kA +
                      R"(","Extra":)" + deep + "}]}");
  });
  IndexerFixture prowlarr([&deep](const std::string&) {
    return json_reply(R"([{"title":"deep prowlarr","magnetUrl":"magnet:?xt=urn:btih:)" + kB + R"(","extra":)" +
                      deep + "}]");
  });
  IndexerFixture plain([](const std::string&) {
    return json_reply(R"({"Results":[{"Title":"plain film","Link":"magnet:?xt=urn:btih:)" + kC + R"("}]})");
  });
  save({{"customSources", json::array({source("j", jackett.url(), "jackett"), source("p", prowlarr.url(), "prowlarr"),
                                       source("plain", plain.url(), "jackett")})}});
  // Each reads as an answer that does not parse: its source gives nothing.
  std::vector<std::string> titles;
  for (const auto& h : search("film")) titles.push_back(h.title);
  EXPECT_EQ(titles, std::vector<std::string>{"plain film"});
  // The deep sources really were asked: their lack of hits comes from the answers, not from a
  // skipped request.
  EXPECT_GE(jackett.requests(), 1);
  EXPECT_GE(prowlarr.requests(), 1);
}

TEST_F(SearchFanOut, ASearchCutAtItsLimitEndsItsTransfers) {
  IndexerFixture hanging([](const std::string&) { return FixtureReply{.hold = true}; });
  save({{"customSources", json::array({source("h", hanging.url(), "torznab")})}});
  // With the flavour already known the search goes straight to the Torznab request, which keeps
  // the count below at exactly one.
  search::remember_flavour(*app_->flavours, hanging.url() + "|torznab", Flavour::Torznab);
  // The request's own limit is far away: only the search's end can stop it.
  const search::SearchLimits limits{std::chrono::milliseconds(300), std::chrono::seconds(60), std::chrono::seconds(60)};
  EXPECT_TRUE(rt_.run(search::search_sources(app_, "film", std::nullopt, limits)).empty());
  EXPECT_EQ(hanging.requests(), 1);
  // The search may return before its connection is closed, so this polls. Both ends must agree:
  // the fixture holds no connection and the gate has no transfer running or queued.
  EXPECT_TRUE(within_ten_seconds([&] { return hanging.held_open() == 0 && no_transfers_left(); }))
      << hanging.held_open() << " held";
}

// Searches that never answer fill the service from three clients. The test then checks in turn the
// refusals over each client's limit, a torrent fetch made meanwhile, and the cleanup once the
// clients leave.
TEST_F(SearchFanOut, AFloodOfSearchesLeavesTorrentFetchesTheirTurnAndEachClientAFewSearches) {
  IndexerFixture hanging([](const std::string&) { return FixtureReply{.hold = true}; });
  // The smallest useful torrent: a bencoded dictionary whose info dictionary holds only the name
  // "x".
  cv::test_support::CannedHttpServer files({{"/a.torrent", {"200 OK", "", "d4:infod4:name1:xee"}}});
  save({{"customSources", json::array({source("h", hanging.url(), "torznab")})}});
  search::remember_flavour(*app_->flavours, hanging.url() + "|torznab", Flavour::Torznab);

  // Six searches from each of three clients; two addresses of one IPv6 /64
  // are one client.
  std::vector<std::future<mux::Response>> answers;
  std::vector<mux::CancelSignalPtr> gone;
  for (int i = 0; i < 6; ++i) {
    // Odd and even rounds alternate between the two IPv6 addresses and between the two search
    // routes. If either were counted apart, that client would get more searches through and fewer
    // refusals would arrive.
    for (const char* peer : {"127.0.0.1", i % 2 ? "2001:db8::1" : "2001:db8::2", "192.168.1.7"}) {
      auto req = router_test::make_request("GET", i % 2 ? "/torznab/search?query=film" : "/torznab/api?t=search&q=film",
                                           peer);
      // The cancel signal must be copied out before the request is moved into dispatch.
      gone.push_back(req.gone);
      answers.push_back(rt_.start(routes_->dispatch(std::move(req))));
    }
  }
  // Each client sends six and has all beyond its limit refused. The indexer never replies, so the
  // refusals are the only answers that can be ready this early.
  const std::size_t beyond = 3 * (6 - search::kSearchesPerClient);
  const auto answered = [&] {
    return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [](auto& a) {
      // valid() comes first because waiting on a future whose result was already taken is
      // undefined.
      return a.valid() && a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  };
  ASSERT_TRUE(within_ten_seconds([&] { return answered() == beyond; })) << answered();
  for (auto& a : answers) {
    if (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    // get() empties the future, so after this loop only the admitted searches are still valid. The
    // last loop relies on that.
    const mux::Response refused = a.get();
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(error_of(refused), "Too many searches at once from this client; try again when one has answered");
    const std::string* retry = refused.headers.get("retry-after");
    EXPECT_TRUE(retry && *retry == "5");
  }
  // Waits until several searches really hold a connection, so that the fetch below has to compete
  // with them.
  ASSERT_TRUE(within_ten_seconds([&] { return hanging.requests() >= 4; }));

  // A .torrent file is fetched in its usual time, not after the searches' 8 s.
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<net_guard::UrlOrigin> trusted{{"http", "127.0.0.1", files.port()}};
  // Parameters are taken by value so that the coroutine frame owns them across suspension, and the
  // lambda captures nothing that could dangle. An error comes back as its message, so a failed
  // comparison shows the reason.
  auto fetch_file = [](net_guard::NetGuard guard, std::string url,
                       std::vector<net_guard::UrlOrigin> trusted) -> boost::asio::awaitable<std::string> {
    auto got = co_await http_torrents::fetch_torrent_url(std::move(guard), std::move(url), std::move(trusted));
    if (!got) co_return got.error().message;
    co_return std::string("fetched");
  };
  EXPECT_EQ(rt_.run(fetch_file(*app_->http, files.url("/a.torrent"), trusted)), "fetched");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));

  // Clients that go away end their searches, well before the searches' own
  // limit, and the searches' transfers.
  const auto left = std::chrono::steady_clock::now();
  for (auto& g : gone) g->cancel();
  // A cancelled search still answers with 200, not an error. Refused requests were consumed above
  // and are skipped.
  for (auto& a : answers)
    if (a.valid()) EXPECT_EQ(a.get().status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(4));
  EXPECT_TRUE(within_ten_seconds([&] { return hanging.held_open() == 0 && no_transfers_left(); }))
      << hanging.held_open() << " held";
}

TEST_F(SearchFanOut, TorznabRoutesRenderTheSearch) {
  IndexerFixture torznab([](const std::string& t) {
    // The routes decode the caller's a%26b to "a&b" and the search must encode it again. An
    // ampersand sent bare would end the q parameter and get a 404 here.
    if (!starts(t, "/api?t=search&q=a%26b")) return not_found();
    return xml_reply(torznab_items("<item><title>A &amp; B</title><link>magnet:?xt=urn:btih:" + kA +
                                   "&amp;tr=x</link><size>5</size></item>"));
  });
  save({{"customSources", json::array({source("t", torznab.url(), "torznab")})}});

  // A missing t means caps, and the value is trimmed and compared without regard to case.
  for (const char* target : {"/torznab/api", "/torznab/api?t=CAPS", "/torznab/api?t=%20caps%20"}) {
    auto caps = get(target);
    EXPECT_EQ(caps.status, 200u);
    EXPECT_EQ(content_type(caps), "application/xml; charset=utf-8") << target;
    EXPECT_EQ(caps.body.bytes, search::torznab_caps_document());
  }
  // On this route q wins over query even when it is empty, so the search is blank and the indexer
  // is never asked.
  auto empty = get("/torznab/api?t=search&q=&query=a%26b");
  EXPECT_EQ(content_type(empty), "application/rss+xml; charset=utf-8");
  EXPECT_EQ(empty.body.bytes.find("<item>"), std::string::npos);
  EXPECT_EQ(torznab.requests(), 0);

  auto rss = get("/torznab/api?t=search&q=a%26b");
  EXPECT_NE(rss.body.bytes.find("<title>A &amp; B</title>"), std::string::npos) << rss.body.bytes;
  EXPECT_NE(rss.body.bytes.find("<link>magnet:?xt=urn:btih:" + kA + "&amp;tr=x</link>"), std::string::npos);

  // Here the order is reversed: query wins over q, as "zzz" would have found nothing. The trailing
  // slash is accepted and source "T" matches the id "t".
  auto list = get("/torznab/search/?q=zzz&query=a%26b&source=T");
  EXPECT_EQ(list.status, 200u);
  // ordered_json keeps the keys as they were sent, so the comparison also fixes their order.
  // Fields the indexer left out appear as 0 or an empty string.
  EXPECT_EQ(nlohmann::ordered_json::parse(list.body.bytes).dump(),
            R"([{"Title":"A & B","Name":"A & B","Link":"magnet:?xt=urn:btih:)" + kA + R"(&tr=x","Magnet":"magnet:?xt=urn:btih:)" +
                kA + R"(&tr=x","Hash":")" + kA + R"(","Size":5,"Seed":0,"Peer":0,"Tracker":"","Categories":""}])");
  // Without a query the list route answers with an empty array, not an error.
  EXPECT_EQ(body_json(get("/torznab/search?source=t")), json::array());
}

}  // namespace
}  // namespace corvanta::search_test
