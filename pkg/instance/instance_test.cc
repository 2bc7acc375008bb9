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

TEST(PermissionTest, EditChecks) {
  AuthContextResp auth;
  auth.projects = {{"id-a", "proj-a", {"administrator"}, {}, false},
                   {"id-b", "proj-b", {"Administrator"}, {}, false},
                   {"id-c", "proj-c", {"advanced_user"}, {}, false}};
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    std::vector<std::string> projects;
    const char* error;  // null: allowed
  };
  const std::vector<std::string> kAll = {"Projects: View", "Namespace Usage: Manage",
                                         "Namespace: Manage"};
  const std::vector<std::string> kUsage = {"Namespace Usage: Manage", "Namespace: Manage"};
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
    auth.user_permissions = c.permissions;
    auto st = CheckClusterEditPermission(c.projects, auth);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  QMVASessionResp session;
  session.roles = {"organization administrator"};
  EXPECT_EQ(CheckInstanceSAEditPermission(session).error().message(),
            "unauthorized to edit Service Account");
  EXPECT_EQ((ErrUnauthorizedToBind{"VuveDU Instance", "sa", "https://x"}.Message()),
            "unauthorized: please contact your Organization Administrator to bind the \"VuveDU "
            "Instance\" role to the QMV-A Service Account \"sa\". Portal link: https://x");
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("instance-svc-" + std::to_string(::getpid()));
    kubeclient::ClientOptions options;
    options.poller = kubeclient::NewPollerWithContext(context::Background());
    auto client = kubeclient::NewClient(context::Background(),
                                        platform_.WriteKubeconfig(dir_.string(), "c", "team-a"),
                                        "c", options);
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  fakeautomation::Server platform_;
  std::filesystem::path dir_;
  std::unique_ptr<kubeclient::Client> client_;
};

TEST_F(ServiceTest, ApplyDefaultsTheNamespaceAndMissingFieldsAreRecognisable) {
  api::v1alpha1::VuveDU instance;
  instance.metadata.name = "a";
  EXPECT_TRUE(*ApplyInstance(*client_, instance));
  EXPECT_EQ(instance.metadata.namespace_, "team-a");
  instance.spec.version = "2";
  EXPECT_FALSE(*ApplyInstance(*client_, instance));
  EXPECT_EQ(GetInstanceFromKc(*client_, "a", "team-a")->spec.version, "2");

  api::v1alpha1::VuveDU nameless;
  auto st = DeleteInstance(*client_, &nameless);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing required field: name");
  EXPECT_TRUE(IsMissing(st.error()));
  EXPECT_FALSE(IsMissing(errors::New("other")));
  EXPECT_EQ(DeleteInstance(*client_, nullptr).error().message(),
            "missing required field: instance");
}

TEST_F(ServiceTest, InventoryEndsOnAnEmptyPageAndCountsMatches) {
  // Nothing in the inventory: the first page is empty and ends the listing.
  auto none = FetchInstances(*client_, "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = GetInstance(*client_, "team-a", "");
  EXPECT_EQ(missing.error().message(),
            "instance num is expected 1, got 0. project id: , namespace: team-a");
  EXPECT_EQ(GetInstance(*client_, "", "").error().message(), "OstrelNamespace cannot be empty");
  for (const char* name : {"a", "b"}) {
    platform_.AddInventory({{"metadata", {{"name", name}, {"namespace", "team-a"}}},
                            {"id", std::string("id-") + name},
                            {"project", {{"id", "p"}, {"name", "p"}}}});
  }
  EXPECT_EQ(GetInstance(*client_, "team-a", "").error().message(),
            "instance num is expected 1, got 2. project id: , namespace: team-a");
}

TEST_F(ServiceTest, TargetRowsAndUpdates) {
  api::v1alpha1::ManagedEntity lower;
  ASSERT_TRUE(lower.FromJSON(json::parse(R"({"metadata":{"name":"m1","namespace":"team-a"},
      "spec":{"targetRef":{"kind":"namespace","name":"ns1","project":"p1"}},
      "status":{"phase":"Ready"}})")));
  ASSERT_TRUE(client_->CreateResource(lower, "m1", "team-a"));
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
  EXPECT_EQ(ToJSON((*rows)[1]).dump(),
            R"({"clusterType":"","name":"m2","server":"","namespaces":[],"OstrelNamespace":"",)"
            R"("QMVAProject":"","DQXClusterName":"","project":"","status":""})");

  EXPECT_EQ(UpdateManagedEntityCluster(*client_, "m1", "team-a", {{"x"}, "", "", "", false})
                .error()
                .message(),
            "--namespace is not supported for ostrel-namespace");
  ASSERT_TRUE(
      UpdateManagedEntityCluster(*client_, "m1", "team-a", {{}, "proj", "Shown", "", true}));
  api::v1alpha1::ManagedEntity read;
  ASSERT_TRUE(GetManagedEntityCluster(*client_, "m1", "team-a", read));
  EXPECT_EQ(read.kind, "ManagedEntity");
  EXPECT_EQ(read.spec.vuvedu_project, "proj");
  EXPECT_EQ(read.spec.cluster_name, "Shown");
  EXPECT_EQ(read.spec.disable_compression, true);

  CreateManagedEntityForOstrelNamespaceOptions create{"n", "", "ns1", "p1"};
  EXPECT_EQ(CreateManagedEntityForOstrelNamespace(*client_, create).error().message(),
            "missing required field: CRNamespace");
}

}  // namespace
}  // namespace vuvedu::pkg::instance
