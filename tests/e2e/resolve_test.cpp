// Resolve and signed HLS links through the server as a process: a paired
// app resolves a title the server holds and one only a fixture indexer
// knows, ffmpeg plays every source's signed link to the end, and links with
// any part changed, or expired, are refused.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "e2e/e2e_world.hpp"
#include "search/indexer_fixture.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The indexer's key: the fixture's hits carry it in their links.
const std::string kIndexerKey = "e2e0resolve0indexer0key0123456789";

ts::HttpResponse post_json(const std::string& url, const json& body, std::vector<std::string> headers = {}) {
  ts::HttpRequest r;
  r.url = url;
  r.method = "POST";
  r.headers = std::move(headers);
  r.body = body.dump();
  r.content_type = "application/json";
  return ts::http_request(r);
}

std::string sql_text(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      if (const auto* t = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(t);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return out;
}

// A signature made the way a link's is, from the stored key's hex.
std::string sign(const std::string& key_hex, const std::string& message) {
  std::string key;
  for (std::size_t i = 0; i + 1 < key_hex.size(); i += 2) key.push_back(static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (unsigned int i = 0; i < len; i += 3) {
    const unsigned n = (mac[i] << 16) | ((i + 1 < len ? mac[i + 1] : 0) << 8) | (i + 2 < len ? mac[i + 2] : 0);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    if (i + 1 < len) out += k[(n >> 6) & 63];
    if (i + 2 < len) out += k[n & 63];
  }
  return out;
}

std::vector<std::string> frame_digests(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.substr(f.rfind(',') + 1));
  return out;
}

// The parts of a signed master link.
struct Link {
  std::string base, hash, file_spec, exp, device, sig;
  std::string url(const std::string& resource = "master.m3u8") const {
    return base + "/api/v1/hls/" + hash + "/" + file_spec + "/" + resource + "?exp=" + exp + "&device=" + device +
           "&sig=" + sig;
  }
};

std::optional<Link> split_link(const std::string& url) {
  const auto at = url.find("/api/v1/hls/");
  const auto q = url.find("/master.m3u8?exp=");
  const auto d = url.find("&device=");
  const auto s = url.find("&sig=");
  if (at == std::string::npos || q == std::string::npos || d == std::string::npos || s == std::string::npos ||
      !(q < d && d < s))
    return std::nullopt;
  const std::string path = url.substr(at + 12, q - at - 12);
  const auto slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return Link{url.substr(0, at),         path.substr(0, slash),       path.substr(slash + 1),
              url.substr(q + 17, d - q - 17), url.substr(d + 8, s - d - 8), url.substr(s + 5)};
}

// Every byte but letters and digits as %XX, as nested playlist URIs carry them.
std::string strict_encoded(const std::string& text) {
  std::string encoded;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return encoded;
}

class ResolveE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new fs::path(ts::fresh_temp_dir("e2e-resolve"));
    // The lake film comes with a text file first, so only the pick of the
    // largest video finds it.
    fs::create_directories(*media_ / "lake");
    std::ofstream(*media_ / "lake" / "a-readme.txt") << "Quiet Lake\n";
    if (!ts::make_clip(*media_ / "harbor.mkv", {6}).exited_zero() ||
        !ts::make_clip(*media_ / "lake" / "lake.mp4", {5}).exited_zero()) {
      failure_ = "ffmpeg could not make the clips";
      return;
    }
    seeder_ = new ts::SeederProcess(seeder_binary(),
                                    {(*media_ / "harbor.mkv").string(), (*media_ / "lake").string()});
    if (!seeder_->started() || seeder_->torrents().size() != 2) {
      failure_ = "the seeder did not start:\n" + seeder_->output();
      return;
    }
    // Jackett-style answers: the lake film for its title; for the harbor
    // film the torrent the server holds (merged into its item) and a hit
    // without any hash (left out).
    const std::string lake_magnet = seeder_->torrents()[1].magnet;
    const std::string harbor_magnet = seeder_->torrents()[0].magnet;
    indexer_ = new corvanta::search_test::IndexerFixture([lake_magnet, harbor_magnet](const std::string& target) {
      corvanta::search_test::FixtureReply reply;
      if (target.find("/api/v2.0/indexers/all/results") != 0) {
        reply.status = 404;
        return reply;
      }
      ++searches_;
      json results = json::array();
      if (target.find("Quiet") != std::string::npos)
        results.push_back({{"Title", "Quiet Lake 2001 720p x264"}, {"MagnetUri", lake_magnet},
                           {"Link", "http://127.0.0.1:9/dl/lake?jackett_apikey=" + kIndexerKey}, {"Seeders", 7},
                           {"Peers", 9}, {"Size", 5000}, {"Tracker", "fixture"}});
      if (target.find("Harbor") != std::string::npos) {
        results.push_back({{"Title", "Harbor 1994 1080p x265"}, {"MagnetUri", harbor_magnet}, {"Seeders", 4},
                           {"Peers", 5}, {"Size", 6000}, {"Tracker", "fixture"}});
        results.push_back({{"Title", "Harbor 1994 CAM"}, {"Seeders", 1}, {"Size", 10}, {"Tracker", "fixture"}});
      }
      reply.body = json{{"Results", results}}.dump();
      return reply;
    });
    run_ = new ts::LoopbackRun();
    run_->env["CORVANTA_INDEXER_URL"] = indexer_->url("");
    run_->env["CORVANTA_INDEXER_KEY"] = kIndexerKey;
    server_ = new ts::ServerProcess(server_binary(), *run_);
    if (!server_->started()) {
      failure_ = "the server printed no banner:\n" + server_->output();
      return;
    }
    const std::string base = server_->base_url();
    const auto added = torrents_call(base, {{"action", "add"}, {"link", seeder_->torrents()[0].magnet},
                                            {"title", "Harbor 1994 1080p"}, {"data", json{{"tmdbId", 603}}.dump()},
                                            {"save_to_db", true}});
    if (added.status != 200) failure_ = "add: " + added.body;
    // Its file list, so resolve names the file itself.
    const auto got = torrents_call(base, {{"action", "get"}, {"hash", seeder_->torrents()[0].info_hash},
                                          {"wait_ms", 30000}});
    if (got.status != 200 || !json_of(got).contains("file_stats")) failure_ = "metadata: " + got.body;
    token_ = new std::string(pair_device("Test TV"));
    if (token_->size() != 43) failure_ = "pairing failed";
  }
  // Pairing as an app does it: a code, the owner's approval, the token.
  static std::string pair_device(const std::string& label) {
    const std::string base = server_->base_url();
    const auto code = post_json(base + "/api/v1/device/code", {{"label", label}});
    const std::string device_code = json_of(code).value("device_code", "");
    const std::string user_code = json_of(code).value("user_code", "");
    const auto approved = post_json(base + "/api/v1/local/device/approve", {{"code", user_code}});
    const auto token = post_json(base + "/api/v1/device/token", {{"device_code", device_code}});
    if (approved.status != 200) return {};
    return json_of(token).value("token", "");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete run_;
    delete indexer_;
    delete seeder_;
    delete token_;
    std::error_code ec;
    if (media_) fs::remove_all(*media_, ec);
    delete media_;
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  ts::HttpResponse resolve(const std::string& query, bool with_token = true) const {
    return resolve_as(with_token ? *token_ : std::string(), query);
  }
  static ts::HttpResponse resolve_as(const std::string& token, const std::string& query) {
    ts::HttpRequest r;
    r.url = server_->base_url() + "/api/v1/resolve?" + query;
    if (!token.empty()) r.headers.push_back("Authorization: Bearer " + token);
    return ts::http_request(r);
  }
  std::string key_hex() const {
    return sql_text(run_->data_dir() / "corvanta.sqlite", "SELECT value FROM kv WHERE key = 'v1_stream_secret'");
  }

  static inline fs::path* media_ = nullptr;
  static inline ts::SeederProcess* seeder_ = nullptr;
  static inline corvanta::search_test::IndexerFixture* indexer_ = nullptr;
  static inline ts::LoopbackRun* run_ = nullptr;
  static inline ts::ServerProcess* server_ = nullptr;
  static inline std::string* token_ = nullptr;
  static inline std::string failure_;
  static inline std::atomic<int> searches_{0};
};

