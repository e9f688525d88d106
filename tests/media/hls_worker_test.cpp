// The remux worker and session records without a server: ffmpeg's command
// line, the slicer window, session keys, the stderr tail, the registry's
// least-recently-used bound, the seek decision, the waits' answers, and the
// "/gst" query rules.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "bridge/async_harness.hpp"
#include "decoder/gst_route.hpp"
#include "hls/drive.hpp"
#include "hls/budget.hpp"
#include "hls/fair_share.hpp"
#include "hls/session.hpp"
#include "hls/worker.hpp"

namespace corvanta::media {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const SegmentPlan> plan_of(std::size_t count, double each) {
  auto p = std::make_shared<SegmentPlan>();
  for (std::size_t i = 0; i < count; ++i) p->segments.push_back({i, i * each, each});
  p->total_duration_sec = count * each;
  p->target_duration_sec = static_cast<std::uint64_t>(each);
  return p;
}

SharedSession session_of(boost::asio::any_io_executor ex, HlsSessionFacts facts = {},
                         std::shared_ptr<const SegmentPlan> plan = plan_of(30, 4)) {
  if (facts.input_url.empty()) facts.input_url = "http://127.0.0.1:1/stream/video?link=x&index=1&play";
  return std::make_shared<HlsSession>(facts, plan, session_window(*plan), 8, 0, 0, std::move(ex));
}

// The arguments after `flag`, or none.
std::optional<std::string> after(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}
bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

TEST(RemuxCommandLine, CasesOfSeekContainerAndCodecs) {
  corvanta::testing::Runtime rt(1);
  HlsSessionFacts mkv;
  mkv.unseekable_input = true;
  mkv.quick_probe_input = true;
  mkv.audio_copy = true;
  auto s = session_of(rt.executor(), mkv, plan_of(20, 4));
  auto zero = ffmpeg_remux_args(*s, 0);
  EXPECT_FALSE(has(zero, "-ss"));
  EXPECT_EQ(after(zero, "-copyts"), "-seekable");
  EXPECT_EQ(after(zero, "-seekable"), "0");
  EXPECT_EQ(after(zero, "-probesize"), "1000000");
  EXPECT_EQ(after(zero, "-c:a"), "copy");
  auto twelve = ffmpeg_remux_args(*s, 12);
  // Just past the planned key frame, so the seek lands on it.
  EXPECT_EQ(after(twelve, "-ss"), "48.150");
  EXPECT_EQ(after(twelve, "48.150"), "-copyts");
  EXPECT_FALSE(has(twelve, "-seekable"));
  // Whitelists before the input, which is the loopback URL only.
  auto input = std::find(twelve.begin(), twelve.end(), "-i");
  ASSERT_NE(input, twelve.end());
  EXPECT_LT(std::find(twelve.begin(), twelve.end(), "-protocol_whitelist"), input);
  EXPECT_EQ(after(twelve, "-protocol_whitelist"), "http,tcp");
  EXPECT_LT(std::find(twelve.begin(), twelve.end(), "-format_whitelist"), input);
  EXPECT_EQ(*(input + 1), s->facts.input_url);
  EXPECT_EQ(twelve.back(), "pipe:1");
  EXPECT_EQ(after(twelve, "-movflags"), "+frag_keyframe+empty_moov+default_base_moof+frag_discont");

  HlsSessionFacts hevc;
  hevc.is_hevc = true;
  hevc.audio = 2;
  hevc.start_time = 0.01;
  auto h = session_of(rt.executor(), hevc, plan_of(20, 0.02));
  auto one = ffmpeg_remux_args(*h, 1);
  EXPECT_EQ(after(one, "-ss"), "0.180");  // 0.02 + 0.01 + 0.15
  EXPECT_EQ(after(one, "-probesize"), "4000000");
  EXPECT_EQ(after(one, "-tag:v"), "hvc1");
  EXPECT_EQ(after(one, "-c:a"), "aac");
  EXPECT_EQ(after(one, "-b:a"), "192k");
  EXPECT_EQ(after(one, "-ac"), "2");
  EXPECT_TRUE(has(one, "0:a:2?"));
  EXPECT_TRUE(has(one, "0:V:0"));
}

TEST(HlsSessionRecords, WindowAndKey) {
  EXPECT_EQ(session_window(*plan_of(100, 2)), 16u);
  EXPECT_EQ(session_window(*plan_of(1000, 10)), 6u);
  EXPECT_EQ(session_window(*plan_of(30, 4)), 12u);
  EXPECT_EQ(session_window(*plan_of(30, 0.5)), 16u);
  HlsRequest r{"ABCDEF0123456789ABCDEF0123456789ABCDEF01", 1, 0, 0, std::nullopt};
  EXPECT_EQ(hls_session_key(r), "abcdef0123456789abcdef0123456789abcdef01:1:0");
  r.sid = "";
  EXPECT_EQ(hls_session_key(r), "abcdef0123456789abcdef0123456789abcdef01:1:0");
  r.sid = "tv1";
  r.start = 95;
  EXPECT_EQ(hls_session_key(r), "abcdef0123456789abcdef0123456789abcdef01:1:0:tv1");
  // A session is its client's own: another client of the same file and sid has another.
  r.client = "127.0.0.2";
  EXPECT_EQ(hls_session_key(r), "abcdef0123456789abcdef0123456789abcdef01:1:0:tv1@127.0.0.2");
  r.sid.reset();
  EXPECT_EQ(hls_session_key(r), "abcdef0123456789abcdef0123456789abcdef01:1:0@127.0.0.2");
}

TEST(HlsSessionRecords, StderrTailKeepsTheLastKilobyteAtACharacterBoundary) {
  std::string tail;
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "\xC3\xA9x";  // "éx", 7500 bytes
  append_stderr_tail(tail, text.substr(0, 5000));
  append_stderr_tail(tail, text.substr(5000) + "end\xFF");
  EXPECT_LE(tail.size(), kStderrTailBytes);
  EXPECT_GE(tail.size(), kStderrTailBytes - 1);
  EXPECT_NE(static_cast<unsigned char>(tail.front()) & 0xC0, 0x80);
  EXPECT_TRUE(tail.ends_with("xend\xEF\xBF\xBD"));
}

TEST(HlsRegistryBound, TheNinthSessionOfAClientAtItsShareEvictsItsLeastRecentlyUsed) {
  corvanta::testing::Runtime rt(1);
  HlsRegistry registry;
  std::vector<SharedSession> made;
  HlsSessionFacts of_a;
  of_a.client = "a";
  for (int i = 0; i < 8; ++i) {
    std::vector<SharedSession> stop;
    HlsSessionFacts facts;
    facts.client = i < 4 ? "a" : "b";
    made.push_back(session_of(rt.executor(), facts));
    registry.insert("k" + std::to_string(i), made.back(), stop);
    EXPECT_TRUE(stop.empty());
    std::this_thread::sleep_for(2ms);  // distinct last-use instants
  }
  made[0]->touch();
  std::vector<SharedSession> stop;
  auto ninth = session_of(rt.executor(), of_a);
  EXPECT_EQ(registry.insert("k8", ninth, stop), ninth);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0], made[1]);
  EXPECT_EQ(registry.size(), 8u);
  EXPECT_EQ(registry.find("k1"), nullptr);
  // A live session keeps its key; the newcomer is handed back to be stopped.
  stop.clear();
  auto again = session_of(rt.executor(), of_a);
  EXPECT_EQ(registry.insert("k8", again, stop), ninth);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0], again);
  // Every session of a hash, whatever its case.
  HlsSessionFacts abc{"AbC"};
  abc.client = "a";
  auto other = std::make_shared<HlsSession>(abc, plan_of(3, 4), 6, 8, 0, 0, rt.executor());
  stop.clear();
  registry.insert("x", other, stop);
  auto taken = registry.take_hash("abc");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], other);
}

