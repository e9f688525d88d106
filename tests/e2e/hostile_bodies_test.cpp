// Hostile JSON bodies against a running server, sent the way a stranger on
// the network would: nesting far past any real document on every route that
// reads JSON, bodies of many small objects, and pairing requests past their
// budget whose body never comes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "e2e/e2e_world.hpp"
#include "e2e/proxied_server.hpp"

namespace cv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHostileDepth = 100000;
const std::string kSomeHash = "0123456789abcdef0123456789abcdef01234567";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "{"x":[{},{},...]}" of about `bytes` bytes.
std::string many_empty_objects(const std::string& head, std::size_t bytes) {
  std::string text = head + "[{}";
  while (text.size() + 4 < bytes) text += ",{}";
  return text + "]}";
}

class HostileBodiesE2e : public ProxiedServerSuite {
 protected:
  static ts::HttpResponse post(const std::string& path, const std::string& body, const std::string& client,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    ts::HttpRequest r;
    r.url = server_->base_url() + path;
    r.method = "POST";
    r.body = body;
    r.content_type = "application/json";
    // Only the pairing routes are asked from afar; the rest as the owner's
    // panel on this machine.
    if (path.starts_with("/api/v1/device/")) r.headers.push_back("X-Forwarded-For: " + client);
    r.timeout = timeout;
    return ts::http_request(r);
  }
  static bool still_serving() { return ts::http_get(server_->base_url() + "/health").status == 200; }

  // The head of a POST that declares a body of 1 MiB and sends none of it;
  // what the server answers within `limit` (empty: nothing).
  static std::string answer_to_a_head(const std::string& path, const std::string& client,
                                      std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server_->banner().port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             "X-Forwarded-For: " + client + "\r\nContent-Length: 1048576\r\n\r\n";
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      const auto end = Clock::now() + limit;
      while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return got;
  }
};

TEST_F(HostileBodiesE2e, NestingFarPastAnyDocumentIsRefusedOnEveryJsonRoute) {
  const std::string deep = nested(kHostileDepth);
  const struct {
    const char* route;
    std::string body;
  } cases[] = {
      {"/torrents", R"({"action":"add","link":")" + kSomeHash + R"(","data":)" + deep + "}"},
      {"/torrents", R"({"action":"set","hash":")" + kSomeHash + R"(","data":)" + deep + "}"},
      {"/torrents", R"({"action":"list","x":)" + deep + "}"},
      {"/viewed", R"({"action":"list","x":)" + deep + "}"},
      {"/cache", R"({"hash":)" + deep + "}"},
      {"/settings", R"({"action":"set","sets":)" + deep + "}"},
      {"/api/config", R"({"x":)" + deep + "}"},
      {"/api/sources", R"({"customSources":)" + deep + "}"},
      {"/api/v1/device/code", R"({"label":)" + deep + "}"},
      {"/api/v1/device/token", R"({"device_code":)" + deep + "}"},
      {"/api/v1/device/claim", R"({"label":)" + deep + "}"},
      {"/api/v1/local/device/approve", R"({"code":)" + deep + "}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.substr(0, 40));
    const auto r = post(c.route, c.body, "198.51.100." + std::to_string(++n));
    EXPECT_EQ(r.status, 400) << r.error << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("nested deeper than 64 levels"), std::string::npos) << r.body.substr(0, 200);
    ASSERT_TRUE(still_serving()) << server_->output();
  }
}

TEST_F(HostileBodiesE2e, ManySmallObjectsAreReadInTimeLinearInTheBody) {
  // 512 KiB of "{}": a reader whose cost grows with the square of the
  // objects takes minutes here; a plain body of this size takes a fraction
  // of a second even under the sanitizers.
  const std::size_t size = 512 * 1024;
  const struct {
    const char* route;
    std::string body;
    long status;
  } cases[] = {
      {"/api/v1/device/code", many_empty_objects(R"({"x":)", size), 200},
      {"/settings", many_empty_objects(R"({"action":"set","x":)", size), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto start = Clock::now();
    const auto r = post(c.route, c.body, "198.51.100.80", std::chrono::seconds(30));
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, c.status) << r.error << r.body.substr(0, 200);
    EXPECT_LT(took, std::chrono::seconds(8));
    ASSERT_TRUE(still_serving()) << server_->output();
  }
}

TEST_F(HostileBodiesE2e, PairingRequestsPastTheBudgetAreRefusedBeforeTheBodyIsRead) {
  const std::string client = "198.51.100.90";
  for (int i = 0; i < 40; ++i) ASSERT_EQ(post("/api/v1/device/code", "{}", client).status, 200) << i;
  // Heads that promise 1 MiB and send nothing: the answer cannot wait for it.
  for (const char* route : {"/api/v1/device/code", "/api/v1/device/claim"}) {
    SCOPED_TRACE(route);
    const std::string answer = answer_to_a_head(route, client, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << answer;
  }
  // Another client is still served, and so is a body of this one that is not
  // JSON: it gets the refusal of the budget, not of the body.
  EXPECT_EQ(post("/api/v1/device/code", "{}", "198.51.100.91").status, 200);
  EXPECT_EQ(post("/api/v1/device/code", "{", client).status, 429);
}

}  // namespace
}  // namespace cv::e2e
