// URL checks, origins and the private allowance of redirect chains.
#include <gtest/gtest.h>

#include "net_guard/url.hpp"

namespace corvanta::net_guard {
namespace {

// A parse failure is recorded as a non-fatal test failure that names the input, and the caller
// goes on with a default Url. Checks after it may then fail too, so the first message is the one
// to read. Inputs that are meant not to parse go to Url::parse directly.
Url url(const char* text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : Url{};
}

// One row of the table: the URL, the allowance handed to check_url, and the exact message expected
// when it refuses.
struct CheckCase {
  const char* url;
  bool allow_private;
  const char* refusal;  // nullptr: passes
};

TEST(NetGuardUrl, CheckUrlTable) {
  const CheckCase cases[] = {
      {"ftp://example.com/file", false, "unsupported URL scheme: ftp"},
      {"FTP://example.com/file", true, "unsupported URL scheme: ftp"},
      {"gopher://example.com/", false, "unsupported URL scheme: gopher"},
      {"HTTP://example.com/", false, nullptr},
      {"https://example.com:8443/x?y=1", false, nullptr},
      {"http://LocalHost/", false, "SSRF blocked: localhost is not allowed"},
      {"http://LocalHost:9117/", true, nullptr},
      {"http://localhost./", false, nullptr},
      {"http://0.0.0.0/", true, "SSRF blocked: target IP 0.0.0.0 is not allowed"},
      {"http://169.254.169.254/latest/", true, "SSRF blocked: target IP 169.254.169.254 is not allowed"},
      {"http://[fd00:ec2::254]/", true, "SSRF blocked: target IP fd00:ec2::254 is not allowed"},
      {"http://[::]/", true, "SSRF blocked: target IP :: is not allowed"},
      {"http://127.0.0.1:9117/", false, "SSRF blocked: target IP 127.0.0.1 is not allowed"},
      {"http://127.0.0.1:9117/", true, nullptr},
      {"http://[::1]/", false, "SSRF blocked: target IP ::1 is not allowed"},
      {"http://[::1]/", true, nullptr},
      {"http://[::ffff:10.0.0.1]/", false, "SSRF blocked: target IP ::ffff:10.0.0.1 is not allowed"},
      {"http://[::ffff:10.0.0.1]/", true, nullptr},
      {"http://[::a00:1]/", false, "SSRF blocked: target IP ::a00:1 is not allowed"},
      {"http://[::a00:1]/", true, nullptr},
      {"http://10.0.0.5/", false, "SSRF blocked: target IP 10.0.0.5 is not allowed"},
      {"http://93.184.216.34/", false, nullptr},
      {"http://[2001:db8::1]/", true, "SSRF blocked: target IP 2001:db8::1 is not allowed"},
  };
  for (const CheckCase& c : cases) {
    auto result = check_url(url(c.url), c.allow_private);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.ok()) << c.url << ": " << (result.ok() ? "" : result.error().message);
    } else {
      // Fatal, because the next lines read error(), which is there only on a refusal. A row that
      // passes by mistake ends the whole table here.
      ASSERT_FALSE(result.ok()) << c.url;
      EXPECT_EQ(result.error().kind, FetchErrorKind::Blocked) << c.url;
      EXPECT_EQ(result.error().message, c.refusal) << c.url;
    }
  }
}

// These fail in Url::parse, so no Url ever reaches check_url. An ftp URL is different: it parses,
// and the scheme is refused later.
TEST(NetGuardUrl, UnparsableUrlsAreParserErrors) {
  for (const char* text : {"", "not a url", "http://", "://host/", "http://exa mple.com/"}) {
    EXPECT_FALSE(Url::parse(text).ok()) << text;
  }
}

TEST(NetGuardUrl, RequireHttps) {
  auto plain = require_https_url(url("http://example.com/"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "HTTPS is required (got http)");
  EXPECT_TRUE(require_https_url(url("HTTPS://example.com/dir")).ok());
  auto local = require_https_url(url("https://127.0.0.1/"));
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().message, "SSRF blocked: target IP 127.0.0.1 is not allowed");
  auto named = require_https_url(url("https://localhost/"));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message, "SSRF blocked: localhost is not allowed");
}

TEST(NetGuardUrl, OriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* url;
    // Empty when the URL has no origin to compare, as with ftp.
    std::optional<UrlOrigin> origin;
  };
  const Case cases[] = {
      {"HTTP://Example.COM../x", UrlOrigin{"http", "example.com", 80}},
      {"https://example.com/x", UrlOrigin{"https", "example.com", 443}},
      {"https://example.com:8443/", UrlOrigin{"https", "example.com", 8443}},
      {"http://[::1]:9696/api", UrlOrigin{"http", "::1", 9696}},
      {"http://10.0.0.1:81", UrlOrigin{"http", "10.0.0.1", 81}},
      {"ftp://example.com/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(url(c.url)), c.origin) << c.url;
  // The path plays no part, and a written :80 equals the port implied by http.
  EXPECT_EQ(url_origin(url("http://example.com/")), url_origin(url("http://EXAMPLE.com:80/other")));
  EXPECT_NE(url_origin(url("http://example.com/")), url_origin(url("https://example.com/")));
}

// The allowance is passed by reference and carried from hop to hop, so the calls must follow the
// order of the chain. One hop outside the trusted origins clears it.
TEST(NetGuardUrl, AllowanceIsLostForGoodOnceAChainLeavesTrustedOrigins) {
  const std::vector<UrlOrigin> trusted{{"http", "127.0.0.1", 9117}};
  const Url home = url("http://127.0.0.1:9117/api");
  const Url away = url("http://indexer.example.net/next");
  bool allowance = true;
  EXPECT_TRUE(keep_private_allowance(allowance, home, trusted));
  EXPECT_TRUE(allowance);
  EXPECT_FALSE(keep_private_allowance(allowance, away, trusted));
  EXPECT_FALSE(allowance);
  // home is a trusted origin, yet the flag was cleared by the hop before, and a trusted hop does
  // not set it again.
  EXPECT_FALSE(keep_private_allowance(allowance, home, trusted));
  // The carried flag is what check_url gets, so the address the chain started from is now refused.
  auto back = check_url(home, allowance);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, "SSRF blocked: target IP 127.0.0.1 is not allowed");

  // A fresh flag, so that the refusal comes from port 9118 differing from the trusted 9117 and not
  // from the loss above.
  bool other_port = true;
  EXPECT_FALSE(keep_private_allowance(other_port, url("http://127.0.0.1:9118/"), trusted));
}