// Waits until the clock has moved past the session's last use, so the next
// session made is used later.
void settle_last_use(const HlsSession& s) {
  ASSERT_TRUE(corvanta::testing::eventually([&] { return s.idle_time() > Clock::duration::zero(); }));
}

// The registry's bound gives way by the fair share over the sessions each
// client holds: one per letter of `made`, in order of last use.
TEST(HlsRegistryBound, AFullRegistryGivesWayByTheFairShare) {
  struct Case {
    const char* name;
    std::string made;
    std::string newcomer;
    bool credentials;
    int evicted;  // index into `made`; -1: the newcomer is refused
    Clock::duration idle_gives_way = std::chrono::hours(1);
  };
  const std::vector<Case> cases = {
      {"at its share a client gives up its own first", "aaaabbbb", "b", false, 4},
      {"one holding two more gives way, its oldest", "cbbbaaaa", "c", false, 4},
      {"a newcomer takes from the one holding the most", "bbbaaaac", "d", false, 3},
      {"eight holding one each: equals never take from each other", "abcdefgh", "v", false, -1},
      {"at its share beside others holding two: its own", "aabbccdv", "v", false, 7},
      {"credentials first: the oldest of those without", "abcdefgh", "v", true, 0},
      {"a long idle session gives way to anyone", "abcdefgh", "v", false, 0, Clock::duration::zero()},
  };
  corvanta::testing::Runtime rt(1);
  for (const auto& c : cases) {
    HlsRegistry registry;
    std::vector<SharedSession> made;
    for (std::size_t i = 0; i < c.made.size(); ++i) {
      HlsSessionFacts facts;
      facts.client = std::string(1, c.made[i]);
      made.push_back(session_of(rt.executor(), facts));
      std::vector<SharedSession> stop;
      registry.insert("k" + std::to_string(i), made.back(), stop);
      ASSERT_TRUE(stop.empty()) << c.name;
      settle_last_use(*made.back());
    }
    HlsSessionFacts facts;
    facts.client = c.newcomer;
    facts.credentials = c.credentials;
    auto fresh = session_of(rt.executor(), facts);
    std::vector<SharedSession> stop;
    const auto result = registry.insert("new", fresh, stop, c.idle_gives_way);
    ASSERT_EQ(stop.size(), 1u) << c.name;
    if (c.evicted < 0) {
      EXPECT_EQ(result, nullptr) << c.name;
      EXPECT_EQ(stop[0], fresh) << c.name;
      EXPECT_EQ(registry.find("new"), nullptr) << c.name;
    } else {
      EXPECT_EQ(result, fresh) << c.name;
      EXPECT_EQ(stop[0], made[static_cast<std::size_t>(c.evicted)]) << c.name;
    }
    EXPECT_EQ(registry.size(), kMaxLiveSessions) << c.name;
  }
}

