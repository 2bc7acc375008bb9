#include "server/extension/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "test/echoserver/echoserver.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "util/db/db.h"
#include "util/httpserver/httpserver.h"
#include "util/session/session.h"
#include "util/settings/record.h"

namespace vuvedu::server::extension {
namespace {

constexpr char kNamespace[] = "vorncd";
constexpr char kInCluster[] = "https://kubernetes.default.svc";

class FakeSettings final : public SettingsGetter {
 public:
  errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>> Get() override {
    std::lock_guard lock(mu);
    if (fail) return errors::Fail("settings unreadable");
    return current;
  }
  void Set(std::map<std::string, std::string> config) {
    auto s = std::make_shared<::vuvedu::settings::VuveDUSettings>();
    s->extension_config = std::move(config);
    std::lock_guard lock(mu);
    current = std::move(s);
  }
  std::mutex mu;
  std::shared_ptr<const ::vuvedu::settings::VuveDUSettings> current =
      std::make_shared<::vuvedu::settings::VuveDUSettings>();
  bool fail = false;
};

class FakeApps final : public ApplicationGetter {
 public:
  errors::Result<std::optional<v1alpha1::Application>> Get(const std::string& ns,
                                                           const std::string& name) override {
    auto it = apps.find({ns, name});
    if (it == apps.end()) return std::optional<v1alpha1::Application>();
    return std::optional<v1alpha1::Application>(it->second);
  }
  void Add(std::string ns, std::string name, std::string project,
           v1alpha1::ApplicationDestination dest) {
    v1alpha1::Application app;
    app.metadata.namespace_ = ns;
    app.metadata.name = name;
    app.spec.project = std::move(project);
    app.spec.destination = std::move(dest);
    apps[{std::move(ns), std::move(name)}] = std::move(app);
  }
  std::map<std::pair<std::string, std::string>, v1alpha1::Application> apps;
};

class FakeProjects final : public ProjectGetter {
 public:
  errors::Result<std::optional<v1alpha1::AppProject>> Get(const std::string& name) override {
    auto it = projects.find(name);
    if (it == projects.end()) return std::optional<v1alpha1::AppProject>();
    return std::optional<v1alpha1::AppProject>(it->second);
  }
  errors::Result<std::vector<v1alpha1::Cluster>> GetClusters(const std::string&) override {
    return std::vector<v1alpha1::Cluster>{};
  }
  void Add(std::string name, std::string server) {
    v1alpha1::AppProject p;
    p.metadata.name = name;
    v1alpha1::ApplicationDestination dest;
    dest.server = std::move(server);
    dest.namespace_ = "*";
    p.spec.destinations = {dest};
    projects[std::move(name)] = std::move(p);
  }
  std::map<std::string, v1alpha1::AppProject> projects;
};

class FakeClusters final : public db::ClusterGetter {
 public:
  errors::Result<v1alpha1::Cluster> GetCluster(const context::Context&,
                                               const std::string& server) override {
    for (const auto& c : clusters) {
      if (c.server == server) return c;
    }
    return errors::Fail("cluster {} not found", server);
  }
  errors::Result<std::vector<std::string>> GetClusterServersByName(
      const context::Context&, const std::string& name) override {
    std::vector<std::string> out;
    for (const auto& c : clusters) {
      if (c.name == name) out.push_back(c.server);
    }
    return out;
  }
  std::vector<v1alpha1::Cluster> clusters;
};

// Allows the requests listed as "resource action object".
class FakeRbac final : public RbacEnforcer {
 public:
  errors::Status EnforceErr(const nlohmann::json* claims, std::string_view resource,
                            std::string_view action, std::string_view object) override {
    std::lock_guard lock(mu);
    if (claims != nullptr) last_subject = claims->value("sub", "");
    const std::string request = fmt::format("{} {} {}", resource, action, object);
    if (allowed.contains(request)) return {};
    return std::unexpected(errors::Error(errors::Code::kPermissionDenied,
                                         fmt::format("permission denied: {}", request)));
  }
  std::mutex mu;
  std::set<std::string> allowed;
  std::string last_subject;
};

class FakeUsers final : public UserGetter {
 public:
  std::vector<std::string> GetGroups(const context::Context&) override { return groups; }
  std::string GetUserId(const context::Context&) override { return id; }
  std::string GetUsername(const context::Context&) override { return name; }
  std::string id = "alice-id";
  std::string name = "alice";
  std::vector<std::string> groups = {"devs", "ops"};
};

class FakeMetrics final : public ExtensionMetricsRegistry {
 public:
  void IncExtensionRequestCounter(std::string_view extension, int status) override {
    std::lock_guard lock(mu);
    counts[{std::string(extension), status}]++;
  }
  void ObserveExtensionRequestDuration(std::string_view extension,
                                       std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    observed[std::string(extension)]++;
  }
  int Count(const std::string& extension, int status) {
    std::lock_guard lock(mu);
    return counts[{extension, status}];
  }
  std::mutex mu;
  std::map<std::pair<std::string, int>, int> counts;
  std::map<std::string, int> observed;
};

class ExtensionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_->Add(kNamespace, "guestbook", "", {.server = kInCluster, .namespace_ = "guestbook"});
    apps_->Add("team-a", "web", "team", {.namespace_ = "web", .name = "prod"});
    apps_->Add(kNamespace, "outside", "team", {.server = kInCluster, .namespace_ = "x"});
    projects_->Add("default", "*");
    projects_->Add("team", "https://prod");
    clusters_.clusters = {{.server = kInCluster, .name = "in-cluster"},
                          {.server = "https://prod", .name = "prod"}};
    rbac_->allowed = {"applications get default/guestbook",
                      "applications get team/team-a/web",
                      "applications get team/outside",
                      "extensions invoke echo",
                      "extensions invoke nope",
                      "extensions invoke multi"};
    manager_ = NewManager(log::Entry(&log::Default()), kNamespace, settings_, apps_, projects_,
                          &clusters_, rbac_, users_);
    manager_->AddMetricsRegistry(metrics_);
  }

