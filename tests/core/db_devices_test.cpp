/*
 * Drives the device and sync-group calls against an SQLite database. Approving a login code yields
 * a parent device and a group with its own sync token; other devices join by presenting that
 * token, and the tests then revoke, rename, list and prune them. Times are plain numbers passed
 * in, so no outcome depends on a clock. Raw SQL sets up unusual states and reads results back
 * without going through the calls being tested.
 */
#include "core/db_test_fixture.hpp"
#include "db/credential_hash.hpp"
#include "db/device_codes.hpp"
#include "db/devices.hpp"
#include "v1/device_text.hpp"

namespace corvanta {
namespace {

using testing::DbFixture;

// One suffix ties the data together: approve("1") makes device dev-1 with token tok-1 and group
// grp-1 with sync token sync-1. claim("1", "j1") then presents sync-1 and asks to join as j1 with
// token tok-j1. Tokens are matched by hash, so a test recomputes credential_hash("tok-1") to look
// the device up.
class Devices : public DbFixture {
 public:
  // A device approved through a login code, parent of group "grp-<n>".
  void approve(const std::string& n, std::int64_t now, std::optional<std::string> key = std::nullopt) {
    NewDeviceCode c;
    c.device_code = "dc-" + n;
    c.user_code = "UC-" + n;
    c.label = "app " + n;
    c.device_key_hash = std::move(key);
    c.kind = "tv";
    c.client_ip = "192.168.1.10";
    c.expires_at = now + 300000;
    c.now = now;
    // The code row has to exist before it can be approved. A failed ASSERT returns from this
    // helper alone: the calling test is marked failed but runs on.
    ASSERT_TRUE(insert_device_code(db(), c).ok());
    CodeApproval a;
    a.user_code = c.user_code;
    a.device_id = "dev-" + n;
    a.device_token_hash = credential_hash("tok-" + n);
    a.device_token = "tok-" + n;
    a.sync_id = "grp-" + n;
    a.sync_token_hash = credential_hash("sync-" + n);
    a.sync_token = "sync-" + n;
    a.now = now;
    auto r = approve_code_tx(db(), a);
    ASSERT_TRUE(r.ok() && *r);
  }
  // Builds the request without sending it, so a test can alter fields first. The address lies
  // outside the local ranges, unlike the one approve uses, which lets the owner list tell the two
  // apart.
  DeviceClaim claim(const std::string& group, const std::string& id, std::int64_t now,
                    std::optional<std::string> key = std::nullopt) {
    DeviceClaim c;
    c.sync_token_hash = credential_hash("sync-" + group);
    c.device_id = id;
    c.device_token_hash = credential_hash("tok-" + id);
    c.label = "joined " + id;
    c.device_key_hash = std::move(key);
    c.client_ip = "203.0.113.5";
    c.now = now;
    return c;
  }
  // An error is recorded as a test failure and then looks like a refused claim, so tests that
  // expect an error call claim_with_sync_token themselves.
  std::optional<std::string> claimed(const DeviceClaim& c) {
    auto r = claim_with_sync_token(db(), c);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }
  std::int64_t active() { return count("SELECT COUNT(*) FROM v1_devices WHERE revoked_at IS NULL"); }
  std::int64_t devices() { return count("SELECT COUNT(*) FROM v1_devices"); }
  // The LAN check is handed in as a function, so the isLan values in the result come from
  // ip_text_is_lan.
  LocalDevices list() {
    auto r = load_local_devices(db(), ip_text_is_lan);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : LocalDevices{};
  }
};

TEST_F(Devices, TokenLookupAndActivity) {
  approve("1", 100);
  auto found = find_device_by_token(db(), credential_hash("tok-1"));
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->id, "dev-1");
  EXPECT_EQ((*found)->label, "app 1");
  EXPECT_EQ((*found)->last_seen_at, 100);
  EXPECT_EQ((*found)->last_ip, "192.168.1.10");
  EXPECT_FALSE((*found)->revoked_at.has_value());
  // The lookup takes the hash; the bare token matches no row.
  EXPECT_FALSE(find_device_by_token(db(), "tok-1").value().has_value());

  ASSERT_TRUE(touch_device(db(), "dev-1", 200, std::string("10.1.1.1")).ok());
  ASSERT_TRUE(touch_device(db(), "dev-1", 300, std::nullopt).ok());
  found = find_device_by_token(db(), credential_hash("tok-1"));
  EXPECT_EQ((*found)->last_seen_at, 300);
  EXPECT_EQ((*found)->last_ip, "10.1.1.1");

