/*
 * Tests the credential template service against real storage code on a test control plane, with an
 * enforcer loaded from a small policy. The fixture builds client, settings, database, enforcer and
 * service in that order, and As() makes a context that carries a user's claims. Tests call the
 * service as different users, and use the database directly, with the bare context, to prepare or
 * inspect templates without any rights check.
 */
#include "server/repocreds/repocreds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "test/controlplane/controlplane.h"
#include "util/db/db.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server::repocreds {
namespace {

using ::testing::StartsWith;

// The policy in SetUp and the expected listings spell this URL out, so a change here has to be
// made there too.
constexpr char kA[] = "https://a.example.com/";
constexpr char kB[] = "https://b.example.com/";

// Users: "admin" may do anything with both families; "one" may get the read template of kA
// only; "creator" may get and create read templates but not update them; anyone else nothing.
class RepoCredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_ = std::make_unique<::vuvedu::settings::SettingsManager>(ctx_, client_, cp_.ns());
    db_ = std::make_unique<::vuvedu::db::VornDB>(cp_.ns(), *settings_, client_);
    enf_ = rbac::NewEnforcer(nullptr, cp_.ns(), rbac::kConfigMapName);
    // The fields are user, resource, action, object and effect. The object is the template URL, so
    // "one" matches kA exactly and kB not at all.
    ASSERT_TRUE(
        enf_->SetUserPolicy("p, admin, repositories, *, *, allow\n"
                            "p, admin, write-repositories, *, *, allow\n"
                            "p, one, repositories, get, https://a.example.com/, allow\n"
                            "p, creator, repositories, get, *, allow\n"
                            "p, creator, repositories, create, *, allow\n"));
    claims_ = rbac::NewRBACPolicyEnforcer(enf_.get(), nullptr);
    // Connects the claims set by As() to the policy above, so that the "sub" claim decides which
    // lines apply.
    enf_->SetClaimsEnforcerFunc(claims_->Func());
    service_ = std::make_unique<Server>(db_.get(), enf_.get());
  }
  // Runs before the members are destroyed, so work bound to ctx_ is told to stop while the objects
  // it uses still exist.
  void TearDown() override { cancel_(); }

  context::Context As(const std::string& sub) const {
    return context::WithValue(ctx_, ::vuvedu::session::kClaimsKey,
                              nlohmann::json{{"sub", sub}, {"iss", "vuvedu"}});
  }
  Server& service() { return *service_; }

  // Members are destroyed in reverse order: the service goes before the database and enforcer it
  // points to, and the control plane goes last but for the base class.
  testcp::ControlPlane cp_;
  // Has to stay above ctx_, whose initializer assigns it. Declared below, it would be initialized
  // afterwards and lose the cancel function.
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<::vuvedu::settings::SettingsManager> settings_;
  std::unique_ptr<::vuvedu::db::VornDB> db_;
  std::shared_ptr<rbac::Enforcer> enf_;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_;
  std::unique_ptr<Server> service_;
};

// Flattens a listing to "URL user" strings. A failure becomes a single "error: ..." entry, so a
// comparison with the expected list shows the message.
std::vector<std::string> Listed(const errors::Result<v1alpha1::RepoCredsList>& list) {
  std::vector<std::string> out;
  if (!list) return {"error: " + list.error().message()};
  for (const auto& c : list->items) {
    // Compares with a template holding just these two fields, so any other filled field, such as a
    // password, fails the test.
    EXPECT_EQ(c, (v1alpha1::RepoCreds{.url = c.url, .username = c.username}))
        << "a listing carries URL and user name only";
    out.push_back(c.url + " " + c.username);
  }
  return out;
}