TEST(HlsBudgetBound, StartupsSessionsAndTheirChildrenShareOneBudget) {
  auto budget = std::make_shared<HlsBudget>(3, 2);
  auto a1 = budget->take("a");
  auto a2 = budget->take("a");
  ASSERT_TRUE(a1 && a2);
  (*a1)->end_startup();
  (*a2)->end_startup();
  auto a3 = budget->take("a");
  ASSERT_FALSE(a3);
  EXPECT_EQ(a3.error(), BudgetRefusal::client_full);
  auto b1 = budget->take("b");
  ASSERT_TRUE(b1);
  auto c1 = budget->take("c");
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error(), BudgetRefusal::full);
  EXPECT_EQ(budget->in_use(), 3u);
  EXPECT_EQ(budget->client_in_use("a"), 2u);

  corvanta::testing::Runtime rt(1);
  HlsSessionFacts of_a;
  of_a.client = "a";
  auto s = session_of(rt.executor(), of_a);
  s->hold_unit(budget, std::move(*a1));
  // The first child runs on the session's own unit; one beside it needs a spare.
  auto own = s->child_share();
  ASSERT_TRUE(own);
  auto beside = s->child_share();
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error(), HlsSession::ChildRefused::budget_spent);
  // The spare is counted for the session's client: at its share, a free unit is not its.
  b1->reset();
  EXPECT_TRUE(budget->has_free_unit("a"));
  auto over_share = s->child_share();
  ASSERT_FALSE(over_share);
  EXPECT_EQ(over_share.error(), HlsSession::ChildRefused::budget_spent);
  a2->reset();
  auto spare = s->child_share();
  ASSERT_TRUE(spare);
  EXPECT_EQ(budget->in_use(), 2u);
  EXPECT_EQ(budget->client_in_use("a"), 2u);
  EXPECT_EQ(budget->client_startups("a"), 0u);
  spare->reset();
  EXPECT_EQ(budget->in_use(), 1u);
  EXPECT_EQ(budget->client_in_use("a"), 1u);

  // Stopped: the client's count drops at once, the unit only when the child has gone.
  auto a_again = budget->take("a");
  ASSERT_TRUE(a_again);
  EXPECT_EQ(budget->client_in_use("a"), 2u);
  rt.run(stop_session_worker(s));
  EXPECT_EQ(budget->client_in_use("a"), 1u);
  EXPECT_EQ(budget->in_use(), 2u);
  auto after_stop = s->child_share();
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error(), HlsSession::ChildRefused::stopped);
  own->reset();
  EXPECT_EQ(budget->in_use(), 1u);
  // A session built without a unit is not counted.
  EXPECT_TRUE(session_of(rt.executor())->child_share());
  EXPECT_EQ(budget->in_use(), 1u);
}