TEST_F(ResolveE2e, HeldAndIndexerTitlesResolveAndEverySignedLinkPlaysToTheEnd) {
  struct Want {
    const char* query;
    int torrent;
    const char* file_spec;
    const char* local;
  };
  for (const Want& w : {Want{"title=Harbor&year=1994", 0, "1", "harbor.mkv"},
                        Want{"original_title=Quiet%20Lake&year=2001", 1, "auto", "lake/lake.mp4"}}) {
    const auto r = resolve(w.query);
    ASSERT_EQ(r.status, 200) << w.query << ": " << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body.find(*token_), std::string::npos) << "the answer carries the device token";
    EXPECT_EQ(r.body.find(kIndexerKey), std::string::npos) << "the answer carries the indexer key";
    const auto doc = json_of(r);
    ASSERT_TRUE(doc["sources"].is_array()) << r.body;
    ASSERT_EQ(doc["sources"].size(), 1u) << r.body;
    const auto& source = doc["sources"][0];
    const std::string hash = seeder_->torrents()[w.torrent].info_hash;
    EXPECT_EQ(source.value("id", ""), hash + ":" + w.file_spec) << r.body;
    EXPECT_EQ(source.value("protocol", ""), "hls");
    const auto link = split_link(source.value("url", ""));
    ASSERT_TRUE(link) << r.body;
    EXPECT_EQ(link->base, server_->base_url());
    EXPECT_EQ(link->hash, hash);
    EXPECT_EQ(link->sig.size(), 43u);
    // Expiry six hours ahead, written out in "expiresAt".
    const std::int64_t exp = std::stoll(link->exp);
    const std::int64_t now = std::time(nullptr);
    EXPECT_GE(exp, now + 21600 - 60);
    EXPECT_LE(exp, now + 21600 + 60);
    const std::time_t t = static_cast<std::time_t>(exp);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    EXPECT_EQ(source.value("expiresAt", ""), text);
    if (w.torrent == 1) {
      EXPECT_EQ(source.value("label", ""), "Quiet Lake 2001 720p x264");
      EXPECT_EQ(source.value("quality", 0), 720);
      EXPECT_EQ(source["meta"].value("seeders", 0), 7);
      EXPECT_EQ(source["meta"].value("tracker", ""), "fixture");
    } else {
      // The stored torrent, with what the search hit for it adds.
      EXPECT_EQ(source.value("label", ""), "Harbor 1994 1080p");
      EXPECT_EQ(source.value("container", ""), "mkv");
      EXPECT_EQ(source.value("quality", 0), 1080);
      EXPECT_EQ(source["meta"].value("tracker", ""), "fixture");
    }

    // Every nested URI carries the link on, its device and signature
    // percent-encoded.
    const std::string index = w.torrent == 1 ? "2" : "1";
    const std::string pairs = "?index=" + index + "&audio=0&exp=" + link->exp + "&device=" +
                              strict_encoded(link->device) + "&sig=" + strict_encoded(link->sig) + "\n";
    const auto master = ts::get_as_player(link->url());
    ASSERT_EQ(master.status, 200) << master.body << "\n" << server_->output();
    EXPECT_NE(master.body.find("stream.m3u8" + pairs), std::string::npos) << master.body;
    const auto stream = ts::http_get(link->url("stream.m3u8"));
    ASSERT_EQ(stream.status, 200) << stream.body << stream.error << "\n" << server_->output();
    EXPECT_NE(stream.body.find("init.mp4" + pairs.substr(0, pairs.size() - 1)), std::string::npos) << stream.body;
    EXPECT_NE(stream.body.find(".m4s" + pairs), std::string::npos) << stream.body;

    const auto played = ts::decode_all(link->url(), 120000ms);
    ASSERT_TRUE(played.run.exited_zero()) << played.run.err << "\n" << server_->output();
    const auto expected = ts::decode_all((*media_ / w.local).string());
    ASSERT_TRUE(expected.run.exited_zero()) << expected.run.err;
    // Every picture, in order, to the end.
    ASSERT_FALSE(expected.frames.empty());
    EXPECT_EQ(frame_digests(played.frames), frame_digests(expected.frames)) << w.local;
  }
  // A catalogue id alone finds the stored torrent by its data and asks no
  // indexer.
  const int searched = searches_.load();
  const auto by_id = resolve("tmdb_id=603");
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  ASSERT_EQ(json_of(by_id)["sources"].size(), 1u) << by_id.body;
  EXPECT_EQ(json_of(by_id)["sources"][0].value("id", ""), seeder_->torrents()[0].info_hash + ":1");
  EXPECT_FALSE(json_of(by_id).contains("title")) << by_id.body;
  EXPECT_EQ(resolve("tmdb_id=604").status, 404);
  EXPECT_EQ(searches_.load(), searched);
  // Nothing known: 404 {"available": false}; no token: 401.
  const auto none = resolve("title=Nowhere%20Film");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_EQ(json_of(none), (json{{"available", false}}));
  EXPECT_EQ(resolve("title=Harbor", false).status, 401);
}

