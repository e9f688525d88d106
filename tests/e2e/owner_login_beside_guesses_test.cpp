// The owner's first login after a start, beside a flood of wrong guesses:
// thirty client addresses each keep nine or ten wrong passwords going
// (below their own lockout), sending a refused one again after its
// Retry-After, so each holds as many checks under way as it may; the
// owner's first correct login, its stored password checked for real,
// answers 200 having waited only for the checks already running, not
// behind the guesses queued, over HTTP/1.1 and over HTTP/2. What that
// wait is in time depends on the machine: bench/login_bench measures it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "e2e/e2e_world.hpp"
#include "support/login_flood.hpp"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using login_clock = std::chrono::steady_clock;

// Guesses answered while the owner's login is under way, when it goes
// before every queued one: the two derivations running when it came, one
// beside its own on the other derivation thread, and answers already on
// their way. Served in arrival order it would wait behind about a hundred.
constexpr long kMostCheckedMeanwhile = 6;

TEST(OwnerLoginE2e, TheOwnersFirstLoginGoesBeforeTheGuessesOfThirtyAddresses) {
  ts::LoopbackRun run;
  {
    // A stored password: after a start it is known only by its verifier.
    ts::ServerProcess first(server_binary(), run);
    ASSERT_TRUE(first.started()) << first.output();
    const auto set = ts::http_post_json(first.base_url() + "/api/config",
                                        R"({"authPassword":"owner-pass","authPasswordOverridden":true})");
    ASSERT_EQ(set.status, 200) << set.body;
  }
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    // Destroyed in reverse: the server stops first, ending the guesses
    // still waiting in it, then the flood's threads end.
    std::optional<ts::LoginFlood> flood;
    auto server = std::make_unique<ts::ServerProcess>(server_binary(), run);
    ASSERT_TRUE(server->started()) << server->output();
    const std::string base = server->base_url();
    flood.emplace(base, http2);
    // The flood in full swing: every address has had a guess checked and
    // one refused.
    ASSERT_TRUE(ts::wait_until([&] { return flood->in_full_swing(); }, 60s)) << flood->summary();

    const long checked_before = flood->of_status(401);
    const auto began = login_clock::now();
    const auto owner = ts::status_with_auth(base, ts::kOwnerBasicAuth, http2);
    const auto took = login_clock::now() - began;
    EXPECT_EQ(owner.status, 200) << owner.body;
    EXPECT_EQ(owner.http2, http2);
    const long checked_meanwhile = flood->of_status(401) - checked_before;
    EXPECT_LE(checked_meanwhile, kMostCheckedMeanwhile)
        << "the owner's check waited behind queued guesses; " << std::chrono::duration<double>(took).count()
        << " s; " << flood->summary();
    // The guesses went on being checked beside it.
    EXPECT_TRUE(ts::wait_until([&] { return flood->of_status(401) > checked_before + 1; })) << flood->summary();
  }
}

}  // namespace
}  // namespace cv::e2e