// Listings: every template the caller may get (the query narrows nothing); the write family
// only those with a password.
TEST_F(RepoCredsTest, ListingsShowWhatTheCallerMayGet) {
  EXPECT_TRUE(Listed(service().ListRepositoryCredentials(As("admin"), {})).empty());
  // Stored past the service, so no rights are involved. In both families kA has a password and kB
  // only an SSH key, which lets the same data show the password filter.
  ASSERT_TRUE(
      db_->CreateRepositoryCredentials(ctx_, {.url = kA, .username = "ua", .password = "pa"}));
  ASSERT_TRUE(db_->CreateRepositoryCredentials(ctx_, {.url = kB, .ssh_private_key = "KEY"}));
  ASSERT_TRUE(
      db_->CreateWriteRepositoryCredentials(ctx_, {.url = kA, .username = "wa", .password = "pw"}));
  ASSERT_TRUE(db_->CreateWriteRepositoryCredentials(ctx_, {.url = kB, .ssh_private_key = "KEY"}));

  struct Case {
    std::string name, user;
    bool write;
    std::vector<std::string> want;
  };
  // Admin sees kB in the read family but not in the write family, where it lacks a password.
  // "creator" may get read templates only, so the write listing is empty and not an error.
  for (const Case& c : std::vector<Case>{
           {"read", "admin", false, {"https://a.example.com/ ua", "https://b.example.com/ "}},
           {"one URL", "one", false, {"https://a.example.com/ ua"}},
           {"nobody", "nobody", false, {}},
           {"write: passwords only", "admin", true, {"https://a.example.com/ wa"}},
           {"write: no right", "creator", true, {}},
       }) {
    SCOPED_TRACE(c.name);
    const repocredspkg::RepoCredsQuery q{.url = kB};  // narrows nothing
    auto list = c.write ? service().ListWriteRepositoryCredentials(As(c.user), q)
                        : service().ListRepositoryCredentials(As(c.user), q);
    std::vector<std::string> got = Listed(list);
    // Sorted so that the test does not depend on the order storage returns; the expected lists are
    // written in sorted order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// Create checks the right first, then the URL; an identical template counts as created; a
// different one is replaced only with upsert and the right to update it.
TEST_F(RepoCredsTest, CreateComparesAndUpsertsThroughUpdate) {
  // The cases share one store and build on each other: "first" stores "p", "identical" meets it
  // again, and only the last case turns it into "q". Reordering them changes the outcomes. An
  // empty stored_password skips the look into storage.
  struct Case {
    std::string name, user;
    v1alpha1::RepoCreds creds;
    bool upsert = false;
    errors::Code code = errors::Code::kOK;
    std::string error;  // prefix
    std::string stored_password;
  };
  const v1alpha1::RepoCreds first{.url = kA, .username = "u", .password = "p"};
  // Differs in the password alone, so the expected message names exactly one key.
  auto changed = first;
  changed.password = "q";
  for (const Case& c : std::vector<Case>{
           {"empty URL, no right",
            "nobody",
            {},
            false,
            errors::Code::kPermissionDenied,
            "permission denied: repositories, create, "},
           {"empty URL", "admin", {}, false, errors::Code::kInvalidArgument, "must specify URL"},
           {"first", "creator", first, false, errors::Code::kOK, "", "p"},
           {"identical", "creator", first, false, errors::Code::kOK, "", "p"},
           {"different", "admin", changed, false, errors::Code::kInvalidArgument,
            "existing repository credentials spec is different; use upsert flag to force "
            "update; difference in keys \"password\"",
            "p"},
           {"upsert without update", "creator", changed, true, errors::Code::kPermissionDenied,
            "permission denied: repositories, update, https://a.example.com/", "p"},
           {"upsert", "admin", changed, true, errors::Code::kOK, "", "q"},
       }) {
    SCOPED_TRACE(c.name);
    auto got =
        service().CreateRepositoryCredentials(As(c.user), {.creds = c.creds, .upsert = c.upsert});
    if (c.code == errors::Code::kOK) {
      ASSERT_TRUE(got) << got.error().message();
      // Equality with a URL-only template also proves that the password just sent does not come
      // back.
      EXPECT_EQ(*got, (v1alpha1::RepoCreds{.url = c.creds.url}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::CodeOf(got.error()), c.code);
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    }
    // Read from the database after refusals too: "upsert without update" has to leave "p" in
    // place.
    if (!c.stored_password.empty()) {
      auto stored = db_->GetRepositoryCredentials(ctx_, kA);
      // The first test covers a failed read, the second a missing template; both are needed before
      // the dereference below.
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->password, c.stored_password);
    }
  }
  // The write family is apart, and needs its own right.
  auto write = service().CreateWriteRepositoryCredentials(As("creator"), {.creds = first});
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message(), StartsWith("permission denied: write-repositories, create"));
  // The read family now holds "q" under kA while this sends "p" without upsert. It succeeds only
  // because the write family has its own store; a shared one would report a difference.
  ASSERT_TRUE(service().CreateWriteRepositoryCredentials(As("admin"), {.creds = first}));
  auto missing = service().CreateRepositoryCredentials(As("admin"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing payload in request");
}

TEST_F(RepoCredsTest, UpdateAndDeleteAddressExactlyOneTemplate) {
  ASSERT_TRUE(db_->CreateRepositoryCredentials(ctx_, {.url = kA, .password = "p"}));
  // This URL begins with kA but is not equal to it. NotFound shows that an update does not fall
  // back to the template whose prefix matches.
  auto none = service().UpdateRepositoryCredentials(
      As("admin"),
      {.creds = v1alpha1::RepoCreds{.url = "https://a.example.com/sub/", .password = "q"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::CodeOf(none.error()), errors::Code::kNotFound);
  // The right to create does not include the right to update, even for a template that exists.
  auto refused = service().UpdateRepositoryCredentials(
      As("creator"), {.creds = v1alpha1::RepoCreds{.url = kA, .password = "q"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);
  auto updated = service().UpdateRepositoryCredentials(
      As("admin"), {.creds = v1alpha1::RepoCreds{.url = kA, .password = "q"}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, (v1alpha1::RepoCreds{.url = kA}));
  EXPECT_EQ((*db_->GetRepositoryCredentials(ctx_, kA))->password, "q");

  // The refusal must leave the template in place, which the admin's successful delete below
  // confirms.
  auto denied = service().DeleteRepositoryCredentials(As("creator"), {.url = kA});
  ASSERT_FALSE(denied);
  EXPECT_EQ(errors::CodeOf(denied.error()), errors::Code::kPermissionDenied);
  ASSERT_TRUE(service().DeleteRepositoryCredentials(As("admin"), {.url = kA}));
  // The read itself succeeds; it is the optional inside that has to be empty.
  EXPECT_FALSE(*db_->GetRepositoryCredentials(ctx_, kA));
  // Deleting twice is not idempotent: the second call reports NotFound.
  auto gone = service().DeleteRepositoryCredentials(As("admin"), {.url = kA});
  ASSERT_FALSE(gone);
  EXPECT_EQ(errors::CodeOf(gone.error()), errors::Code::kNotFound);
}

}  // namespace
}  // namespace vuvedu::server::repocreds