BudgetRefusal refusal_of(const Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal>& taken) {
  EXPECT_FALSE(taken);
  return taken ? BudgetRefusal::full : taken.error();
}

TEST(HlsBudgetBound, AClientsStartupsAndUnitsHaveBoundsOfTheirOwn) {
  auto budget = std::make_shared<HlsBudget>(5, 4, 2);
  auto a1 = budget->take("a");
  auto a2 = budget->take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(refusal_of(budget->take("a")), BudgetRefusal::client_startups_full);
  // A registered session's unit is no start-up any more (counted once).
  (*a1)->end_startup();
  (*a1)->end_startup();
  EXPECT_EQ(budget->client_startups("a"), 1u);
  auto a3 = budget->take("a");
  ASSERT_TRUE(a3);
  (*a2)->end_startup();
  (*a3)->end_startup();
  auto a4 = budget->take("a");
  ASSERT_TRUE(a4);
  EXPECT_EQ(budget->client_in_use("a"), 4u);
  // At its own share a client is told so, in a spent budget too, so that it
  // gives up its own session first.
  EXPECT_EQ(refusal_of(budget->take("a")), BudgetRefusal::client_full);
  auto b1 = budget->take("b");
  ASSERT_TRUE(b1);
  EXPECT_FALSE(budget->has_free_unit());
  EXPECT_EQ(refusal_of(budget->take("a")), BudgetRefusal::client_full);
  EXPECT_EQ(refusal_of(budget->take("c")), BudgetRefusal::full);
  // A start-up stopped: its client's counts drop at once, the unit comes
  // back once dropped, and a waiter learns of it.
  (*a4)->release_client();
  EXPECT_EQ(budget->client_in_use("a"), 3u);
  EXPECT_EQ(budget->client_startups("a"), 0u);
  EXPECT_FALSE(budget->has_free_unit());
  corvanta::testing::Runtime rt(1);
  EXPECT_FALSE(rt.run(wait_for_free_unit(*budget, "", Clock::now())));
  auto waited = rt.start(wait_for_free_unit(*budget, "", Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  a4->reset();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(budget->in_use(), 4u);

  // At both shares the start-ups' is the answer: no session given up would help.
  auto narrow = std::make_shared<HlsBudget>(5, 2, 2);
  auto x1 = narrow->take("x");
  auto x2 = narrow->take("x");
  ASSERT_TRUE(x1 && x2);
  EXPECT_EQ(refusal_of(narrow->take("x")), BudgetRefusal::client_startups_full);
}

// The unit a stopped session gives back goes to the start that stopped it
// for room: another client's request, however quick, cannot take it first,
// nor another start of the same client (whose reservation would then claim
// the next unit back, kept for someone else).
TEST(HlsBudgetBound, AUnitKeptForTheClientThatMadeRoomGoesToNoOneElse) {
  auto budget = std::make_shared<HlsBudget>(2, 4, 2);
  auto a = budget->take("a");
  auto b = budget->take("b");
  ASSERT_TRUE(a && b);
  auto kept = budget->reserve("owner");
  ASSERT_TRUE(kept);
  a->reset();  // the session that gave way is reaped
  EXPECT_FALSE(budget->has_free_unit("a"));
  EXPECT_EQ(refusal_of(budget->take("a")), BudgetRefusal::full);
  EXPECT_EQ(refusal_of(budget->take("")), BudgetRefusal::full);
  EXPECT_EQ(refusal_of(budget->take("owner")), BudgetRefusal::full);
  EXPECT_TRUE(budget->has_free_unit("owner"));
  corvanta::testing::Runtime rt(1);
  EXPECT_TRUE(rt.run(wait_for_free_unit(*budget, "owner", Clock::now())));
  auto owner = budget->take("owner", &*kept);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(budget->in_use(), 2u);
  // Given up unused, the kept unit is free for all again.
  auto again = budget->reserve("owner");
  ASSERT_TRUE(again);
  owner->reset();
  EXPECT_EQ(refusal_of(budget->take("a")), BudgetRefusal::full);
  again->release();
  EXPECT_TRUE(budget->take("a"));
}

// Each reservation stops someone's session to make room: one client's
// parallel requests hold no more of them, with its start-ups, than its
// start-up share.
TEST(HlsBudgetBound, AClientsReservationsAndStartupsStayWithinItsStartupShare) {
  auto budget = std::make_shared<HlsBudget>(4, 4, 2);
  auto x = budget->take("x");
  auto y = budget->take("y");
  ASSERT_TRUE(x && y);
  auto first = budget->reserve("b");
  auto second = budget->reserve("b");
  ASSERT_TRUE(first && second);
  auto third = budget->reserve("b");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), BudgetRefusal::client_startups_full);
  EXPECT_TRUE(budget->reserve("c"));
  EXPECT_TRUE(budget->reserve(""));  // the server's own work is not counted
  // A start-up counts as much as a reservation.
  first->release();
  auto b1 = budget->take("b");
  ASSERT_TRUE(b1);
  EXPECT_FALSE(budget->reserve("b"));
  (*b1)->end_startup();
  EXPECT_TRUE(budget->reserve("b"));
}

