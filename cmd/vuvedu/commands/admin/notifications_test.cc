// `admin notifications` through the built program: the configuration applied with kubectl to
// the fake cluster, templates rendered with what the test repository server says of the
// application, and sent to a loopback receiver.
#include "cmd/vuvedu/commands/admin/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "test/appcontroller/repo_server.h"
#include "test/echoserver/echoserver.h"
#include "test/env/temp_dir.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class NotificationsTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    repo_dir_.Write("guestbook/deploy.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n");
    Cluster().AddApplication("guestbook");
    Apply(R"(apiVersion: v1
kind: ConfigMap
metadata: {name: vuvedu-notifications-cm, namespace: vorncd}
data:
  service.webhook.hooks: |
    url: )" + receiver_.url() + R"(
  template.app-deployed: |
    message: '{{ .app.metadata.name }} is a {{ (call .repo.GetAppDetails).Type }} application'
    webhook:
      hooks:
        method: POST
        path: /deployed
        body: '{{ .app.metadata.name }}|{{ (call .repo.GetAppDetails).Type }}|{{ .secrets.token }}'
  trigger.on-deployed: |
    - when: app.status.sync.status == 'Synced'
      description: the application is in sync
      send: [app-deployed]
---
apiVersion: v1
kind: Secret
metadata: {name: vuvedu-notifications-secret, namespace: vorncd}
data: {token: czNjcmV0}
)");
  }

  // A subcommand of `admin notifications` against `repo`.
  e2e::Result Notifications(std::vector<std::string> args,
                            const testappcontroller::FolderRepoServer& repo, bool plaintext = true,
                            const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), {"admin", "notifications"});
    args.insert(args.end(), {"--vorncd-repo-server", repo.Address()});
    if (plaintext) args.push_back("--vorncd-repo-server-plaintext");
    return Run(args, env);
  }

  // Edits the application with `edit`, configures the template `name` as `text` (its YAML) and
  // renders it to the console against `repo`.
  e2e::Result NotifyWith(const std::function<void(json& app)>& edit, const std::string& name,
                         const std::string& text, const testappcontroller::FolderRepoServer& repo) {
    json app = Cluster().api().Get("dovivudu.re/v1alpha1", "Application", "vorncd", "guestbook");
    EXPECT_TRUE(app.is_object());
    edit(app);
    Cluster().api().Update(app);
    json cm = Cluster().api().Get("v1", "ConfigMap", "vorncd", "vuvedu-notifications-cm");
    EXPECT_TRUE(cm.is_object());
    cm["data"]["template." + name] = text;
    Cluster().api().Update(cm);
    return Notifications({"template", "notify", name, "guestbook"}, repo);
  }

  testenv::TempDir repo_dir_;
  testecho::EchoServer receiver_;
};

TEST_F(NotificationsTest, EverySubcommand) {
  testappcontroller::FolderRepoServer repo(repo_dir_.root());
  ASSERT_TRUE(repo.Start());

  auto templates = Notifications({"template", "get"}, repo);
  ASSERT_EQ(templates.status, 0) << templates.err;
  EXPECT_THAT(templates.out, HasSubstr("NAME          PREVIEW\n"));
  EXPECT_THAT(templates.out, HasSubstr("app-deployed  {{ .app.metadata.name }} is a"));

  auto triggers = Notifications({"trigger", "get"}, repo);
  ASSERT_EQ(triggers.status, 0) << triggers.err;
  EXPECT_THAT(triggers.out, HasSubstr("on-deployed"));
  EXPECT_THAT(triggers.out, HasSubstr("app-deployed"));

  auto ran = Notifications({"trigger", "run", "on-deployed", "guestbook"}, repo);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("app.status.sync.status == 'Synced'  true"));

  // To the console: the rendered notification, with the repository server's answer.
  auto console = Notifications({"template", "notify", "app-deployed", "guestbook"}, repo);
  ASSERT_EQ(console.status, 0) << console.err;
  EXPECT_THAT(console.out, HasSubstr("guestbook is a Directory application"));

  // To the webhook service: the loopback receiver gets it, the secret's value filled in.
  auto sent = Notifications(
      {"template", "notify", "app-deployed", "guestbook", "--recipient", "hooks"}, repo);
  ASSERT_EQ(sent.status, 0) << sent.err;
  auto seen = receiver_.Last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/deployed");
  EXPECT_EQ(seen->body, "guestbook|Directory|s3cret");
}

