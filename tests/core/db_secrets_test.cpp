/*
 * Checks how the two stored secrets are created, kept and replaced. Each is made on first load and
 * written to the key-value table, and later loads return the same value. The viewer secret is
 * replaced only when blank, while the stream secret must decode as hex.
 */
#include "core/db_test_fixture.hpp"
#include "db/kv.hpp"
#include "db/secrets.hpp"

namespace corvanta {
namespace {

using testing::DbFixture;

bool lower_hex_64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(DbFixture, SecretsAreCreatedOnceAndKept) {
  auto viewer = load_or_create_viewer_secret(db());
  auto stream = load_or_create_v1_stream_secret(db());
  ASSERT_TRUE(viewer.ok() && stream.ok());
  EXPECT_TRUE(lower_hex_64(*viewer)) << *viewer;
  std::string stored_stream = **kv_get(db(), "v1_stream_secret");
  EXPECT_TRUE(lower_hex_64(stored_stream));
  // The viewer secret is compared with the stored hex text, because the stream call returns
  // decoded bytes.
  EXPECT_NE(*viewer, stored_stream);
  EXPECT_EQ(*load_or_create_viewer_secret(db()), *viewer);
  EXPECT_EQ(*load_or_create_v1_stream_secret(db()), *stream);
}

TEST_F(DbFixture, ViewerSecretBlankIsReplacedOtherwiseReturnedAsStored) {
  ASSERT_TRUE(kv_set(db(), "viewer_secret", " \t ").ok());
  auto fresh = load_or_create_viewer_secret(db());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(lower_hex_64(*fresh));
  EXPECT_EQ(**kv_get(db(), "viewer_secret"), *fresh);

  ASSERT_TRUE(kv_set(db(), "viewer_secret", "  kept value  ").ok());
  // Surrounding spaces count as part of a value that isn't blank; nothing is trimmed.
  EXPECT_EQ(*load_or_create_viewer_secret(db()), "  kept value  ");
}

TEST_F(DbFixture, StreamSecretMalformedValuesAreReplaced) {
  // Upper case and outer whitespace are accepted: 64 times 'A' decodes to 32 bytes of 0xaa.
  const std::string upper = " " + std::string(64, 'A') + "\n";
  ASSERT_TRUE(kv_set(db(), "v1_stream_secret", upper).ok());
  auto accepted = load_or_create_v1_stream_secret(db());
  ASSERT_TRUE(accepted.ok());
  StreamSecret all_aa;
  all_aa.fill(0xaa);
  EXPECT_EQ(*accepted, all_aa);
  EXPECT_EQ(**kv_get(db(), "v1_stream_secret"), upper);  // left as stored

  // One byte short, one byte long, a digit outside hex, and blank values.
  const std::string bad[] = {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g",
                             "", "   "};
  for (const auto& stored : bad) {
    ASSERT_TRUE(kv_set(db(), "v1_stream_secret", stored).ok());
    auto replaced = load_or_create_v1_stream_secret(db());
    ASSERT_TRUE(replaced.ok());
    std::string now_stored = **kv_get(db(), "v1_stream_secret");
    EXPECT_TRUE(lower_hex_64(now_stored)) << "was '" << stored << "'";
    // Loading again gives the same secret, so the replacement was really saved.
    EXPECT_EQ(*load_or_create_v1_stream_secret(db()), *replaced);
  }
}

}  // namespace
}  // namespace corvanta
