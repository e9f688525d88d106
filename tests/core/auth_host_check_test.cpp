// Same-origin, CORS headers, host normalisation and the Host check.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "auth/beast_head.hpp"
#include <boost/beast/http/empty_body.hpp>
#include "auth/cors.hpp"
#include "auth/host_check.hpp"

namespace corvanta::auth {
namespace {

// Table-driven checks of how a request names its host and whether that host is accepted. A small
// builder makes request heads from literals, which outlive the string views a head holds. The
// tables first pin the host normaliser, then the same-origin and allowed-host decisions that read
// a whole head. The Beast test joins the pieces: a real request is turned into a head, and that
// one head goes to both decisions. The last test covers the CORS headers on a plain map and on a
// Beast response.
RequestHead head(std::vector<std::string_view> hosts, std::vector<std::string_view> origins = {},
                 std::optional<std::string_view> authority = std::nullopt) {
  return RequestHead{authority, std::move(hosts), std::move(origins)};
}

// The port comes off before the trailing dot, so "Media-PC.:8090" becomes "Media-PC." and then
// "media-pc". Just one dot is dropped, which is why "nas.." keeps one. Without brackets the last
// colon starts the port, so "a:b:80" leaves "a:b". A colon with nothing or a non-digit behind it
// refuses the whole text instead of being ignored.
TEST(NormalizeHostTest, Table) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Media-PC.:8090", "media-pc"},
      {"[FE80::1]:443", "fe80::1"},
      {"[::1]", "::1"},
      {" NAS ", "nas"},
      {"nas.", "nas"},
      {"nas..", "nas."},
      {"nas:80", "nas"},
      {"nas:99999", "nas"},
      {"nas:80a", std::nullopt},
      {"nas:", std::nullopt},
      {"nas:123456", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[]:80", std::nullopt},
      {":80", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"fe80::1", "fe80:"},  // unbracketed: "1" is taken as the port
      {"a:b:80", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
  // A port is judged as text, one to five digits, not as a number: 99999 passes although it is
  // above 65535, and six digits fail.
  EXPECT_TRUE(is_port_text("99999"));
  EXPECT_FALSE(is_port_text("123456"));
  EXPECT_FALSE(is_port_text(""));
  EXPECT_FALSE(is_port_text("8o"));
}

TEST(SameOriginTest, Table) {
  const struct {
    RequestHead h;
    bool same;
  } cases[] = {
      {head({"192.168.1.5:8090"}, {"http://192.168.1.5:8090"}), true},
      {head({"192.168.1.5:8090"}, {"https://192.168.1.5:8090"}), true},
      {head({"192.168.1.5"}, {"http://192.168.1.5:8090"}), false},
      {head({"192.168.1.5:8090"}, {"HTTP://192.168.1.5:8090"}), false},
      {head({"Nas:8090"}, {"http://nas:8090"}), false},
      {head({"anything"}), true},
      {head({}), true},
      {head({}, {"http://a:1"}, "a:1"), true},
      {head({}, {"http://a:1"}), false},
      {head({""}, {"http://"}), false},
      {head({"h\x01"}, {"http://a"}, "a"), true},  // a Host that is not text gives way to the URI
      {head({"a"}, {"http://a\xff"}), false},
      {head({"a"}, {"http://a/"}), false},
      {head({"a"}, {"null"}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_same_origin(c.h), c.same)
        << testing::PrintToString(c.h.host_headers) << " " << testing::PrintToString(c.h.origin_headers);
}

// The node id is the label in front of the domain; "home" in the table below is too unlike it to
// be taken for one.
const std::string kNode = "k3x9q2m7a1b0z";
const std::string kDirect = kNode + ".direct.example";

TEST(HostAllowedTest, Table) {
  // The same names are tried against different settings: "media.local" and the dashed names pass
  // with this one and fail with the next, which has neither that name nor a direct domain.
  AllowedHosts allowed{{"media.local", "nas"}, kDirect};
  AllowedHosts plain{{"nas"}, std::nullopt};
  AllowedHosts not_node{{}, std::string("home.direct.example")};
  std::string d = "." + kDirect;
  // Owned texts: the heads built below only view them.
  const struct {
    std::vector<std::string> hosts;
    std::optional<std::string> authority;
    // A reference to one of the three settings above, which therefore have to be declared before
    // the table.
    const AllowedHosts& a;
    bool ok;
  } cases[] = {
      {{"localhost:8090"}, std::nullopt, plain, true},
      {{"printer.localhost"}, std::nullopt, plain, true},
      {{"LOCALHOST."}, std::nullopt, plain, true},
      {{"notlocalhost"}, std::nullopt, plain, false},
      {{"[::1]:8090"}, std::nullopt, plain, true},
      {{"10.0.0.7"}, std::nullopt, plain, true},
      {{"203.0.113.4:8090"}, std::nullopt, plain, true},
      {{"NAS.:8090"}, std::nullopt, plain, true},
      {{"Media.Local."}, std::nullopt, allowed, true},
      {{"media.local"}, std::nullopt, plain, false},
      {{"evil.example"}, std::nullopt, plain, false},
      {{"localhost", "localhost"}, std::nullopt, plain, false},
      {{"localhost:80a"}, std::nullopt, plain, false},
      {{"local\x7fhost"}, std::nullopt, plain, false},
      {{}, std::nullopt, plain, false},
      // The request URI's authority must agree with Host.
      {{}, "localhost:8090", plain, true},
      {{"localhost"}, "localhost:1234", plain, true},
      {{"localhost"}, "evil.example", plain, false},
      {{"localhost"}, "bad:port", plain, false},
      // Direct-TLS names of this node.
      {{"192-168-1-5" + d}, std::nullopt, allowed, true},
      {{"fe80--1" + d + ":8443"}, std::nullopt, allowed, true},
      {{"1hge139" + d}, std::nullopt, allowed, true},
      {{"9zlds" + d}, std::nullopt, allowed, true},
      {{"1z141z3" + d}, std::nullopt, allowed, true},
      {{"9zldr" + d}, std::nullopt, allowed, false},     // 0.255.255.255: first octet 0
      {{"1z141z4" + d}, std::nullopt, allowed, false},   // more than 32 bits
      {{"0abcd" + d}, std::nullopt, allowed, false},     // leading zero, no dash form either
      {{"abcd" + d}, std::nullopt, allowed, false},      // too short
      {{"abcdefgh" + d}, std::nullopt, allowed, false},  // too long
      {{"1-2-3" + d}, std::nullopt, allowed, false},
      {{"a.192-168-1-5" + d}, std::nullopt, allowed, false},
      {{"192-168-1-5.other.example"}, std::nullopt, allowed, false},
      {{kDirect}, std::nullopt, allowed, false},
      {{"192-168-1-5" + d}, std::nullopt, plain, false},
      // Without a node id in front of the domain only the dash forms count.
      {{"1hge139.home.direct.example"}, std::nullopt, not_node, false},
      {{"10-0-0-7.home.direct.example"}, std::nullopt, not_node, true},
      {{"2001-db8--5.home.direct.example"}, std::nullopt, not_node, true},
  };
  for (const auto& c : cases) {
    RequestHead h;
    // The loop variable has to be a reference: a view of a per-iteration copy would dangle once
    // the head is checked.
    for (const auto& host : c.hosts) h.host_headers.push_back(host);
    // Left unset when the row has none, so a missing authority is tested apart from one that
    // disagrees. Agreement ignores the port: "localhost" goes with "localhost:1234".
    if (c.authority) h.authority = *c.authority;
    EXPECT_EQ(host_allowed(h, c.a), c.ok)
        << testing::PrintToString(c.hosts) << " authority " << c.authority.value_or("-");
  }
}

TEST(RequestHeadTest, TargetAuthority) {
  const struct {
    const char* target;
    std::optional<std::string_view> authority;
  } cases[] = {
      {"/stream?link=x", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
      {"http://Nas:8090/x?y", "Nas:8090"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"http://user:pw@host:1/", "host:1"},
      {"host:443", "host:443"},
      {"http:///x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_authority(c.target), c.authority) << c.target;
}

TEST(BeastHeadTest, AbsoluteFormNamingAnotherHostIsRefused) {
  namespace http = boost::beast::http;
  http::request<http::empty_body> req{http::verb::get, "http://evil.example/", 11};
  req.set(http::field::host, "localhost:8090");
  req.insert(http::field::origin, "http://localhost:8090");
  RequestHead h = request_head_of(req.base());
  EXPECT_EQ(h.authority, std::optional<std::string_view>("evil.example"));
  // Even with empty settings localhost would be accepted, so it is the differing authority in the
  // URI that refuses this request.
  EXPECT_FALSE(host_allowed(h, {}));
  // The same-origin check prefers the readable Host over the URI and so still says yes; it can't
  // replace the host check.
  EXPECT_TRUE(is_same_origin(h));

  req.target("/");
  // insert adds a second Host field where set would replace the first. Two are refused even when
  // they are equal.
  req.insert(http::field::host, "localhost:8090");
  // The head holds views, so it is built anew after the request's target and fields have changed.
  h = request_head_of(req.base());
  EXPECT_EQ(h.host_headers.size(), 2u);
  EXPECT_FALSE(host_allowed(h, {}));
}

TEST(CorsTest, HeadersReplaceExistingValues) {
  std::map<std::string, std::string> got;
  // The headers are written through nothing but set(name, value), so this small type is enough to
  // stand in for a response.
  struct Fields {
    std::map<std::string, std::string>& m;
    void set(std::string_view n, std::string_view v) { m[std::string(n)] = std::string(v); }
  } fields{got};
  // An old value is there beforehand; the count of six below shows that it is replaced and not
  // kept beside the new one.
  got["Access-Control-Allow-Origin"] = "https://old";
  add_cors_headers(fields);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(got["Access-Control-Allow-Methods"], "GET, HEAD, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(got["Access-Control-Allow-Headers"],
            "Authorization, Content-Type, Range, If-Range, If-Modified-Since, "
            "If-Unmodified-Since, X-Requested-With");
  EXPECT_EQ(got["Access-Control-Expose-Headers"],
            "Content-Length, Content-Range, Accept-Ranges, Last-Modified, ETag");
  EXPECT_EQ(got["access-control-allow-private-network"], "true");
  EXPECT_EQ(got["Access-Control-Max-Age"], "86400");

  namespace http = boost::beast::http;
  http::response<http::empty_body> res;
  res.set("Access-Control-Max-Age", "5");
  add_cors_headers(res);
  // Beast keeps repeated fields as separate entries, so six entries also prove that the earlier
  // Max-Age is gone.
  EXPECT_EQ(std::distance(res.begin(), res.end()), 6);
  EXPECT_EQ(res["Access-Control-Max-Age"], "86400");
}

}  // namespace
}  // namespace corvanta::auth
