#include "server/application/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test/controlplane/controlplane.h"
#include "util/db/db.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;

const json kOpenSpec = json::parse(R"({"sourceRepos":["*"],
    "destinations":[{"server":"*","namespace":"*"}],
    "sourceNamespaces":["team-*"]})");

class ApplicationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddProject("default", kOpenSpec);
    cp_.AddProject("team", kOpenSpec);
    cp_.AddApplication("guestbook");
    cp_.AddApplication("billing", "team");
    cp_.AddApplication("billing", "team", "team-a");   // same name, enabled namespace
    cp_.AddApplication("hidden", "default", "elsewhere");  // namespace not enabled
    cp_.AddApplication("legacy", "");
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_ = std::make_unique<::vuvedu::settings::SettingsManager>(ctx_, client_, cp_.ns());
    db_ = std::make_unique<::vuvedu::db::VornDB>(cp_.ns(), *settings_, client_);
    apps_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client_->Resource({"dovivudu.re", "v1alpha1", "applications"})),
        std::chrono::nanoseconds(0));
    projects_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(
            client_->Resource({"dovivudu.re", "v1alpha1", "appprojects"}).Namespace(cp_.ns())),
        std::chrono::nanoseconds(0));
    for (auto* informer : {apps_.get(), projects_.get()}) {
      threads_.emplace_back([informer, this] { informer->Run(ctx_); });
    }
    ASSERT_TRUE(kube::WaitForCacheSync(ctx_, {apps_.get(), projects_.get()}));
    project_lister_ = vorn::NewProjectLister(projects_->MakeLister({"dovivudu.re", "appprojects"}));
    service_ = std::make_unique<Server>(ServerOptions{
        .ns = cp_.ns(),
        .appclientset = client_,
        .app_lister = apps_->MakeLister({"dovivudu.re", "applications"}),
        .app_informer = apps_.get(),
        .project_lister = project_lister_.get(),
        .settings_mgr = settings_.get(),
        .db = db_.get(),
        .enabled_namespaces = {"team-*"}});
  }
  void TearDown() override { cancel_(); }

  testcp::ControlPlane cp_;
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<::vuvedu::settings::SettingsManager> settings_;
  std::unique_ptr<::vuvedu::db::VornDB> db_;
  std::unique_ptr<kube::SharedIndexInformer> apps_;
  std::unique_ptr<kube::SharedIndexInformer> projects_;
  std::unique_ptr<vorn::ProjectLister> project_lister_;
  std::vector<std::jthread> threads_;
  std::unique_ptr<Server> service_;
};

std::vector<std::string> Names(const v1alpha1::ApplicationList& list) {
  std::vector<std::string> out;
  for (const auto& app : list.items) out.push_back(app.metadata.namespace_ + "/" + app.metadata.name);
  return out;
}

TEST_F(ApplicationServiceTest, ListFiltersAndSorts) {
  using ::testing::ElementsAre;
  using ::testing::UnorderedElementsAre;
  auto all = service_->List(ctx_, {});
  ASSERT_TRUE(all) << all.error().message();
  // Sorted by name; the namespace that is not enabled is left out.
  ASSERT_EQ(all->items.size(), 4u);
  EXPECT_EQ(all->items[0].metadata.name, "billing");
  EXPECT_EQ(all->items[1].metadata.name, "billing");
  EXPECT_EQ(all->items[2].metadata.name, "guestbook");
  EXPECT_EQ(all->items[3].metadata.name, "legacy");
  EXPECT_EQ(all->metadata.resource_version, apps_->LastSyncResourceVersion());

  struct Case {
    std::string name;
    appsvc::ApplicationQuery query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"namespace", {.app_namespace = "team-a"}, {"team-a/billing"}},
      {"project wins over projects",
       {.projects = {"team"}, .project = {"default"}},
       {"vorncd/guestbook", "vorncd/legacy"}},
      {"projects", {.projects = {"team"}}, {"team-a/billing", "vorncd/billing"}},
      {"repo", {.repo = "https://example.com/other.git"}, {}},
      {"selector", {.selector = "app=none"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = service_->List(ctx_, c.query);
    ASSERT_TRUE(list) << list.error().message();
    auto names = Names(*list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }
  // A name found in two namespaces gives one of them.
  auto by_name = service_->List(ctx_, {.name = "billing"});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->items.size(), 1u);

  auto bad = service_->List(ctx_, {.selector = "a in (b"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("error parsing the selector: "));
}

TEST_F(ApplicationServiceTest, GetAnswersWithoutTellingMissingFromForbidden) {
  struct Case {
    std::string name;
    appsvc::ApplicationQuery query;
    errors::Code code;
    std::string message;
  };
  const Case cases[] = {
      {"found", {.name = "guestbook"}, errors::Code::kOK, ""},
      {"found with its project", {.name = "guestbook", .project = {"default"}}, errors::Code::kOK,
       ""},
      {"other namespace", {.name = "billing", .app_namespace = "team-a"}, errors::Code::kOK, ""},
      {"empty project is default", {.name = "legacy", .project = {"default"}},
       errors::Code::kOK, ""},
      {"missing", {.name = "nope"}, errors::Code::kPermissionDenied, "permission denied"},
      {"missing in a project", {.name = "nope", .project = {"default"}}, errors::Code::kNotFound,
       "applications.dovivudu.re \"nope\" not found"},
      {"another project", {.name = "billing", .project = {"default"}}, errors::Code::kNotFound,
       "applications.dovivudu.re \"billing\" not found"},
      {"empty project named otherwise", {.name = "legacy", .project = {"team"}},
       errors::Code::kNotFound, "applications.dovivudu.re \"legacy\" not found"},
      {"namespace not enabled", {.name = "hidden", .app_namespace = "elsewhere"},
       errors::Code::kPermissionDenied, "permission denied"},
      {"two projects", {.name = "guestbook", .project = {"a", "b"}},
       errors::Code::kInvalidArgument,
       "multiple projects specified - the get endpoint accepts either zero or one project"},
      {"refresh", {.name = "guestbook", .refresh = "normal"}, errors::Code::kUnimplemented,
       "refreshing an application is not supported by this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->Get(ctx_, c.query);
    if (c.code == errors::Code::kOK) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->metadata.name, c.query.name);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(ApplicationServiceTest, GetRefusesAnApplicationWhoseProjectIsMissing) {
  cp_.AddApplication("orphan", "ghost");
  auto got = service_->Get(ctx_, {.name = "orphan"});
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(got.error().message(),
            "app is not allowed in project \"ghost\", or the project does not exist");
}

}  // namespace
}  // namespace vuvedu::server::application
