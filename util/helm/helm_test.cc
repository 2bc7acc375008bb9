/*
 * Tests the chart application mostly without running helm. A Script takes the place of the command
 * wrapper's runner, records a shortened line per command and can make one of them fail, and the
 * tests compare those lines with the expected order of logins, registrations, builds and logouts.
 * FlatVals and IsMissingDependencyErr are called directly, and remote values files come from a
 * loopback server. The last test runs a real helm on a chart in a temporary folder and is skipped
 * when helm cannot be used.
 */
#include "util/helm/helm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"
#include "test/loopback/server.h"

namespace vuvedu::helm {
namespace {

// Counts password queries.
struct CountingCreds final : Creds {
  std::string user, password;
  // Mutable because GetPassword is const. RepositoriesAreRegisteredOnce reads it after a build.
  mutable int password_calls = 0;
  std::string GetCAPath() const override { return ""; }
  std::string GetCertData() const override { return ""; }
  bool GetInsecureSkipVerify() const override { return false; }
  std::string GetKeyData() const override { return ""; }
  errors::Result<std::string> GetPassword() const override {
    ++password_calls;
    return password;
  }
  std::string GetUsername() const override { return user; }
};

// Returns the concrete type, so a test can keep the pointer and read password_calls while the
// application holds the same object as shared const Creds.
std::shared_ptr<CountingCreds> MakeCreds(std::string user, std::string password) {
  auto creds = std::make_shared<CountingCreds>();
  creds->user = std::move(user);
  creds->password = std::move(password);
  return creds;
}

// What the application ran, as "verb target" lines ("registry login r1.example.com").
struct Script {
  std::vector<std::string> lines;
  // Compared with the whole shortened line, so it must be written exactly as recorded, for example
  // "registry login r2.example.com".
  std::string fail_on;  // a line that fails

