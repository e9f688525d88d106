// The client device API of a running server, driven the way a client app
// and the owner's panel drive it: the RFC 8628 device-code exchange with its
// pacing, device tokens and the sync-token claim, the owner's routes,
// forwarded client addresses, the stored rows read from the database file,
// the download test and a table of malformed requests.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/e2e_world.hpp"
#include "e2e/proxied_server.hpp"

namespace cv::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;


// Lower-case hex of the SHA-256 digest, high nibble of each byte first, so 0x3f becomes "3f". The
// stored-rows test searches the database for this exact spelling, 64 characters for the 32 digest
// bytes.
std::string sha256_hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += k[b >> 4];
    out += k[b & 15];
  }
  return out;
}

// One client app: its own forwarded address (the server trusts its loopback
// proxy), so each test spends a request budget of its own.
struct App {
  std::string base;
  std::string address;
  // While this is empty, call() sends no Authorization header. The tests put either a device token
  // or a sync token here, and the one in place decides what the app can do.
  std::string token;

  // Sends one request as this app. The caller's headers go first, then the forwarded address, then
  // the bearer token if one is set.
  ts::HttpResponse call(const std::string& method, const std::string& path, std::optional<std::string> body,
                        std::vector<std::string> headers = {}) const {
    ts::HttpRequest r;
    r.url = base + path;
    r.method = method;
    r.headers = std::move(headers);
    r.headers.push_back("X-Forwarded-For: " + address);
    if (!token.empty()) r.headers.push_back("Authorization: Bearer " + token);
    // This asks whether a body was given, not whether it has text: an empty string is still sent
    // as JSON, while std::nullopt leaves out both the body and the JSON content type.
    if (body) {
      r.body = std::move(body);
      r.content_type = "application/json";
    }
    return ts::http_request(r);
  }
  ts::HttpResponse post(const std::string& path, const json& body) const { return call("POST", path, body.dump()); }
  ts::HttpResponse get(const std::string& path) const { return call("GET", path, std::nullopt); }
};

// The owner's panel: same origin, from loopback, no password set.
ts::HttpResponse owner_post(const std::string& base, const std::string& path, const std::string& body,
                            const std::string& content_type = "application/json") {
  // Goes around App on purpose: no X-Forwarded-For and no bearer token, so the server sees a plain
  // loopback request.
  ts::HttpRequest r;
  r.url = base + path;
  r.method = "POST";
  r.body = body;
  // A bare "Content-Type:" line is libcurl's way of dropping a header, which lets a caller test a
  // body that arrives with no declared type.
  if (content_type.empty())
    r.headers.push_back("Content-Type:");
  else
    r.content_type = content_type;
  return ts::http_request(r);
}

// A wrong status is recorded as a failure but does not stop the caller, so tests that index into
// the result assert the array sizes first.
json owner_list(const std::string& base) {
  auto r = ts::http_get(base + "/api/v1/local/devices");
  EXPECT_EQ(r.status, 200) << r.body;
  return json_of(r);
}

// Runs SQL on the server's database file beside the running server (WAL).
void run_sql(const std::filesystem::path& db, const std::string& sql) {
  // The assertions here return from this helper only; the calling test runs on after a failure and
  // is marked failed.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // The server may hold the write lock at this moment. SQLite then retries for up to 5 s instead
  // of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(conn, 5000);
  char* message = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message);
  // The error text belongs to SQLite, so it is copied before sqlite3_free. The result code is
  // asserted last, once the message and the connection have been released, so a failing statement
  // leaks neither.
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(conn);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Reads column 0 of every row as text, with SQL NULL turned into the word "NULL". An open or
// prepare failure gives an empty vector, just like a query without rows.
std::vector<std::string> sql_column(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // The text pointer is valid only until the next step or the finalize, so each value is
      // copied here.
      out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  }
  // The statement has to be finalized before the close, because sqlite3_close refuses a connection
  // that still has statements. Finalizing a null statement, after a failed prepare, does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