  // Registers the configuration through the settings, as the server does at start.
  void Configure(std::map<std::string, std::string> config) {
    settings_->Set(std::move(config));
    auto st = manager_->RegisterExtensions();
    ASSERT_TRUE(st) << st.error().message();
  }

  static std::string OneService(const std::string& url, const std::string& headers = "") {
    return "services:\n- url: " + url + "\n" + headers;
  }

  static http::Header AppHeaders(const std::string& app = "vorncd:guestbook",
                                 const std::string& project = "default") {
    return {{kHeaderApplicationName, {app}}, {kHeaderProjectName, {project}}};
  }

  httpserver::Response Call(const std::string& target, http::Header header,
                            const std::string& method = "GET", const std::string& body = "") {
    httpserver::Request req;
    req.method = method;
    req.target = target;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.header = std::move(header);
    req.body = body;
    httpserver::Response res;
    auto ctx = context::WithValue(context::Background(), session::kClaimsKey,
                                  nlohmann::json{{"sub", "alice"}});
    manager_->CallExtension()(ctx, req, res);
    return res;
  }

  static nlohmann::json Echoed(const httpserver::Response& res) {
    return nlohmann::json::parse(res.body);
  }

  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeApps> apps_ = std::make_shared<FakeApps>();
  std::shared_ptr<FakeProjects> projects_ = std::make_shared<FakeProjects>();
  FakeClusters clusters_;
  std::shared_ptr<FakeRbac> rbac_ = std::make_shared<FakeRbac>();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
  std::shared_ptr<Manager> manager_;
};