  // The runner captures `this`, so the Script must stay alive and in place for as long as the
  // application may run commands. Attach it before the first DependencyBuild, or the real runner
  // is used.
  void Attach(Helm& app) {
    app.command().SetRunnerForTesting(
        [this](const exec::Cmd& cmd, exec::Redactor) -> errors::Result<std::string> {
          // at() throws for a command with fewer than two arguments, so such a command breaks the
          // test instead of being recorded wrongly.
          std::string line = cmd.args.at(0) + " " + cmd.args.at(1);
          // The host follows directly after "registry login", while the URL of "repo add" is the
          // last argument, whatever flags stand in between. Picking these two keeps flags and
          // credentials out of the expected lines.
          if (cmd.args.size() > 2 && cmd.args[0] == "registry") line += " " + cmd.args[2];
          if (cmd.args[0] == "repo") line += " " + cmd.args.back();
          // Recorded before the failure check, so a failing command also shows up in `lines`.
          lines.push_back(line);
          if (line == fail_on) return errors::Fail("helm failed");
          return std::string();
        });
  }
};

// The chart folder need not exist, because the tests using this helper replace the runner before
// they build.
std::unique_ptr<Helm> App(std::vector<HelmRepository> repos) {
  auto app = NewHelmApp("/charts/x", std::move(repos), false, "", false, "", "", false);
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

// A login that fails is still followed by a logout of that registry: in the third case r2 is
// logged out although its login failed, and the build is not reached. The host alone goes to helm,
// but the error names the full reference "r2.example.com/charts".
TEST(HelmAppTest, OciLoginsAreLoggedOutInReverseOrder) {
  struct Case {
    const char* name;
    std::string fail_on;
    std::vector<std::string> lines;
    const char* error;  // empty: success
  } cases[] = {
      {"build succeeds",
       "",
       {"registry login r1.example.com", "repo add https://charts.example.com",
        "registry login r2.example.com", "dependency build", "registry logout r2.example.com",
        "registry logout r1.example.com"},
       ""},
      {"build fails",
       "dependency build",
       {"registry login r1.example.com", "repo add https://charts.example.com",
        "registry login r2.example.com", "dependency build", "registry logout r2.example.com",
        "registry logout r1.example.com"},
       "failed to build helm dependencies: failed to build dependencies: failed running helm: "
       "helm failed"},
      {"second login fails",
       "registry login r2.example.com",
       {"registry login r1.example.com", "repo add https://charts.example.com",
        "registry login r2.example.com", "registry logout r2.example.com",
        "registry logout r1.example.com"},
       "failed to login to registry r2.example.com/charts: failed to login to registry: failed "
       "running helm: helm failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain repository sits between the two registries, so the expected lines also show that
    // list order is kept across both kinds. It gets a "repo add" and no logout.
    auto app = App({{MakeCreds("u", "p"), "r1", "r1.example.com/charts", true},
                    {MakeCreds("", ""), "stable", "https://charts.example.com", false},
                    {MakeCreds("u", "p"), "r2", "r2.example.com/charts", true}});
    Script script{.fail_on = c.fail_on};
    script.Attach(*app);
    auto st = app->DependencyBuild();
    EXPECT_EQ(script.lines, c.lines);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_FALSE(app->command().IsHelmOci) << "the mark is restored";
  }
}

// A user name without a password must not lead to a login, so r1 leaves no line at all. The second
// build adds just "dependency build", which shows that registration is not repeated.
TEST(HelmAppTest, RepositoriesAreRegisteredOnce) {
  auto half = MakeCreds("user", "");
  auto app = App({{half, "r1", "r1.example.com/charts", true},
                  {MakeCreds("", ""), "stable", "https://charts.example.com", false}});
  Script script;
  script.Attach(*app);
  ASSERT_TRUE(app->DependencyBuild().has_value());
  EXPECT_EQ(half->password_calls, 1) << "the password is asked for even without a login";
  ASSERT_TRUE(app->DependencyBuild().has_value());
  EXPECT_EQ(script.lines, (std::vector<std::string>{"repo add https://charts.example.com",
                                                    "dependency build", "dependency build"}));

  // A build that ends before the build step keeps the list for the next call.
  auto again = App({{MakeCreds("", ""), "stable", "https://charts.example.com", false}});
  // Registration fails before the build step, so both calls try it again: two "repo add" lines and
  // no "dependency build".
  Script failing{.fail_on = "repo add https://charts.example.com"};
  failing.Attach(*again);
  EXPECT_FALSE(again->DependencyBuild().has_value());
  EXPECT_FALSE(again->DependencyBuild().has_value());
  EXPECT_EQ(failing.lines.size(), 2u);
}

// Covers the number format on both sides of the switch to exponents: 100000 stays "100000" while
// 1000000 becomes "1e+06". The empty mapping and list leave no entry, and a dot inside a key is
// not escaped, so "dotted.key" with child "x" reads "dotted.key.x".
TEST(HelmAppTest, FlatVals) {
  auto values = nlohmann::json::parse(R"({
    "image": {"tag": "v1", "pull": null, "debug": true},
    "ports": [80, 443],
    "big": 1000000, "mid": 100000, "half": 1.5, "tiny": 0.00001,
    "grid": [[1, 2]], "empty": {}, "none": [],
    "dotted.key": {"x": "y"}
  })");
  std::map<std::string, std::string> out;
  FlatVals(values, out);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"image.tag", "v1"},
                                                     {"image.pull", "<nil>"},
                                                     {"image.debug", "true"},
                                                     {"ports[0]", "80"},
                                                     {"ports[1]", "443"},
                                                     {"big", "1e+06"},
                                                     {"mid", "100000"},
                                                     {"half", "1.5"},
                                                     {"tiny", "1e-05"},
                                                     {"grid[0][0]", "1"},
                                                     {"grid[0][1]", "2"},
                                                     {"dotted.key.x", "y"}}));
}

