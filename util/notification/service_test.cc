/*
 * Runs the template data service and the notification settings end to end against a test control
 * plane, a repository server over a scratch git repository and, in the second test, an HTTP
 * backend. SetUp builds the repository and the server first and then the service that both tests
 * share. The first test calls the service directly and also checks what the repository server was
 * asked. The second feeds configuration through kubectl and the informers into a factory, sends a
 * webhook and compares the rendered body. Cluster changes arrive there asynchronously, so it polls
 * until the expected text shows up.
 */
#include "util/notification/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/application.h"
#include "platform/kube/informer.h"
#include "platform/kube/status.h"
#include "platform/notifications/notifications.h"
#include "reposerver/apiclient/clientset.h"
#include "test/controlplane/controlplane.h"
#include "test/echoserver/echoserver.h"
#include "test/env/eventually.h"
#include "test/fakekube/kubectl.h"
#include "test/gitserver/gitserver.h"
#include "test/manifestpeers/peers.h"
#include "util/notification/settings.h"

namespace vuvedu::notification {
namespace {

using nlohmann::json;

// A control plane with a real repository behind the test repository server, and the template
// data service over both.
class TemplateData : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = std::move(*dir);
    auto repo = testgit::MakeBareRepo(dir_->path());
    ASSERT_TRUE(repo) << repo.error().message();
    repo_ = *repo;
    // This tag on the only commit the tests ask about is where the expected "v1.0" in the commit
    // metadata and in the webhook body comes from.
    ASSERT_TRUE(testgit::Git(repo_.path, {"tag", "v1.0", repo_.commit}, {}));

    // The chart's image.tag differs from the "v2" in Application(), so a test can tell the
    // application's override from the value reported by the server.
    repoapi::RepoAppDetailsResponse helm{.type = "Helm"};
    helm.helm = repoapi::HelmAppSpec{.name = "guestbook",
                                     .value_files = {"values.yaml"},
                                     .parameters = {{"image.tag", "chart-default"}},
                                     .values = "replicas: 1\n"};
    repo_server_ = std::make_unique<manifestpeers::RepoServer>(
        manifestpeers::RepoServerOptions{.git_dir = repo_.path, .app_details = helm});
    ASSERT_TRUE(repo_server_->Start());
    // One client fills both roles here, storage and settings as well as projects.
    auto service = NewVuveDUService(cp_.kube().Client(), cp_.kube().Client(), cp_.ns(),
                                    reposerver::apiclient::NewRepoServerClientset(
                                        repo_server_->Address(), 10, {.disable_tls = true}));
    ASSERT_TRUE(service) << service.error().message();
    service_ = *service;
  }

  // The revision in the status is the scratch repository's real commit, which lets a template pass
  // .app.status.sync.revision to GetCommitMetadata and get an answer. The URL serves as the
  // repository's name in queries and in FullNameByRepoURL, while the commit facts are compared
  // with the local repository.
  json Application() const {
    return {{"apiVersion", "dovivudu.re/v1alpha1"},
            {"kind", "Application"},
            {"metadata", {{"name", "guestbook"}, {"namespace", cp_.ns()}}},
            {"spec",
             {{"project", "default"},
              {"source",
               {{"repoURL", "https://git.example.com/org/guestbook.git"},
                {"path", "chart"},
                {"targetRevision", "main"},
                {"helm", {{"parameters", {{{"name", "image.tag"}, {"value", "v2"}}}}}}}},
              {"destination", {{"server", "https://kubernetes.default.svc"}}}}},
            {"status", {{"sync", {{"revision", repo_.commit}}}}}};
  }

  // Members are destroyed in reverse order: the service goes first and closes its connection, then
  // the repository server, then the directory that server reads, and the control plane last.
  testcp::ControlPlane cp_;
  std::unique_ptr<testgit::ScratchDir> dir_;
  testgit::Repo repo_;
  std::unique_ptr<manifestpeers::RepoServer> repo_server_;
  std::shared_ptr<Service> service_;
};