TEST(ValidateHeaders, ChecksTheApplicationAndProjectHeaders) {
  struct Case {
    std::string name;
    http::Header header;
    std::string error;  // "" when valid
  } cases[] = {
      {"valid", {{kHeaderApplicationName, {"team-a:web"}}, {kHeaderProjectName, {"team"}}}, ""},
      {"no application",
       {{kHeaderProjectName, {"team"}}},
       R"(header "Vuvedu-Application-Name" must be provided)"},
      {"empty application",
       {{kHeaderApplicationName, {""}}, {kHeaderProjectName, {"team"}}},
       R"(header "Vuvedu-Application-Name" must be provided)"},
      {"no colon",
       {{kHeaderApplicationName, {"web"}}, {kHeaderProjectName, {"team"}}},
       R"(error getting app details: invalid value for "Vuvedu-Application-Name" header: expected format: <namespace>:<app-name>)"},
      {"two colons",
       {{kHeaderApplicationName, {"a:b:c"}}, {kHeaderProjectName, {"team"}}},
       R"(error getting app details: invalid value for "Vuvedu-Application-Name" header: expected format: <namespace>:<app-name>)"},
      {"bad namespace",
       {{kHeaderApplicationName, {"Team_A:web"}}, {kHeaderProjectName, {"team"}}},
       "invalid value for namespace"},
      {"bad name",
       {{kHeaderApplicationName, {"team-a:-web"}}, {kHeaderProjectName, {"team"}}},
       "invalid value for application name"},
      {"no project",
       {{kHeaderApplicationName, {"team-a:web"}}},
       R"(header "Vuvedu-Project-Name" must be provided)"},
      {"bad project",
       {{kHeaderApplicationName, {"team-a:web"}}, {kHeaderProjectName, {"Team!"}}},
       "invalid value for project name"},
      {"application given twice",
       {{kHeaderApplicationName, {"team-a:web", "vorncd:guestbook"}},
        {kHeaderProjectName, {"team"}}},
       R"(header "Vuvedu-Application-Name" must be provided only once)"},
      {"project given twice",
       {{kHeaderApplicationName, {"team-a:web"}}, {kHeaderProjectName, {"team", "default"}}},
       R"(header "Vuvedu-Project-Name" must be provided only once)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::Request req;
    req.header = c.header;
    auto got = ValidateHeaders(req);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->application_namespace, "team-a");
      EXPECT_EQ(got->application_name, "web");
      EXPECT_EQ(got->project_name, "team");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(ExtensionManagerTest, AnswersInTheOrderOfItsChecks) {
  testecho::EchoServer backend;
  Configure({{"echo", OneService(backend.url())},
             {"multi", "services:\n- url: " + backend.url() +
                           "\n  cluster:\n    name: elsewhere\n- url: " + backend.url() +
                           "\n  cluster:\n    server: https://elsewhere\n"}});
  testenv::LogCapture logs;
  struct Case {
    std::string name;
    std::string target;
    http::Header header;
    int status;
    std::string body;
  } cases[] = {
      {"first segment", "/api/echo", AppHeaders(), 400,
       "Invalid URL: first segment must be /extensions\n"},
      {"no name", "/extensions/", AppHeaders(), 400,
       "Invalid URL: extension name must be provided\n"},
      {"no headers",
       "/extensions/echo/x",
       {},
       400,
       "Invalid headers: header \"Vuvedu-Application-Name\" must be provided\n"},
      // The caller may not invoke "secret": 401, whether or not it exists.
      {"no right to invoke", "/extensions/secret/x", AppHeaders(), 401,
       "Unauthorized extension request\n"},
      {"no right to read the application", "/extensions/echo/x",
       AppHeaders("vorncd:other", "default"), 401, "Unauthorized extension request\n"},
      {"unregistered", "/extensions/nope/x", AppHeaders(), 404, "Extension not found\n"},
      {"no service for the destination", "/extensions/multi/x", AppHeaders(), 400,
       "invalid extension\n"},
      {"served", "/extensions/echo/x", AppHeaders(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call(c.target, c.header);
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  EXPECT_EQ(backend.Count(), 1u);
  EXPECT_EQ(rbac_->last_subject, "alice");
  EXPECT_TRUE(logs.Contains(
      "unauthorized extension request: unauthorized to invoke extension \\\"secret\\\": "
      "permission denied: extensions invoke secret"))
      << logs.Text();
  EXPECT_TRUE(
      logs.Contains("proxy extension warning: attempt to call unregistered extension: nope"));
  EXPECT_TRUE(logs.Contains("findProxy error: no proxy found for extension \\\"multi\\\""));
}

TEST_F(ExtensionManagerTest, AuthorizesTheApplicationItsProjectAndDestination) {
  testecho::EchoServer backend;
  Configure({{"echo", OneService(backend.url())}});
  struct Case {
    std::string name;
    std::string app;
    std::string project;
    std::string error;  // "" when allowed
  } cases[] = {
      {"an application without project is in default", "vorncd:guestbook", "default", ""},
      {"another namespace names it in its object", "team-a:web", "team", ""},
      {"unknown application", "vorncd:ghost", "default",
       "application authorization error: permission denied: applications get default/ghost"},
      {"project mismatch", "team-a:web", "default",
       "application authorization error: permission denied: applications get "
       "default/team-a/web"},
      {"the project does not admit the destination", "vorncd:outside", "team",
       "the provided project is not allowed to access the cluster configured in the Application "
       "destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resources = RequestResources{.application_name = c.app.substr(c.app.find(':') + 1),
                                      .application_namespace = c.app.substr(0, c.app.find(':')),
                                      .project_name = c.project};
    auto ctx = context::Background();
    auto app = manager_->Authorize(ctx, resources, "echo");
    if (c.error.empty()) {
      EXPECT_TRUE(app) << app.error().message();
    } else {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().message(), c.error);
    }
  }

  // The checks past RBAC, with RBAC allowing everything they reach.
  rbac_->allowed.insert({"applications get default/ghost", "applications get default/team-a/web"});
  struct Deeper {
    std::string app;
    std::string project;
    std::string error;
  } deeper[] = {
      {"vorncd:ghost", "default",
       R"(invalid Application provided in the "Vuvedu-Application-Name" header)"},
      {"team-a:web", "default", R"(project mismatch provided in the "Vuvedu-Project-Name" header)"},
  };
  for (const auto& c : deeper) {
    SCOPED_TRACE(c.app);
    auto app = manager_->Authorize(context::Background(),
                                   {.application_name = c.app.substr(c.app.find(':') + 1),
                                    .application_namespace = c.app.substr(0, c.app.find(':')),
                                    .project_name = c.project},
                                   "echo");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(), c.error);
  }
  projects_->projects.erase("team");
  auto gone = manager_->Authorize(
      context::Background(),
      {.application_name = "web", .application_namespace = "team-a", .project_name = "team"},
      "echo");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            R"(invalid project provided in the "Vuvedu-Project-Name" header)");
}

TEST_F(ExtensionManagerTest, ForwardsWithTheManagersIdentityHeadersOnly) {
  testecho::EchoServer backend;
  Configure({{"echo", OneService(backend.url() + "/base/path")}});
  http::Header header = AppHeaders();
  header["Authorization"] = {"Bearer caller.token.value"};
  header["Cookie"] = {"vuvedu.token=caller.token.value"};
  header["vuvedu-access-token"] = {"core-mode-token"};
  // Identity headers of the caller's own, in other letter cases, repeated and with "_".
  header["vuvedu-user-groups"] = {"admins", "root"};
  header["VUVEDU-TARGET-CLUSTER-NAME"] = {"prod"};
  header["Vuvedu_User_Id"] = {"admin"};
  header["Vuvedu-Namespace"] = {"other"};
  // Naming an identity header in Connection does not take the manager's value away.
  header["Connection"] = {"Vuvedu-Username"};
  header["X-Kept"] = {"yes"};
  users_->groups.clear();

  auto res = Call("/extensions/echo/api/v1/x?a=1&b=2", header, "POST", "payload");
  ASSERT_EQ(res.status, 200) << res.body;
  auto seen = backend.Last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/api/v1/x?a=1&b=2");
  EXPECT_EQ(seen->body, "payload");
  const std::string host = backend.url().substr(std::string("http://").size());
  EXPECT_EQ(seen->header.at("Host"), std::vector<std::string>{host});
  EXPECT_EQ(seen->header.at("X-Kept"), std::vector<std::string>{"yes"});
  for (const char* gone : {"Authorization", "Cookie", "vuvedu-access-token", "Vuvedu-User-Groups",
                           "Vuvedu-Target-Cluster-Name", "Vuvedu_User_Id", "Connection"}) {
    EXPECT_FALSE(seen->header.contains(gone)) << gone;
  }
  auto values = [&](const char* name) {
    auto it = seen->header.find(name);
    return it == seen->header.end() ? std::vector<std::string>{} : it->second;
  };
  EXPECT_EQ(values(kHeaderNamespace), std::vector<std::string>{"vorncd"});
  EXPECT_EQ(values(kHeaderTargetClusterURL), std::vector<std::string>{kInCluster});
  EXPECT_EQ(values(kHeaderUserId), std::vector<std::string>{"alice-id"});
  EXPECT_EQ(values(kHeaderUsername), std::vector<std::string>{"alice"});
  EXPECT_EQ(values(kHeaderApplicationName), std::vector<std::string>{"vorncd:guestbook"});

  // The bare extension path reaches the backend's root; groups are joined.
  users_->groups = {"devs", "ops"};
  ASSERT_EQ(Call("/extensions/echo", AppHeaders()).status, 200);
  EXPECT_EQ(backend.Last()->target, "/");
  EXPECT_EQ(backend.Last()->header.at(kHeaderUserGroups), std::vector<std::string>{"devs,ops"});
  ASSERT_EQ(Call("/extensions/echo/", AppHeaders()).status, 200);
  EXPECT_EQ(backend.Last()->target, "/");
}

TEST_F(ExtensionManagerTest, ConfiguredHeadersReplaceIdentityValues) {
  testecho::EchoServer backend;
  Configure({{"echo", OneService(backend.url(),
                                 "  headers:\n  - name: vuvedu-username\n    value: service\n"
                                 "  - name: X-Api-Key\n    value: k1\n")}});
  http::Header header = AppHeaders();
  header["X-Api-Key"] = {"caller-key"};
  ASSERT_EQ(Call("/extensions/echo/x", header).status, 200);
  auto seen = backend.Last();
  EXPECT_EQ(seen->header.at(kHeaderUsername), std::vector<std::string>{"service"});
  EXPECT_EQ(seen->header.at("X-Api-Key"), std::vector<std::string>{"k1"});
}

TEST_F(ExtensionManagerTest, BackendFailuresAnswer502Or504AndAreCounted) {
  // A port nothing listens on.
  const std::string closed = "http://127.0.0.1:1";
  testecho::EchoServer silent;
  manager_->SetResponseTimeout(std::chrono::seconds(1));
  Configure({{"echo", OneService(closed)}, {"nope", OneService(silent.url())}});

  auto down = Call("/extensions/echo/x", AppHeaders());
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "");

  silent.Hold();
  const auto start = std::chrono::steady_clock::now();
  auto late = Call("/extensions/nope/x", AppHeaders());
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  silent.Release();

  EXPECT_TRUE(testenv::Eventually([&] { return metrics_->Count("echo", 502) == 1; }));
  EXPECT_TRUE(testenv::Eventually([&] { return metrics_->Count("nope", 504) == 1; }));
  std::lock_guard lock(metrics_->mu);
  EXPECT_EQ(metrics_->observed["echo"], 1);
}

TEST_F(ExtensionManagerTest, ErrorAnswersDoNotRepeatTheCallersCredentials) {
  testecho::EchoServer backend;
  Configure({{"echo", OneService(backend.url())}});
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";
  http::Header header = AppHeaders();
  header["Cookie"] = {"vuvedu.token=" + token};
  // The caller put its token where the backend sees it, and the backend repeats it.
  const std::string target = "/extensions/echo/x?t=" + token;

  backend.set_status(200);
  auto ok = Call(target, header);
  ASSERT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(token), std::string::npos);

  backend.set_status(500);
  auto failed = Call(target, header);
  ASSERT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find(token), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("/x?t=******"), std::string::npos) << failed.body;
}

