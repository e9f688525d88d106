/*
 * Follows a device code through its life: inserted as pending, approved or denied, then collected
 * once or expired. Approval creates a device row and a sync group row and holds the plain tokens
 * in memory, while the new rows get hashes. device_code_status shows the waiting tokens without
 * using them up; take_issued_tokens hands them over and deletes the code row. The caller passes
 * the time in as now, so the tests use small made-up clock values. A code must be inserted first
 * and approved before it expires.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "core/db_test_fixture.hpp"
#include "db/credential_hash.hpp"
#include "db/device_codes.hpp"

namespace corvanta {
namespace {

using testing::DbFixture;

// Far past the clock values in these tests, so a code with the default expiry stays valid until a
// test asks about this very time.
constexpr std::int64_t kLater = 1'000'000;

// Derives the fields from one label, so UC-n, dc-n and 10.0.0.n belong to the same code, and an
// approval with the same label fits it. Inserting a label twice therefore clashes.
NewDeviceCode code(const std::string& n, std::int64_t now, std::optional<std::string> key = std::nullopt,
                   std::int64_t expires_at = kLater) {
  NewDeviceCode c;
  c.device_code = "dc-" + n;
  c.user_code = "UC-" + n;
  c.label = "app " + n;
  c.device_key_hash = std::move(key);
  c.kind = "tv";
  c.client_ip = "10.0.0." + n;
  c.expires_at = expires_at;
  c.now = now;
  return c;
}

CodeApproval approval(const std::string& n, std::int64_t now) {
  CodeApproval a;
  a.user_code = "UC-" + n;
  a.device_id = "dev-" + n;
  a.device_token_hash = credential_hash("tok-" + n);
  a.device_token = "tok-" + n;
  a.sync_id = "grp-" + n;
  a.sync_token_hash = credential_hash("sync-" + n);
  a.sync_token = "sync-" + n;
  a.group_name = "Group " + n;
  a.now = now;
  return a;
}

class DeviceCodes : public DbFixture {
 public:
  std::int64_t codes() { return count("SELECT COUNT(*) FROM v1_device_codes"); }
  std::int64_t devices() { return count("SELECT COUNT(*) FROM v1_devices"); }
  std::int64_t groups() { return count("SELECT COUNT(*) FROM v1_sync_tokens"); }
};

TEST_F(DeviceCodes, InsertStoresOnlyTheCodeHashAndPurges) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100)).ok());
  // The column holds the credential hash of the device code, and later lookups hash their argument
  // to find it. The user code is stored as it is.
  EXPECT_EQ(text("SELECT device_code FROM v1_device_codes WHERE user_code = 'UC-1'"), credential_hash("dc-1"));
  EXPECT_EQ(credential_hash("dc-1").size(), 64u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_device_codes WHERE user_code = 'UC-1' AND status = 'pending' AND "
                  "created_at = 100 AND device_id IS NULL AND issued_token IS NULL AND issued_sync_token IS NULL "
                  "AND kind = 'tv' AND platform IS NULL AND client_ip = '10.0.0.1'"),
            1);

  // Expired rows go with the next insert, whatever their status.
  ASSERT_TRUE(insert_device_code(db(), code("2", 100, std::nullopt, 500)).ok());
  ASSERT_TRUE(deny_code_row(db(), "UC-2", 100).value());
  // The clock equals the expiry of code 2, and that already counts as expired; being denied does
  // not keep the row.
  ASSERT_TRUE(insert_device_code(db(), code("3", 500)).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_device_codes WHERE user_code = 'UC-2'"), 0);

  // One pending code a device key; codes without a key never purge others.
  ASSERT_TRUE(insert_device_code(db(), code("4", 600, "keyA")).ok());
  ASSERT_TRUE(insert_device_code(db(), code("5", 601, "keyB")).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("5", 602)).value());
  ASSERT_TRUE(insert_device_code(db(), code("6", 603)).ok());
  // Codes 1, 3, 4, 5 and 6 are left, which makes five. Code 6 has no key, so the earlier keyless
  // codes stay.
  EXPECT_EQ(codes(), 5);
  // A second code for keyA replaces the pending code 4. For keyB the earlier code is approved, not
  // pending, so it stays beside the new one.
  ASSERT_TRUE(insert_device_code(db(), code("7", 604, "keyA")).ok());
  ASSERT_TRUE(insert_device_code(db(), code("8", 605, "keyB")).ok());  // the approved keyB row stays
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_device_codes WHERE user_code IN ('UC-4')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_device_codes WHERE user_code IN ('UC-5', 'UC-7', 'UC-8')"), 3);
}

TEST_F(DeviceCodes, DuplicateCodesFailAfterThePurges) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100, std::nullopt, 200)).ok());
  ASSERT_TRUE(insert_device_code(db(), code("2", 100, "k")).ok());
  // The new key differs from the first code's, so the purge by device key does not clear the way
  // and the duplicate reaches the UNIQUE constraint.
  auto again = code("2", 300, "k2");
  auto st = insert_device_code(db(), again);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("UNIQUE constraint failed"), std::string::npos) << st.error();
  // Code 1 expired at 200 and the clock says 300. Its removal survives the failed insert, so the
  // purge is not undone with it; code 2 is the row left.
  EXPECT_EQ(codes(), 1);  // the expired row stayed deleted
  auto other_code = code("3", 300);
  other_code.device_code = "dc-2";
  EXPECT_FALSE(insert_device_code(db(), other_code).ok());
}

TEST_F(DeviceCodes, KeepsThe64NewestAndDropsTheirTokens) {
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(insert_device_code(db(), code(std::to_string(i), i)).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 70)).value());
  ASSERT_TRUE(device_code_status(db(), "dc-1").value()->issued_token.has_value());
  // Code 65 is one over the limit. Code 1 goes because its created_at is the lowest; being
  // approved at 70 does not protect it.
  ASSERT_TRUE(insert_device_code(db(), code("65", 71)).ok());
  EXPECT_EQ(codes(), 64);
  EXPECT_FALSE(device_code_status(db(), "dc-1").value().has_value());
  EXPECT_TRUE(device_code_status(db(), "dc-2").value().has_value());
  // The same code arriving again starts without the dropped tokens.
  auto reused = code("1", 72);
  reused.user_code = "UC-again";
  ASSERT_TRUE(insert_device_code(db(), reused).ok());
  auto state = device_code_status(db(), "dc-1");
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->status, "pending");
  // Waiting tokens belong to a device code, so they must go when its row goes; otherwise this new
  // pending code would inherit tok-1.
  EXPECT_FALSE((*state)->issued_token.has_value());
}

TEST_F(DeviceCodes, DenyOnlyPendingUnexpiredRows) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100, std::nullopt, 200)).ok());
  ASSERT_TRUE(insert_device_code(db(), code("2", 100)).ok());
  // A code is expired once the clock reaches expires_at: 200 is too late and 199 still works.
  EXPECT_FALSE(deny_code_row(db(), "UC-1", 200).value());  // expired
  EXPECT_FALSE(deny_code_row(db(), "UC-x", 150).value());
  EXPECT_TRUE(deny_code_row(db(), "UC-1", 199).value());
  EXPECT_FALSE(deny_code_row(db(), "UC-1", 199).value());  // no longer pending
  EXPECT_EQ(device_code_status(db(), "dc-1").value()->status, "denied");
  EXPECT_FALSE(approve_code_tx(db(), approval("1", 150)).value());
  EXPECT_EQ(devices() + groups(), 0);
}

TEST_F(DeviceCodes, ApprovalCreatesDeviceAndGroupAndHandsTokensOverOnce) {
  auto c = code("1", 100, "keyhash");
  c.platform = "android";
  ASSERT_TRUE(insert_device_code(db(), c).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 150)).value());

  // Label, key hash, kind, platform and address are copied from the code row; both times come from
  // the approval's clock of 150.
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_devices WHERE id = 'dev-1' AND token_hash = '" +
                  credential_hash("tok-1") +
                  "' AND label = 'app 1' AND device_key_hash = 'keyhash' AND kind = 'tv' AND platform = 'android' "
                  "AND created_at = 150 AND last_seen_at = 150 AND revoked_at IS NULL AND sync_token_id IS NULL "
                  "AND last_ip = '10.0.0.1'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_sync_tokens WHERE id = 'grp-1' AND token_hash = '" +
                  credential_hash("sync-1") +
                  "' AND parent_device_id = 'dev-1' AND name = 'Group 1' AND created_at = 150 AND revoked_at IS NULL"),
            1);
  // The token columns stay NULL after approval; the plain tokens seen below come from memory.
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_device_codes WHERE status = 'approved' AND device_id = 'dev-1' "
                  "AND issued_token IS NULL AND issued_sync_token IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_device_codes WHERE device_code = 'dc-1'"), 0);

  auto state = device_code_status(db(), "dc-1");
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->status, "approved");
  EXPECT_EQ((*state)->issued_token, "tok-1");
  EXPECT_EQ((*state)->issued_sync_token, "sync-1");
  EXPECT_EQ((*state)->expires_at, kLater);
  EXPECT_FALSE(approve_code_tx(db(), approval("1", 160)).value());  // no longer pending

  auto taken = take_issued_tokens(db(), "dc-1");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, (IssuedTokens{"tok-1", std::string("sync-1")}));
  EXPECT_EQ(codes(), 0);
  EXPECT_FALSE(take_issued_tokens(db(), "dc-1").value().has_value());
  EXPECT_FALSE(device_code_status(db(), "dc-1").value().has_value());
}

TEST_F(DeviceCodes, TheStoredHashIsNotACode) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100)).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 110)).value());
  const std::string stored = credential_hash("dc-1");
  // The argument is hashed before the lookup, so the stored hash is hashed again and matches no
  // row. The same step keeps the plain-text row below from being found.
  EXPECT_FALSE(device_code_status(db(), stored).value().has_value());
  EXPECT_FALSE(take_issued_tokens(db(), stored).value().has_value());
  EXPECT_EQ(codes(), 1);  // nothing was deleted either
  // A row holding a code in plain text is not found by that text.
  exec("INSERT INTO v1_device_codes (device_code, user_code, label, status, issued_token, expires_at, created_at) "
       "VALUES ('plain-code', 'UC-p', 'p', 'approved', 'tok-p', 999999, 1)");
  EXPECT_FALSE(device_code_status(db(), "plain-code").value().has_value());
  EXPECT_FALSE(take_issued_tokens(db(), "plain-code").value().has_value());
  EXPECT_EQ(take_issued_tokens(db(), "dc-1").value()->device_token, "tok-1");
}

TEST_F(DeviceCodes, FailedApprovalLeavesNothing) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100)).ok());
  ASSERT_TRUE(insert_device_code(db(), code("2", 100)).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 110)).value());
  auto clash = approval("2", 120);
  // The ids and the sync token are new; the repeated device token hash alone breaks the UNIQUE
  // constraint.
  clash.device_token_hash = credential_hash("tok-1");
  auto r = approve_code_tx(db(), clash);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
  EXPECT_EQ(devices(), 1);
  EXPECT_EQ(groups(), 1);
  auto state = device_code_status(db(), "dc-2").value();
  // The failed approval leaves the status unchanged and no tokens waiting for the code, which lets
  // a later approval succeed.
  EXPECT_EQ(state->status, "pending");
  EXPECT_FALSE(state->issued_token.has_value());
  // The code can still be approved with fresh values.
  EXPECT_TRUE(approve_code_tx(db(), approval("2", 130)).value());
}

TEST_F(DeviceCodes, TakeReturnsNothingForUnapprovedCodesAndDeletesThem) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100)).ok());
  ASSERT_TRUE(insert_device_code(db(), code("2", 100)).ok());
  ASSERT_TRUE(deny_code_row(db(), "UC-2", 100).value());
  // Taking is destructive even without an approval: a pending or denied code gives nothing and is
  // deleted, so callers need to check device_code_status first.
  EXPECT_FALSE(take_issued_tokens(db(), "dc-1").value().has_value());
  EXPECT_FALSE(take_issued_tokens(db(), "dc-2").value().has_value());
  EXPECT_EQ(codes(), 0);

  // Without a waiting entry (tokens lost by a restart) the columns count.
  const std::string cases[][3] = {
      {"dc-a", "'tok-a'", "'sync-a'"}, {"dc-b", "'tok-b'", "''"}, {"dc-c", "''", "'sync-c'"}, {"dc-d", "NULL", "NULL"}};
  for (const auto& c : cases)
    exec("INSERT INTO v1_device_codes (device_code, user_code, label, status, issued_token, issued_sync_token, "
         "expires_at, created_at) VALUES ('" +
         credential_hash(c[0]) + "', '" + c[0] + "', 'x', 'approved', " + c[1] + ", " + c[2] + ", 999999, 1)");
  EXPECT_EQ(*take_issued_tokens(db(), "dc-a"), (IssuedTokens{"tok-a", std::string("sync-a")}));
  // An empty sync token is returned as nullopt. An empty or NULL device token makes the whole
  // result empty, even with a sync token present, and the row is still deleted.
  EXPECT_EQ(*take_issued_tokens(db(), "dc-b"), (IssuedTokens{"tok-b", std::nullopt}));
  EXPECT_FALSE(take_issued_tokens(db(), "dc-c").value().has_value());
  EXPECT_FALSE(take_issued_tokens(db(), "dc-d").value().has_value());
  EXPECT_EQ(codes(), 0);
}

TEST_F(DeviceCodes, PruneDropsExpiredRowsAndTheirTokens) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100, std::nullopt, 2000)).ok());
  ASSERT_TRUE(insert_device_code(db(), code("2", 100, std::nullopt, 3000)).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 110)).value());
  // At 1999 both codes stay; at 2000 the first has reached its expiry and goes.
  ASSERT_TRUE(prune_expired_device_codes(db(), 1999).ok());
  EXPECT_EQ(codes(), 2);
  ASSERT_TRUE(prune_expired_device_codes(db(), 2000).ok());
  EXPECT_EQ(codes(), 1);
  EXPECT_FALSE(device_code_status(db(), "dc-1").value().has_value());
  EXPECT_TRUE(device_code_status(db(), "dc-2").value().has_value());
}

TEST_F(DeviceCodes, ListsAtMost32PendingUnexpiredNewestFirst) {
  for (int i = 1; i <= 40; ++i) {
    auto c = code(std::to_string(i), 1000 + i);
    // Odd codes get a key and even ones none. The keys differ from each other, so none of these
    // inserts purges an earlier pending code.
    c.device_key_hash = i % 2 ? std::optional<std::string>("abcdef" + std::to_string(i)) : std::nullopt;
    if (i == 39) c.client_ip = std::nullopt;
    ASSERT_TRUE(insert_device_code(db(), c).ok());
  }
  ASSERT_TRUE(insert_device_code(db(), code("soon", 1100, std::nullopt, 1200)).ok());
  ASSERT_TRUE(deny_code_row(db(), "UC-40", 1100).value());
  ASSERT_TRUE(approve_code_tx(db(), approval("38", 1100)).value());

  std::vector<std::optional<std::string>> asked;
  // Gives the three possible answers: unknown without an address, true for one address and false
  // for the rest. It also records its arguments, which counts the calls.
  IpTextLanTest lan = [&](const std::optional<std::string>& ip) -> std::optional<bool> {
    asked.push_back(ip);
    if (!ip) return std::nullopt;
    return *ip == "10.0.0.37";
  };
  auto rows = list_pending_codes(db(), 1200, lan);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 32u);
  // Thirty-eight codes are pending and 32 are returned; the address test runs once per returned
  // row, not for the six cut off.
  EXPECT_EQ(asked.size(), 32u);
  // 40 denied, 38 approved, "soon" expired: 39, 37, 36, ... 7.
  EXPECT_EQ(rows->front().user_code, "UC-39");
  EXPECT_EQ(rows->front().client_is_lan, std::nullopt);
  // The tag is the first four characters of the stored key hash, here of abcdef39.
  EXPECT_EQ(rows->front().device_key_tag, "abcd");
  EXPECT_EQ((*rows)[1].user_code, "UC-37");
  EXPECT_EQ((*rows)[1].client_is_lan, true);
  EXPECT_EQ((*rows)[2].user_code, "UC-36");
  EXPECT_EQ((*rows)[2].device_key_tag, std::nullopt);
  EXPECT_EQ((*rows)[2].client_is_lan, false);
  EXPECT_EQ((*rows)[2].created_at, 1036);
  EXPECT_EQ((*rows)[2].expires_at, kLater);
  EXPECT_EQ((*rows)[2].kind, "tv");
  EXPECT_EQ(rows->back().user_code, "UC-7");
  EXPECT_TRUE(list_pending_codes(db(), kLater, lan)->empty());
}

TEST_F(DeviceCodes, TokensWaitingAtARestartAreLost) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100)).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 110)).value());
  // The database is closed before the same file is opened again, so tokens held in memory do not
  // carry over.
  db_.reset();
  auto reopened = open_db(path_, pool_.get_executor());
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  db_.emplace(std::move(*reopened));
  auto state = device_code_status(db(), "dc-1");
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->status, "approved");
  // The row still says approved, but the tokens were in memory and the columns are NULL, so there
  // is nothing left to collect.
  EXPECT_FALSE((*state)->issued_token.has_value());
  EXPECT_FALSE(take_issued_tokens(db(), "dc-1").value().has_value());
  EXPECT_EQ(devices(), 1);  // the device row stays until revoked or pruned
}

TEST_F(DeviceCodes, ConcurrentPollsCollectTheTokensOnce) {
  ASSERT_TRUE(insert_device_code(db(), code("1", 100)).ok());
  ASSERT_TRUE(approve_code_tx(db(), approval("1", 110)).value());
  std::atomic<int> collected{0}, failed{0};
  std::vector<std::thread> polls;
  for (int i = 0; i < 8; ++i)
    polls.emplace_back([&] {
      // The eight threads share one database and one code. Reading and deleting must act as one
      // step, or two polls could both receive the tokens.
      auto r = take_issued_tokens(db(), "dc-1");
      if (!r.ok()) ++failed;
      else if (r->has_value()) ++collected;
    });
  for (auto& t : polls) t.join();
  // Losing the race gives an empty result, not an error.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(collected.load(), 1);
}

}  // namespace
}  // namespace corvanta
