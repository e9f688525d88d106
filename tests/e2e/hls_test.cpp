// HLS through the server as a process: ffmpeg plays a torrent's file from
// "/gst/{hash}/master.m3u8" to its end, a far segment restarts the remux
// there, sessions are bounded, reaped when idle and ended with their
// torrent, and no ffmpeg child outlives a session or the server.
#include "e2e/hls_world.hpp"

namespace cv::e2e {
namespace {

TEST_F(HlsE2e, FfmpegPlaysTheMasterPlaylistToTheEndOfMp4AndMkv) {
  start_server();
  for (int n : {0, 1}) {
    const std::string local = n == 0 ? (media_ / "long.mp4").string() : (media_ / "clip.mkv").string();
    const auto master = ts::get_as_player(gst(n, "master.m3u8"));
    ASSERT_EQ(master.status, 200) << master.body;
    EXPECT_EQ(master.header("content-type").value_or(""), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_NE(master.body.find("stream.m3u8?index=1&audio=0"), std::string::npos) << master.body;
    EXPECT_NE(master.body.find("avc1."), std::string::npos) << master.body;
    const auto played = picture_digests(gst(n, "master.m3u8"));
    const auto expected = picture_digests(local);
    // Every picture, in order: nothing lost, doubled or damaged at a cut.
    EXPECT_EQ(played.size(), expected.size()) << local;
    EXPECT_TRUE(played == expected) << local;
    const auto playlist = ts::http_get(gst(n, "stream.m3u8"));
    ASSERT_EQ(playlist.status, 200);
    const auto plan = planned_segments(playlist.body);
    ASSERT_FALSE(plan.empty());
    const auto probed = ts::probe(local);
    ASSERT_TRUE(probed);
    EXPECT_NEAR(plan.back().start + plan.back().duration, ts::duration_of(*probed), 0.5) << playlist.body;
  }
}

TEST_F(HlsE2e, HevcMasterPlaylistNamesHvc1) {
  start_server();
  const auto master = ts::get_as_player(gst(2, "master.m3u8"));
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_NE(master.body.find("CODECS=\"hvc1."), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("RESOLUTION=320x240"), std::string::npos) << master.body;
}

TEST_F(HlsE2e, AFarSegmentRestartsTheWorkerThereInItsPlannedWindow) {
  start_server();
  const auto playlist = ts::get_as_player(gst(0, "stream.m3u8"));
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  const auto plan = planned_segments(playlist.body);
  media::SegmentPlan spans;
  for (const auto& p : plan) spans.segments.push_back({spans.segments.size(), p.start, p.duration});
  spans.total_duration_sec = plan.back().start + plan.back().duration;
  const std::size_t window = media::session_window(spans);
  // The first worker stops short of `window`, so `far` is past what it may
  // keep; the new worker has more than its window left, so it cannot run to
  // the end (a worker that ends is stopped) and must still run below.
  const std::size_t far = window + media::kKeepWorkerAhead;
  ASSERT_GT(plan.size(), far + window);
  const auto first = ts::http_get(gst(0, "seg-00000.m4s"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type").value_or(""), "video/iso.segment");
  EXPECT_EQ(first.header("cache-control").value_or(""), "public, max-age=300");
  const auto before = ffmpeg_children(server_pid());
  ASSERT_EQ(before.size(), 1u);

  char name[32];
  std::snprintf(name, sizeof name, "seg-%05zu.m4s", far);
  const auto seg = ts::http_get(gst(0, name));
  ASSERT_EQ(seg.status, 200) << seg.body;
  const auto init = ts::http_get(gst(0, "init.mp4"));
  ASSERT_EQ(init.status, 200) << init.body;
  const auto t = first_decode_time(init.body, seg.body);
  ASSERT_TRUE(t);
  EXPECT_GE(*t, plan[far].start - 0.15);
  EXPECT_LT(*t, plan[far].start + plan[far].duration);
  // The old ffmpeg is gone (killed and reaped), one new one runs.
  EXPECT_TRUE(wait_until([&] { return process_gone(*before.begin()); }));
  const auto after = ffmpeg_children(server_pid());
  EXPECT_EQ(after.size(), 1u);
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after.contains(*before.begin()));
  // Started for the far window: it seeks to just past its planned start.
  const auto args = command_line(*after.begin());
  const auto ss = std::find(args.begin(), args.end(), "-ss");
  ASSERT_TRUE(ss != args.end() && ss + 1 != args.end()) << ::testing::PrintToString(args);
  EXPECT_NEAR(std::stod(*(ss + 1)), plan[far].start + 0.15, 0.01) << ::testing::PrintToString(args);

  const auto out_of_plan = ts::http_get(gst(0, "seg-09999.m4s"));
  EXPECT_EQ(out_of_plan.status, 404);
  EXPECT_EQ(out_of_plan.body, "{\"error\":\"Segment out of range\"}");
}

TEST_F(HlsE2e, TheNinthSessionEvictsTheLeastRecentlyUsed) {
  start_server();
  // Two clients with four sessions each, then a third client.
  auto client_of = [](int s) { return "127.0.0." + std::to_string(1 + (s - 1) / 4); };
  std::map<int, pid_t> workers;
  for (int s = 1; s <= 8; ++s) workers[s] = start_worker(0, "index=1&sid=s" + std::to_string(s), client_of(s));
  ASSERT_EQ(ffmpeg_children(server_pid()).size(), 8u);
  // s1 is used again, so s2 is now the one used longest ago.
  ASSERT_EQ(get_from(gst(0, "stream.m3u8", "index=1&sid=s1"), client_of(1)).status, 200);
  workers[9] = start_worker(0, "index=1&sid=s9", client_of(9));
  EXPECT_TRUE(wait_until([&] { return process_gone(workers[2]); }));
  const auto running = ffmpeg_children(server_pid());
  EXPECT_EQ(running.size(), 8u);
  for (int s : {1, 3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(running.contains(workers[s])) << "session s" << s;

  // Below its share of the eight (two of three clients' eight), a client
  // takes from the one holding the most, two more than it: s10 of s9's
  // client the oldest of s5 to s8. At its share a client gives up its own
  // least recently used, not s3 (the oldest of all): s11 of that client its
  // s9, and s12 of the client of s6 to s8 its s6.
  workers[10] = start_worker(0, "index=1&sid=s10", client_of(9));
  EXPECT_TRUE(wait_until([&] { return process_gone(workers[5]); }));
  workers[11] = start_worker(0, "index=1&sid=s11", client_of(9));
  EXPECT_TRUE(wait_until([&] { return process_gone(workers[9]); }));
  workers[12] = start_worker(0, "index=1&sid=s12", client_of(5));
  EXPECT_TRUE(wait_until([&] { return process_gone(workers[6]); }));
  const auto later = ffmpeg_children(server_pid());
  EXPECT_EQ(later.size(), 8u);
  for (int s : {1, 3, 4, 7, 8, 10, 11, 12}) EXPECT_TRUE(later.contains(workers[s])) << "session s" << s;
}

TEST_F(HlsE2e, OneClientsNewSessionsStopItsOwnAndStayWithinTheBound) {
  start_server({{"CORVANTA_TEST_HLS_IDLE_MS", "3000"}, {"CORVANTA_TEST_HLS_REAP_MS", "250"}});
  const std::string viewer = "127.0.0.2";
  const std::string q = "index=1&sid=viewer";
  ASSERT_EQ(get_from(gst(0, "master.m3u8", q), viewer).status, 200);
  const auto playlist = get_from(gst(0, "stream.m3u8", q), viewer);
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  const auto plan = planned_segments(playlist.body);
  ASSERT_EQ(get_from(gst(0, "init.mp4", q), viewer).status, 200);

  ChildCountWatch children(server_pid());
  std::vector<std::string> failures;
  std::size_t played = 0;
  std::thread player([&] {
    // The whole file, while the other client's starts come and go.
    for (; played < plan.size(); ++played) {
      char name[32];
      std::snprintf(name, sizeof name, "seg-%05zu.m4s", played);
      const auto seg = get_from(gst(0, name, q), viewer);
      if (seg.status != 200) failures.push_back(std::string(name) + ": " + std::to_string(seg.status) + " " + seg.body);
    }
  });
  const std::string path = "/gst/" + torrent(0).info_hash + "/master.m3u8";
  for (int i = 0; i < 100; ++i) {
    const int start = 1 + (i * 37) % static_cast<int>(kLongSeconds - 10);
    EXPECT_TRUE(send_and_drop(server_->base_url(),
                              path + "?index=1&start=" + std::to_string(start) + "&sid=a" + std::to_string(i)));
  }
  player.join();

  EXPECT_LE(children.most(), media::kHlsUnits);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // Abandoned starts were stopped; the rest goes with the idle reaper.
  EXPECT_TRUE(wait_until([&] { return ffmpeg_children(server_pid()).empty(); })) << server_->output();
}

TEST_F(HlsE2e, StartsBeyondAClientsShareGet503AndStartsNobodyWaitsForStop) {
  // A start at a position waits for its first segment, which never comes.
  start_server({{"CORVANTA_FFMPEG_DIR", stalled_ffmpeg_dir().string()}});
  // One client's starts up to its share of them, each waited for by a request of its own.
  std::vector<int> waiting;
  for (int i = 0; i < static_cast<int>(media::kClientStartups); ++i) {
    const std::string target = "/gst/" + torrent(0).info_hash + "/stream.m3u8?index=1&start=30&sid=w" + std::to_string(i);
    waiting.push_back(open_request(server_->base_url(), target));
    ASSERT_GE(waiting.back(), 0);
  }
  ASSERT_TRUE(wait_until([&] { return ffmpeg_children(server_pid()).size() == media::kClientStartups; }))
      << server_->output();
  const auto busy = ts::http_get(gst(0, "master.m3u8", "index=1&start=60&sid=more"));
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(error_of(busy), media::kHlsBusyMessage);
  EXPECT_EQ(busy.header("retry-after").value_or(""), std::to_string(media::kHlsBusyRetrySeconds));
  // Another client is not held back by it.
  EXPECT_EQ(get_from(gst(0, "master.m3u8", "index=1&sid=other"), "127.0.0.2").status, 200);

  // Their clients gone, the starts end long before their 25 s segment wait would.
  const auto stalled = ffmpeg_children(server_pid());
  EXPECT_EQ(stalled.size(), media::kClientStartups);
  for (int fd : waiting) ::close(fd);
  EXPECT_TRUE(wait_until([&] { return std::all_of(stalled.begin(), stalled.end(), process_gone); }, 10000ms))
      << server_->output();
}

TEST_F(HlsE2e, ClientsHoldingEveryUnitLeaveAnotherItsSession) {
  struct Holder {
    std::string from;
    std::size_t sessions;
    std::size_t startups;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // every unit of the budget
    std::string newcomer;
    // Workers (sessions' in order of last use, then starts') that give way.
    std::set<std::size_t> giving_way;
  };
  const std::vector<Case> cases = {
      // 8 sessions, each with its worker, and 4 start-ups waiting for a first
      // segment that never comes; all clients hold 4. For the unit the oldest
      // start gives way (a start before a session); for the place among the
      // eight sessions the oldest session of the one holding the most.
      {"three clients, sessions and starts", {{"127.0.0.1", 4, 0}, {"127.0.0.2", 2, 2}, {"127.0.0.3", 2, 2}},
       "127.0.0.4", {0, 8}},
      // Only start-ups, two per client: the oldest of them gives way.
      {"six clients, starts only",
       {{"127.0.0.1", 0, 2}, {"127.0.0.2", 0, 2}, {"127.0.0.3", 0, 2}, {"127.0.0.4", 0, 2}, {"127.0.0.5", 0, 2},
        {"127.0.0.6", 0, 2}},
       "127.0.0.7", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server({{"CORVANTA_FFMPEG_DIR", stalled_ffmpeg_dir().string()}});
    ChildCountWatch children(server_pid());
    std::vector<int> open;
    // Each session's worker, in the order the sessions were last used, then
    // each start's, in the order they began.
    std::vector<pid_t> workers;
    auto children_reach = [&](std::size_t count) {
      return wait_until([&] { return ffmpeg_children(server_pid()).size() == count; });
    };
    auto note_new_worker = [&](const std::set<pid_t>& before, const std::string& what) {
      EXPECT_TRUE(children_reach(before.size() + 1)) << what;
      for (pid_t p : ffmpeg_children(server_pid()))
        if (!before.contains(p)) workers.push_back(p);
    };
    // A session whose init request waits on its worker.
    auto open_session = [&](const std::string& from, const std::string& sid) {
      const std::string q = "index=1&sid=" + sid;
      const auto playlist = get_from(gst(0, "stream.m3u8", q), from);
      EXPECT_EQ(playlist.status, 200) << sid << ": " << playlist.body;
      const auto before = ffmpeg_children(server_pid());
      open.push_back(open_request(server_->base_url(), "/gst/" + torrent(0).info_hash + "/init.mp4?" + q, from));
      EXPECT_GE(open.back(), 0);
      note_new_worker(before, sid);
    };
    std::size_t sessions = 0;
    for (const auto& h : c.holders)
      for (std::size_t i = 0; i < h.sessions; ++i, ++sessions) open_session(h.from, h.from + "-s" + std::to_string(i));
    for (const auto& h : c.holders)
      for (std::size_t i = 0; i < h.startups; ++i) {
        const auto before = ffmpeg_children(server_pid());
        open.push_back(open_request(server_->base_url(), "/gst/" + torrent(0).info_hash +
                                                             "/stream.m3u8?index=1&start=30&sid=" + h.from + "-u" +
                                                             std::to_string(i),
                                    h.from));
        ASSERT_GE(open.back(), 0);
        note_new_worker(before, h.from + " start " + std::to_string(i));
      }
    ASSERT_EQ(workers.size(), media::kHlsUnits) << server_->output();

    // The newcomer's session takes the place of those that give way, once
    // their ffmpeg is reaped.
    const auto newcomer = get_from(gst(0, "master.m3u8", "index=1&sid=newcomer"), c.newcomer);
    EXPECT_EQ(newcomer.status, 200) << newcomer.body;
    open_session(c.newcomer, "newcomer");
    for (std::size_t i : c.giving_way) EXPECT_TRUE(wait_until([&] { return process_gone(workers[i]); })) << i;
    const auto running = ffmpeg_children(server_pid());
    EXPECT_EQ(running.size(), media::kHlsUnits + 1 - c.giving_way.size());
    for (std::size_t i = 0; i < media::kHlsUnits; ++i)
      EXPECT_EQ(running.contains(workers[i]), !c.giving_way.contains(i)) << (i < sessions ? "session " : "start ") << i;
    EXPECT_LE(children.most(), media::kHlsUnits);
    for (int fd : open) ::close(fd);
    server_.reset();
    run_.reset();
  }
}

TEST_F(HlsE2e, AStartWaitingForItsProbeGivesWayAtOnce) {
  // ffprobe never answers for torrent 1: its starts wait for their probe
  // (8 s), each holding a unit; other files are probed as usual.
  std::string stalled_hash = torrent(1).info_hash;
  std::transform(stalled_hash.begin(), stalled_hash.end(), stalled_hash.begin(), ::tolower);
  const fs::path tools = media_ / "stalled-probe";
  fs::create_directories(tools);
  std::ofstream(tools / "ffprobe") << "#!/bin/sh\ncase \"$*\" in *" << stalled_hash
                                   << "*) while :; do sleep 1; done ;; esac\nexec '" << ts::ffprobe_path() << "' \"$@\"\n";
  fs::permissions(tools / "ffprobe", fs::perms::owner_all);
  start_server({{"CORVANTA_FFMPEG_DIR", tools.string()}});
  // The newcomer's file is probed already: its session needs only a unit.
  const auto probed = ts::http_get(gst(0, "probe"));
  ASSERT_EQ(probed.status, 200) << probed.body;

  // Six clients ask for three starts each: two of each take a unit (every
  // unit of the budget) and the third is refused at once for its share.
  constexpr int kClients = 6;
  ASSERT_EQ(kClients * media::kClientStartups, media::kHlsUnits);
  struct Start {
    int fd;
    int client;
    std::string got;  // what the server answered so far
  };
  std::vector<Start> starts;
  for (int c = 1; c <= kClients; ++c)
    for (int i = 0; i <= static_cast<int>(media::kClientStartups); ++i) {
      const std::string from = "127.0.0." + std::to_string(c);
      const int fd = open_request(server_->base_url(),
                                  "/gst/" + torrent(1).info_hash + "/stream.m3u8?index=1&sid=" + from + "-u" +
                                      std::to_string(i),
                                  from);
      ASSERT_GE(fd, 0);
      starts.push_back({fd, c, {}});
    }
  auto answered = [](Start& s, const std::string& what) {
    return answered_so_far(s.fd, s.got).find(what) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] {
    std::set<int> refused;
    for (auto& s : starts)
      if (answered(s, std::string(media::kHlsBusyMessage))) refused.insert(s.client);
    return refused.size() == kClients;
  })) << server_->output();

  // A seventh client's session: the oldest start gives way at once, though
  // it waits for its probe (before, only once that wait ended, after the
  // newcomer had given up).
  const auto newcomer = get_from(gst(0, "master.m3u8", "index=1&sid=newcomer"), "127.0.0.7");
  EXPECT_EQ(newcomer.status, 200) << newcomer.body;
  auto stopped = [&] {
    return std::count_if(starts.begin(), starts.end(), [&](Start& s) { return answered(s, "HLS session stopped"); });
  };
  EXPECT_TRUE(wait_until([&] { return stopped() >= 1; }));
  EXPECT_EQ(stopped(), 1);
  for (auto& s : starts) ::close(s.fd);
}

TEST_F(HlsE2e, AnIdleSessionIsReaped) {
  start_server({{"CORVANTA_TEST_HLS_IDLE_MS", "6000"}, {"CORVANTA_TEST_HLS_REAP_MS", "200"}});
  const pid_t worker = start_worker(0, "index=1");
  EXPECT_TRUE(wait_until([&] { return process_gone(worker); })) << server_->output();
  EXPECT_TRUE(ffmpeg_children(server_pid()).empty());
  // A later request starts afresh.
  const auto again = ts::http_get(gst(0, "seg-00001.m4s"));
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(HlsE2e, RemovingTheTorrentEndsItsSessions) {
  start_server();
  const pid_t a = start_worker(0, "index=1&sid=a");
  const pid_t b = start_worker(0, "index=1&sid=b");
  const pid_t other = start_worker(1, "index=1");
  std::string upper = torrent(0).info_hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const auto dropped = torrents_call(server_->base_url(), {{"action", "drop"}, {"hash", upper}});
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_TRUE(process_gone(a));
  EXPECT_TRUE(process_gone(b));
  EXPECT_FALSE(process_gone(other));
}

TEST_F(HlsE2e, SigintDuringARemuxLeavesNoFfmpeg) {
  start_server();
  const pid_t a = start_worker(0, "index=1");
  const pid_t b = start_worker(1, "index=1&sid=x");
  const auto status = server_->stop(15000ms);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server_->output();
  EXPECT_TRUE(process_gone(a));
  EXPECT_TRUE(process_gone(b));
}

TEST_F(HlsE2e, EveryIndexOfATorrentOfOneFileAnswersAsIndexOne) {
  start_server();
  const auto probe = ts::http_get(gst(1, "probe"));
  ASSERT_EQ(probe.status, 200) << probe.body;
  const auto master = ts::http_get(gst(1, "master.m3u8"));
  ASSERT_EQ(master.status, 200) << master.body;
  // Index 2 is answered from index 1's probe and session, with its URIs.
  const auto other_probe = ts::http_get(gst(1, "probe", "index=2"));
  ASSERT_EQ(other_probe.status, 200) << other_probe.body;
  EXPECT_EQ(other_probe.body, probe.body);
  const auto other_master = ts::http_get(gst(1, "master.m3u8", "index=2"));
  ASSERT_EQ(other_master.status, 200) << other_master.body;
  EXPECT_EQ(other_master.body, master.body);
  const auto other_segment = ts::http_get(gst(1, "seg-00000.m4s", "index=2&audio=0"));
  ASSERT_EQ(other_segment.status, 200) << other_segment.body;
  const auto segment = ts::http_get(gst(1, "seg-00000.m4s", "index=1&audio=0"));
  ASSERT_EQ(segment.status, 200) << segment.body;
  EXPECT_TRUE(other_segment.body == segment.body);
  EXPECT_EQ(ffmpeg_children(server_pid()).size(), 1u);
}

TEST_F(HlsE2e, RouteErrors) {
  start_server();
  const auto post = ts::http_request({.url = gst(0, "master.m3u8"), .method = "POST", .body = std::string("x")});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":\"Method not allowed\"}");
  const auto bad_hash = ts::http_get(server_->base_url() + "/gst/" + torrent(0).info_hash.substr(1) + "/master.m3u8");
  EXPECT_EQ(bad_hash.status, 404);
  EXPECT_EQ(bad_hash.body, "{\"error\":\"Invalid torrent hash\"}");
  const auto unknown = ts::http_get(gst(0, "seg-42.ts"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"Unknown HLS resource\"}");
  const auto probe = ts::http_get(gst(0, "probe"));
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_NE(probe.body.find("\"CapsName\":\"video/x-h264\""), std::string::npos) << probe.body;
  const auto playlist = ts::http_get(gst(0, "stream.m3u8", "index=1&audio=0&sid=tv%201"));
  ASSERT_EQ(playlist.status, 200);
  EXPECT_NE(playlist.body.find("seg-00000.m4s?index=1&audio=0&sid=tv1\n"), std::string::npos) << playlist.body;
}

}  // namespace
}  // namespace cv::e2e