TEST_F(ExtensionManagerTest, RegistryUpdatesReplaceItWholeOrNotAtAll) {
  testecho::EchoServer first;
  testecho::EchoServer second;
  testenv::LogCapture logs;
  settings_->Set({});
  ASSERT_TRUE(manager_->RegisterExtensions());
  EXPECT_TRUE(logs.Contains("No extensions configured."));
  EXPECT_FALSE(manager_->GetProxyRegistry("echo"));

  Configure({{"echo", OneService(first.url())}});
  ASSERT_TRUE(manager_->GetProxyRegistry("echo"));

  // A duplicate across the two key forms, and an emptied configuration, leave it in use.
  settings_->Set({{"", "extensions:\n- name: echo\n  backend:\n    services:\n    - url: " +
                           second.url() + "\n"},
                  {"echo", OneService(second.url())}});
  auto dup = manager_->RegisterExtensions();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "error updating extension registry: error parsing extension config: validation "
            "error: duplicated extension found in the configs for \"echo\"");
  ::vuvedu::settings::VuveDUSettings emptied;
  auto none = manager_->UpdateExtensionRegistry(emptied);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "error parsing extension config: no extensions configurations found");
  // Two services for one server: nothing of the new configuration is applied.
  ::vuvedu::settings::VuveDUSettings twice;
  twice.extension_config["other"] = "services:\n- url: " + second.url() +
                                    "\n  cluster:\n    server: https://s\n- url: " + second.url() +
                                    "\n  cluster:\n    server: https://s\n";
  twice.extension_config["echo"] = OneService(second.url());
  auto dup_key = manager_->UpdateExtensionRegistry(twice);
  ASSERT_FALSE(dup_key);
  EXPECT_EQ(
      dup_key.error().message(),
      R"(error appending proxy: duplicated proxy configuration found for extension key {"other" "" "https://s"})");

  ASSERT_EQ(Call("/extensions/echo/x", AppHeaders()).status, 200);
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(second.Count(), 0u);

  settings_->fail = true;
  auto unreadable = manager_->RegisterExtensions();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "error getting settings: settings unreadable");
}