// A reservation becomes its client's unit under the budget's lock, and
// each claims whichever unit comes back first: two clients that both made
// room both start, and nobody is refused while a unit is free for them.
TEST(HlsBudgetBound, AReservationBecomesItsUnitAndReservationsClaimUnitsAsTheyComeBack) {
  auto budget = std::make_shared<HlsBudget>(3, 4, 2);
  auto a = budget->take("a");
  auto b = budget->take("b");
  auto c = budget->take("c");
  ASSERT_TRUE(a && b && c);
  auto first = budget->reserve("o1");
  auto second = budget->reserve("o2");
  ASSERT_TRUE(first && second);
  a->reset();
  EXPECT_TRUE(budget->has_free_unit("o1"));
  EXPECT_TRUE(budget->has_free_unit("o2"));
  EXPECT_FALSE(budget->has_free_unit("x"));
  auto o1 = budget->take("o1", &*first);
  ASSERT_TRUE(o1);
  EXPECT_FALSE(*first);  // spent on the unit
  b->reset();
  auto o2 = budget->take("o2", &*second);
  ASSERT_TRUE(o2);
  EXPECT_FALSE(*second);
  // Nothing is kept any more: the next unit back is free for all.
  c->reset();
  EXPECT_TRUE(budget->has_free_unit("x"));
  auto x = budget->take("x");
  EXPECT_TRUE(x);
  EXPECT_EQ(budget->in_use(), 3u);
  EXPECT_EQ(budget->client_startups("o1"), 1u);
}
TEST(RemuxSeekDecision, KeepsAWorkerJustAheadAndRestartsOtherwise) {
  corvanta::testing::Runtime rt(2);
  auto s = session_of(rt.executor());
  s->generation = 3;
  auto status = std::make_shared<WorkerStatus>(5);
  status->last_segment = 10;
  s->worker = RemuxWorker{status, std::make_shared<ChildSlot>(), 3, 5};
  HlsSettings settings;
  settings.segment_wait = 30ms;
  const std::filesystem::path missing = "/nonexistent/ffmpeg";
  // 16 lies within 6 of segment 10: the worker stays and the wait runs out.
  auto kept = rt.run(ensure_segment(s, 16, missing, settings));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().status, 503);
  EXPECT_EQ(kept.error().message, "HLS remux failed to produce seg-00016.m4s: still buffering (timeout)");
  EXPECT_EQ(s->generation.load(), 3u);
  EXPECT_TRUE(s->worker.has_value());
  // 17 is too far: a restart, in a new generation, and ffmpeg cannot start.
  bool hooked = false;
  auto restarted = rt.run(ensure_segment(s, 17, missing, settings, [&] { hooked = true; }));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().status, 502);
  EXPECT_TRUE(restarted.error().message.starts_with("spawn ffmpeg: ")) << restarted.error().message;
  EXPECT_TRUE(hooked);
  EXPECT_EQ(s->generation.load(), 4u);
  EXPECT_FALSE(s->worker.has_value());
  EXPECT_EQ(s->requested.load(), 17);
}