// The bytes of the database and its journal files.
std::string database_bytes(const std::filesystem::path& db) {
  // In WAL mode a fresh commit may sit in the "-wal" file and not yet in the main one, so a search
  // of the main file alone could miss it. A file that does not exist adds no bytes.
  std::string all;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::ifstream in(db.string() + suffix, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// What the app learns from asking for a code: it polls with device_code, while the owner types
// user_code. The whole answer is kept for checks on the other fields.
struct Pairing {
  std::string device_code;
  std::string user_code;
  json answer;
};

// A field missing from the answer becomes an empty string here, so callers that depend on a code
// assert its size or that it is not empty.
Pairing ask_code(const App& app, const json& body) {
  auto r = app.post("/api/v1/device/code", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto doc = json_of(r);
  return {doc.value("device_code", ""), doc.value("user_code", ""), doc};
}

// Gives each test its own App objects and one polling clock. The apps differ only by forwarded
// address and token, so one test can play several devices against the same server.
class DeviceApiE2e : public ProxiedServerSuite {
 protected:
  void SetUp() override {
    // The parent's set-up has to run first, because the base address is read from server_ right
    // after it.
    ProxiedServerSuite::SetUp();
    base = server_->base_url();
  }
  App app(const std::string& address) const { return App{base, address, ""}; }
  std::filesystem::path db_file() const { return run_->data_dir() / "corvanta.sqlite"; }

  // Polls the way a well-behaved app does: never sooner than the interval
  // it was last given.
  ts::HttpResponse poll_at_interval(const App& a, const std::string& code) {
    // There is one clock for the fixture, not one per code: the first poll goes out at once, and a
    // poll for a second code still waits out the interval left by the first.
    std::this_thread::sleep_until(next_poll_);
    auto r = a.post("/api/v1/device/token", {{"device_code", code}});
    auto doc = json_of(r);
    // Takes the interval from the answer if it has one, so a widened interval is respected on the
    // next call. Otherwise it falls back to 3 s, the interval the pairing test sees issued with a
    // new code.
    const int interval = doc.is_object() && doc.contains("interval") ? doc["interval"].get<int>() : 3;
    // Counted from the moment the answer is back, so the gap the server sees between two polls is
    // no shorter than the interval.
    next_poll_ = Clock::now() + std::chrono::seconds(interval);
    return r;
  }

  std::string base;
  Clock::time_point next_poll_ = Clock::now();
};

// One long story whose steps depend on each other: the codes from step 1 are approved in step 3
// and traded for tokens in step 4, and those tokens drive the claim, the listing and both revokes.
// Moving a step breaks the ones after it.
TEST_F(DeviceApiE2e, PairingExchangeAsAClientApp) {
  App tv = app("198.51.100.10");
  auto health = tv.get("/api/v1/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(json_of(health).value("service", ""), "corvanta");
  EXPECT_EQ(json_of(health).value("reach", ""), "lan");

  // 1. The app asks for a code.
  auto pairing = ask_code(tv, {{"label", " Living room "}, {"kind", "TV"}, {"platform", "Android TV 12"},
                               {"device_key", "living-room-key-01"}});
  const auto& doc = pairing.answer;
  // The two sizes are asserted, not just expected, because the code below indexes position 4 and
  // cuts the string at 5, which a shorter code would not survive.
  ASSERT_EQ(pairing.device_code.size(), 32u) << doc.dump();
  ASSERT_EQ(pairing.user_code.size(), 9u);
  EXPECT_EQ(pairing.user_code[4], '-');
  EXPECT_EQ(doc.value("verification_uri", ""), base + "/");
  // The hyphen travels percent-encoded: a user code ABCD-EFGH has to give "/?code=ABCD%2DEFGH".
  EXPECT_EQ(doc.value("verification_uri_complete", ""),
            base + "/?code=" + pairing.user_code.substr(0, 4) + "%2D" + pairing.user_code.substr(5));
  EXPECT_EQ(doc.value("expires_in", 0), 300);
  EXPECT_EQ(doc.value("interval", 0), 3);

  // 2. Polling before the owner decides.
  auto pending = poll_at_interval(tv, pairing.device_code);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(json_of(pending), (json{{"error", "authorization_pending"}, {"interval", 3}}));

  // 3. The owner sees the code, with the forwarded client address, and
  // approves it as typed from the screen.
  auto listed = owner_list(base);
  ASSERT_EQ(listed["pending"].size(), 1u) << listed.dump();
  const auto& p = listed["pending"][0];
  EXPECT_EQ(p["formattedCode"], pairing.user_code);
  // The values come back tidied: " Living room " loses its outer spaces, "TV" becomes "tv", and
  // "Android TV 12" becomes "androidtv12".
  EXPECT_EQ(p["label"], "Living room");
  EXPECT_EQ(p["kind"], "tv");
  EXPECT_EQ(p["platform"], "androidtv12");
  // The address is the one from X-Forwarded-For, not the loopback peer that really connected, and
  // so the device does not count as local.
  EXPECT_EQ(p["lastIp"], "198.51.100.10");
  EXPECT_EQ(p["isLan"], false);
  // The owner is shown a four-character tag in this field, not the device key the app sent.
  EXPECT_EQ(p["deviceKeyTag"].get<std::string>().size(), 4u);
  // Lower-casing keeps the hyphen, so ABCD-EFGH is approved as "abcd-efgh": the lookup must not
  // depend on case. The cast to unsigned char is needed because std::tolower is undefined for
  // negative values.
  std::string lower = pairing.user_code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto approved = owner_post(base, "/api/v1/local/device/approve",
                             json{{"userCode", lower}, {"groupName", " Home "}}.dump());
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(json_of(approved), (json{{"ok", true}}));
  EXPECT_TRUE(owner_list(base)["pending"].empty());

  // 4. The next poll hands the tokens over, once.
  auto tokens = poll_at_interval(tv, pairing.device_code);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const std::string device_token = json_of(tokens).value("token", "");
  const std::string sync_token = json_of(tokens).value("sync_token", "");
  ASSERT_EQ(device_token.size(), 43u);
  ASSERT_EQ(sync_token.size(), 43u);
  // A code pays out once. Polling it again gets the same answer as a code that has run out, so an
  // app that loses the first answer has to start over.
  EXPECT_EQ(error_of(poll_at_interval(tv, pairing.device_code)), "expired_token");

  // 5. The device token works.
  tv.token = device_token;
  auto me = tv.get("/api/v1/me");
  ASSERT_EQ(me.status, 200) << me.body;
  const auto me_doc = json_of(me);
  const std::string tv_id = me_doc["user"].value("id", "");
  EXPECT_TRUE(tv_id.starts_with("dev-")) << me.body;
  // Compares the raw text and not parsed JSON, which also pins the order of the keys and the
  // absence of spaces.
  EXPECT_EQ(me.body, R"({"user":{"id":")" + tv_id + R"(","label":"Living room"},"subscription":{"status":"active"},"token":"active"})");
  EXPECT_EQ(tv.get("/api/v1/progress").body, R"({"job":null,"playable":false,"token":""})");
  // With a valid token the route answers that it is not supported; the table of malformed requests
  // below shows that without a token it answers 401 first.
  EXPECT_EQ(error_of(tv.call("POST", "/api/v1/request", std::nullopt)), "not_supported");

  // 6. A second app of the household joins the group with the sync token.
  App phone = app("198.51.100.11");
  // The sync token serves as bearer for the claim alone. The claim returns a device token of the
  // phone's own, which replaces it below.
  phone.token = sync_token;
  auto claimed = phone.post("/api/v1/device/claim", {{"label", "Phone"}, {"kind", "phone"}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  phone.token = json_of(claimed).value("token", "");
  ASSERT_EQ(phone.token.size(), 43u);
  EXPECT_EQ(json_of(phone.get("/api/v1/me"))["user"].value("label", ""), "Phone");

  // 7. The owner's list groups both apps.
  listed = owner_list(base);
  ASSERT_EQ(listed["devices"].size(), 2u) << listed.dump();
  ASSERT_EQ(listed["groups"].size(), 1u) << listed.dump();
  const auto& group = listed["groups"][0];
  EXPECT_TRUE(group.value("id", "").starts_with("sync-"));
  EXPECT_EQ(group["name"], "Home");
  // The device that was paired by code is the group's parent; the one that joined by sync token is
  // a member. This is why tv_id was kept from step 5.
  EXPECT_EQ(group["parentDeviceId"], tv_id);
  EXPECT_EQ(group["syncActive"], true);
  EXPECT_EQ(group["canRename"], true);
  EXPECT_EQ(listed["inactiveDays"], 14);
  std::string phone_id;
  for (const auto& d : listed["devices"]) {
    EXPECT_EQ(d["groupId"], group["id"]);
    // Two devices are listed, so whichever is not the phone is the television, and it must show
    // that it came in by code.
    if (d["label"] == "Phone") {
      phone_id = d["id"];
      EXPECT_EQ(d["via"], "sync");
      EXPECT_EQ(d["lastIp"], "198.51.100.11");
    } else {
      EXPECT_EQ(d["via"], "code");
    }
  }
  // Without this stop, an id that was never found would reach the revoke in step 10 as an empty
  // string.
  ASSERT_FALSE(phone_id.empty());

  // 8. Rename: a blank name clears it.
  ASSERT_EQ(owner_post(base, "/api/v1/local/group/rename",
                       json{{"groupId", group["id"]}, {"name", "  "}}.dump()).status, 200);
  EXPECT_TRUE(owner_list(base)["groups"][0]["name"].is_null());

  // 9. The library lists stored torrents with a catalogue id.
  auto stored = torrents_call(base, {{"action", "add"}, {"link", std::string(40, 'a')}, {"category", "Series"},
                                     {"data", R"({"tmdb_id": 603})"}, {"save_to_db", true}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto library = tv.get("/api/v1/library?limit=5");
  ASSERT_EQ(library.status, 200) << library.body;
  const auto items = json_of(library)["items"];
  ASSERT_EQ(items.size(), 1u) << library.body;
  // The category "Series" is reported as type "tv", and the catalogue id is read out of the JSON
  // text stored in the torrent's data field.
  EXPECT_EQ(items[0]["type"], "tv");
  EXPECT_EQ(items[0]["tmdbId"], 603);
  EXPECT_TRUE(items[0]["addedAt"].is_string());

  // 10. The owner revokes the phone: refused at once.
  ASSERT_EQ(owner_post(base, "/api/v1/local/device/revoke", json{{"id", phone_id}}.dump()).status, 200);
  // A token that once worked is told "device_revoked", while one never issued gets "unauthorized".
  // An app can tell the two apart.
  EXPECT_EQ(error_of(phone.get("/api/v1/me")), "device_revoked");
  EXPECT_EQ(error_of(owner_post(base, "/api/v1/local/device/revoke", json{{"id", phone_id}}.dump())),
            "device_not_found");

  // 11. The television revokes itself; its sync token stops adding devices.
  auto self = tv.call("POST", "/api/v1/device/revoke", std::nullopt);
  EXPECT_EQ(self.status, 204);
  EXPECT_TRUE(self.body.empty());
  EXPECT_EQ(tv.get("/api/v1/me").status, 401);
  EXPECT_EQ(error_of(tv.get("/api/v1/library")), "device_revoked");
  App late = app("198.51.100.12");
  late.token = sync_token;
  // The sync token of a revoked parent is answered like an unknown one, with "unauthorized", not
  // with "device_revoked".
  EXPECT_EQ(error_of(late.post("/api/v1/device/claim", json::object())), "unauthorized");
}

// Polls here go out through post() and not poll_at_interval(), because the test has to break the
// pacing on purpose.
TEST_F(DeviceApiE2e, PollingIsPacedPerCodeNotByTheAddressBudget) {
  App tv = app("198.51.100.20");
  auto pairing = ask_code(tv, json::object());
  ASSERT_FALSE(pairing.device_code.empty());
  EXPECT_EQ(error_of(tv.post("/api/v1/device/token", {{"device_code", pairing.device_code}})),
            "authorization_pending");
  // Too fast: told to slow down, and the interval widens each time.
  auto fast = tv.post("/api/v1/device/token", {{"device_code", pairing.device_code}});
  EXPECT_EQ(fast.status, 400);
  // Each early poll adds 5 s to the interval, as RFC 8628 sets out for slow_down: 3 becomes 8
  // here, and the next early poll makes it 13.
  EXPECT_EQ(json_of(fast), (json{{"error", "slow_down"}, {"interval", 8}}));
  EXPECT_EQ(json_of(tv.post("/api/v1/device/token", {{"device_code", pairing.device_code}}))["interval"], 13);

  // Spend the rest of this address's budget on new codes.
  int refused_after = 0;
  // Sixty tries are more than the budget of 40 can cover, so the loop has to end in a refusal;
  // refused_after holds the index of that first refused try.
  for (int i = 0; i < 60; ++i) {
    auto r = tv.post("/api/v1/device/code", json::object());
    if (r.status == 429) {
      EXPECT_EQ(error_of(r), "too_many_requests");
      // Until the budget's window of 10 minutes ends.
      const long retry = std::atol(r.header("retry-after").value_or("0").c_str());
      // A missing Retry-After header is read as 0 and fails the lower bound.
      EXPECT_TRUE(retry >= 1 && retry <= 600) << retry;
      refused_after = i;
      break;
    }
  }
  // ask_code used one request, so tries 0 to 38 use the other 39 and try 39 is refused. The three
  // polls made before the loop cost nothing, or the refusal would have come sooner.
  EXPECT_EQ(refused_after, 39);  // the first code took one of the 40
  // Only polls of a code that exists are exempt. A made-up code falls under the address budget,
  // which is spent by now, so it cannot be used to guess codes for free.
  EXPECT_EQ(tv.post("/api/v1/device/token", {{"device_code", "never-issued"}}).status, 429);
  // Another address is not affected.
  EXPECT_EQ(app("198.51.100.21").post("/api/v1/device/code", json::object()).status, 200);

  // The app that keeps to its interval is still answered.
  next_poll_ = Clock::now() + std::chrono::seconds(13);
  // The direct posts above never moved next_poll_, so it was set by hand to the 13 s the server
  // last demanded.
  auto polled = poll_at_interval(tv, pairing.device_code);
  EXPECT_EQ(polled.status, 400);
  // A poll on time is answered as pending again, but the widened interval stays at 13 and does not
  // fall back to 3.
  EXPECT_EQ(json_of(polled), (json{{"error", "authorization_pending"}, {"interval", 13}}));
}

TEST_F(DeviceApiE2e, OwnerDeniesExpiresRevokesGroupsAndPrunes) {
  App a = app("198.51.100.30");
  // Denied.
  auto denied = ask_code(a, {{"label", "Denied"}});
  auto deny = owner_post(base, "/api/v1/local/device/deny", json{{"code", denied.user_code}}.dump());
  ASSERT_EQ(deny.status, 200) << deny.body;
  // This is the fixture's first poll, so it goes out without a wait.
  EXPECT_EQ(error_of(poll_at_interval(a, denied.device_code)), "access_denied");
  // A denial is final: the code can no longer be found for approval.
  EXPECT_EQ(error_of(owner_post(base, "/api/v1/local/device/approve", json{{"code", denied.user_code}}.dump())),
            "code_not_found");

  // Expired: the clock of the stored row is moved back.
  auto expired = ask_code(a, {{"label", "Late"}});
  // Rows hold the user code without its hyphen, so ABCD-EFGH is matched as 'ABCDEFGH'.
  run_sql(db_file(), "UPDATE v1_device_codes SET expires_at = 1 WHERE user_code = '" +
                         expired.user_code.substr(0, 4) + expired.user_code.substr(5) + "'");
  EXPECT_EQ(error_of(poll_at_interval(a, expired.device_code)), "expired_token");
  // The expired code is not merely refused: no row carrying the changed expiry is left after the
  // poll.
  EXPECT_TRUE(sql_column(db_file(), "SELECT 1 FROM v1_device_codes WHERE expires_at = 1").empty());
  EXPECT_EQ(error_of(owner_post(base, "/api/v1/local/device/approve", json{{"code", expired.user_code}}.dump())),
            "code_not_found");

  // A group revoke takes its parent and claimed devices.
  auto pairing = ask_code(a, {{"label", "Den"}});
  ASSERT_EQ(owner_post(base, "/api/v1/local/device/approve", json{{"code", pairing.user_code}}.dump()).status, 200);
  auto tokens = json_of(poll_at_interval(a, pairing.device_code));
  App joiner = app("198.51.100.31");
  joiner.token = tokens.value("sync_token", "");
  auto claimed = joiner.post("/api/v1/device/claim", {{"label", "Den 2"}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  std::string group_id;
  // The list is kept in a named variable because looping straight over owner_list(base)["devices"]
  // would refer into a temporary already destroyed.
  const json devices = owner_list(base)["devices"];
  for (const auto& d : devices)
    if (d["label"] == "Den") group_id = d["groupId"];
  ASSERT_FALSE(group_id.empty());
  auto revoked = owner_post(base, "/api/v1/local/group/revoke", json{{"groupId", group_id}}.dump());
  // The count of 2 is the parent "Den" plus "Den 2", which joined with the sync token. Repeating
  // the revoke finds no group.
  EXPECT_EQ(json_of(revoked), (json{{"ok", true}, {"revoked", 2}}));
  EXPECT_EQ(error_of(owner_post(base, "/api/v1/local/group/revoke", json{{"groupId", group_id}}.dump())),
            "group_not_found");
  joiner.token = json_of(claimed).value("token", "");
  EXPECT_EQ(error_of(joiner.get("/api/v1/me")), "device_revoked");

  // Prune: only groups idle past the age go.
  auto idle = ask_code(a, {{"label", "Attic"}});
  ASSERT_EQ(owner_post(base, "/api/v1/local/device/approve", json{{"code", idle.user_code}}.dump()).status, 200);
  auto idle_token = json_of(poll_at_interval(a, idle.device_code)).value("token", "");
  // Thirty days in milliseconds is 2,592,000,000, more than a 32-bit int can hold, so the LL
  // suffix is needed.
  const std::string month_ago = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      30LL * 86400000);
  run_sql(db_file(), "UPDATE v1_devices SET created_at = " + month_ago + ", last_seen_at = " + month_ago +
                         " WHERE label = 'Attic'");
  // The group has been idle for 30 days, which is less than the 60 asked for, so nothing is
  // revoked.
  EXPECT_EQ(json_of(owner_post(base, "/api/v1/local/devices/prune", json{{"olderThanDays", 60}}.dump())),
            (json{{"ok", true}, {"revoked", 0}}));
  // This call and the next are refused for their content type and must not prune: the JSON call
  // after them still finds the one group to revoke.
  EXPECT_EQ(owner_post(base, "/api/v1/local/devices/prune", "", "").status, 415);
  EXPECT_EQ(owner_post(base, "/api/v1/local/devices/prune", "olderThanDays=1",
                       "application/x-www-form-urlencoded").status, 415);
  EXPECT_EQ(json_of(owner_post(base, "/api/v1/local/devices/prune", "")), (json{{"ok", true}, {"revoked", 1}}));
  App attic = app("198.51.100.32");
  attic.token = idle_token;
  EXPECT_EQ(error_of(attic.get("/api/v1/me")), "device_revoked");
}

TEST_F(DeviceApiE2e, StoredRowsHoldNoSecretInTheClear) {
  App a = app("198.51.100.40");
  auto pairing = ask_code(a, {{"label", "Vault"}, {"device_key", "vault-device-key-77"}});
  ASSERT_EQ(owner_post(base, "/api/v1/local/device/approve", json{{"code", pairing.user_code}}.dump()).status, 200);
  // Approved and not yet collected: the tokens wait only in memory.
  auto waiting = database_bytes(db_file());
  EXPECT_EQ(waiting.find(pairing.device_code), std::string::npos);
  // The hash must be present, which also proves that the search above looked at the bytes where
  // the row really lives.
  EXPECT_NE(waiting.find(sha256_hex(pairing.device_code)), std::string::npos);
  // In SQL, joining text to NULL gives NULL, so each column is replaced separately. "NULLNULL"
  // then means that neither token was written.
  for (const auto& v : sql_column(db_file(), "SELECT COALESCE(issued_token, 'NULL') || COALESCE(issued_sync_token, 'NULL') FROM v1_device_codes"))
    EXPECT_EQ(v, "NULLNULL");
  for (const auto& v : sql_column(db_file(), "SELECT device_code FROM v1_device_codes")) {
    // A SHA-256 digest in hex has 64 characters; the device code itself has 32.
    EXPECT_EQ(v.size(), 64u) << v;
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
  }

  auto tokens = json_of(poll_at_interval(a, pairing.device_code));
  const std::string token = tokens.value("token", "");
  const std::string sync = tokens.value("sync_token", "");
  ASSERT_FALSE(token.empty());
  App b = app("198.51.100.41");
  b.token = sync;
  const std::string claimed = json_of(b.post("/api/v1/device/claim", {{"label", "Vault 2"}})).value("token", "");
  ASSERT_FALSE(claimed.empty());
  a.token = token;
  ASSERT_EQ(a.get("/api/v1/me").status, 200);

  const auto bytes = database_bytes(db_file());
  // The last entry is wrapped in std::string because a braced list in a range-for needs all its
  // elements to be of one type.
  for (const std::string& secret : {pairing.device_code, token, sync, claimed, std::string("vault-device-key-77")}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "stored in the clear: " << secret;
  }
  // The hashes are what the rows hold.
  EXPECT_NE(bytes.find(sha256_hex(token)), std::string::npos);
  EXPECT_NE(bytes.find(sha256_hex(sync)), std::string::npos);
  EXPECT_NE(bytes.find(sha256_hex("vault-device-key-77")), std::string::npos);
  // Nor does the server's output name them.
  const std::string output = server_->output();
  for (const std::string& secret : {pairing.device_code, token, sync, claimed})
    EXPECT_EQ(output.find(secret), std::string::npos);
}

// Counts a download's bytes without keeping them.
struct Download {
  long status = 0;
  std::uint64_t bytes = 0;
  std::string first;                 // the first 1 MiB
  // Stays empty when the download is 1 MiB or shorter, which is how the test knows there is no
  // repeat to check.
  std::optional<unsigned char> at_1mib;  // the byte after it
  std::string content_type;
  std::string body;  // small bodies
};

// A libcurl write callback. It may be called with pieces of any size, so each test below works
// from d->bytes, the offset at which this piece starts.
std::size_t on_download(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (d->bytes < 1048576) d->first.append(data, std::min<std::uint64_t>(n, 1048576 - d->bytes));
  // True for one piece at most, the one that holds byte 1048576. If 1040000 bytes have come and
  // 16384 arrive, the byte is at index 8576 of this piece.
  if (d->bytes <= 1048576 && d->bytes + n > 1048576)
    d->at_1mib = static_cast<unsigned char>(data[1048576 - d->bytes]);
  if (d->bytes < 4096) d->body.append(data, std::min<std::size_t>(n, 4096));
  // The total moves only after the checks above have used it as the start offset. Returning
  // anything but the full size would make libcurl abort the transfer.
  d->bytes += n;
  return n;
}

// Uses libcurl directly so that a body of 512 MiB is counted and not held in memory.
Download download(const std::string& url, const std::string& token = "") {
  Download d;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 240000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_download);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  // If the transfer fails, status stays 0, which matches no expected status in the table.
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &d.status);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    // The string belongs to the curl handle, so it is copied before the cleanup below.
    if (ct) d.content_type = ct;
  }
  // libcurl does not copy the header list, so it is freed only after the transfer has ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return d;
}

TEST_F(DeviceApiE2e, DownloadTestSizesAndBytes) {
  App a = app("198.51.100.50");
  auto pairing = ask_code(a, {{"label", "Speed"}});
  ASSERT_EQ(owner_post(base, "/api/v1/local/device/approve", json{{"code", pairing.user_code}}.dump()).status, 200);
  const std::string token = json_of(poll_at_interval(a, pairing.device_code)).value("token", "");
  ASSERT_FALSE(token.empty());

  // The table probes the limits. Asking for 209715201 bytes gives 209715200 (200 MiB), and
  // /download/600, which counts in MiB, gives 536870912 (512 MiB). The size 1048577 is one byte
  // past the shared buffer.
  struct Case {
    std::string url;
    bool with_token;
    long status;
    std::uint64_t bytes;  // for 200
    std::string body;     // for errors
  } cases[] = {
      {"/api/v1/diag/download", true, 200, 20971520, ""},
      {"/api/v1/diag/download?bytes=", true, 200, 20971520, ""},
      {"/api/v1/diag/download?bytes=1", true, 200, 1, ""},
      {"/api/v1/diag/download?bytes=1048577", true, 200, 1048577, ""},
      {"/api/v1/diag/download?bytes=209715201", true, 200, 209715200, ""},
      {"/api/v1/diag/download?bytes=0", true, 400, 0, R"({"error":"bad_request","field":"bytes"})"},
      {"/api/v1/diag/download?bytes=abc", true, 400, 0, R"({"error":"bad_request","field":"bytes"})"},
      {"/api/v1/diag/download", false, 401, 0, R"({"error":"unauthorized"})"},
      {"/download/1", false, 200, 1048576, ""},
      {"/download/600", false, 200, 536870912, ""},
      {"/download/0", false, 400, 0, R"({"error":"Invalid download size"})"},
      {"/download/x", false, 400, 0, R"({"error":"Invalid download size"})"},
  };
  std::string buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = download(base + c.url, c.with_token ? token : "");
    ASSERT_EQ(d.status, c.status) << d.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(d.body, c.body);
      continue;
    }
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_EQ(d.content_type, "application/octet-stream");
    // Every answer is the one shared buffer, repeated.
    const std::size_t n = std::min<std::size_t>(d.first.size(), 1048576);
    // The first answer of at least 1 MiB becomes the reference; later answers are compared with as
    // much of it as they contain.
    if (buffer.empty() && n == 1048576) buffer = d.first;
    if (!buffer.empty()) {
      EXPECT_EQ(d.first, buffer.substr(0, n));
    }
    if (d.at_1mib) {
      // The byte after the first MiB must be the buffer's first byte again, so the repeat starts
      // without a gap.
      EXPECT_EQ(*d.at_1mib, static_cast<unsigned char>(buffer[0]));
    }
  }
  // Makes sure a reference was really captured, since without one the comparisons above would all
  // have been skipped.
  EXPECT_EQ(buffer.size(), 1048576u);
}

TEST_F(DeviceApiE2e, MalformedBodiesAndHeaders) {
  App a = app("198.51.100.60");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    long status;
    std::string answer;  // the error code, or the start of a plain-text refusal
  };
  const std::string json_ct = "Content-Type: application/json";
  // The expected statuses follow the order of the checks: 415 for the wrong content type, 400 for
  // text that is not JSON, 422 for JSON of the wrong shape, and only then the route's own error
  // codes.
  std::vector<Case> cases{
      {"code without a type", "POST", "/api/v1/device/code", "{}", {"Content-Type:"}, 415, "Expected"},
      {"code as text", "POST", "/api/v1/device/code", "{}", {"Content-Type: text/plain"}, 415, "Expected"},
      {"code as a form", "POST", "/api/v1/device/code", "label=x",
       {"Content-Type: application/x-www-form-urlencoded"}, 415, "Expected"},
      {"code not JSON", "POST", "/api/v1/device/code", "{label", {json_ct}, 400, "Failed to parse"},
      {"code empty body", "POST", "/api/v1/device/code", "", {json_ct}, 400, "Failed to parse"},
      {"code array", "POST", "/api/v1/device/code", "[]", {json_ct}, 422, "Failed to deserialize"},
      {"code label number", "POST", "/api/v1/device/code", R"({"label": 5})", {json_ct}, 422,
       "Failed to deserialize"},
      {"code repeated key", "POST", "/api/v1/device/code", R"({"label": "a", "label": "b"})", {json_ct}, 422,
       "Failed to deserialize"},
      {"token code number", "POST", "/api/v1/device/token", R"({"device_code": 7})", {json_ct}, 422,
       "Failed to deserialize"},
      {"token without code", "POST", "/api/v1/device/token", "{}", {json_ct}, 400, "expired_token"},
      {"token unknown code", "POST", "/api/v1/device/token", R"({"device_code": "nope"})", {json_ct}, 400,
       "expired_token"},
      {"claim without bearer", "POST", "/api/v1/device/claim", "{}", {json_ct}, 401, "unauthorized"},
      {"claim with basic", "POST", "/api/v1/device/claim", "{}", {json_ct, "Authorization: Basic YTpi"}, 401,
       "unauthorized"},
      {"claim unknown sync token", "POST", "/api/v1/device/claim", "{}", {json_ct, "Authorization: Bearer nope"},
       401, "unauthorized"},
      {"me without token", "GET", "/api/v1/me", std::nullopt, {}, 401, "unauthorized"},
      {"me scheme only", "GET", "/api/v1/me", std::nullopt, {"Authorization: Bearer   "}, 401, "unauthorized"},
      {"me unknown token", "GET", "/api/v1/me", std::nullopt, {"Authorization: bearer  never-issued "}, 401,
       "unauthorized"},
      {"request without token", "POST", "/api/v1/request", std::nullopt, {}, 401, "unauthorized"},
      {"self revoke without token", "POST", "/api/v1/device/revoke", std::nullopt, {}, 401, "unauthorized"},
      {"approve as a form", "POST", "/api/v1/local/device/approve", "code=ABCDEFGH",
       {"Content-Type: application/x-www-form-urlencoded"}, 415, "Expected"},
      {"approve as +json", "POST", "/api/v1/local/device/approve", "{}", {"Content-Type: application/x+json"}, 415,
       "Expected"},
      {"approve empty userCode", "POST", "/api/v1/local/device/approve", R"({"userCode": "", "code": "ABCD-EFGH"})",
       {json_ct}, 400, "bad_request"},
      {"approve unknown", "POST", "/api/v1/local/device/approve", R"({"userCode": "zzzz-zzzz"})", {json_ct}, 404,
       "code_not_found"},
      {"deny without code", "POST", "/api/v1/local/device/deny", "{}", {json_ct}, 400, "bad_request"},
      {"revoke without id", "POST", "/api/v1/local/device/revoke", R"({"id": "  "})", {json_ct}, 400,
       "bad_request"},
      {"rename without group", "POST", "/api/v1/local/group/rename", R"({"name": "x"})", {json_ct}, 400,
       "bad_request"},
      {"rename unknown group", "POST", "/api/v1/local/group/rename", R"({"groupId": "sync-none"})", {json_ct}, 404,
       "group_not_found"},
      {"group revoke unknown", "POST", "/api/v1/local/group/revoke", R"({"groupId": "dev-none"})", {json_ct}, 404,
       "group_not_found"},
      {"prune negative age", "POST", "/api/v1/local/devices/prune", R"({"olderThanDays": -1})", {json_ct}, 422,
       "Failed to deserialize"},
      {"prune text age", "POST", "/api/v1/local/devices/prune", R"({"olderThanDays": "3"})", {json_ct}, 422,
       "Failed to deserialize"},
      {"owner route from another site", "POST", "/api/v1/local/devices/prune", "{}",
       {json_ct, "Origin: http://evil.example"}, 403, "Cross-origin access denied"},
      {"library wrong method", "POST", "/api/v1/library", std::nullopt, {}, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand and not through App::call, which would add a JSON content type to each body
    // and hide the cases about missing or wrong types.
    ts::HttpRequest r;
    r.url = base + c.path;
    r.method = c.method;
    r.headers = c.headers;
    // The owner's panel is not behind the proxy.
    if (!c.path.starts_with("/api/v1/local/")) r.headers.push_back("X-Forwarded-For: " + a.address);
    r.body = c.body;
    auto got = ts::http_request(r);
    EXPECT_EQ(got.status, c.status) << got.body;
    const auto doc = json_of(got);
    // Refusals come in two forms: a JSON object, whose error code must match exactly, or plain
    // text, of which only the start is compared.
    if (doc.is_object()) {
      EXPECT_EQ(doc.value("error", ""), c.answer);
      if (c.answer == "bad_request") {
        // A "bad_request" answer has to say which field was at fault.
        EXPECT_TRUE(doc.contains("field"));
      }
    } else {
      EXPECT_TRUE(got.body.starts_with(c.answer)) << got.body;
    }
  }
}

// Without TRUST_PROXY a forwarded address is ignored, whatever it says.
TEST(DeviceApiForwarding, ForwardedForIgnoredWithoutTrustProxy) {
  // Starts a server of its own with default settings, because the fixture's server trusts its
  // proxy.
  ts::LoopbackRun run;
  ts::ServerProcess server(server_binary(), run);
  ASSERT_TRUE(server.started()) << server.output();
  const std::string base = server.base_url();
  App a{base, "203.0.113.77", ""};
  auto pairing = ask_code(a, {{"label", "Behind"}});
  auto listed = owner_list(base);
  ASSERT_EQ(listed["pending"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["pending"][0]["lastIp"], "127.0.0.1");
  EXPECT_EQ(listed["pending"][0]["isLan"], true);
  // The budget is the peer's own, so changing the header does not escape it.
  int accepted = 1;
  // Each of the 45 requests claims a different address. If the header counted, all of them would
  // pass and the total would be 46.
  for (int i = 0; i < 45; ++i) {
    App other{base, "203.0.113." + std::to_string(i), ""};
    if (other.post("/api/v1/device/code", json::object()).status == 200) ++accepted;
  }
  // One code from ask_code plus 39 from the loop: the loopback peer's single budget of 40 covers
  // them all.
  EXPECT_EQ(accepted, 40);
}

}  // namespace
}  // namespace cv::e2e
