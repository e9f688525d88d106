// URL rules, coordinator answers, retry state and back-off arithmetic.
#include <gtest/gtest.h>

#include "acme/acme_test_support.hpp"
#include "acme/coordinator.hpp"
#include "acme/renew.hpp"
#include "acme/url.hpp"

namespace corvanta::acme {
namespace {

using namespace cv::acme_test;
using namespace std::chrono_literals;

TEST(AcmeUrl, HttpsIsRequiredAndLoopbackOnlyWithTheSwitch) {
  const UrlPolicy strict{true, false};
  const UrlPolicy loopback{true, true};
  const UrlPolicy preset{false, false};
  struct Case {
    const char* url;
    UrlPolicy policy;
    std::string error_prefix;  // "" passes
  } cases[] = {
      {"https://coordinator.example/acme", strict, ""},
      {"  https://coordinator.example/  ", strict, ""},
      {"http://coordinator.example/", strict, "blocked ACME URL: HTTPS is required"},
      {"https://127.0.0.1:8443/", strict, "blocked ACME URL: "},
      {"https://10.0.0.5/", strict, "blocked ACME URL: "},
      {"https://localhost/", strict, "blocked ACME URL: "},
      {"https://127.0.0.1:8443/dir", loopback, ""},
      {"https://[::1]:8443/dir", loopback, ""},
      {"https://localhost:8443/dir", loopback, ""},
      {"http://127.0.0.1:8443/dir", loopback, "blocked ACME URL: HTTPS is required"},
      {"https://10.0.0.5/", loopback, "blocked ACME URL: "},
      {"https://192.168.1.1/", loopback, "blocked ACME URL: "},
      {"http://127.0.0.1:80/", preset, ""},
      {"ftp://127.0.0.1/", preset, "unsupported ACME URL scheme: ftp"},
      {"not a url", strict, "invalid ACME URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_acme_url(c.url, c.policy);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // ASSERT leaves the whole test here, because the next line reads error(), which needs a
      // failed result.
      ASSERT_FALSE(checked);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and the rest of the message is free to change.
      EXPECT_EQ(checked.error().rfind(c.error_prefix, 0), 0u) << checked.error();
    }
  }
  // Outer spaces and all three trailing slashes go, so a path can be appended to the base.
  EXPECT_EQ(coordinator_base(" https://c.example/// "), "https://c.example");
}

// The trailing dot is ignored and the case lowered before the labels are taken:
// "a.b.c.Example.ORG." gives example.org. One label stands by itself, and a host with no labels at
// all falls back to localhost.
TEST(AcmeUrl, ContactTakesTheLastTwoLabels) {
  EXPECT_EQ(acme_contact("direct.corvanta.app"), "mailto:acme@corvanta.app");
  EXPECT_EQ(acme_contact("a.b.c.Example.ORG."), "mailto:acme@example.org");
  EXPECT_EQ(acme_contact("single"), "mailto:acme@single");
  EXPECT_EQ(acme_contact(""), "mailto:acme@localhost");
  EXPECT_EQ(acme_contact("..."), "mailto:acme@localhost");
}

// Whole seconds are held between 60 and 3600: 5 rises to 60 and 86400 falls to 3600. A number too
// large for 64 bits still counts as a long wait and gives 3600, while a date, a negative or an
// empty text gives no delay.
TEST(Coordinator, RetryAfterIsClampedAndOnlySeconds) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> secs;
  } cases[] = {{"5", 60},
               {"120", 120},
               {" 600 ", 600},
               {"86400", 3600},
               {"99999999999999999999999", 3600},
               {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
               {"-5", std::nullopt},
               {"", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    net_guard::HttpResponse r;
    if (c.header) r.headers.emplace_back("Retry-After", *c.header);
    EXPECT_EQ(retry_after_secs(r), c.secs) << c.header.value_or("(none)");
  }
}

// Unknown keys such as "extra" are passed over. The address is trimmed and put in its usual
// lower-case form, and one that does not parse is left empty without failing the answer.
TEST(Coordinator, EabAnswerNeedsDomainAndDirectoryOnly) {
  auto full = parse_eab_response(
      R"({"nodeId":"abc","domain":"d.test","directoryUrl":"https://ca/dir","kid":"k","hmacKey":"aGk","publicIp":" 2001:DB8::1 ","extra":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->node_id, "abc");
  EXPECT_EQ(full->kid, "k");
  ASSERT_TRUE(full->public_ip);
  EXPECT_EQ(full->public_ip->text(), "2001:db8::1");
  auto bare = parse_eab_response(R"({"domain":"d.test","directoryUrl":"https://ca/dir","publicIp":"nope"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->kid || bare->hmac_key || bare->node_id || bare->public_ip);
  EXPECT_FALSE(parse_eab_response(R"({"directoryUrl":"https://ca/dir"})"));
  EXPECT_FALSE(parse_eab_response(R"({"domain":"d.test"})"));
  EXPECT_FALSE(parse_eab_response("[]"));
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(477), "477 <unknown status code>");
}

// Both numbers must be present, so "5" alone reads as 0 and 0. A first field that is no number
// spoils the pair, but one outside 32 unsigned bits, such as -1 or 4294967296, zeroes only the
// attempts and keeps 900.
TEST(RetryState, FileFormAndItsTolerantReading) {
  struct Case {
    const char* text;
    std::uint32_t attempts;
    std::int64_t next;
  } cases[] = {{"3 900\n", 3, 900},      {"2 900", 2, 900},         {"  +4\t-7 extra", 4, -7},
               {"5", 0, 0},              {"x 900", 0, 0},           {"-1 900", 0, 900},
               {"4294967296 900", 0, 900}, {"4294967295 1", 4294967295u, 1}, {"", 0, 0}};
  for (const auto& c : cases) {
    const RetryState s = parse_retry_state(c.text);
    EXPECT_EQ(s.attempts, c.attempts) << c.text;
    EXPECT_EQ(s.next, c.next) << c.text;
  }
  TempDir dir;
  save_retry_state(dir.path(), 0, 0);  // nothing there: silent
  EXPECT_TRUE(entries_of(dir.path()).empty());
  save_retry_state(dir.path(), 3, 900);
  EXPECT_EQ(slurp(dir.path() / "acme-retry"), "3 900\n");
  EXPECT_EQ(mode_of(dir.path() / "acme-retry"), 0600u);
  EXPECT_EQ(read_retry_state(dir.path()).attempts, 3u);
  // Saving zeros removes the file instead of writing "0 0".
  save_retry_state(dir.path(), 0, 0);
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

// The delay is 300 s doubled per earlier failure: the fourth gives 2400, the fifth would give 4800
// and is cut to 3600. Jitter of -1 to 1 scales by up to a fifth after the cap, so 4320 s is
// possible.
TEST(RetryState, BackOffDoublesToTheCapWithJitter) {
  auto secs = [](std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); };
  const double plain[] = {300, 600, 1200, 2400, 3600, 3600, 3600};
  for (std::uint32_t a = 1; a <= 7; ++a) {
    EXPECT_DOUBLE_EQ(secs(failure_delay(a, std::nullopt, 0)), plain[a - 1]);
    EXPECT_DOUBLE_EQ(secs(failure_delay(a, std::nullopt, -1)), plain[a - 1] * 0.8);
    EXPECT_DOUBLE_EQ(secs(failure_delay(a, std::nullopt, 1)), plain[a - 1] * 1.2);
  }
  // The largest attempt count must reach the cap and not overflow the doubling.
  EXPECT_DOUBLE_EQ(secs(failure_delay(4294967295u, std::nullopt, 0)), 3600);
  // A server delay only ever grows, whatever the attempts.
  EXPECT_DOUBLE_EQ(secs(failure_delay(9, 120, -1)), 144);
  // The server's 120 s replaces the computed 300 s even though it is shorter.
  EXPECT_DOUBLE_EQ(secs(failure_delay(1, 120, 0)), 120);
  EXPECT_DOUBLE_EQ(secs(failure_delay(2, std::nullopt, 0, 1s)), 2);
  // The cap follows the base at twelve times its length: 1 s doubled eight times would be 256 s,
  // but 12 s is returned.
  EXPECT_DOUBLE_EQ(secs(failure_delay(9, std::nullopt, 0, 1s)), 12);
  for (int i = 0; i < 100; ++i) {
    const double j = random_jitter();
    EXPECT_GE(j, -1.0);
    EXPECT_LE(j, 1.0);
  }
}

// The largest unit that gives at least one is used, with trailing zeros dropped and nothing above
// seconds: 1500 microseconds become 1.5ms. Zero has no such unit and prints as 0ns.
TEST(RetryState, DurationsReadLikeSecondsWithTheirFraction) {
  EXPECT_EQ(format_duration(3600s), "3600s");
  EXPECT_EQ(format_duration(362500ms), "362.5s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(std::chrono::microseconds(1500)), "1.5ms");
  // The two escaped bytes are the micro sign in UTF-8.
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(7)), "7ns");
  EXPECT_EQ(format_duration(0s), "0ns");
}

}  // namespace
}  // namespace corvanta::acme
