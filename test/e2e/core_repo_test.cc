// The `repo` and `repocreds` families in core mode, end to end: the built program runs the API
// server in its own process against a fake cluster, reaches the cluster's repository server
// (the test one, which asks real Git with the credentials it is sent) through the pod's port
// forward over TLS, and keeps connection states in the cluster's real Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/appcontroller/appcontroller.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/gitserver/gitserver.h"
#include "test/manifestpeers/peers.h"
#include "test/redisserver/server.h"
#include "util/base64/base64.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CoreRepoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    ASSERT_TRUE(testgit::MakeBareRepo(dir_->path()));
    auto https =
        testgit::HTTPSServer::Start(dir_->path(), {.username = "alice", .password = "s3cret"});
    ASSERT_TRUE(https) << https.error().message();
    https_ = std::move(*https);
    auto daemon = testgit::Daemon::Start(dir_->path());
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
  }

  // The repository server (trusting `known_hosts` for SSH; its manifest generation failing
  // with `generate_error` when set), the cluster's Redis and the program's environment.
  void StartCluster(std::string known_hosts = "", std::string generate_error = "") {
    repo_ = std::make_unique<manifestpeers::RepoServer>(manifestpeers::RepoServerOptions{
        .tls = true,
        .generate_error = std::move(generate_error),
        .real_git = true,
        .git_trust = {.ca_pem = https_->cert_pem(), .known_hosts = std::move(known_hosts)}});
    ASSERT_TRUE(repo_->Start());
    cp_.AddReadyPod("vuvedu-repo-server-0", {{"app.kubernetes.io/name", "vuvedu-repo-server"}},
                    8081, repo_->Port());
    redis_ = StartClusterRedis(cp_);
    ASSERT_TRUE(redis_);
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  Result Run(std::vector<std::string> args) {
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  // The repository secrets of the control plane, by URL.
  std::map<std::string, json> RepoSecrets() {
    std::map<std::string, json> out;
    json list = KubectlJSON(
        cp_, {"get", "secrets", "-n", cp_.ns(), "-l", "zuzure.redodire.re/secret-type=repository"});
    for (const auto& s : list.value("items", json::array())) {
      json data = json::object();
      for (const auto& [k, v] : s["data"].items()) data[k] = *base64::Decode(v.get<std::string>());
      out[data.value("url", "")] = data;
    }
    return out;
  }

  // "https://<user_info>@127.0.0.1:<port>/<name>" of the HTTPS Git server.
  std::string WithUser(const std::string& user_info, const std::string& name) const {
    return "https://" + user_info + "@" + https_->URL(name).substr(std::string("https://").size());
  }

  // The connection-state keys in the cluster's Redis.
  std::vector<std::string> StateKeys() {
    std::istringstream lines(redis_->Cli({"--scan", "--pattern", "repo|*"}));
    std::vector<std::string> keys;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) keys.push_back(line);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::unique_ptr<testgit::ScratchDir> dir_;
  std::unique_ptr<testgit::HTTPSServer> https_;
  std::unique_ptr<testgit::Daemon> daemon_;
  testcp::ControlPlane cp_;
  std::unique_ptr<manifestpeers::RepoServer> repo_;
  std::unique_ptr<testredis::Server> redis_;
  Program vuvedu_;
};

// HTTPS with user and password: refused by Git with a wrong password, added with the right one
// (tested twice: the access check and the create), refused when it differs from what is stored
// unless --upsert; listed and read with the connection state Git decided, kept in Redis under
// its versioned key for the cache's lifetime, and removed with its state.
TEST_F(CoreRepoE2E, HTTPSRepositoryAddListGetRemove) {
  StartCluster();
  const std::string url = https_->URL("repo.git");

  auto wrong = Run({"repo", "add", url, "--username", "alice", "--password", "guess"});
  EXPECT_EQ(wrong.status, 20);
  EXPECT_THAT(wrong.err, HasSubstr("Authentication failed"));
  EXPECT_TRUE(RepoSecrets().empty());

  auto added = Run({"repo", "add", url, "--username", "alice", "--password", "s3cret"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Repository '" + url + "' added\n");
  EXPECT_EQ(repo_->Received().tested.size(), 3u);
  auto secrets = RepoSecrets();
  ASSERT_EQ(secrets.count(url), 1u);
  EXPECT_EQ(secrets[url]["password"], "s3cret");

  auto differs =
      Run({"repo", "add", url, "--username", "alice", "--password", "s3cret", "--name", "shop"});
  EXPECT_EQ(differs.status, 20);
  EXPECT_THAT(differs.err,
              HasSubstr("existing repository spec is different; use upsert flag to force update; "
                        "difference in keys \\\"name\\\""));
  auto upserted = Run({"repo", "add", url, "--username", "alice", "--password", "s3cret", "--name",
                       "shop", "--upsert"});
  ASSERT_EQ(upserted.status, 0) << upserted.err;
  EXPECT_EQ(RepoSecrets()[url]["name"], "shop");

  // A project-scoped repository: the access check tests it, the create does not.
  const std::string scoped = daemon_->URL("repo.git");
  const size_t tests_before = repo_->Received().tested.size();
  auto project = Run({"repo", "add", scoped, "--project", "default"});
  ASSERT_EQ(project.status, 0) << project.err;
  EXPECT_EQ(repo_->Received().tested.size(), tests_before + 1);
  EXPECT_EQ(RepoSecrets()[scoped]["project"], "default");

  // One stored out of band that Git cannot reach.
  const std::string missing = daemon_->URL("missing.git");
  cp_.api().Create({{"apiVersion", "v1"},
                    {"kind", "Secret"},
                    {"metadata",
                     {{"name", "repo-missing"},
                      {"namespace", cp_.ns()},
                      {"labels", {{"zuzure.redodire.re/secret-type", "repository"}}}}},
                    {"data", {{"url", base64::Encode(missing)}}}});

  auto list = Run({"repo", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto rows = TableRows(list.out);
  // CREDS: the stored credentials are not shown, but that there are some is.
  EXPECT_TRUE(rows.contains("git shop " + url + " false false false true Successful")) << list.out;
  EXPECT_TRUE(rows.contains("git " + scoped + " false false false false Successful default"))
      << list.out;
  const std::string failed =
      "git " + missing + " false false false false Failed Unable to connect to repository: ";
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const std::string& r) { return r.starts_with(failed); });
  ASSERT_NE(row, rows.end()) << list.out;
  EXPECT_THAT(*row, HasSubstr("repository not exported"));
  EXPECT_THAT(list.out, Not(HasSubstr("s3cret")));

  // The states in the cluster's Redis: versioned, compressed, with the cache's lifetime.
  const std::vector<std::string> keys = StateKeys();
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "repo|" + missing + "||connection-state|1.8.3.gz",
                      "repo|" + scoped + "|default|connection-state|1.8.3.gz",
                      "repo|" + url + "||connection-state|1.8.3.gz",
                  }));
  const int ttl = std::stoi(redis_->Cli({"TTL", "repo|" + url + "||connection-state|1.8.3.gz"}));
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);

  // A second listing answers from the cache; a hard refresh tests again.
  const size_t tested = repo_->Received().tested.size();
  ASSERT_EQ(Run({"repo", "list", "-o", "url"}).status, 0);
  EXPECT_EQ(repo_->Received().tested.size(), tested);
  ASSERT_EQ(Run({"repo", "list", "--refresh", "hard", "-o", "url"}).status, 0);
  EXPECT_EQ(repo_->Received().tested.size(), tested + 3);

  auto got = Run({"repo", "get", url, "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  json repo = json::parse(got.out);
  EXPECT_EQ(repo["repo"], url);
  EXPECT_EQ(repo["connectionState"]["status"], "Successful");
  EXPECT_FALSE(repo.contains("password"));
  EXPECT_EQ(repo["hasCredentials"], true);
  auto hidden = Run({"repo", "get", https_->URL("other.git")});
  EXPECT_EQ(hidden.status, 20);
  EXPECT_THAT(hidden.err, HasSubstr("permission denied"));

  auto removed = Run({"repo", "rm", url});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Repository '" + url + "' removed\n");
  EXPECT_EQ(RepoSecrets().count(url), 0u);
  EXPECT_EQ(StateKeys().size(), 2u);
}

// A password written into a repository or proxy URL: the URL stays the record's key in what
// the commands print, but no log line or error text shows the password, and `repo add` warns
// that everyone who may read the repository sees it.
TEST_F(CoreRepoE2E, PasswordsWrittenIntoURLsStayOutOfLogsAndErrors) {
  StartCluster();
  auto with_user = [&](const std::string& user_info, const std::string& name) {
    return WithUser(user_info, name);
  };
  const std::string url = with_user("alice:s3cret", "repo.git");
  const std::string shown = with_user("alice:xxxxx", "repo.git");
  auto no_password = [](const Result& run, const std::string& password) {
    EXPECT_THAT(run.err, Not(HasSubstr(password))) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr(password))) << run.out;
  };

  // Git refuses the wrong password; its failure, relayed to the command, names the URL.
  auto wrong = Run({"repo", "add", with_user("alice:guess", "repo.git"), "--loglevel", "debug"});
  EXPECT_EQ(wrong.status, 20);
  EXPECT_THAT(wrong.err, HasSubstr("alice:xxxxx@"));
  no_password(wrong, "guess");

  auto added = Run({"repo", "add", url, "--loglevel", "debug"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Repository '" + url + "' added\n");
  EXPECT_THAT(added.err, HasSubstr("The repository URL " + shown +
                                   " holds a password, which everyone who may read the "
                                   "repository will see: give it with --password instead"));
  EXPECT_THAT(added.err, Not(HasSubstr("s3cret")));

  // Read back under its key.
  auto got = Run({"repo", "get", url, "-o", "json", "--loglevel", "debug"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["repo"], url);
  auto listed = Run({"repo", "list", "-o", "url"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, url + "\n");

  // Errors about such URLs, from the repository service and the credential templates' own.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // shown in the error, with the password hidden
    std::string password;
  };
  const Case cases[] = {
      {{"repo", "get", url, "--project", "other"},
       "repository not found for url \\\"" + shown + "\\\" and project \\\"other\\\"",
       "s3cret"},
      {{"repo", "get", with_user("alice:s3cret", "other.git")}, "permission denied", "s3cret"},
      {{"repocreds", "rm", "https://carol:t0ken@127.0.0.1:1/"},
       "repository credentials 'https://carol:xxxxx@127.0.0.1:1/' not found",
       "t0ken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--loglevel", "debug"});
    auto failed = Run(args);
    EXPECT_EQ(failed.status, 20);
    EXPECT_THAT(failed.err, HasSubstr(c.error));
    no_password(failed, c.password);
  }

  // A proxy URL with a password is shown to readers too; there is no flag to keep it apart.
  auto proxied = Run({"repo", "add", https_->URL("repo.git"), "--username", "alice", "--password",
                      "s3cret", "--proxy", "http://bob:pr0xy@127.0.0.1:1", "--loglevel", "debug"});
  EXPECT_THAT(proxied.err, HasSubstr("The proxy URL http://bob:xxxxx@127.0.0.1:1 holds a password, "
                                     "which everyone who may read the repository will see"));
  no_password(proxied, "pr0xy");

  // `repocreds add` warns as `repo add` does, also of a password written with a raw "/".
  const struct {
    std::string url, shown;
  } templates[] = {{"https://carol:t0ken@127.0.0.1:1/", "https://carol:xxxxx@127.0.0.1:1/"},
                   {"https://carol:t0/ken@127.0.0.1:1/", "https://carol:xxxxx@127.0.0.1:1/"}};
  for (const auto& t : templates) {
    SCOPED_TRACE(t.url);
    auto creds = Run({"repocreds", "add", t.url, "--loglevel", "debug"});
    ASSERT_EQ(creds.status, 0) << creds.err;
    EXPECT_THAT(creds.err, HasSubstr("The repository credentials URL " + t.shown +
                                     " holds a password, which everyone who may read the "
                                     "repository credentials will see: give it with --password "
                                     "instead"));
    // The answer names the template by its URL, whole.
    EXPECT_EQ(creds.out, "Repository credentials for '" + t.url + "' added\n");
    EXPECT_THAT(creds.err, Not(HasSubstr("t0"))) << creds.err;
  }
  auto missing = Run({"repocreds", "rm", "https://carol:t0/ken@127.0.0.1:2/"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err,
              HasSubstr("repository credentials 'https://carol:xxxxx@127.0.0.1:2/' not found"));
  no_password(missing, "t0");
}

// Failing application commands whose source URL holds a password: the errors that validation,
// manifest generation and the repository server pass on, and what the cluster's controller
// stores as conditions and operation messages, hide it; each error is said once, in the
// command's own line, while the server's line for the call waits for a raised log level.
TEST_F(CoreRepoE2E, ApplicationFailuresHidePasswordsWrittenIntoURLs) {
  const std::string url = WithUser("alice:s3cret", "repo.git");
  const std::string shown = WithUser("alice:xxxxx", "repo.git");
  // As a repository server names what it could not find.
  const std::string not_found = "repository not found: " + url;
  StartCluster("", not_found);
  const std::string dest = cp_.kube().URL();
  // The cluster's controller renders through a repository server of its own, which works at
  // first: the comparison of "stored" succeeds, so that its managed resources can be read.
  manifestpeers::RepoServer working_repo;
  ASSERT_TRUE(working_repo.Start());
  auto controller = std::make_unique<testappcontroller::AppController>(
      testappcontroller::Options{.kube = &cp_.kube(),
                                 .ns = cp_.ns(),
                                 .repo_server = working_repo.Address(),
                                 .state_cache_client = ClusterRedisCache(*redis_)});
  ASSERT_TRUE(controller->Start());
  ASSERT_TRUE(controller->RegisterCluster(dest, "dest"));
  // Kept by the cluster as the user wrote it: the record's key.
  cp_.api().Create({{"apiVersion", "dovivudu.re/v1alpha1"},
                    {"kind", "Application"},
                    {"metadata", {{"name", "stored"}, {"namespace", cp_.ns()}}},
                    {"spec",
                     {{"project", "default"},
                      {"source", {{"repoURL", url}, {"path", "guestbook"}}},
                      {"destination", {{"server", dest}, {"namespace", "pw"}}}}}});
  ASSERT_TRUE(controller->Refresh("stored"));
  controller->Run(std::chrono::milliseconds(100));
  auto narrow = Run(
      {"proj", "create", "narrow", "--src", "https://elsewhere.example/*", "--dest", dest + ",pw"});
  ASSERT_EQ(narrow.status, 0) << narrow.err;

  const std::vector<std::string> create = {"app", "create",           "pw",        "--repo",
                                           url,   "--path",           "guestbook", "--dest-server",
                                           dest,  "--dest-namespace", "pw"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto wrong_password = create;
  wrong_password[4] = WithUser("alice:s3cre7", "repo.git");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // said once, with the password hidden
  };
  const Case cases[] = {
      {"create, generation fails", create,
       "Unable to generate manifests in guestbook: rpc error: code = InvalidArgument desc = "
       "repository not found: " +
           shown},
      {"create, wrong password", wrong_password,
       "repository not accessible: repositories not accessible: &Repository{Repo: \\\"" +
           WithUser("alice:xxxxx", "repo.git")},
      {"create, not permitted", with(create, {"--project", "narrow", "--validate=false"}),
       "application repo " + shown + " is not permitted in project 'narrow'"},
      {"set",
       {"app", "set", "stored", "--path", "other"},
       "Unable to generate manifests in other: rpc error: code = InvalidArgument desc = "
       "repository not found: " +
           shown},
      {"manifests",
       {"app", "manifests", "stored", "--revision", "HEAD"},
       "rpc error: code = InvalidArgument desc = repository not found: " + shown},
      {"manifests over gRPC-web",
       {"app", "manifests", "stored", "--revision", "HEAD", "--grpc-web"},
       "rpc error: code = InvalidArgument desc = repository not found: " + shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = Run(c.args);
    EXPECT_EQ(failed.status, 20);
    EXPECT_EQ(Occurrences(failed.err, c.error), 1u) << failed.err;
    EXPECT_EQ(Occurrences(failed.err, "level="), 1u) << failed.err;
    EXPECT_THAT(failed.err, Not(HasSubstr("finished call")));
    for (const auto* text : {&failed.out, &failed.err}) {
      EXPECT_THAT(*text, Not(HasSubstr("s3cre"))) << *text;
    }
  }
  EXPECT_EQ(cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "pw"), nullptr);

  // A raised level shows the server's line for the call, where its other lines go.
  auto raised = Run({"app", "manifests", "stored", "--revision", "HEAD", "--loglevel", "info"});
  EXPECT_EQ(raised.status, 20);
  const auto call = raised.err.find("grpc.error=");
  ASSERT_NE(call, std::string::npos) << raised.err;
  const auto line_start = raised.err.rfind('\n', call) + 1;
  const std::string line = raised.err.substr(line_start, raised.err.find('\n', call) - line_start);
  EXPECT_THAT(line, HasSubstr("level=info msg=\"finished call\""));
  EXPECT_THAT(line, HasSubstr("repository not found: " + shown));
  EXPECT_THAT(raised.err, Not(HasSubstr("s3cret")));

  // Then the controller's repository server fails too: its comparison and the sync it runs for
  // `app sync` store the error.
  controller.reset();
  manifestpeers::RepoServer failing_repo({.generate_error = not_found});
  ASSERT_TRUE(failing_repo.Start());
  controller = std::make_unique<testappcontroller::AppController>(
      testappcontroller::Options{.kube = &cp_.kube(),
                                 .ns = cp_.ns(),
                                 .repo_server = failing_repo.Address(),
                                 .state_cache_client = ClusterRedisCache(*redis_)});
  ASSERT_TRUE(controller->Start());
  controller->Run(std::chrono::milliseconds(100));
  auto synced = Run({"app", "sync", "stored", "--timeout", "60"});
  auto stored_conditions = [&] {
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "stored");
    return app.is_object() &&
           !app.value("status", json::object()).value("conditions", json::array()).empty();
  };
  EXPECT_TRUE(testenv::Eventually(stored_conditions));
  controller->Stop();
  EXPECT_NE(synced.status, 0);
  EXPECT_THAT(synced.out, HasSubstr("repository not found: " + shown));
  EXPECT_THAT(synced.err, Not(HasSubstr("s3cret"))) << synced.err;
  // The details name the source by its URL, whole; nothing else shows the password.
  const std::string source_line = "- Repo:             " + url + "\n";
  std::string details = synced.out;
  ASSERT_NE(details.find(source_line), std::string::npos) << details;
  details.erase(details.find(source_line), source_line.size());
  EXPECT_THAT(details, Not(HasSubstr("s3cret"))) << details;

  const json app = KubectlJSON(cp_, {"get", "applications", "stored", "-n", cp_.ns()});
  ASSERT_TRUE(app.is_object());
  EXPECT_EQ(app["spec"]["source"]["repoURL"], url);
  const json& status = app["status"];
  EXPECT_EQ(status["operationState"]["phase"], "Error");
  std::vector<std::string> messages = {status["operationState"].value("message", "")};
  for (const auto& condition : status.value("conditions", json::array())) {
    messages.push_back(condition.value("message", ""));
  }
  ASSERT_EQ(messages.size(), 2u) << status.dump();
  for (const auto& message : messages) {
    EXPECT_THAT(message, HasSubstr("repository not found: " + shown));
    EXPECT_THAT(message, Not(HasSubstr("s3cret")));
  }
}

// SSH with a private key, the server's host key trusted by the repository server.
TEST_F(CoreRepoE2E, SSHRepositoryWithAPrivateKey) {
  if (!testgit::HaveSSHD()) GTEST_SKIP() << "sshd is not installed (openssh-server)";
  auto ssh = testgit::SSHServer::Start(dir_->path());
  ASSERT_TRUE(ssh) << ssh.error().message();
  StartCluster((*ssh)->KnownHostsLine());
  const std::string key = dir_->path() + "/id_key";
  std::ofstream(key) << (*ssh)->user_key();
  std::filesystem::permissions(
      key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string url = (*ssh)->URL(dir_->path() + "/repo.git");

  auto added = Run({"repo", "add", url, "--ssh-private-key-path", key});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Repository '" + url + "' added\n");
  auto tested = repo_->Received().tested;
  ASSERT_EQ(tested.size(), 2u);
  EXPECT_EQ(tested[1].repo->ssh_private_key, (*ssh)->user_key());
  auto list = Run({"repo", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(TableRows(list.out).contains("git " + url + " false false false true Successful"))
      << list.out;
}

// Templates: added, listed and removed; an application whose repository is not stored but
// covered by a template is validated with the template's credentials.
TEST_F(CoreRepoE2E, CredentialTemplatesCoverApplications) {
  StartCluster();
  const std::string prefix = https_->URL("");
  const std::vector<std::string> create = {"app",
                                           "create",
                                           "web",
                                           "--repo",
                                           https_->URL("repo.git"),
                                           "--path",
                                           ".",
                                           "--dest-server",
                                           "https://kubernetes.default.svc",
                                           "--dest-namespace",
                                           "default"};

  auto uncovered = Run(create);
  EXPECT_EQ(uncovered.status, 20);
  EXPECT_THAT(uncovered.err, HasSubstr("repository not accessible"));
  EXPECT_THAT(uncovered.err, HasSubstr("could not read Username"));

  auto added = Run({"repocreds", "add", prefix, "--username", "alice", "--password", "s3cret"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Repository credentials for '" + prefix + "' added\n");
  auto list = Run({"repocreds", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(TableRows(list.out), (std::set<std::string>{prefix + " alice false false"}));

  auto created = Run(create);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "application 'web' created\n");
  auto tested = repo_->Received().tested;
  ASSERT_FALSE(tested.empty());
  EXPECT_EQ(tested.back().repo->username, "alice");
  EXPECT_EQ(tested.back().repo->password, "s3cret");
  EXPECT_TRUE(RepoSecrets().empty()) << "the repository itself was never stored";

  auto removed = Run({"repocreds", "rm", prefix});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Repository credentials for '" + prefix + "' removed\n");
  auto empty = Run({"repocreds", "list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(TableRows(empty.out).empty()) << empty.out;
}

}  // namespace
}  // namespace vuvedu::e2e