TEST_F(TemplateData, AnswersFromTheRepositoryServerAndTheCluster) {
  auto app = codec::FromJSONValue<v1alpha1::Application>(Application());
  ASSERT_TRUE(app);
  auto details = service_->GetAppDetails({}, *app);
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->type, "Helm");
  ASSERT_TRUE(details->helm);
  // "v2" is the source's own parameter; "chart-default" here would mean the server's parameter had
  // won.
  EXPECT_EQ(details->helm->GetParameterValueByName("image.tag"), "v2");
  EXPECT_EQ(details->helm->spec.value_files, std::vector<std::string>{"values.yaml"});
  auto asked = repo_server_->Received().details;
  // Exactly one request is expected, so asked[0] below is known to be the one made by this call.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].app_name, "guestbook");
  EXPECT_EQ(asked[0].repo->repo, "https://git.example.com/org/guestbook.git");
  EXPECT_EQ(asked[0].source->path, "chart");
  EXPECT_TRUE(asked[0].kustomize_options);
  EXPECT_TRUE(asked[0].helm_options);
  // The service never fills ref_sources, so the server must see none.
  EXPECT_TRUE(asked[0].ref_sources.empty());

  auto commit = service_->GetCommitMetadata({}, "https://git.example.com/org/guestbook.git",
                                            repo_.commit, "default");
  ASSERT_TRUE(commit) << commit.error().message();
  // The format joins author and message with "|", just as the comparison below does. Both %B and
  // git's own output end in newlines, so all trailing ones are stripped before comparing.
  auto log = testgit::Git(repo_.path, {"log", "-1", "--format=%an <%ae>|%B", repo_.commit}, {});
  ASSERT_TRUE(log);
  std::string want = *log;
  while (want.ends_with("\n")) want.pop_back();
  EXPECT_EQ(commit->author + "|" + commit->message, want);
  EXPECT_EQ(commit->tags, std::vector<std::string>{"v1.0"});
  EXPECT_NE(commit->date, codec::Time{});
  EXPECT_EQ(repo_server_->Received().revision_metadata.at(0).revision, repo_.commit);

  // The project is added only now, since the calls above don't read it. The empty name in the next
  // call must resolve to "default".
  cp_.AddProject("default", {{"sourceRepos", {"*"}}});
  auto project = service_->GetAppProject({}, "", cp_.ns());
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ((*project)["metadata"]["name"], "default");
  auto missing = service_->GetAppProject({}, "nope", cp_.ns());
  ASSERT_FALSE(missing);
  // Checks both halves of the error: the added prefix at position 0 and, below, the not-found kind
  // that has to survive the wrapping.
  EXPECT_EQ(missing.error().message().rfind("cannot get application project ", 0), 0u)
      << missing.error().message();
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
}