TEST(RemuxWaits, AnswersOfAStoppedSessionAnEndedWorkerAndASeek) {
  corvanta::testing::Runtime rt(2);
  auto s = session_of(rt.executor());
  s->generation = 1;
  auto status = std::make_shared<WorkerStatus>(0);
  s->worker = RemuxWorker{status, std::make_shared<ChildSlot>(), 1, 0};
  // A waiter woken by the stop.
  auto waiting = rt.start(wait_for_fragment(s, std::int64_t{2}, segment_label(2), 1, 10s));
  std::this_thread::sleep_for(20ms);
  rt.run(stop_session_worker(s));
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().status, 503);
  EXPECT_EQ(stopped.error().message, "HLS session stopped");
  EXPECT_TRUE(status->ended);
  EXPECT_EQ(s->generation.load(), 2u);

  auto t = session_of(rt.executor());
  t->generation = 1;
  auto ended = std::make_shared<WorkerStatus>(0);
  ended->ended = true;
  ended->stderr_tail = "Invalid data found";
  t->worker = RemuxWorker{ended, std::make_shared<ChildSlot>(), 1, 0};
  auto failed = rt.run(wait_for_fragment(t, InitSegment{}, std::string(kInitLabel), std::nullopt, 10s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(failed.error().message, "HLS remux failed before init segment: Invalid data found");
  auto superseded = rt.run(wait_for_fragment(t, std::int64_t{0}, segment_label(0), 7, 10s));
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().message, "HLS request superseded by seek");
  t->store.insert_segment(0, std::make_shared<const std::string>("seg"), 0, 8);
  auto found = rt.run(wait_for_fragment(t, std::int64_t{0}, segment_label(0), 7, 10s));
  ASSERT_TRUE(found);
  EXPECT_EQ(**found, "seg");
}

TEST(GstQuery, NumberAndSidRules) {
  using decoder::parse_gst_query;
  struct Case {
    const char* query;
    std::uint32_t index;
    std::int64_t start;
  };
  for (const Case& c : {Case{"index=0", 1, 0}, Case{"index=-5", 1, 0}, Case{"index=abc", 1, 0},
                        Case{"index=undefined", 1, 0}, Case{"index=2.9", 2, 0}, Case{"index=&index=3", 1, 0},
                        Case{"index=1e30&start=1e2", 1, 100}, Case{"index=%203%20&start=-4", 3, 0},
                        Case{"index=4294967296", 1, 0}, Case{"start=inf&index=nan", 1, 0}}) {
    auto q = parse_gst_query(c.query);
    EXPECT_EQ(q.index, c.index) << c.query;
    EXPECT_EQ(q.start, c.start) << c.query;
  }
  EXPECT_EQ(parse_gst_query("audio=4294967296").audio, 0u);
  EXPECT_EQ(parse_gst_query("audio=2").audio, 2u);
  EXPECT_EQ(parse_gst_query("sid=tv%201").sid, "tv1");
  EXPECT_EQ(parse_gst_query("sid=%2F%2F").sid, std::nullopt);
  EXPECT_EQ(parse_gst_query("sid=" + std::string(40, 'a')).sid, std::string(32, 'a'));
}

}  // namespace
}  // namespace corvanta::media