TEST_F(ResolveE2e, AlteredAndExpiredLinksAreRefused) {
  const auto r = resolve("title=Harbor&year=1994");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto link = split_link(json_of(r)["sources"][0].value("url", ""));
  ASSERT_TRUE(link) << r.body;
  const std::string other_hash = seeder_->torrents()[1].info_hash;
  std::string flipped = link->sig;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string url;
    long status;
    const char* error;
  };
  Link hash = *link, file = *link, exp = *link, sig = *link, longer = *link, shorter = *link, auto_spec = *link;
  hash.hash = other_hash;
  file.file_spec = "2";
  auto_spec.file_spec = "auto";
  exp.exp = std::to_string(std::stoll(link->exp) + 1);
  sig.sig = flipped;
  longer.sig += "A";
  shorter.sig.pop_back();
  const std::string key = key_hex();
  ASSERT_EQ(key.size(), 64u);
  const std::string past = std::to_string(std::time(nullptr) - 5);
  Link expired = *link;
  expired.exp = past;
  const std::string signed_text = "v1hls2:" + link->hash + ":" + link->device + ":1.";
  expired.sig = sign(key, signed_text + past);
  Link zero = *link;
  zero.exp = "0";
  zero.sig = sign(key, signed_text + "0");
  Link device = *link;
  device.device = "dev-AAAAAAAAAAAAAAAA";
  const std::string base = link->base + "/api/v1/hls/" + link->hash + "/1/master.m3u8";
  const std::vector<Case> cases = {
      {"another hash", hash.url(), 403, "Invalid or expired signature"},
      {"another file", file.url(), 403, "Invalid or expired signature"},
      {"auto for the file", auto_spec.url(), 403, "Invalid or expired signature"},
      {"another expiry", exp.url(), 403, "Invalid or expired signature"},
      {"a changed signature", sig.url(), 403, "Invalid or expired signature"},
      {"a longer signature", longer.url(), 403, "Invalid or expired signature"},
      {"a shorter signature", shorter.url(), 403, "Invalid or expired signature"},
      {"another device", device.url(), 403, "Invalid or expired signature"},
      {"expired", expired.url(), 403, "Invalid or expired signature"},
      {"expiry 0", zero.url(), 403, "Invalid or expired signature"},
      {"no signature", base + "?exp=" + link->exp, 403, "Invalid or expired signature"},
      {"no expiry", base + "?sig=" + link->sig, 403, "Missing signature"},
      {"expiry not a number", base + "?exp=soon&sig=" + link->sig, 403, "Missing signature"},
      {"not a hash", link->base + "/api/v1/hls/xyz/1/master.m3u8?exp=" + link->exp + "&sig=" + link->sig, 404,
       "Invalid torrent hash"},
      {"an index in the query does not pick another file", link->url() + "&index=2", 200, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ts::http_get(c.url);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    if (c.error) {
      EXPECT_EQ(error_of(got), c.error) << c.what;
    }
  }
  // A freshly signed link for the same file verifies: the check itself is sound.
  Link fresh = *link;
  fresh.exp = std::to_string(std::time(nullptr) + 600);
  fresh.sig = sign(key, signed_text + fresh.exp);
  EXPECT_EQ(ts::http_get(fresh.url()).status, 200);
  // A link of the earlier form, signed without a device, is refused.
  const std::string unbound = base + "?exp=" + fresh.exp + "&sig=" + sign(key, "v1hls:" + link->hash + ":1." + fresh.exp);
  EXPECT_EQ(ts::http_get(unbound).status, 403);
  EXPECT_EQ(error_of(ts::http_get(unbound)), "Invalid or expired signature");
  // The hash in upper case is the same torrent, so the link holds.
  Link upper = *link;
  for (auto& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ts::http_get(upper.url()).status, 200);
  // Only GET and HEAD.
  ts::HttpRequest post;
  post.url = link->url();
  post.method = "POST";
  post.body = "";
  post.content_type = "application/json";
  const auto refused = ts::http_request(post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(error_of(refused), "Method not allowed");
}

TEST_F(ResolveE2e, ARevokedDevicesLinksStopAtOnceAndOtherDevicesLinksPlayOn) {
  const std::string kept_token = pair_device("Kept TV"), revoked_token = pair_device("Revoked TV");
  ASSERT_EQ(kept_token.size(), 43u);
  ASSERT_EQ(revoked_token.size(), 43u);
  auto link_of = [](const std::string& token) -> std::optional<Link> {
    const auto r = resolve_as(token, "title=Harbor&year=1994");
    if (r.status != 200) return std::nullopt;
    return split_link(json_of(r)["sources"][0].value("url", ""));
  };
  const auto kept = link_of(kept_token), revoked = link_of(revoked_token);
  ASSERT_TRUE(kept && revoked);
  // The same file for two devices: two link texts, each naming its device.
  EXPECT_EQ(kept->hash, revoked->hash);
  EXPECT_EQ(kept->file_spec, revoked->file_spec);
  EXPECT_NE(kept->device, revoked->device);
  EXPECT_NE(kept->url(), revoked->url());
  for (const Link* l : {&*kept, &*revoked}) ASSERT_EQ(ts::get_as_player(l->url("stream.m3u8")).status, 200);

  const auto done = post_json(server_->base_url() + "/api/v1/local/device/revoke", {{"id", revoked->device}});
  ASSERT_EQ(done.status, 200) << done.body;
  for (const char* resource : {"master.m3u8", "stream.m3u8", "init.mp4", "seg-00000.m4s"}) {
    const auto refused = ts::http_get(revoked->url(resource));
    EXPECT_EQ(refused.status, 403) << resource;
    EXPECT_EQ(error_of(refused), "Device revoked") << resource;
  }
  const auto played = ts::decode_all(kept->url(), 120000ms);
  EXPECT_TRUE(played.run.exited_zero()) << played.run.err << "\n" << server_->output();
  EXPECT_FALSE(played.frames.empty());

  // A well signed link of a device the server does not know is refused too.
  Link unknown = *kept;
  unknown.device = "dev-gone0000000000";
  unknown.sig = sign(key_hex(), "v1hls2:" + unknown.hash + ":" + unknown.device + ":" + unknown.file_spec + "." +
                                    unknown.exp);
  const auto gone = ts::http_get(unknown.url());
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(error_of(gone), "Device revoked");
}

}  // namespace
}  // namespace cv::e2e