// The whole way of one notification: the configuration read through the informers as kubectl
// changes it, the variables of the application, a webhook template that calls the repository
// and time functions, and the send to a real HTTP backend.
TEST_F(TemplateData, SendsAWebhookRenderedWithRepositoryFacts) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  testecho::EchoServer backend;
  auto client = cp_.kube().Client();
  auto secrets = NewSecretInformer(*client, cp_.ns(), kSecretName);
  auto config_maps = NewConfigMapInformer(*client, cp_.ns(), kConfigMapName);
  // With self_service false the secret's data is bound as .secrets, which the template reads
  // below.
  notifications::Factory factory(GetFactorySettings(service_, kSecretName, kConfigMapName, false),
                                 cp_.ns(), secrets, config_maps);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Each thread holds its own copy of the context. The lambdas take no stop token, so the stop
  // request a jthread makes on destruction doesn't reach Run; only the context can end it.
  std::jthread run_secrets([&, ctx = ctx] { secrets->Run(ctx); });
  std::jthread run_config_maps([&, ctx = ctx] { config_maps->Run(ctx); });
  // An unrelated config map stays out of the informer's cache.
  auto apply = [&](const json& object) {
    auto run = fakekube::RunKubectl(cp_.kube(), "apply -f -", object.dump());
    EXPECT_EQ(run.code, 0) << run.output;
  };
  apply({{"apiVersion", "v1"},
         {"kind", "ConfigMap"},
         {"metadata", {{"name", "other"}, {"namespace", cp_.ns()}}},
         {"data", {{"trigger.x", "- when: 'true'"}}}});
  // The only config map applied so far has another name, so the factory must still report its own
  // as not found.
  auto missing = factory.GetAPI(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error())) << missing.error().message();

  // Values that change from run to run are reduced to fixed ones: the date to the length of its
  // RFC 3339 text, 20 characters in the form 2006-01-02T15:04:05Z, and the current time to the
  // result of a comparison. The text must stay free of single quotes, because the manifest below
  // puts it inside a single-quoted YAML string.
  const std::string body =
      "{{ $d := call .repo.GetAppDetails }}{{ $c := call .repo.GetCommitMetadata "
      ".app.status.sync.revision }}"
      "{{ .app.metadata.name }}|{{ $d.Type }}|{{ (index $d.Helm.HelmParameterOverrides 0).Value "
      "}}|{{ $c.Author }}|{{ index $c.Tags 0 }}|{{ date .time.RFC3339 $c.Date | len }}|"
      "{{ call .repo.FullNameByRepoURL .app.spec.source.repoURL }}|{{ .secrets.token }}|"
      "{{ .context.notificationType }}|{{ gt (call .time.Now | unixEpoch | atoi) 1700000000 }}";
  // The name "hooks" ties three places together: the key service.webhook.hooks, the section under
  // webhook in the template, and the destination used by `send`. A mismatch would leave the
  // template without a path and body for that service.
  json manifest = {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", kConfigMapName}, {"namespace", cp_.ns()}}},
                   {"data",
                    {{"service.webhook.hooks", "url: " + backend.url()},
                     {"template.deployed",
                      "webhook:\n  hooks:\n    path: /deployed\n    body: '" + body + "'"}}}};
  apply(manifest);
  apply({{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"metadata", {{"name", kSecretName}, {"namespace", cp_.ns()}}},
         {"data", {{"token", "Zmlyc3Q="}}}});  // "first"

  // Asks the factory for the API on every attempt instead of keeping one, so that each send can
  // pick up configuration the informers have received since the last.
  auto send = [&]() -> errors::Status {
    auto api = factory.GetAPI(ctx);
    if (!api) return std::unexpected(api.error());
    auto vars = (*api)->GetVars(Application(), {"hooks", ""});
    return (*api)->Send(ctx, vars, {"deployed"}, {"hooks", ""});
  };
  // The config map and the secret reach their informers independently, so early attempts may fail
  // or render without the token. Waiting for "|first|" shows that both have arrived.
  ASSERT_TRUE(testenv::Eventually([&] {
    return send().has_value() && backend.Last() &&
           backend.Last()->body.find("|first|") != std::string::npos;
  }));
  const std::string author = *testgit::Git(repo_.path, {"log", "-1", "--format=%an <%ae>"}, {});
  EXPECT_EQ(backend.Last()->target, "/deployed");
  // Field by field: the application's name, the type, the override, the author, the tag, the
  // date's length, the repository's full name, the token, the destination's service as
  // notificationType, and the time comparison.
  EXPECT_EQ(backend.Last()->body,
            "guestbook|Helm|v2|" + author + "|v1.0|20|org/guestbook|first|hooks|true");

  // A changed secret reaches the next notification.
  auto patched = fakekube::RunKubectl(
      cp_.kube(), "patch secret " + std::string(kSecretName) + " -n " + cp_.ns() +
                      " --type merge -p '{\"data\":{\"token\":\"c2Vjb25k\"}}'");
  ASSERT_EQ(patched.code, 0) << patched.output;
  // Earlier sends may still render the old token, hence the polling. Last() needs no null check
  // here because the first wait already saw a request.
  EXPECT_TRUE(testenv::Eventually([&] {
    return send().has_value() && backend.Last()->body.find("|second|") != std::string::npos;
  }));
  // Must come before the end of the scope, where the two threads are joined; their Run calls work
  // on this context.
  cancel();
}

}  // namespace
}  // namespace vuvedu::notification
