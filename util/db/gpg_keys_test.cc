/*
 * Exercises GPG key storage end to end: keys go in through the add call, are read back by the
 * listing call and leave through the delete call, with a ConfigMap seeded into a test environment
 * as the shared state. One test walks that life cycle, a table checks which stored entries the
 * listing accepts and the exact error text for the others, and the last runs two storage instances
 * against one server. The ConfigMap has to be seeded before a storage call is made.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "util/db/test_fixture.h"
#include "util/io/io.h"

namespace vuvedu::db {
namespace {

using testing::ConfigMap;
using testing::Env;

std::string Fixture(const std::string& name) {
  // The result is dereferenced unchecked, so the named file must exist under the source directory.
  return *io::ReadFile(std::string(VUVEDU_SOURCE_DIR) + "/util/gpg/testdata/" + name);
}

constexpr char kAliceID[] = "BBB60364E5798328";
// The key ID is the last 16 hex digits of this fingerprint: BBB60364E5798328.
constexpr char kAliceFP[] = "502AAB9812CE70CA3B78DC1ABBB60364E5798328";
constexpr char kBobID[] = "1623CEFD2858546D";

TEST(GPGKeyStorage, AddListDelete) {
  Env env;
  env.Seed(ConfigMap(settings::kGPGKeysConfigMapName, {}));
  auto first = env.db.AddGPGPublicKey(env.ctx, Fixture("alice.asc"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->added.size(), 1u);
  // Two keys, one configured already.
  auto second = env.db.AddGPGPublicKey(env.ctx, Fixture("alice.asc") + Fixture("bob.asc"));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->added.size(), 1u);
  EXPECT_TRUE(second->added.contains(kBobID));
  EXPECT_EQ(second->skipped, std::vector<std::string>{kAliceID});
  // With nothing new to add, the call still succeeds; only the empty `added` map shows that no key
  // was stored.
  auto third = env.db.AddGPGPublicKey(env.ctx, Fixture("bob.asc"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->added.empty());

  auto keys = env.db.ListConfiguredGPGPublicKeys(env.ctx);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at(kAliceID).fingerprint, kAliceFP);
  EXPECT_EQ(keys->at(kAliceID).owner, "Alice Example <alice@example.com>");
  EXPECT_TRUE(keys->at(kBobID).key_data.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));

  // Delete takes its argument as the literal map key, so the full fingerprint finds nothing
  // although the listing would accept it as an entry name.
  auto by_fp = env.db.DeleteGPGPublicKey(env.ctx, kAliceFP);
  ASSERT_FALSE(by_fp);
  EXPECT_EQ(by_fp.error().message(), std::string("no such key configured: ") + kAliceFP);
  ASSERT_TRUE(env.db.DeleteGPGPublicKey(env.ctx, kAliceID));
  EXPECT_EQ(env.db.ListConfiguredGPGPublicKeys(env.ctx)->size(), 1u);
}

TEST(GPGKeyStorage, ListingRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> data;
    std::string error;  // "" : listed
  };
  const std::string alice = Fixture("alice.asc"), bob = Fixture("bob.asc");
  for (const auto& c : std::vector<Case>{
           {"stored under the fingerprint", {{kAliceFP, alice}}, ""},
           {"not a key ID",
            {{"nope", alice}},
            "found entry with key 'nope' in ConfigMap, but this is not a valid PGP key ID"},
           {"another key's ID",
            {{kBobID, alice}},
            std::string("key parsed for entry with key ID '") + kBobID +
                "' had different key ID '" + kAliceID + "'"},
           {"two keys in one entry",
            {{kAliceID, alice + bob}},
            std::string("could not parse GPG key for entry '") + kAliceID +
                "': more than one key found in input data"},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.Seed(ConfigMap(settings::kGPGKeysConfigMapName, c.data));
    auto keys = env.db.ListConfiguredGPGPublicKeys(env.ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().message();
      // The entry named by the 40-digit fingerprint must come back under its 16-digit ID, since
      // the listing normalises names.
      EXPECT_TRUE(keys->contains(kAliceID));
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message(), c.error);
    }
  }
  // Text that is no key: the one-by-one check reports gpg's refusal.
  Env env;
  env.Seed(ConfigMap(settings::kGPGKeysConfigMapName, {{kAliceID, "garbage"}}));
  auto keys = env.db.ListConfiguredGPGPublicKeys(env.ctx);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().message().starts_with(
      std::string("could not parse GPG key for entry '") + kAliceID + "': `gpg"))
      << keys.error().message();
}

// Two storage instances add and delete keys at the same time; each one's keys are kept and
// removed as it reported.
TEST(GPGKeyStorage, ConcurrentWritersLoseNothing) {
  Env env;
  env.Seed(ConfigMap(settings::kGPGKeysConfigMapName, {}));
  // Declared before the storage that uses it, so it is destroyed after it.
  settings::SettingsManager other_settings{env.ctx, env.server.Client(), testing::kNs};
  VornDB other{testing::kNs, other_settings, env.server.Client()};
  const std::string alice = Fixture("alice.asc"), bob = Fixture("bob.asc");
  auto keys = [&] {
    // Reads the object from the server itself, so neither instance's own view of the settings can
    // hide a lost write.
    nlohmann::json cm =
        env.server.api().Get("v1", "ConfigMap", testing::kNs, settings::kGPGKeysConfigMapName);
    std::set<std::string> ids;
    // Held in a named variable because `items()` refers to the JSON it is called on and must not
    // outlive a temporary. The default covers an object with no data field.
    const nlohmann::json data = cm.value("data", nlohmann::json::object());
    for (const auto& [k, v] : data.items()) ids.insert(k);
    return ids;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      // The threads join at the closing brace, so both writes are finished before the keys are
      // compared.
      std::jthread a([&] { EXPECT_EQ(env.db.AddGPGPublicKey(env.ctx, alice)->added.size(), 1u); });
      std::jthread b([&] { EXPECT_EQ(other.AddGPGPublicKey(env.ctx, bob)->added.size(), 1u); });
    }
    EXPECT_EQ(keys(), (std::set<std::string>{kAliceID, kBobID}));
    {
      std::jthread a([&] { EXPECT_TRUE(env.db.DeleteGPGPublicKey(env.ctx, kAliceID)); });
      std::jthread b([&] { EXPECT_TRUE(other.DeleteGPGPublicKey(env.ctx, kBobID)); });
    }
    // Each round must end empty, or the next round's adds would be skipped and report 0 keys, not
    // 1.
    EXPECT_TRUE(keys().empty());
  }
}

}  // namespace
}  // namespace vuvedu::db
