/*
 * Checks the deep links of applications and of their resources against the service that the live
 * fixture provides. A test stores link definitions with SetConfig, adds the applications, projects
 * or live objects it needs, calls ListLinks or ListResourceLinks and compares the resulting titles
 * and URLs in order. Writes reach the service's informers with a delay, so a test that depends on
 * cached state waits for it first. Links that fail to render are missing from the answer, and
 * their traces are counted in the captured log. The last test makes the same calls through a gRPC
 * connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/application/live_fixture.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Gives every test a service URL and complete settings, which the expected "managed" links of the
// application rely on, and adds helpers for projects and destinations.
class LinksTest : public LiveFixture {
 protected:
  void SetUp() override {
    LiveFixture::SetUp();
    SetConfig("url", "https://cd.example.com");
    // Settings without a server key are incomplete, and their URL is not used.
    auto secret = cp_.api().Get("v1", "Secret", cp_.ns(), "vuvedu-secret");
    secret["data"]["server.secretkey"] = "MDLvPcS7Lhv6ZTFgE7GzHw==";
    cp_.api().Update(secret);
    // Polls because the settings become usable some time after the writes. A fatal failure here
    // keeps the test body from running, so no test goes on with incomplete settings.
    ASSERT_TRUE(testenv::Eventually([&] { return bool(settings_->GetSettings()); }, 60s));
  }

  // "title url" of each link.
  static std::vector<std::string> Titles(const appsvc::LinksResponse& links) {
    std::vector<std::string> out;
    for (const auto& l : links.items) out.push_back(l.title + " " + l.url);
    return out;
  }

  // Waits until the project informer holds `name` at `version` or later.
  void WaitForProject(const std::string& name, const std::string& version) {
    auto lister = projects_->MakeLister({"dovivudu.re", "appprojects"});
    EXPECT_TRUE(testenv::Eventually(
        [&] {
          auto got = lister.Namespace(cp_.ns()).Get(name);
          // Compared as numbers, since as text "9" would sort after "10". An object without a
          // version counts as 0 and so keeps the wait going. Both versions have to be numeric, as
          // std::stoll throws otherwise.
          return got && std::stoll((**got)["metadata"].value("resourceVersion", "0")) >=
                            std::stoll(version);
        },
        60s))
        << "the project informer never saw " << name;
  }

  // Stores an application of `project` whose destination is `server`, namespace "default".
  void AddApp(const std::string& name, const std::string& project, const std::string& server) {
    // The application is created first and its server replaced by a second write; its destination
    // namespace stays as AddApplication set it.
    auto app = cp_.AddApplication(name, project);
    app["spec"]["destination"]["server"] = server;
    cp_.api().Update(app);
  }
};

// The first link reads the same application as both `.app` and `.application`. The "cluster" link
// appears only if the cluster's `config` is hidden from links, so its presence proves that the
// cluster was sanitized. The "prod-only" condition is false for the applications used here, which
// shows that a false condition drops a link.
constexpr char kAppLinks[] = R"(
- title: logs
  url: https://logs.example.com/{{.app.metadata.name}}/{{.application.spec.project}}
- title: cluster
  url: https://k8s.example.com/{{.cluster.name}}
  if: cluster.name == "in-cluster" && cluster.config == nil
- title: managed
  url: "{{.managedByURL}}/apps"
- title: prod-only
  url: https://prod.example.com
  if: app.spec.destination.namespace == "prod"
)";

// Application links see the application and its cluster; "managedByURL" is the application's
// annotation, else the service's URL. Without definitions there are no links.
TEST_F(LinksTest, ApplicationLinks) {
  // Runs before any definitions are stored, so the empty answer must come as a success and not as
  // an error about a missing key.
  auto none = service().ListLinks(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(none->items, IsEmpty());

  SetConfig("application.links", kAppLinks);
  auto got = service().ListLinks(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(got) << got.error().message();
  // Three of the four definitions remain, in the order in which they are defined; "managed" got
  // the URL stored by SetUp because the application has no annotation yet.
  EXPECT_THAT(Titles(*got), ElementsAre("logs https://logs.example.com/guestbook/default",
                                        "cluster https://k8s.example.com/in-cluster",
                                        "managed https://cd.example.com/apps"));

  auto app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "guestbook");
  app["metadata"]["annotations"]["zuzure.redodire.re/managed-by-url"] = "https://other.example.com";
  cp_.api().Update(app);
  got = service().ListLinks(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(got) << got.error().message();
  // Index 2 is "managed", after "logs" and "cluster"; the annotation now takes the place of the
  // service's URL.
  EXPECT_EQ(Titles(*got)[2], "managed https://other.example.com/apps");

  // The same request that succeeds for "alice", so only the caller can account for the refusal.
  auto refused = service().ListLinks(As("nobody"), {.name = "guestbook"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "permission denied");
}

// The "secret" condition keeps that link to Secrets, and its URL shows what links see of the data.
// The "project" link vanishes if tokens ever become visible. "managed" has no URL to use in
// resource links and so fails each time.
constexpr char kResourceLinks[] = R"(
- title: resource
  url: https://res.example.com/{{.resource.kind}}/{{.resource.metadata.name}}
- title: secret
  url: https://vault.example.com/{{.resource.data.password}}
  if: resource.kind == "Secret"
- title: project
  url: https://proj.example.com/{{.project.metadata.name}}
  if: project.status.jwtTokensByRole == nil
- title: managed
  url: "{{.managedByURL}}/resources"
)";

// Resource links see the resource (a Secret masked; the application itself when asked for),
// the application, its cluster and its project without tokens. The service's URL is not
// "managedByURL" here.
TEST_F(LinksTest, ResourceLinks) {
  SetConfig("resource.links", kResourceLinks);
  auto project = cp_.api().Get("dovivudu.re/v1alpha1", "AppProject", cp_.ns(), "default");
  // Gives the project a token to hide. Without one the condition of the "project" link would hold
  // even if nothing removed tokens.
  project["status"]["jwtTokensByRole"] = {{"ci", {{"items", {{{"iat", 1}, {"id", "t1"}}}}}}};
  project = cp_.api().Update(project);
  // Waits for the version returned by the update; with an older cached project, still without the
  // token, the test would pass without proving anything.
  WaitForProject("default", project["metadata"]["resourceVersion"]);
  auto web = AddLive(ConfigMap("web"));
  auto secret = AddLive({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                         {"data", {{"password", "c2VjcmV0"}}}});
  // Both objects go into the application's tree, so that requests for them are accepted as its
  // resources; the "elsewhere" request at the end shows the opposite.
  PublishTree("guestbook", {NodeOf(web), NodeOf(secret)});

  // Starts before the loop so that the count after it covers all three cases.
  testenv::LogCapture logs;
  struct Case {
    appsvc::ApplicationResourceRequest req;
    std::vector<std::string> links;
  };
  // A ConfigMap, a Secret and the application itself. The Secret is the one case with a "secret"
  // link, and its URL must hold the mask instead of the stored value. The last case names the
  // application as its own resource and needs no node in the tree.
  for (const Case& c : std::vector<Case>{
           {Request(web),
            {"resource https://res.example.com/ConfigMap/web",
             "project https://proj.example.com/default"}},
           {Request(secret),
            {"resource https://res.example.com/Secret/creds",
             "secret https://vault.example.com/++++++++",
             "project https://proj.example.com/default"}},
           {{.name = "guestbook",
           .resource_name = "guestbook",
           .group = "dovivudu.re",
           .kind = "Application"},
            {"resource https://res.example.com/Application/guestbook",
             "project https://proj.example.com/default"}},
       }) {
    SCOPED_TRACE(c.req.kind);
    auto got = service().ListResourceLinks(As("alice"), c.req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Titles(*got), c.links);
  }
  // The "managed" link rendered without a URL and was left out, with a logged reason.
  EXPECT_EQ(logs.Count("errors while evaluating resource deep links"), 3u);

  // This ConfigMap was neither added to the cluster nor published in the tree, and the caller is
  // told that the argument is invalid.
  auto missing = service().ListResourceLinks(As("alice"), Request(ConfigMap("elsewhere")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kInvalidArgument);
}

// A destination that cannot be resolved leaves out the cluster and the project; one that the
// project does not permit fails both calls.
TEST_F(LinksTest, Destinations) {
  SetConfig("application.links", kAppLinks);
  SetConfig("resource.links", kResourceLinks);
  // Allows any server but only the namespace "prod". The application "fenced" deploys to
  // "default", so its cluster resolves and is then refused because of the namespace.
  auto narrow = cp_.AddProject("narrow", json::parse(R"({"sourceRepos":["*"],
                               "destinations":[{"server":"*","namespace":"prod"}]})"));
  WaitForProject("narrow", narrow["metadata"]["resourceVersion"]);
  // No cluster is registered for this server, so resolving the destination fails before the
  // project's rules are consulted.
  AddApp("lost", "default", "https://nowhere.example.com");
  AddApp("fenced", "narrow", "https://kubernetes.default.svc");

  testenv::LogCapture logs;
  auto lost = service().ListLinks(As("admin"), {.name = "lost"});
  ASSERT_TRUE(lost) << lost.error().message();
  // The "cluster" link is lost because its condition reads a null cluster; the other two need only
  // the application and the service's URL.
  EXPECT_THAT(Titles(*lost), ElementsAre("logs https://logs.example.com/lost/default",
                                         "managed https://cd.example.com/apps"));
  // One warning for the unresolved destination and one line for the link that could not be
  // evaluated: the call succeeds, but both leave a trace.
  EXPECT_EQ(logs.Count("cannot validate cluster"), 1u);
  EXPECT_EQ(logs.Count("errorList while evaluating application deep links"), 1u);

  // The cluster exists here, so the answer is an error and not a shorter list of links.
  auto fenced = service().ListLinks(As("admin"), {.name = "fenced"});
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().message(), "error getting destination cluster");

  // The resource links of the application itself, read from the informer's cache.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return bool(
            apps_->MakeLister({"dovivudu.re", "applications"}).Namespace(cp_.ns()).Get("fenced"));
      },
      60s));
  // The application is found, yet the call fails with the same message, since both calls share the
  // destination check.
  auto fenced_resource = service().ListResourceLinks(
      As("admin"),
      {.name = "fenced", .resource_name = "fenced", .group = "dovivudu.re", .kind = "Application"});
  ASSERT_FALSE(fenced_resource);
  EXPECT_EQ(fenced_resource.error().message(), "error getting destination cluster");
}

// Links see the resource, the application and the project as generic objects, whose integers
// print as integers, not as the floats a decoded parameter holds ("1e+06").
TEST_F(LinksTest, IntegersOfTheObjectsPrintAsIntegers) {
  // Tests an integer in three ways: printed directly, where a float of 1000000 would give "1e+06";
  // through "%d", which does not accept a float; and compared with an integer constant, which adds
  // "big" only if the kinds match.
  SetConfig("resource.links", R"(
- title: scale
  url: https://scale.example.com/{{.resource.metadata.name}}?replicas={{.resource.spec.replicas}}&ready={{printf "%d" .resource.spec.minReadySeconds}}&{{if eq .resource.spec.replicas 1000000}}big{{end}}
)");
  // "%T" prints the type of the value, so the expected "int64" fails for a float even where the
  // digits would look right.
  SetConfig("application.links", R"(
- title: history
  url: https://history.example.com/{{.app.metadata.name}}?keep={{.app.spec.revisionHistoryLimit}}&kind={{printf "%T" .app.spec.revisionHistoryLimit}}
)");
  auto app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "guestbook");
  // Large enough to tell the two apart: a float of this value would print as "2e+07".
  app["spec"]["revisionHistoryLimit"] = 20000000;
  cp_.api().Update(app);
  auto web = AddLive({{"apiVersion", "apps/v1"},
                      {"kind", "Deployment"},
                      {"metadata", {{"name", "web"}, {"namespace", "default"}}},
                      {"spec",
                       {{"replicas", 1000000},
                        {"minReadySeconds", 30},
                        {"selector", {{"matchLabels", {{"app", "web"}}}}},
                        {"template",
                         {{"metadata", {{"labels", {{"app", "web"}}}}},
                          {"spec", {{"containers", {{{"name", "web"}, {"image", "nginx"}}}}}}}}}}});
  PublishTree("guestbook", {NodeOf(web)});

  auto resource = service().ListResourceLinks(As("alice"), Request(web));
  ASSERT_TRUE(resource) << resource.error().message();
  EXPECT_THAT(Titles(*resource),
              ElementsAre("scale https://scale.example.com/web?replicas=1000000&ready=30&big"));
  auto links = service().ListLinks(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_THAT(
      Titles(*links),
      ElementsAre("history https://history.example.com/guestbook?keep=20000000&kind=int64"));
}

// Both calls are served over gRPC (in core mode the command line's client calls them so).
TEST_F(LinksTest, ServedOverGRPC) {
  SetConfig("application.links", kAppLinks);
  SetConfig("resource.links", kResourceLinks);
  grpcharness::Harness harness;
  // Puts the claims of "alice" into the call's context in place of a login, because the service
  // takes the caller from there.
  harness.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
    call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                        nlohmann::json{{"sub", "alice"}, {"iss", "vuvedu"}}));
    return next(call);
  });
  service().Register(harness.registry());
  ASSERT_TRUE(harness.Start());
  auto conn = harness.Connect();
  auto app =
      grpc::Invoke(conn, appsvc::kListLinks, {}, appsvc::ListAppLinksRequest{.name = "guestbook"});
  ASSERT_TRUE(app) << app.error().message();
  // Checking the first link is enough here, as the other tests cover the content; "logs" and
  // "resource" come first and have no condition.
  EXPECT_EQ(Titles(*app)[0], "logs https://logs.example.com/guestbook/default");
  // Asks for the application itself, so this test needs neither a live object nor a published
  // tree.
  auto resource = grpc::Invoke(conn, appsvc::kListResourceLinks, {},
                               appsvc::ApplicationResourceRequest{.name = "guestbook",
                                                                  .resource_name = "guestbook",
                                                                  .group = "dovivudu.re",
                                                                  .kind = "Application"});
  ASSERT_TRUE(resource) << resource.error().message();
  EXPECT_EQ(Titles(*resource)[0], "resource https://res.example.com/Application/guestbook");
  harness.Stop();
}

}  // namespace
}  // namespace vuvedu::server::application