  // The result says whether a row changed. A second revocation returns false and leaves the first
  // time, 400, in place, as checked below.
  EXPECT_TRUE(revoke_device(db(), "dev-1", 400).value());
  EXPECT_FALSE(revoke_device(db(), "dev-1", 500).value());
  EXPECT_FALSE(revoke_device(db(), "nobody", 500).value());
  ASSERT_TRUE(touch_device(db(), "dev-1", 600, std::string("10.9.9.9")).ok());
  found = find_device_by_token(db(), credential_hash("tok-1"));  // revoked rows are still found
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->revoked_at, 400);
  EXPECT_EQ((*found)->last_seen_at, 300);
  EXPECT_EQ((*found)->last_ip, "10.1.1.1");
  // A device revoking itself leaves its group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_sync_tokens WHERE revoked_at IS NULL"), 1);
}

TEST_F(Devices, ClaimsThatCannotUseTheGroupWriteNothing) {
  approve("1", 100);
  approve("2", 100);
  approve("3", 100);
  // Three ways for a known group to become unusable: its sync token is revoked, its parent device
  // is revoked, or the parent row is gone. The fourth group in the loop never existed.
  exec("UPDATE v1_sync_tokens SET revoked_at = 5 WHERE id = 'grp-1'");
  exec("UPDATE v1_devices SET revoked_at = 5 WHERE id = 'dev-2'");
  exec("DELETE FROM v1_devices WHERE id = 'dev-3'");
  for (const char* group : {"1", "2", "3", "unknown"}) {
    // A refused claim is a successful call with no value; errors are kept for database failures.
    auto r = claim_with_sync_token(db(), claim(group, std::string("new-") + group, 200));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value()) << group;
  }
  // Three devices were approved and one was deleted. The revoked dev-2 still counts as a row, and
  // no claim added one.
  EXPECT_EQ(devices(), 2);
}

TEST_F(Devices, ClaimRepairsTheSameAppKeyElseAddsADevice) {
  approve("1", 100, "keyP");
  // The parent's own app key re-pairs the parent.
  auto again = claim("1", "ignored", 200, "keyP");
  // A claim without a kind keeps the stored "tv", while the platform it does carry is written.
  again.kind = std::nullopt;
  again.platform = "ios";
  // The returned id is that of the matched row, so a caller must use it instead of the id it asked
  // for.
  EXPECT_EQ(claimed(again), "dev-1");
  EXPECT_EQ(devices(), 1);
  // Re-pairing replaces the token hash, which ends the parent's former token.
  EXPECT_FALSE(find_device_by_token(db(), credential_hash("tok-1")).value().has_value());
  // One row must meet all conditions at once: token, label, time and address come from the claim,
  // created_at stays 100, and the parent does not become a member of its own group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_devices WHERE id = 'dev-1' AND token_hash = '" +
                  credential_hash("tok-ignored") +
                  "' AND label = 'joined ignored' AND kind = 'tv' AND platform = 'ios' AND last_seen_at = 200 "
                  "AND created_at = 100 AND last_ip = '203.0.113.5' AND sync_token_id IS NULL"),
            1);

  EXPECT_EQ(claimed(claim("1", "j1", 300, "keyJ")), "j1");
  EXPECT_EQ(claimed(claim("1", "j2", 310, "keyJ")), "j1");  // the joined device of that key
  EXPECT_EQ(claimed(claim("1", "n1", 320)), "n1");          // no key: always a new device
  EXPECT_EQ(claimed(claim("1", "n2", 330)), "n2");
  EXPECT_EQ(devices(), 4);
  // Only n1 and n2 match. j1 was created at 300 and claimed again at 310, and dev-1 has no
  // sync_token_id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_devices WHERE sync_token_id = 'grp-1' AND created_at = last_seen_at"), 2);

  // A token hash in use fails the whole claim.
  auto clash = claim("1", "n3", 340);
  // Device n1 already holds this hash. The clash is an error, unlike the empty result of a refused
  // claim.
  clash.device_token_hash = credential_hash("tok-n1");
  EXPECT_FALSE(claim_with_sync_token(db(), clash).ok());
  EXPECT_EQ(devices(), 4);
}

