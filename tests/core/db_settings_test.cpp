/*
 * Covers the settings record from its JSON text to the stored row. The first tests convert text
 * without a database and fix the key order, the strict reading rules and the defaults. The next
 * ones save patches, which are merged into the stored record, written as one row and published as
 * a new snapshot, and a refused patch must leave both row and snapshot alone. The last group
 * checks that the owner password is kept only as a salted verifier, also when an older row holds
 * it in plain text.
 */
#include "core/db_test_fixture.hpp"
#include "db/owner_password.hpp"
#include "db/settings.hpp"
#include "db/settings_store.hpp"

namespace corvanta {
namespace {

using nlohmann::json;
using testing::DbFixture;

// The order is part of the format: records are written in it, and a record given as an array is
// read by these positions.
const std::vector<std::string> kOrder = {
    "CacheSize", "ReaderReadAhead", "PreloadCache", "UseDisk", "TorrentsSavePath",
    "RemoveCacheOnDrop", "ForceEncrypt", "RetrackersMode", "TorrentDisconnectTimeout", "EnableDebug",
    "EnableDLNA", "EnableRutorSearch", "FriendlyName", "DownloadRateLimit", "UploadRateLimit",
    "ConnectionsLimit", "PeersListenPort", "authUsername", "authPassword", "authPasswordOverridden",
    "jackettUrl", "jackettKey", "prowlarrUrl", "prowlarrKey", "customSources", "disabledSourceIds",
    "networkMode", "coordinatorUrl", "directDomain", "customUrl", "httpsVia", "tlsCertFile",
    "tlsKeyFile", "listenPort"};

// Parses with ordered_json because the default json type sorts its keys, which would hide the
// written order.
std::vector<std::string> keys_of(const std::string& text) {
  auto o = nlohmann::ordered_json::parse(text);
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SettingsRecord, WritesAll34KeysInOrderCompactly) {
  std::string text = settings_to_text(settings_defaults());
  EXPECT_EQ(keys_of(text), kOrder);
  // Looking for any space works because no default value contains one.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"FriendlyName\":\"corvanta\""), std::string::npos);
  EXPECT_NE(text.find("\"customSources\":[]"), std::string::npos);
  // A custom source keeps its member order and writes a missing key as null.
  CorvantaSettings s;
  s.customSources.push_back({"a1", "Mine", "torznab", "http://x", std::nullopt, false, "custom"});
  auto written = settings_to_json(s)["customSources"][0].dump();
  EXPECT_EQ(written,
            R"({"id":"a1","name":"Mine","kind":"torznab","url":"http://x","apiKey":null,"enabled":false,"origin":"custom"})");
  auto back = settings_from_text(settings_to_text(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SettingsRecord, ReadsStrictly) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: reads
  };
  // Types are not converted: 1.0 is refused for an integer though it is whole, and
  // 9223372036854775808 is one above the 64-bit signed maximum. Ports end at 65535. Repeated keys
  // are refused at any depth, even under an unknown key. The array has 35 items for 34 fields.
  // Unknown keys, a trailing space and a cache size of -1 are accepted.
  const Case cases[] = {
      {R"({"CacheSize":1.5})", "CacheSize"},
      {R"({"CacheSize":1.0})", "CacheSize"},
      {R"({"CacheSize":"5"})", "CacheSize"},
      {R"({"CacheSize":9223372036854775808})", "CacheSize"},
      {R"({"UseDisk":null})", "UseDisk"},
      {R"({"UseDisk":1})", "UseDisk"},
      {R"({"listenPort":70000})", "listenPort"},
      {R"({"listenPort":-1})", "listenPort"},
      {R"({"FriendlyName":5})", "FriendlyName"},
      {R"({"disabledSourceIds":[1]})", "disabledSourceIds"},
      {R"({"customSources":{}})", "customSources"},
      {R"({"CacheSize":1,"CacheSize":2})", "duplicate field `CacheSize`"},
      {R"({"customSources":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"a":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"({} x)", "parse"},
      {R"("text")", "expected struct CorvantaSettings"},
      {"null", "expected struct CorvantaSettings"},
      {R"([1,2,3,false,"",false,false,1,30,false,false,true,"n",0,625,100,6882,"admin","",false,"","","","",[],[],"","","","","","","",0,0])",
       "invalid length 35"},
      {R"({"CacheSize":-1,"listenPort":65535,"unknown":{"a":1}} )", nullptr},
      {R"({"customSources":[{"id":"a","name":"n","kind":"k","url":"u","apiKey":null,"enabled":true,"origin":"o","extra":1}]})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = settings_from_text(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(SettingsRecord, ArrayReadsByPositionAndMissingKeysDefault) {
  // Thirteen values fill the first thirteen fields, so false lands in EnableRutorSearch and "box"
  // in FriendlyName. The fields after them take their defaults.
  auto r = settings_from_text(R"([1,2,3,true,"p",true,true,0,5,true,true,false,"box"])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->CacheSize, 1);
  EXPECT_EQ(r->FriendlyName, "box");
  EXPECT_FALSE(r->EnableRutorSearch);
  EXPECT_EQ(r->UploadRateLimit, 625);
  EXPECT_EQ(r->authUsername, "admin");
  auto partial = settings_from_text(R"({"DownloadRateLimit":-1})");
  ASSERT_TRUE(partial.ok());
  CorvantaSettings expected;
  expected.DownloadRateLimit = -1;
  EXPECT_EQ(*partial, expected);
}

// Reads the raw text of the single row, past the settings code, to show what was really written.
std::string stored_row(DbFixture& f) {
  return f.text("SELECT value_json FROM settings WHERE key = 'main'");
}

TEST_F(DbFixture, SavePatchesKeyByKeyAndPublishesTheSnapshot) {
  auto loaded = load_settings(db());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, settings_defaults());
  // Loading with no row returns the defaults without storing them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);

  // Held across the save to show that a save publishes a new record and doesn't change the one
  // readers already have.
  auto before = current_settings(db());
  // An unknown key is dropped without an error, and the row still gets the whole record, not only
  // the patched key.
  auto saved = save_settings(db(), json{{"CacheSize", 268435456}, {"notAKey", 1}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->CacheSize, 268435456);
  std::string row = stored_row(*this);
  EXPECT_EQ(keys_of(row), kOrder);
  EXPECT_EQ(row.find("notAKey"), std::string::npos);
  CorvantaSettings expected;
  expected.CacheSize = 268435456;
  EXPECT_EQ(*current_settings(db()), expected);
  EXPECT_EQ(before->CacheSize, 536870912);  // an old reference keeps its record

  json one_source = json::array(
      {{{"id", "s1"}, {"name", "N"}, {"kind", "jackett"}, {"url", "http://i"}, {"apiKey", "k"},
        {"enabled", true}, {"origin", "custom"}}});
  // A list in a patch replaces the stored list. Saving the same source twice leaves one entry, and
  // an empty array clears them.
  ASSERT_TRUE(save_settings(db(), json{{"customSources", one_source}}).ok());
  ASSERT_TRUE(save_settings(db(), json{{"customSources", one_source}}).ok());
  EXPECT_EQ(current_settings(db())->customSources.size(), 1u);
  ASSERT_TRUE(save_settings(db(), json{{"customSources", json::array()}}).ok());
  EXPECT_TRUE(current_settings(db())->customSources.empty());

  // A patch that isn't an object is accepted and changes nothing.
  for (const json& not_object : {json::array({1}), json("x"), json(nullptr)}) {
    auto r = save_settings(db(), not_object);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(keys_of(stored_row(*this)), kOrder);
}

TEST_F(DbFixture, RejectedPatchChangesNothing) {
  ASSERT_TRUE(save_settings(db(), json{{"FriendlyName", "den"}}).ok());
  std::string row = stored_row(*this);
  auto snapshot = current_settings(db());
  // One wrong value of each sort: null for a text, a port out of range, text for a flag and a
  // fraction for an integer.
  for (const json& patch : {json{{"authPassword", nullptr}}, json{{"listenPort", 70000}},
                            json{{"UseDisk", "yes"}}, json{{"CacheSize", 2.5}}}) {
    auto r = save_settings(db(), patch);
    ASSERT_FALSE(r.ok()) << patch.dump();
    EXPECT_EQ(r.error().rfind("invalid settings patch: ", 0), 0u) << r.error();
    EXPECT_EQ(stored_row(*this), row);
    // The handles are compared, not the records, so a refused patch must not even publish an equal
    // copy.
    EXPECT_EQ(current_settings(db()), snapshot);
  }
}

TEST_F(DbFixture, CorruptStoredRowFailsLoadSaveAndOpen) {
  const char* rows[] = {R"({"CacheSize":1.5})", R"({"UseDisk":null})", R"({"listenPort":70000})",
                        R"({"FriendlyName":5})", R"({"CacheSize":1,"CacheSize":1})", R"({}x)"};
  exec(std::string("INSERT INTO settings (key, value_json) VALUES ('main', '") + rows[0] + "')");
  auto loaded = load_settings(db());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind("corrupt settings JSON: ", 0), 0u) << loaded.error();
  // Even an empty patch fails, because the stored record has to be read before anything is merged
  // into it. Defaults never silently replace a corrupt row.
  auto saved = save_settings(db(), json::object());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("corrupt settings JSON: ", 0), 0u);

  // Opening reads the settings as well, so each of these rows stops it. The repeated key is
  // refused although both values are equal.
  for (const char* stored : rows) {
    exec(std::string("UPDATE settings SET value_json = '") + stored + "' WHERE key = 'main'");
    auto reopened = open_db(path_, pool_.get_executor());
    ASSERT_FALSE(reopened.ok()) << stored;
    EXPECT_EQ(reopened.error().rfind("corrupt settings JSON: ", 0), 0u) << reopened.error();
  }
}

TEST_F(DbFixture, PasswordIsStoredOnlyAsAVerifier) {
  // Outer spaces are trimmed before hashing, so "hunter2" matches below.
  auto saved = save_settings(db(), json{{"authPassword", "  hunter2  "}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  std::string row = stored_row(*this);
  EXPECT_EQ(row.find("hunter2"), std::string::npos);
  const auto verifier = saved->authPassword;
  EXPECT_TRUE(is_password_verifier(verifier));
  // The verifier names its scheme and its iteration count, 100000, in front of the salted data.
  EXPECT_EQ(verifier.rfind("pbkdf2-sha256$100000$", 0), 0u) << verifier;
  EXPECT_TRUE(verify_owner_password(*current_settings(db()), "hunter2"));
  EXPECT_FALSE(verify_owner_password(*current_settings(db()), "hunter3"));
  EXPECT_FALSE(verify_owner_password(*current_settings(db()), ""));

  // Other saves, and a patch carrying the stored verifier back, keep it.
  ASSERT_TRUE(save_settings(db(), json{{"FriendlyName", "x"}}).ok());
  // A value that already is a verifier is stored as it stands. Hashing it again would lock the
  // owner out whenever a client sends the record back unchanged.
  ASSERT_TRUE(save_settings(db(), json{{"authPassword", verifier}}).ok());
  EXPECT_EQ(current_settings(db())->authPassword, verifier);

  // The same password set again gets a fresh salt.
  ASSERT_TRUE(save_settings(db(), json{{"authPassword", "hunter2"}}).ok());
  EXPECT_NE(current_settings(db())->authPassword, verifier);
  EXPECT_TRUE(verify_owner_password(*current_settings(db()), "hunter2"));

  // A blank password clears the stored one, and an empty attempt doesn't match the cleared state.
  ASSERT_TRUE(save_settings(db(), json{{"authPassword", "   "}}).ok());
  EXPECT_EQ(current_settings(db())->authPassword, "");
  EXPECT_FALSE(verify_owner_password(*current_settings(db()), ""));
}

TEST_F(DbFixture, PlainPasswordOfAnOldRecordIsUpgradedOnOpen) {
  // Written with SQL because save_settings would have hashed the password first.
  exec(R"(INSERT INTO settings (key, value_json) VALUES ('main', '{"authPassword":"s3cret","FriendlyName":"old"}'))");
  // Closes the fixture's database before the same file is opened again. The new one is then moved
  // into its place so that db() works for the checks below.
  db_.reset();
  auto reopened = open_db(path_, pool_.get_executor());
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  db_.emplace(std::move(*reopened));
  auto s = current_settings(db());
  EXPECT_EQ(s->FriendlyName, "old");
  EXPECT_TRUE(is_password_verifier(s->authPassword));
  EXPECT_TRUE(verify_owner_password(*s, "s3cret"));
  std::string row = stored_row(*this);
  EXPECT_EQ(row.find("s3cret"), std::string::npos);
  // The upgrade rewrites the whole record, so a row that held two keys now has all of them.
  EXPECT_EQ(keys_of(row), kOrder);
}

TEST(OwnerPassword, MalformedVerifiersNeverMatch) {
  auto good = make_password_verifier("pw");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(verify_password(*good, "pw"));
  // Starts at the '$' behind the iteration count. Joined to another count, it gives a verifier
  // that is wrong in that one part only.
  std::string tail = good->substr(good->find('$', std::string("pbkdf2-sha256$").size()));
  // Besides plain text and cut-off forms, counts that are not a number, far too high or as low as
  // 1 are refused, as is a verifier missing its last four characters.
  const std::string bad[] = {
      "", "pw", "pbkdf2-sha256$", "pbkdf2-sha256$100000$", "pbkdf2-sha256$abc" + tail,
      "pbkdf2-sha256$999999999" + tail,  // an iteration count that would stall a check
      "pbkdf2-sha256$1" + tail, good->substr(0, good->size() - 4)};
  for (const auto& b : bad) {
    EXPECT_FALSE(is_password_verifier(b)) << b;
    EXPECT_FALSE(verify_password(b, "pw")) << b;
  }
}

}  // namespace
}  // namespace corvanta