// Both chart layouts must be recognised, the one naming Chart.yaml and the one naming
// requirements.yaml, with or without text around the message.
TEST(HelmAppTest, IsMissingDependencyErr) {
  EXPECT_TRUE(IsMissingDependencyErr(errors::Error(
      "x: Error: An error occurred while checking for chart dependencies. You may need to run "
      "`helm dependency build` to fetch missing dependencies: found in Chart.yaml, but missing "
      "in charts/ directory: redis")));
  EXPECT_TRUE(IsMissingDependencyErr(
      errors::Error("found in requirements.yaml, but missing in charts/ directory: a")));
  EXPECT_FALSE(IsMissingDependencyErr(errors::Error("template: bad")));
}

TEST(HelmAppTest, RemoteValuesFilesMustAnswerWell) {
  loopback::Server server([](const loopback::Request& req, loopback::Conn& conn) {
    if (req.target == "/ok.yaml") {
      conn.Write(loopback::Response(200, "text/yaml", "a: 1\n"));
    } else {
      conn.Write(loopback::Response(404, "text/html", "<html>missing</html>"));
    }
  });
  ASSERT_TRUE(server.Start().has_value());
  const std::string base = "http://" + server.address();
  EXPECT_EQ(ReadRemoteValuesFile(base + "/ok.yaml").value_or("?"), "a: 1\n");
  // The 404 answer has a body, so this fails if the status is ignored and the page is returned as
  // values. The error must name both the URL and the status.
  auto missing = ReadRemoteValuesFile(base + "/gone.yaml");
  ASSERT_FALSE(missing.has_value()) << "an error page is not values";
  EXPECT_EQ(missing.error().message(), base + "/gone.yaml answered 404 Not Found");
}

TEST(HelmAppRealTest, GetParametersAndVersion) {
  // UseHelm returns a reason when helm cannot be used, and that reason becomes the skip message.
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  auto version = Version();
  ASSERT_TRUE(version.has_value()) << version.error().message();
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(version->rfind("v3.", 0), 0u) << *version;

  testenv::TempDir dir;
  dir.Write("repo/chart/Chart.yaml", "apiVersion: v2\nname: demo\nversion: 0.1.0\n");
  dir.Write("repo/chart/values.yaml", "image:\n  tag: v1\nports: [80, 443]\nreplicas: 1\n");
  dir.Write("repo/chart/prod.yaml", "replicas: 1000000\n");
  const std::string chart = dir.Path("repo/chart");
  auto app = NewHelmApp(chart, {}, false, "", false, "", "", false);
  ASSERT_TRUE(app.has_value());
  // prod.yaml comes after the chart's own values, so its replicas replace the 1 from values.yaml
  // and print as "1e+06". missing.yaml does not exist and must be skipped without an error.
  auto params = (*app)->GetParameters({chart + "/prod.yaml", chart + "/missing.yaml"}, chart,
                                      dir.Path("repo"));
  ASSERT_TRUE(params.has_value()) << params.error().message();
  EXPECT_EQ(
      *params,
      (std::map<std::string, std::string>{
          {"image.tag", "v1"}, {"ports[0]", "80"}, {"ports[1]", "443"}, {"replicas", "1e+06"}}));

  // The chart's own values behind a link out of the repository: left out, helm not asked.
  dir.Write("outside/values.yaml", "secret: yes\n");
  // The regular file has to go first, since the link is created under the same name. The link
  // resolves to a folder beside "repo", outside the root passed below.
  std::filesystem::remove(chart + "/values.yaml");
  dir.Symlink("../../outside/values.yaml", "repo/chart/values.yaml");
  params = (*app)->GetParameters({chart + "/prod.yaml"}, chart, dir.Path("repo"));
  ASSERT_TRUE(params.has_value()) << params.error().message();
  // Neither "secret" nor the earlier image and port values may appear; what remains comes from
  // prod.yaml.
  EXPECT_EQ(*params, (std::map<std::string, std::string>{{"replicas", "1e+06"}}));
  (*app)->Dispose();
}

}  // namespace
}  // namespace vuvedu::helm
