// What the HTTP/2 session answers to a request's names for its target before
// any route sees it: a host field must be a valid authority naming the same
// host and port as :authority, and only one may come.
#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "net/h2_test_client.hpp"
#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using test::H2Client;
using test::TestServer;

enum class Answer { served, bad_request, reset };

struct AuthorityCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;  // beside :authority 127.0.0.1
  Answer answer;
};

const char* answer_name(Answer a) {
  return a == Answer::served ? "200" : a == Answer::bad_request ? "400" : "a stream reset";
}

TEST(MuxH2Heads, HostMustNameTheAuthorityOfTheRequest) {
  const AuthorityCase cases[] = {
      {"no host field", {}, Answer::served},
      {"host as :authority", {{"host", "127.0.0.1"}}, Answer::served},
      {"host with the scheme's default port", {{"host", "127.0.0.1:80"}}, Answer::served},
      {"host naming another host", {{"host", "other.test"}}, Answer::bad_request},
      {"host naming another port", {{"host", "127.0.0.1:8090"}}, Answer::bad_request},
      {"host with userinfo", {{"host", "user@127.0.0.1"}}, Answer::bad_request},
      {"host with a space", {{"host", "a b"}}, Answer::reset},
      {"two host fields", {{"host", "127.0.0.1"}, {"host", "127.0.0.1"}}, Answer::reset},
  };
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(test::counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *hits = 0;
    H2Client client(server.port());
    const auto id = client.request("GET", "/h", c.headers);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
    const auto& st = client.stream(id);
    Answer got = st.status == 200 ? Answer::served : st.status == 400 ? Answer::bad_request : Answer::reset;
    if (got == Answer::reset) {
      EXPECT_EQ(st.close_code, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    }
    EXPECT_EQ(answer_name(got), std::string(answer_name(c.answer)))
        << "status " << st.status << ", close code " << st.close_code;
    EXPECT_EQ(*hits, c.answer == Answer::served ? 1 : 0);
  }
}

}  // namespace
}  // namespace corvanta::mux