TEST_F(Devices, OwnerRevocationOfAParentRevokesItsGroupOnly) {
  approve("1", 100);
  ASSERT_TRUE(claimed(claim("1", "j1", 200)));
  // Revokes the parent device and the group's sync token together. The joined j1 stays active,
  // which is why one active device is left.
  EXPECT_TRUE(revoke_device_sync_tokens(db(), "dev-1", 300).value());
  EXPECT_FALSE(revoke_device_sync_tokens(db(), "dev-1", 400).value());
  EXPECT_EQ(count("SELECT revoked_at FROM v1_sync_tokens WHERE id = 'grp-1'"), 300);
  EXPECT_EQ(active(), 1);
  // The group is still listed because j1 remains in it. It can be renamed, but its sync token no
  // longer admits new devices.
  auto listed = list();
  ASSERT_EQ(listed.groups.size(), 1u);
  EXPECT_EQ(listed.groups[0].id, "grp-1");
  EXPECT_FALSE(listed.groups[0].syncActive);
  EXPECT_TRUE(listed.groups[0].canRename);
  EXPECT_FALSE(claim_with_sync_token(db(), claim("1", "j2", 500)).value().has_value());

  // A failure of the group step takes back the device step too.
  approve("2", 600);
  // RAISE(ABORT) makes the UPDATE on the token table fail, which forces an error in the middle of
  // the revocation.
  exec("CREATE TRIGGER fail_group BEFORE UPDATE ON v1_sync_tokens BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  EXPECT_FALSE(revoke_device_sync_tokens(db(), "dev-2", 700).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_devices WHERE id = 'dev-2' AND revoked_at IS NULL"), 1);
}