// A template that does not compile, and one whose key is no YAML, fail the commands that use
// them, naming them; every other command works as before.
TEST_F(NotificationsTest, ABrokenTemplateFailsOnlyWhereItIsUsed) {
  testappcontroller::FolderRepoServer repo(repo_dir_.root());
  ASSERT_TRUE(repo.Start());
  json cm = Cluster().api().Get("v1", "ConfigMap", "vorncd", "vuvedu-notifications-cm");
  ASSERT_TRUE(cm.is_object());
  cm["data"]["template.broken"] = "message: '{{ .app.metadata.name'\n";
  cm["data"]["template.unreadable"] = "message: [1\n";
  Cluster().api().Update(cm);

  auto templates = Notifications({"template", "get"}, repo);
  ASSERT_EQ(templates.status, 0) << templates.err;
  EXPECT_THAT(templates.out, HasSubstr("app-deployed  {{ .app.metadata.name }} is a"));
  EXPECT_THAT(templates.err, HasSubstr("warning: template broken: "));
  EXPECT_THAT(templates.err, HasSubstr("warning: template.unreadable: "));
  auto triggers = Notifications({"trigger", "run", "on-deployed", "guestbook"}, repo);
  ASSERT_EQ(triggers.status, 0) << triggers.err;
  EXPECT_THAT(triggers.out, HasSubstr("app.status.sync.status == 'Synced'  true"));
  auto fine = Notifications({"template", "notify", "app-deployed", "guestbook"}, repo);
  ASSERT_EQ(fine.status, 0) << fine.err;
  EXPECT_THAT(fine.out, HasSubstr("guestbook is a Directory application"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"template", "notify", "broken", "guestbook"}, "Error: template broken: "},
      {{"template", "get", "broken"}, "template broken: "},
      {{"template", "notify", "unreadable", "guestbook"}, "template.unreadable: "},
      {{"template", "get", "unreadable", "-o", "yaml"}, "template.unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    auto run = Notifications(c.args, repo);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_EQ(run.out, "");
  }
}

// The application reaches templates as the generic object it is in the cluster: its integers
// print and compare as integers, not as the floats of decoded parameters ("1e+06").
TEST_F(NotificationsTest, IntegersOfTheApplicationPrintAsIntegers) {
  testappcontroller::FolderRepoServer repo(repo_dir_.root());
  ASSERT_TRUE(repo.Start());
  auto console = NotifyWith(
      [](json& app) { app["spec"]["revisionHistoryLimit"] = 1000000; }, "app-history",
      "message: '{{ .app.metadata.name }} keeps {{ .app.spec.revisionHistoryLimit }} ({{ printf "
      "\"%d %T\" .app.spec.revisionHistoryLimit .app.spec.revisionHistoryLimit }})"
      "{{ if eq .app.spec.revisionHistoryLimit 1000000 }} at most{{ end }}'\n",
      repo);
  ASSERT_EQ(console.status, 0) << console.err;
  EXPECT_EQ(console.out, "message: guestbook keeps 1000000 (1000000 int64) at most\n");
}

// A text of the application counts as the text it is: an empty annotation is empty for
// `default`, `if` and `len`.
TEST_F(NotificationsTest, AnEmptyAnnotationIsEmpty) {
  testappcontroller::FolderRepoServer repo(repo_dir_.root());
  ASSERT_TRUE(repo.Start());
  auto console = NotifyWith(
      [](json& app) {
        app["metadata"]["annotations"]["notes"] = "";
        app["metadata"]["annotations"]["owner"] = "ops-team";
      },
      "app-notes",
      "message: '{{ $a := .app.metadata.annotations }}{{ .app.metadata.name }}: {{ $a.notes | "
      "default \"no notes\" }} ({{ len $a.notes }}){{ if $a.notes }} noted{{ end }}, owner "
      "{{ $a.owner }} ({{ len $a.owner }}){{ with $a.owner }} known{{ end }}'\n",
      repo);
  ASSERT_EQ(console.status, 0) << console.err;
  EXPECT_EQ(console.out, "message: 'guestbook: no notes (0), owner ops-team (8) known'\n");
}

TEST_F(NotificationsTest, StrictTLSTakesTheCertificatesOfTheConfigurationFolder) {
  testappcontroller::FolderRepoServer repo(repo_dir_.root(), /*tls=*/true);
  ASSERT_TRUE(repo.Start());
  testenv::TempDir conf;
  conf.Write("reposerver/tls/ca.crt", repo.CertificatePEM());
  const std::vector<std::string> notify = {"template", "notify", "app-deployed", "guestbook",
                                           "--vorncd-repo-server-strict-tls"};
  auto trusted = Notifications(notify, repo, false, {{"VUVEDU_APP_CONF_PATH", conf.root()}});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_THAT(trusted.out, HasSubstr("guestbook is a Directory application"));

  // Another folder's certificate: the server is not trusted and the template cannot render.
  testenv::TempDir other;
  testappcontroller::FolderRepoServer stranger(repo_dir_.root(), /*tls=*/true);
  ASSERT_TRUE(stranger.Start());
  other.Write("reposerver/tls/ca.crt", stranger.CertificatePEM());
  auto untrusted = Notifications(notify, repo, false, {{"VUVEDU_APP_CONF_PATH", other.root()}});
  EXPECT_NE(untrusted.status, 0);
  EXPECT_THAT(untrusted.out, ::testing::Not(HasSubstr("Directory")));

  // A certificate file that holds none ends the process through the plain logger.
  testenv::TempDir broken;
  broken.Write("reposerver/tls/tls.crt", "not a certificate\n");
  auto failed = Notifications(notify, repo, false, {{"VUVEDU_APP_CONF_PATH", broken.root()}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(std::regex_search(
      failed.err, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load tls certs: )")))
      << failed.err;
}

TEST_F(NotificationsTest, AConnectionThatCannotBeMadeEndsWithStatus1) {
  testappcontroller::FolderRepoServer repo(repo_dir_.root());
  ASSERT_TRUE(repo.Start());
  auto run = Notifications({"template", "get", "--kubeconfig", vuvedu_.home() + "/none"}, repo);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Failed to parse k8s config: "));
}

}  // namespace
}  // namespace vuvedu::commands::admin
