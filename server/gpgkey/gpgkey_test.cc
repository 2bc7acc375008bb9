/*
 * Exercises the key service by calling its methods directly, with a test storage and a policy
 * enforcer behind it. Fixture wires these together, and its As() builds the context of a caller
 * whose claims name a subject that the policy is matched against. The tests follow keys from
 * creation through listing and reading to deletion, then check that blank data is refused and that
 * each method asks for its own permission.
 */
#include "server/gpgkey/gpgkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/db/test_fixture.h"
#include "util/io/io.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"

namespace vuvedu::server::gpgkey {
namespace {

using ::testing::StartsWith;

// This is the last 16 digits of kAliceFP, so both constants name the same key.
constexpr char kAliceID[] = "BBB60364E5798328";
constexpr char kAliceFP[] = "502AAB9812CE70CA3B78DC1ABBB60364E5798328";
constexpr char kBobID[] = "1623CEFD2858546D";

std::string Key(const std::string& name) {
  return *io::ReadFile(std::string(VUVEDU_SOURCE_DIR) + "/util/gpg/testdata/" + name + ".asc");
}

struct Fixture {
  // With the keys' config map unless `seed` is false.
  explicit Fixture(bool seed = true) {
    if (seed) env.Seed(db::testing::ConfigMap(settings::kGPGKeysConfigMapName, {}));
    // "reader" may only get, so it serves for refused creates and deletes; a subject without a
    // line here, such as "nobody", is refused reads as well.
    EXPECT_TRUE(
        enf->SetUserPolicy("p, admin, gpgkeys, *, *, allow\n"
                           "p, reader, gpgkeys, get, *, allow\n"));
    // Routes checks on claims through `claims`, which works on the same enforcer, so the subject
    // set by As() is judged by the policy above.
    enf->SetClaimsEnforcerFunc(claims->Func());
  }
  context::Context As(const std::string& sub) const {
    return context::WithValue(env.ctx, session::kClaimsKey,
                              nlohmann::json{{"sub", sub}, {"iss", "vuvedu"}});
  }
  gpgkeypkg::GnuPGPublicKeyCreateRequest Request(const std::string& data) const {
    return {.publickey = v1alpha1::GnuPGPublicKey{.key_data = data}};
  }

  // The order of these members matters: they are initialized from top to bottom, and `claims` and
  // `service` take raw pointers into the ones before them. Destruction runs in reverse, so the
  // service goes before the storage and enforcer it points to.
  db::testing::Env env;
  std::shared_ptr<rbac::Enforcer> enf =
      rbac::NewEnforcer(nullptr, db::testing::kNs, rbac::kConfigMapName);
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims =
      rbac::NewRBACPolicyEnforcer(enf.get(), nullptr);
  Server service{&env.db, enf.get()};
};

TEST(GPGKeyService, CreateSkipsConfiguredKeysAndListOmitsKeyData) {
  Fixture f;
  auto first = f.service.Create(f.As("admin"), f.Request(Key("alice")));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->created->items.size(), 1u);
  EXPECT_EQ(first->created->items[0].key_id, kAliceID);
  EXPECT_TRUE(first->skipped.empty());
  // Two armored blocks go in as one string. Alice's key is stored already, so only Bob's is
  // created and Alice's ID is reported as skipped.
  auto second = f.service.Create(f.As("admin"), f.Request(Key("alice") + Key("bob")));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->created->items.size(), 1u);
  EXPECT_EQ(second->created->items[0].key_id, kBobID);
  EXPECT_EQ(second->skipped, std::vector<std::string>{kAliceID});

  auto list = f.service.List(f.As("reader"), {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 2u);
  // Only the key data is blanked in a listing; the fingerprint shows that the other details
  // survive.
  for (const auto& key : list->items) {
    EXPECT_FALSE(key.fingerprint.empty());
    EXPECT_TRUE(key.key_data.empty());
  }

  struct Case {
    std::string id;
    std::string error;  // "": found
  };
  // "E5798328" is the tail of Alice's ID but too short to be accepted as one. "0123456789ABCDEF"
  // is well formed, so it passes that check and fails only at the lookup, with the ID in the
  // message.
  for (const Case& c : std::vector<Case>{
           {kAliceFP, ""},
           {kAliceID, ""},
           {"E5798328", "KeyID is malformed or empty"},
           {"", "KeyID is malformed or empty"},
           {"0123456789ABCDEF", "no such key: 0123456789ABCDEF"},
       }) {
    SCOPED_TRACE(c.id);
    auto got = f.service.Get(f.As("reader"), {.key_id = c.id});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->key_id, kAliceID);
      EXPECT_THAT(got->key_data, StartsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kUnknown);
    }
  }

  // The second delete fails because the first one took effect, and the final listing still holds
  // Bob's key.
  ASSERT_TRUE(f.service.Delete(f.As("admin"), {.key_id = kAliceID}));
  auto again = f.service.Delete(f.As("admin"), {.key_id = kAliceID});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), std::string("no such key configured: ") + kAliceID);
  EXPECT_EQ(f.service.List(f.As("admin"), {})->items.size(), 1u);
}

TEST(GPGKeyService, BlankKeyDataNeverReachesTheStorage) {
  // No key config map: any call of the storage would fail with its own error.
  Fixture f(/*seed=*/false);
  for (const std::string& blank : {std::string(), std::string(" \n\t\r\n")}) {
    auto got = f.service.Create(f.As("admin"), f.Request(blank));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "submitted key data is empty");
  }
  // Here `publickey` is absent altogether, which must end in the same error as a key with blank
  // data.
  auto none = f.service.Create(f.As("admin"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "submitted key data is empty");
}

TEST(GPGKeyService, EveryMethodChecksItsAction) {
  Fixture f;
  auto list = f.service.List(f.As("nobody"), {});
  auto get = f.service.Get(f.As("nobody"), {.key_id = kAliceID});
  auto create = f.service.Create(f.As("reader"), f.Request(Key("alice")));
  auto remove = f.service.Delete(f.As("reader"), {.key_id = kAliceID});
  // The expected prefix ends in two commas, as in "permission denied: gpgkeys, get, , ", because
  // the object between them is empty.
  for (const auto& [err, action] : {std::pair{list.error(), "get"},
                                    {get.error(), "get"},
                                    {create.error(), "create"},
                                    {remove.error(), "delete"}}) {
    EXPECT_EQ(errors::CodeOf(err), errors::Code::kPermissionDenied);
    EXPECT_THAT(err.message(),
                StartsWith(std::string("permission denied: gpgkeys, ") + action + ", , "));
  }
  // The refused create must have stored nothing, and the seeded config map started without keys.
  EXPECT_TRUE(f.service.List(f.As("admin"), {})->items.empty());
}

}  // namespace
}  // namespace vuvedu::server::gpgkey