TEST_F(Devices, RenameAndRevokeGroups) {
  approve("1", 100);
  ASSERT_TRUE(claimed(claim("1", "j1", 200)));
  ASSERT_TRUE(claimed(claim("1", "j2", 210)));
  approve("2", 300);
  // Has neither a sync token of its own nor a group it joined, so it is treated as a group of one
  // under its device id.
  exec("INSERT INTO v1_devices (id, token_hash, label, created_at) VALUES ('lone', 'h-lone', 'lone', 50)");

  EXPECT_TRUE(rename_sync_token(db(), "grp-1", std::string("Living room")).value());
  EXPECT_EQ(text("SELECT name FROM v1_sync_tokens WHERE id = 'grp-1'"), "Living room");
  // A missing name clears the column to NULL. False is returned only when the id matches no group,
  // as for grp-x.
  EXPECT_TRUE(rename_sync_token(db(), "grp-1", std::nullopt).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_sync_tokens WHERE id = 'grp-1' AND name IS NULL"), 1);
  EXPECT_FALSE(rename_sync_token(db(), "grp-x", std::string("x")).value());

  // Counts the devices newly revoked: dev-1, j1 and j2. The repeat finds none left and keeps the
  // revocation time of 400.
  EXPECT_EQ(revoke_group_tx(db(), "grp-1", 400).value(), 3);
  EXPECT_EQ(revoke_group_tx(db(), "grp-1", 500).value(), 0);
  EXPECT_EQ(count("SELECT revoked_at FROM v1_sync_tokens WHERE id = 'grp-1'"), 400);
  EXPECT_TRUE(rename_sync_token(db(), "grp-1", std::string("old")).value());  // revoked groups too
  EXPECT_EQ(revoke_group_tx(db(), "lone", 400).value(), 1);  // a device without a group
  EXPECT_EQ(revoke_group_tx(db(), "nothing", 400).value(), 0);
  EXPECT_EQ(active(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_devices WHERE id = 'dev-2' AND revoked_at IS NULL"), 1);
}

TEST_F(Devices, OwnerListGroupsAndOrdersDevices) {
  approve("1", 100, "abcdef");  // grp-1, seen at 100
  ASSERT_TRUE(claimed(claim("1", "j1", 500)));
  approve("2", 300);  // grp-2, seen at 300
  // With no last_seen_at, dev-2 has to be ordered by its created_at of 300.
  exec("UPDATE v1_devices SET last_seen_at = NULL, last_ip = 'not an ip' WHERE id = 'dev-2'");
  // Moves the group's creation to 90, away from dev-1's 100, so the listing shows which of the two
  // it reports.
  exec("UPDATE v1_sync_tokens SET name = 'Kids', created_at = 90 WHERE id = 'grp-1'");
  exec("INSERT INTO v1_devices (id, token_hash, label, created_at, last_seen_at, last_ip) "
       "VALUES ('lone', 'h-lone', 'lone', 50, 400, '8.8.8.8')");
  // Already revoked, so it must not show up in the list.
  exec("INSERT INTO v1_devices (id, token_hash, label, created_at, revoked_at) VALUES ('gone', 'h-gone', 'g', 1, 2)");

  auto listed = list();
  std::vector<std::string> order;
  for (const auto& d : listed.devices) order.push_back(d.id);
  // Latest activity first: 500, 400, 300 (the creation time standing in) and 100.
  EXPECT_EQ(order, (std::vector<std::string>{"j1", "lone", "dev-2", "dev-1"}));

  const auto& j1 = listed.devices[0];
  EXPECT_EQ(j1.groupId, "grp-1");
  EXPECT_EQ(j1.via, "sync");
  EXPECT_EQ(j1.isLan, false);
  EXPECT_EQ(j1.deviceKeyTag, std::nullopt);
  const auto& lone = listed.devices[1];
  EXPECT_EQ(lone.groupId, "lone");
  EXPECT_EQ(lone.via, "code");
  const auto& dev2 = listed.devices[2];
  EXPECT_EQ(dev2.lastSeenAt, std::nullopt);
  EXPECT_EQ(dev2.lastIp, "not an ip");
  // An address that can't be parsed gives no answer, which differs from false for a public
  // address.
  EXPECT_EQ(dev2.isLan, std::nullopt);
  const auto& dev1 = listed.devices[3];
  EXPECT_EQ(dev1.groupId, "grp-1");
  EXPECT_EQ(dev1.via, "code");
  EXPECT_EQ(dev1.isLan, true);
  // Only the first four characters of the key hash "abcdef" are shown.
  EXPECT_EQ(dev1.deviceKeyTag, "abcd");
  EXPECT_EQ(dev1.kind, "tv");

  ASSERT_EQ(listed.groups.size(), 3u);
  // The numbers are the creation time and the latest activity of any member: 90 for the group, 500
  // from j1 although dev-1 was last seen at 100.
  EXPECT_EQ(listed.groups[0], (V1DeviceGroupDto{"grp-1", "Kids", "dev-1", true, true, 90, 500}));
  EXPECT_EQ(listed.groups[1], (V1DeviceGroupDto{"lone", std::nullopt, std::nullopt, false, false, 50, 400}));
  EXPECT_EQ(listed.groups[2], (V1DeviceGroupDto{"grp-2", std::nullopt, "dev-2", true, true, 300, 300}));
}

TEST_F(Devices, PruneRevokesGroupsLastActiveBeforeTheCutOff) {
  approve("1", 100);
  ASSERT_TRUE(claimed(claim("1", "j1", 900)));  // keeps grp-1 active until 900
  approve("2", 200);
  approve("3", 300);
  exec("UPDATE v1_devices SET last_seen_at = NULL WHERE id = 'dev-3'");  // counts with created_at 300

  // With a cut-off of 250, grp-2 (200) goes, while grp-3 (300) stays. dev-1 was last seen at 100
  // but is kept, because j1's 900 counts for the whole group.
  EXPECT_EQ(prune_devices_tx(db(), 250, 1000).value(), 1);  // grp-2
  EXPECT_EQ(active(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_sync_tokens WHERE revoked_at = 1000"), 1);

  // A failing revocation (grp-3, after grp-1) rolls the whole prune back.
  exec("CREATE TRIGGER fail_dev3 BEFORE UPDATE ON v1_devices WHEN OLD.id = 'dev-3' BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  EXPECT_FALSE(prune_devices_tx(db(), 5000, 1100).ok());
  EXPECT_EQ(active(), 3);
  exec("DROP TRIGGER fail_dev3");

  // The result counts devices, not groups: dev-1, j1 and dev-3 from two groups.
  EXPECT_EQ(prune_devices_tx(db(), 5000, 1200).value(), 3);
  EXPECT_EQ(active(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM v1_sync_tokens WHERE revoked_at IS NULL"), 0);
}

TEST(IpTextIsLan, ClassifiesStoredAddresses) {
  struct Case {
    std::optional<std::string> text;
    std::optional<bool> lan;
  };
  // Text that isn't a bare address has no answer, and that includes a port or padded zeros, but
  // surrounding spaces are accepted. Loopback and link-local count as LAN, and a mapped IPv6
  // address is judged by the IPv4 address inside it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},  {"", std::nullopt},           {"host.example", std::nullopt},
      {"10.0.0.1:80", std::nullopt}, {"192.168.001.1", std::nullopt}, {" 192.168.1.5 ", true},
      {"127.0.0.1", true},           {"fe80::1", true},            {"::ffff:10.1.2.3", true},
      {"8.8.8.8", false},            {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_text_is_lan(c.text), c.lan) << c.text.value_or("<absent>");
}

TEST(NonemptyText, FirstFourCharacters) {
  EXPECT_EQ(nonempty_text(std::nullopt), std::nullopt);
  EXPECT_EQ(nonempty_text(std::string()), std::nullopt);
  EXPECT_EQ(nonempty_text(std::string("ab")), "ab");
  EXPECT_EQ(nonempty_text(std::string("abcdef")), "abcd");
  // Characters are counted, not bytes: five two-byte characters are cut to four, which is eight
  // bytes. A cut after four bytes would keep only two.
  EXPECT_EQ(nonempty_text(std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace corvanta