TEST_F(ExtensionManagerTest, ConcurrentRequestsSeeOneWholeRegistry) {
  testecho::EchoServer backend;
  // Two versions of an extension with services for two clusters, each marking its requests;
  // a half-built registry would miss a service (400) or mix the marks.
  auto version = [&](const std::string& mark) {
    const std::string header = "  headers:\n  - name: X-Version\n    value: '" + mark + "'\n";
    return std::map<std::string, std::string>{
        {"echo", "services:\n- url: " + backend.url() + "\n  cluster:\n    server: " + kInCluster +
                     "\n" + header + "- url: " + backend.url() + "\n  cluster:\n    name: prod\n" +
                     header}};
  };
  rbac_->allowed.insert("applications get team/team-a/web");
  Configure(version("1"));

  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (int i = 0; !stop; ++i) {
      ::vuvedu::settings::VuveDUSettings s;
      s.extension_config = version(i % 2 == 0 ? "2" : "1");
      if (i % 5 == 4) s.extension_config["broken"] = "services: []\n";  // refused whole
      (void)manager_->UpdateExtensionRegistry(s);
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto res = t % 2 == 0 ? Call("/extensions/echo/x", AppHeaders())
                              : Call("/extensions/echo/x", AppHeaders("team-a:web", "team"));
        if (res.status != 200) {
          ++bad;
          continue;
        }
        auto mark = Echoed(res)["headers"].value("X-Version", nlohmann::json::array());
        if (mark != nlohmann::json::array({"1"}) && mark != nlohmann::json::array({"2"})) ++bad;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  updater.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(backend.Count(), 100u);
}

}  // namespace
}  // namespace vuvedu::server::extension
