// The HLS bounds fair to every viewer, through the server as a process:
// a viewer keeps its one session (its worker never restarted) beside
// others holding sessions or stuck start-ups, another address of the same
// file gets a session of its own, one new session makes room once, and a
// request with credentials goes first. Never more than the budget's
// ffmpeg children.
#include "e2e/hls_world.hpp"

namespace cv::e2e {
namespace {

class HlsFairE2e : public HlsE2e {
 protected:
  static constexpr const char* kViewer = "127.0.0.100";

  // Start-ups at a position wait for a first segment that never comes, for
  // longer than any case runs.
  ts::Environment stuck_startups() const {
    return {{"CORVANTA_FFMPEG_DIR", stalled_ffmpeg_dir().string()}, {"CORVANTA_TEST_HLS_SEGMENT_WAIT_MS", "600000"}};
  }
  // A start-up's request left open, and what it has answered so far.
  struct Start {
    int fd;
    std::string got;
  };
  // The playlist request of start-up i of address a, at a position.
  int open_stuck_start(const std::string& hash, int a, int i) {
    return open_request(server_->base_url(),
                        "/gst/" + hash + "/stream.m3u8?index=1&start=30&sid=u" + std::to_string(a) + "-" +
                            std::to_string(i),
                        "127.0.0." + std::to_string(a));
  }
  static std::string segment(std::size_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%05zu.m4s", n);
    return name;
  }
};

TEST_F(HlsFairE2e, AViewerKeepsItsSessionBesideOthersHoldingSessions) {
  struct Holder {
    std::string from;
    std::size_t sessions;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // each refreshes its sessions' playlists every round
    std::string starter;          // starts a new session every round (empty: none)
  };
  const std::vector<Case> cases = {
      {"eight addresses holding one each",
       {{"127.0.0.1", 1}, {"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}, {"127.0.0.5", 1}, {"127.0.0.6", 1},
        {"127.0.0.7", 1}, {"127.0.0.8", 1}},
       ""},
      {"two addresses holding 4 + 3 while a third starts sessions", {{"127.0.0.1", 4}, {"127.0.0.2", 3}},
       "127.0.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server();
    ChildCountWatch children(server_pid());
    // The viewer first: it is the one used longest ago when the others come.
    const pid_t viewer = start_worker(0, "index=1", kViewer);
    ASSERT_EQ(get_from(gst(0, segment(0)), kViewer).status, 200);
    // A sid of its own per address, so that the sessions are apart however they are keyed.
    auto playlist_of = [&](const Holder& h, std::size_t i) {
      std::string sid = h.from + "-" + std::to_string(i);
      std::replace(sid.begin(), sid.end(), '.', '-');
      return gst(0, "stream.m3u8", "index=1&sid=" + sid);
    };
    std::vector<std::string> failures;
    for (std::size_t round = 1; round <= 6; ++round) {
      // The others ask more often than a player at playback pace; a lost
      // session is started again by the same request.
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto& h : c.holders)
          for (std::size_t i = 0; i < h.sessions; ++i) (void)get_from(playlist_of(h, i), h.from);
        if (!c.starter.empty())
          (void)get_from(gst(0, "stream.m3u8", "index=1&sid=new" + std::to_string(round * 2 + pass)), c.starter);
      }
      const auto seg = get_from(gst(0, segment(round)), kViewer);
      if (seg.status != 200) failures.push_back(segment(round) + ": " + std::to_string(seg.status) + " " + seg.body);
      if (!ffmpeg_children(server_pid()).contains(viewer))
        failures.push_back("viewer's worker gone after round " + std::to_string(round));
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_LE(children.most(), media::kHlsUnits);
    server_.reset();
    run_.reset();
  }
}

TEST_F(HlsFairE2e, AnotherAddressOfTheSameFileGetsItsOwnSession) {
  start_server();
  ChildCountWatch children(server_pid());
  const pid_t viewer = start_worker(0, "index=1", kViewer);
  const auto plan = planned_segments(get_from(gst(0, "stream.m3u8"), kViewer).body);
  ASSERT_GT(plan.size(), 12u);
  // The README's player URL, no sid: another address asks far segments.
  for (std::size_t far : {plan.size() - 2, plan.size() / 3, plan.size() / 2}) {
    const auto other = get_as_player(gst(0, segment(far)), "127.0.0.50");
    EXPECT_EQ(other.status, 200) << other.body;
  }
  for (std::size_t n = 0; n < 4; ++n) {
    const auto seg = get_from(gst(0, segment(n)), kViewer);
    EXPECT_EQ(seg.status, 200) << segment(n) << ": " << seg.body;
  }
  EXPECT_FALSE(process_gone(viewer));
  EXPECT_EQ(ffmpeg_children(server_pid()).size(), 2u);
  EXPECT_LE(children.most(), media::kHlsUnits);
}

// Stuck start-ups of other clients hold every unit the viewer's session
// leaves; the viewer's session stays.
TEST_F(HlsFairE2e, TwelveAddressesOfStuckStartupsLeaveAViewerItsSession) {
  start_server(stuck_startups());
  ChildCountWatch children(server_pid());
  const std::string hash = torrent(0).info_hash;
  ASSERT_EQ(get_from(gst(0, "stream.m3u8", "index=1"), kViewer).status, 200);
  const int viewer_init = open_request(server_->base_url(), "/gst/" + hash + "/init.mp4?index=1", kViewer);
  ASSERT_GE(viewer_init, 0);
  ASSERT_TRUE(wait_until([&] { return ffmpeg_children(server_pid()).size() == 1; }));
  const pid_t viewer = *ffmpeg_children(server_pid()).begin();

  // Twelve addresses, two start-ups each, each waited for by a request of
  // its own; their first segment never comes.
  std::vector<Start> starts;
  for (int a = 1; a <= 12; ++a)
    for (int i = 0; i < 2; ++i) {
      const int fd = open_stuck_start(hash, a, i);
      ASSERT_GE(fd, 0);
      starts.push_back({fd, {}});
    }
  auto answered = [&](const std::string& what) {
    return std::count_if(starts.begin(), starts.end(),
                         [&](Start& s) { return answered_so_far(s.fd, s.got).find(what) != std::string::npos; });
  };
  // Eleven hold the units the viewer leaves, levelled among the addresses
  // (one holding two gives way to one holding none); the rest are refused
  // or, having given way, stopped.
  ASSERT_TRUE(wait_until([&] {
    return answered("HTTP/1.1 503") == 13;
  })) << [&] {
    std::string all;
    for (auto& s : starts) all += s.got.substr(s.got.empty() ? 0 : s.got.rfind('\n') + 1) + " | ";
    return all;
  }();
  ASSERT_TRUE(wait_until([&] { return ffmpeg_children(server_pid()).size() == media::kHlsUnits; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_from(gst(0, "stream.m3u8", "index=1"), kViewer).status, 200);
  // A fresh address is refused: nobody holds two more than it.
  const auto fresh = get_from(gst(0, "stream.m3u8", "index=1&sid=n"), "127.0.0.13");
  EXPECT_EQ(fresh.status, 503) << fresh.body;
  EXPECT_EQ(error_of(fresh), media::kHlsBusyMessage);
  EXPECT_EQ(fresh.header("retry-after").value_or(""), std::to_string(media::kHlsBusyRetrySeconds));
  EXPECT_FALSE(process_gone(viewer));
  EXPECT_EQ(ffmpeg_children(server_pid()).size(), media::kHlsUnits);
  EXPECT_LE(children.most(), media::kHlsUnits);
  ::close(viewer_init);
  for (auto& s : starts) ::close(s.fd);
}

// Clients holding every unit in start-ups of two each; a newcomer's two
// parallel requests for one new session stop one of them, not two.
TEST_F(HlsFairE2e, TwoParallelRequestsForOneNewSessionStopAtMostOne) {
  start_server(stuck_startups());
  ChildCountWatch children(server_pid());
  const std::string hash = torrent(0).info_hash;
  std::vector<Start> starts;
  for (int a = 1; a <= 6; ++a)
    for (int i = 0; i < 2; ++i) {
      const auto before = ffmpeg_children(server_pid()).size();
      const int fd = open_stuck_start(hash, a, i);
      ASSERT_GE(fd, 0);
      starts.push_back({fd, {}});
      ASSERT_TRUE(wait_until([&] { return ffmpeg_children(server_pid()).size() == before + 1; }));
    }
  const int one = open_request(server_->base_url(), "/gst/" + hash + "/stream.m3u8?index=1&sid=n", "127.0.0.7");
  const int two = open_request(server_->base_url(), "/gst/" + hash + "/stream.m3u8?index=1&sid=n", "127.0.0.7");
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  std::string got_one, got_two;
  ASSERT_TRUE(wait_until([&] {
    return answered_so_far(one, got_one).find("#EXTM3U") != std::string::npos &&
           answered_so_far(two, got_two).find("#EXTM3U") != std::string::npos;
  })) << got_one << got_two;
  // Each answered: the unit of what gave way is back, its ffmpeg reaped;
  // the start that gave way is answered 503 (stopped).
  const auto stopped = std::count_if(starts.begin(), starts.end(), [](Start& s) {
    return answered_so_far(s.fd, s.got).find("HTTP/1.1 503") != std::string::npos;
  });
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(ffmpeg_children(server_pid()).size(), media::kHlsUnits - 1);
  EXPECT_LE(children.most(), media::kHlsUnits);
  ::close(one);
  ::close(two);
  for (auto& s : starts) ::close(s.fd);
}

TEST_F(HlsFairE2e, ARequestWithCredentialsGetsASessionBesideEightWithout) {
  start_server(with_password());
  ChildCountWatch children(server_pid());
  // A sid of its own per address, so that the sessions are apart however they are keyed.
  auto holder_query = [](int a) { return "index=1&sid=h" + std::to_string(a); };
  // A library torrent's "/gst" routes need no credentials.
  std::vector<std::string> holders;
  for (int a = 1; a <= 8; ++a) {
    holders.push_back("127.0.0." + std::to_string(a));
    const auto held = get_from(gst(0, "stream.m3u8", holder_query(a)), holders.back());
    ASSERT_EQ(held.status, 200) << held.body;
  }
  const std::vector<std::string> owner = {kOwnerAuthorization};
  const pid_t viewer = start_worker(0, "index=1", kViewer, owner);
  // The holders go on refreshing: the one that gave way is refused, the
  // viewer's session stays.
  for (int round = 0; round < 3; ++round)
    for (int a = 1; a <= 8; ++a) (void)get_from(gst(0, "stream.m3u8", holder_query(a)), holders[a - 1]);
  const auto seg = get_from(gst(0, segment(0)), kViewer, owner);
  EXPECT_EQ(seg.status, 200) << seg.body;
  EXPECT_FALSE(process_gone(viewer));
  EXPECT_LE(children.most(), media::kHlsUnits);
}

}  // namespace
}  // namespace cv::e2e