// Relative references resolve against the directory of the base path, here /a/b/, and the base's
// query is dropped. So d replaces c, ../e climbs to /a/, and //host keeps only the scheme.
TEST(NetGuardUrl, JoinResolvesRelativeAndAbsoluteReferences) {
  const Url base = url("http://example.com/a/b/c?q=1");
  struct Case {
    const char* reference;
    const char* joined;
  };
  const Case cases[] = {
      {"/x", "http://example.com/x"},
      {"d", "http://example.com/a/b/d"},
      {"../e", "http://example.com/a/e"},
      {"//other.example.org/p", "http://other.example.org/p"},
      {"https://secure.example.org/", "https://secure.example.org/"},
      // Redirect Locations with encoded hosts join to the host they name.
      {"http://%31/x", "http://0.0.0.1/x"},
      {"//%31%32%37.0.0.1:9117/t.torrent", "http://127.0.0.1:9117/t.torrent"},
      {"//bücher.example/t.torrent", "http://xn--bcher-kva.example/t.torrent"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
  };
  for (const Case& c : cases) {
    auto joined = base.join(c.reference);
    ASSERT_TRUE(joined.ok()) << c.reference;
    EXPECT_EQ(joined->text(), c.joined) << c.reference;
    // Parsing the joined text again must change nothing, or a later hop could name another host
    // than the one checked.
    EXPECT_EQ(url(joined->text().c_str()).text(), joined->text()) << c.reference;
  }
}

// The text names the host the checks see, and reads back as itself. Under the
// sanitizer build LeakSanitizer checks each test's process as it ends, so a
// host part that libcurl hands back on a failure and nobody frees fails here.
TEST(NetGuardUrl, HostsAreKeptInTheFormTheChecksUse) {
  struct Case {
    const char* url;
    const char* text;
    const char* host;
    // Whether host_ip() holds an address. It does for numeric shorthand too, once that is written
    // out as four parts.
    bool literal;
  };
  // Percent escapes are decoded before the host is read as a number or a name. %31%2e1 becomes
  // 1.1, whose last part fills the remaining three bytes, giving 1.0.0.1. A plain ASCII name keeps
  // its case, as exAmple.com shows; url_origin does the lowering for comparisons.
  const Case cases[] = {
      {"http://bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", false},
      {"https://BÜCHER.example:8443/a?b=ü", "https://xn--bcher-kva.example:8443/a?b=ü", "xn--bcher-kva.example",
       false},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", false},
      {"http://faß.de/", "http://xn--fa-hia.de/", "xn--fa-hia.de", false},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", false},
      {"http://%31/", "http://0.0.0.1/", "0.0.0.1", true},
      {"http://%31%2e1/x", "http://1.0.0.1/x", "1.0.0.1", true},
      {"http://%31%32%37.0.0.1:9117/", "http://127.0.0.1:9117/", "127.0.0.1", true},
      {"http://1/", "http://0.0.0.1/", "0.0.0.1", true},
      {"http://ex%41mple.com/", "http://exAmple.com/", "exAmple.com", false},
  };
  for (const Case& c : cases) {
    const Url parsed = url(c.url);
    EXPECT_EQ(parsed.text(), c.text) << c.url;
    EXPECT_EQ(parsed.host(), c.host) << c.url;
    EXPECT_EQ(parsed.host_ip().has_value(), c.literal) << c.url;
    const Url again = url(parsed.text().c_str());
    EXPECT_EQ(again.text(), parsed.text()) << c.url;
    EXPECT_EQ(again.host(), parsed.host()) << c.url;
  }
}

// The conversion happens inside Url::parse, so a name that fails it never becomes a Url. In the
// second row %FF decodes to a byte that cannot occur in UTF-8.
TEST(NetGuardUrl, InternationalNamesThatCannotBeConvertedAreRefused) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://\xe2\x80\xae.example/",
       "international host name cannot be converted: string contains a disallowed character"},
      {"http://%FF.example/", "international host name cannot be converted: string encoding error"},
  };
  for (const Case& c : cases) {
    auto parsed = Url::parse(c.url);
    ASSERT_FALSE(parsed.ok()) << c.url << " gave " << parsed->text();
    EXPECT_EQ(parsed.error(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace corvanta::net_guard
