/*
 * Exercises the permission rules on hand-built account records, and the instance, role and
 * deployment-target functions through a real client talking to a fake platform server. The table
 * tests run their rows in one loop, with SCOPED_TRACE naming the row that failed. The fixture
 * gives every ServiceTest its own server, client and temporary directory, so nothing stored by one
 * test reaches the next. Inside a test the server does keep its state, so the order of calls
 * matters: an apply creates before it updates, and the inventory is queried empty before entries
 * are added.
 */
#include "pkg/instance/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/instance/cluster.h"
#include "pkg/instance/permission.h"
#include "test/fakeautomation/server.h"

namespace vuvedu::pkg::instance {
namespace {

using nlohmann::json;

// Runs the edit check on one account whose three projects differ in role, changing only the
// organisation permissions and the projects asked for.
TEST(PermissionTest, EditChecks) {
  AuthContextResp auth;
  // The fields are project id, name, roles, permissions and the shared flag. proj-b differs from
  // proj-a only in the capital A of its role, which is enough to refuse it.
  auth.projects = {{"id-a", "proj-a", {"administrator"}, {}, false},
                   {"id-b", "proj-b", {"Administrator"}, {}, false},
                   {"id-c", "proj-c", {"advanced_user"}, {}, false}};
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    std::vector<std::string> projects;
    const char* error;  // null: allowed
  };
  // These three together pass the organisation-wide check, which returns before any project is
  // looked up. That is why "unknown" is accepted with kAll, while "nope" fails with kUsage.
  const std::vector<std::string> kAll = {"Projects: View", "Namespace Usage: Manage",
                                         "Namespace: Manage"};
  // Without "Projects: View" the organisation-wide check fails, so the role in each project
  // decides.
  const std::vector<std::string> kUsage = {"Namespace Usage: Manage", "Namespace: Manage"};
  // In the case-sensitivity row proj-a passes as "administrator", the loop goes on and proj-b is
  // the one named in the error. Without "Namespace Usage: Manage" even the administrator of proj-a
  // is refused, because roles are not consulted then. An empty project list succeeds with no
  // permissions at all, since there is nothing to refuse.
  const Case cases[] = {
      {"organisation permissions cover any project", kAll, {"unknown"}, nullptr},
      {"project roles", kUsage, {"proj-a", "proj-c"}, nullptr},
      {"role names are case-sensitive",
       kUsage,
       {"proj-a", "proj-b"},
       "do not have permission to edit this resource in project proj-b"},
      {"unknown project", kUsage, {"nope"}, "no project named nope"},
      {"no namespace usage",
       {"Namespace: Manage"},
       {"proj-a"},
       "do not have permission to edit this resource in project proj-a"},
      {"no projects", {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is shared by the rows, so its permissions are replaced in every turn.
    auth.user_permissions = c.permissions;
    auto st = CheckClusterEditPermission(c.projects, auth);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Must be fatal: reading error() from a successful result is undefined.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // The role text has to match "Organization Administrator" exactly, so the lower-case form is
  // refused.
  QMVASessionResp session;
  session.roles = {"organization administrator"};
  EXPECT_EQ(CheckInstanceSAEditPermission(session).error().message(),
            "unauthorized to edit Service Account");
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ((ErrUnauthorizedToBind{"VuveDU Instance", "sa", "https://x"}.Message()),
            "unauthorized: please contact your Organization Administrator to bind the \"VuveDU "
            "Instance\" role to the QMV-A Service Account \"sa\". Portal link: https://x");
}

// Members are destroyed in reverse order, so the client goes before the server it talks to. Keep
// platform_ declared first.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("instance-svc-" + std::to_string(::getpid()));
    kubeclient::ClientOptions options;
    options.poller = kubeclient::NewPollerWithContext(context::Background());
    // "team-a" is the namespace of the kubeconfig context, and so the default that later tests
    // expect for records that name none.
    auto client = kubeclient::NewClient(context::Background(),
                                        platform_.WriteKubeconfig(dir_.string(), "c", "team-a"),
                                        "c", options);
    // A fatal failure here makes gtest skip the test body, so no test dereferences a null client_.
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }
  // Also runs when set-up failed; remove_all accepts a path that does not exist.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  fakeautomation::Server platform_;
  std::filesystem::path dir_;
  std::unique_ptr<kubeclient::Client> client_;
};

TEST_F(ServiceTest, ApplyDefaultsTheNamespaceAndMissingFieldsAreRecognisable) {
  api::v1alpha1::VuveDU instance;
  instance.metadata.name = "a";
  // True means the instance was created. The call also writes the default namespace into the
  // caller's object, which the next check reads.
  EXPECT_TRUE(*ApplyInstance(*client_, instance));
  EXPECT_EQ(instance.metadata.namespace_, "team-a");
  instance.spec.version = "2";
  // The same name now exists, so the result is false for an update, and the read-back shows that
  // the new version was stored.
  EXPECT_FALSE(*ApplyInstance(*client_, instance));
  EXPECT_EQ(GetInstanceFromKc(*client_, "a", "team-a")->spec.version, "2");

  api::v1alpha1::VuveDU nameless;
  // A missing name and a null pointer both come back as missing-field errors. IsMissing recognises
  // that kind of error and rejects an unrelated one.
  auto st = DeleteInstance(*client_, &nameless);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing required field: name");
  EXPECT_TRUE(IsMissing(st.error()));
  EXPECT_FALSE(IsMissing(errors::New("other")));
  EXPECT_EQ(DeleteInstance(*client_, nullptr).error().message(),
            "missing required field: instance");
}

// Saved `instance get` output carries "********" in the secret fields: applying it keeps the
// live secrets, and nothing ever stores the mask.
TEST_F(ServiceTest, MaskedSecretsAreNeverWritten) {
  using Secrets = std::pair<std::string, std::string>;  // client secret, TLS key
  // Builds a record with version "3" and no namespace. The read-back looks in "team-a", so create
  // and apply must both fill in the default.
  auto record = [](const std::string& name, const Secrets& secrets) {
    api::v1alpha1::VuveDU i;
    i.metadata.name = name;
    i.spec.version = "3";
    i.spec.oidc.emplace().client_secret = secrets.first;
    i.spec.server.emplace().tls_cert.emplace().key = secrets.second;
    return i;
  };
  const std::string mask(kMaskedSecret);
  const std::string secret_error =
      "spec.oidc.clientSecret holds the masked value \"********\" printed by `instance get`, "
      "not a secret: put the real value in the file";
  const std::string key_error =
      "spec.server.tlsCert.key holds the masked value \"********\" printed by `instance get`, "
      "not a secret: put the real value in the file";
  struct Case {
    std::string name;
    bool apply;                   // else create
    std::optional<Secrets> live;  // stored before
    Secrets file;
    std::string error;              // empty: succeeds
    std::optional<Secrets> stored;  // after
  };
  // A mask is acceptable only where apply finds a live secret to put in its place. In the last row
  // the live client secret is empty, so the mask stands for nothing: the apply fails and the
  // stored record keeps its key and version.
  const Case cases[] = {
      {"create refuses a masked secret", false, {}, {mask, "a2V5"}, secret_error, {}},
      {"create refuses a masked key", false, {}, {"s3cret", mask}, key_error, {}},
      {"create with real secrets", false, {}, {"s3cret", "a2V5"}, "", Secrets{"s3cret", "a2V5"}},
      {"apply that creates refuses", true, {}, {mask, "a2V5"}, secret_error, {}},
      {"apply keeps both live secrets",
       true,
       Secrets{"s3cret", "a2V5"},
       {mask, mask},
       "",
       Secrets{"s3cret", "a2V5"}},
      {"apply replaces the unmasked one",
       true,
       Secrets{"s3cret", "a2V5"},
       {"n3w", mask},
       "",
       Secrets{"n3w", "a2V5"}},
      {"apply with no live secret to keep",
       true,
       Secrets{"", "a2V5"},
       {mask, "a2V5"},
       secret_error,
       Secrets{"", "a2V5"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own object, masked-0 to masked-6, so no row finds a live record left by
    // another.
    const std::string name = "masked-" + std::to_string(n++);
    if (c.live) {
      auto live = record(name, *c.live);
      // The live record has version "2" and the file "3", so the version read back tells whether
      // the write happened, even when the secrets are equal.
      live.spec.version = "2";
      ASSERT_TRUE(CreateInstance(*client_, live));
    }
    auto instance = record(name, c.file);
    // Stays empty on success, so one comparison covers both outcomes.
    std::string error;
    if (c.apply) {
      auto applied = ApplyInstance(*client_, instance);
      if (!applied) error = applied.error().message();
    } else {
      auto created = CreateInstance(*client_, instance);
      if (!created) error = created.error().message();
    }
    EXPECT_EQ(error, c.error);
    auto stored = GetInstanceFromKc(*client_, name, "team-a");
    // A refused create must leave no object behind; such rows end here, as there is nothing more
    // to compare.
    ASSERT_EQ(stored.has_value(), c.stored.has_value());
    if (!stored) continue;
    // An empty secret leaves its record out of the stored form.
    const auto& oidc = stored->spec.oidc;
    const auto& server = stored->spec.server;
    EXPECT_EQ(oidc ? oidc->client_secret : "", c.stored->first);
    EXPECT_EQ(server && server->tls_cert ? server->tls_cert->key : "", c.stored->second);
    EXPECT_EQ(stored->spec.version, c.error.empty() ? "3" : "2");
  }
}

// Malformed platform answers are decoding errors: the account is never written back with its
// roles lost.
TEST_F(ServiceTest, BindRoleRefusesMalformedAnswers) {
  // The account has no roles yet, so the binding cannot stop early at "already bound" and has to
  // go on to the role query.
  const json good_account = {{"id", "sa-1"}, {"name", "sa"}, {"roles", json::array()}};
  const json good_roles = json::array({{{"id", "role-1"}, {"name", "VuveDU Instance"}}});
  struct Case {
    std::string name;
    json account;
    json roles;        // the "values" of the role query
    std::string want;  // error prefix; empty: bound
  };
  // The first two rows fail while the account is read, the next two while the roles are read.
  // Absent or null lists count as empty: the account without roles is bound, whereas null "values"
  // decode well but contain no matching role.
  const Case cases[] = {
      {"roles is a number",
       {{"id", "sa-1"}, {"name", "sa"}, {"roles", 5}},
       good_roles,
       "failed to unmarshal service account: "},
      {"roles holds a text",
       {{"id", "sa-1"}, {"name", "sa"}, {"roles", json::array({"Viewer"})}},
       good_roles,
       "failed to unmarshal service account: "},
      {"values is a number", good_account, 5, "failed to unmarshal roles: "},
      {"values is an object", good_account, json::object(), "failed to unmarshal roles: "},
      {"absent roles are none", {{"id", "sa-1"}, {"name", "sa"}}, good_roles, ""},
      {"null values are none", good_account, nullptr,
       "role \"VuveDU Instance\" not found in QMVA roles list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.PutServiceAccount("sa-1", c.account);
    platform_.SetRoles(c.roles);
    // The server's request log grows over the rows, so only requests after this count belong to
    // the current one.
    size_t before = platform_.RequestsTo("/cloudapi/1.0.0/serviceAccounts").size();
    auto st = BindRoleToServiceAccount(*client_, "sa-1", "VuveDU Instance");
    auto requests = platform_.RequestsTo("/cloudapi/1.0.0/serviceAccounts");
    bool put = false;
    for (size_t i = before; i < requests.size(); ++i) put = put || requests[i].method == "PUT";
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(put);
      continue;
    }
    ASSERT_FALSE(st);
    // Only the prefix is compared, because the rest is the decoder's own detail.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_FALSE(put);
    // Beside the missing PUT, the stored account must still equal what the row put there.
    EXPECT_EQ(platform_.ServiceAccount("sa-1"), c.account);
  }
}

TEST_F(ServiceTest, InventoryEndsOnAnEmptyPageAndCountsMatches) {
  // Nothing in the inventory: the first page is empty and ends the listing.
  auto none = FetchInstances(*client_, "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // GetInstance wants exactly one match and reports the number found, first 0 and later 2.
  auto missing = GetInstance(*client_, "team-a", "");
  EXPECT_EQ(missing.error().message(),
            "instance num is expected 1, got 0. project id: , namespace: team-a");
  EXPECT_EQ(GetInstance(*client_, "", "").error().message(), "OstrelNamespace cannot be empty");
  // Both entries match the namespace, which makes the lookup ambiguous. Their project id is "p",
  // yet the empty project id in the query still counts both, so empty means no project filter.
  for (const char* name : {"a", "b"}) {
    platform_.AddInventory({{"metadata", {{"name", name}, {"namespace", "team-a"}}},
                            {"id", std::string("id-") + name},
                            {"project", {{"id", "p"}, {"name", "p"}}}});
  }
  EXPECT_EQ(GetInstance(*client_, "team-a", "").error().message(),
            "instance num is expected 1, got 2. project id: , namespace: team-a");
}

TEST_F(ServiceTest, TargetRowsAndUpdates) {
  // The kind is written in lower case here and must still be shown as "ostrel-namespace".
  api::v1alpha1::ManagedEntity lower;
  ASSERT_TRUE(lower.FromJSON(json::parse(R"({"metadata":{"name":"m1","namespace":"team-a"},
      "spec":{"targetRef":{"kind":"namespace","name":"ns1","project":"p1"}},
      "status":{"phase":"Ready"}})")));
  ASSERT_TRUE(client_->CreateResource(lower, "m1", "team-a"));
  // Has no target and no status, so its row must come out with empty columns instead of failing.
  api::v1alpha1::ManagedEntity bare;
  bare.metadata = {.name = "m2", .namespace_ = "team-a"};
  ASSERT_TRUE(client_->CreateResource(bare, "m2", "team-a"));

  auto rows = ListManagedEntityClusters(*client_, nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].cluster_type, "ostrel-namespace");
  EXPECT_EQ((*rows)[0].ostrel_namespace, "ns1");
  EXPECT_EQ((*rows)[0].qmva_project, "p1");
  EXPECT_EQ((*rows)[1].cluster_type, "");
  // Compares the dumped text, which fixes the key names, their order and the empty list written as
  // [] and not null.
  EXPECT_EQ(ToJSON((*rows)[1]).dump(),
            R"({"clusterType":"","name":"m2","server":"","namespaces":[],"OstrelNamespace":"",)"
            R"("QMVAProject":"","DQXClusterName":"","project":"","status":""})");

  // A namespace list does not apply to m1, whose target is itself a namespace, so the update is
  // refused.
  EXPECT_EQ(UpdateManagedEntityCluster(*client_, "m1", "team-a", {{"x"}, "", "", "", false})
                .error()
                .message(),
            "--namespace is not supported for ostrel-namespace");
  // The same call with an empty list is accepted; the read-back below confirms the project, the
  // shown name and the compression flag.
  ASSERT_TRUE(
      UpdateManagedEntityCluster(*client_, "m1", "team-a", {{}, "proj", "Shown", "", true}));
  api::v1alpha1::ManagedEntity read;
  ASSERT_TRUE(GetManagedEntityCluster(*client_, "m1", "team-a", read));
  EXPECT_EQ(read.kind, "ManagedEntity");
  EXPECT_EQ(read.spec.vuvedu_project, "proj");
  EXPECT_EQ(read.spec.cluster_name, "Shown");
  EXPECT_EQ(read.spec.disable_compression, true);

  // The second field, the record's own namespace, is empty and is reported as missing instead of
  // being defaulted.
  CreateManagedEntityForOstrelNamespaceOptions create{"n", "", "ns1", "p1"};
  EXPECT_EQ(CreateManagedEntityForOstrelNamespace(*client_, create).error().message(),
            "missing required field: CRNamespace");
}

}  // namespace
}  // namespace vuvedu::pkg::instance
