// The `proj` family in core mode, end to end: the built program serves the project service in
// its own process against a fake cluster; what the commands changed is read back with kubectl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "util/jwt/jwt.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The server URL that destinations are stored under. The expected JSON below spells the same URL
// out inside raw strings, so the two must change together.
constexpr char kInCluster[] = "https://kubernetes.default.svc";

// Commands change projects through the built program, while Project() reads them back through
// kubectl, so a wrong write cannot be hidden by the program's own way of reading. GoogleTest
// builds a new fixture for each test, which is why several tests can create a project called "web"
// without meeting each other's.
class CoreProjectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Adds --core at the end, so callers list only the command itself. `env` goes to this one run,
  // unlike the Setenv values of SetUp. The exit status is left to the caller, which is what tests
  // of refused commands need.
  Result Run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.push_back("--core");
    return vuvedu_.Run(args, env);
  }
  // Runs and expects success.
  std::string Ok(std::vector<std::string> args) {
    auto run = Run(std::move(args));
    // An ASSERT cannot stand in a function that returns a value, so a failed command is recorded
    // here and the test goes on with whatever was printed.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  // Reads the project afresh on each call; a result kept in a variable does not follow later
  // commands. A project that does not exist comes back as JSON null, which the tests use to prove
  // a deletion.
  json Project(const std::string& name) {
    return KubectlJSON(cp_, {"get", "appprojects.dovivudu.re", name, "-n", cp_.ns()});
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
};

// Create (flags, file, the comparison with an existing project and --upsert), get, list, edit,
// delete.
TEST_F(CoreProjectE2E, CreateGetListEditDelete) {
  Ok({"proj", "create", "web", "-d", std::string(kInCluster) + ",web", "-s",
      "https://git.example/web.git", "--description", "the web"});
  json stored = Project("web");
  // Stops here if nothing was stored, since indexing a null JSON value would quietly yield more
  // nulls and blur the cause.
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["spec"]["description"], "the web");
  EXPECT_EQ(stored["spec"]["destinations"],
            json::parse(R"([{"server":"https://kubernetes.default.svc","namespace":"web"}])"));
  EXPECT_EQ(stored["spec"]["sourceRepos"], json::array({"https://git.example/web.git"}));

  // The same again is no change; another description needs --upsert.
  Ok({"proj", "create", "web", "-d", std::string(kInCluster) + ",web", "-s",
      "https://git.example/web.git", "--description", "the web"});
  // Only the description differs from the stored project, so it is the one key the error should
  // name. The error is matched as logged, with its inner quotes escaped by backslashes.
  auto different = Run({"proj", "create", "web", "-d", std::string(kInCluster) + ",web", "-s",
                        "https://git.example/web.git", "--description", "the new web"});
  EXPECT_EQ(different.status, 20);
  EXPECT_THAT(different.err, HasSubstr("existing project spec is different; use upsert flag to "
                                       "force update; difference in keys \\\"description\\\""));
  Ok({"proj", "create", "web", "-d", std::string(kInCluster) + ",web", "-s",
      "https://git.example/web.git", "--description", "the new web", "--upsert"});
  EXPECT_EQ(Project("web")["spec"]["description"], "the new web");

  const std::string file = vuvedu_.home() + "/shop.yaml";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the program reads it.
  std::ofstream(file) << "apiVersion: dovivudu.re/v1alpha1\nkind: AppProject\n"
                         "metadata:\n  name: shop\nspec:\n  sourceRepos: ['*']\n"
                         "  destinations:\n  - {server: '*', namespace: shop}\n";
  Ok({"proj", "create", "-f", file});
  EXPECT_EQ(Project("shop")["spec"]["destinations"][0]["namespace"], "shop");

  auto got = Ok({"proj", "get", "web"});
  EXPECT_THAT(got, HasSubstr("the new web"));
  EXPECT_THAT(got, HasSubstr("https://git.example/web.git"));
  EXPECT_EQ(json::parse(Ok({"proj", "get", "web", "-o", "json"}))["metadata"]["name"], "web");
  // The test never creates "default", yet the listing has it; the names come in alphabetical
  // order.
  EXPECT_EQ(Ok({"proj", "list", "-o", "name"}), "default\nshop\nweb\n");

  const std::string editor = vuvedu_.home() + "/editor.sh";
  // Stands in for an interactive editor: it gets the path of the file to edit as $1 and rewrites
  // the description in place, so "description: the new web" becomes "description: edited".
  std::ofstream(editor) << "#!/bin/sh\nsed -i 's|description: .*|description: edited|' \"$1\"\n";
  // A file written through a stream has no execute permission, and the script is started as a
  // program.
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  auto edited = Run({"proj", "edit", "web"}, {{"EDITOR", editor}});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(Project("web")["spec"]["description"], "edited");

  // A project that an application uses is kept; "default" always is.
  cp_.AddApplication("guestbook", "shop");
  auto used = Run({"proj", "delete", "shop"});
  EXPECT_EQ(used.status, 20);
  EXPECT_THAT(used.err, HasSubstr("project is referenced by 1 applications"));
  auto reserved = Run({"proj", "delete", "default"});
  EXPECT_EQ(reserved.status, 20);
  EXPECT_THAT(reserved.err, HasSubstr("name 'default' is reserved and cannot be deleted"));
  Ok({"proj", "delete", "web"});
  EXPECT_TRUE(Project("web").is_null());
  auto missing = Run({"proj", "get", "web"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("not found"));
}

// Destinations, sources and sync windows, and the windows `app get` shows for an application of
// the project.
TEST_F(CoreProjectE2E, DestinationsSourcesAndWindows) {
  Ok({"proj", "create", "web", "-s", "https://git.example/web.git"});
  Ok({"proj", "add-destination", "web", kInCluster, "web"});
  // With --name the same positional argument is a cluster name, not a server URL, and is stored
  // under "name" instead of "server".
  Ok({"proj", "add-destination", "web", "in-cluster", "other", "--name"});
  Ok({"proj", "add-source", "web", "https://example.com/repo.git"});
  json spec = Project("web")["spec"];
  EXPECT_EQ(spec["destinations"],
            json::parse(R"([{"server":"https://kubernetes.default.svc","namespace":"web"},
                            {"name":"in-cluster","namespace":"other"}])"));
  EXPECT_EQ(spec["sourceRepos"],
            json::parse(R"(["https://git.example/web.git","https://example.com/repo.git"])"));

  // An application of the project stands in the way of removing what it uses.
  auto app = cp_.AddApplication("guestbook", "web");
  // Moves the application into the namespace of the first destination, so that removing that
  // destination would leave it without a permitted one; the second covers only "other".
  app["spec"]["destination"]["namespace"] = "web";
  cp_.api().Update(app);
  auto in_use = Run({"proj", "remove-destination", "web", kInCluster, "web"});
  EXPECT_EQ(in_use.status, 20);
  EXPECT_THAT(in_use.err,
              HasSubstr("as a result of project update 1 applications destination became invalid"));
  auto source_in_use = Run({"proj", "remove-source", "web", "https://example.com/repo.git"});
  EXPECT_EQ(source_in_use.status, 20);
  EXPECT_THAT(source_in_use.err,
              HasSubstr("as a result of project update 1 applications source became invalid"));
  // The application does not use this repository, so the removal that was refused for the other
  // source succeeds here.
  Ok({"proj", "remove-source", "web", "https://git.example/web.git"});
  EXPECT_EQ(Project("web")["spec"]["sourceRepos"], json::array({"https://example.com/repo.git"}));

  // Opens every minute and lasts an hour, so this window is active whenever the test runs.
  Ok({"proj", "windows", "add", "web", "--kind", "allow", "--schedule", "* * * * *",
      "--duration", "1h", "--applications", "*"});
  // Active only for the minute from midnight on 1 January, so it is listed with the application
  // but otherwise leaves the sync allowed.
  Ok({"proj", "windows", "add", "web", "--kind", "deny", "--schedule", "0 0 1 1 *",
      "--duration", "1m", "--applications", "*"});
  EXPECT_EQ(Project("web")["spec"]["syncWindows"].size(), 2u);
  auto windows = Ok({"proj", "windows", "list", "web"});
  EXPECT_THAT(windows, HasSubstr("allow"));
  EXPECT_THAT(windows, HasSubstr("* * * * *"));
  auto shown = Ok({"app", "get", "guestbook"});
  EXPECT_THAT(shown, HasSubstr("SyncWindow:         Sync Allowed\n"
                               "Assigned Windows:   allow:* * * * *:1h,deny:0 0 1 1 *:1m\n"));
  // Windows are addressed by position counted from 0, so 1 is the second of the two.
  Ok({"proj", "windows", "delete", "web", "1"});
  EXPECT_EQ(Project("web")["spec"]["syncWindows"].size(), 1u);
}

// A window's time zone that does not load is stored as UTC, as the project rules say, and the
// warning reaches the user, whether the command checks the window (add) or the in-process
// server does (update); once, and not hidden by core mode's quiet log.
TEST_F(CoreProjectE2E, WindowTimeZonesThatDoNotLoadAreWarnedOf) {
  Ok({"proj", "create", "web"});
  struct Case {
    std::string zone;
    std::vector<std::string> args;
  };
  // The order matters: the first case adds the window that the second updates as number 0. Each
  // uses its own zone name, so a warning can be traced to its command.
  const Case cases[] = {
      {"Mars/Olympus",
       {"proj", "windows", "add", "web", "--kind", "allow", "--schedule", "* * * * *", "--duration",
        "1h", "--applications", "*", "--time-zone", "Mars/Olympus"}},
      {"Mars/Phobos",
       {"proj", "windows", "update", "web", "0", "--duration", "2h", "--time-zone", "Mars/Phobos"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Occurrences(run.err, "level=warning msg=\"Invalid time zone " + c.zone +
                                       " specified. Using UTC as default time zone\"\n"),
              1u)
        << run.err;
    // Counts log lines of whatever level, so the expected warning must also be the only one.
    EXPECT_EQ(Occurrences(run.err, "level="), 1u) << run.err;
    EXPECT_EQ(Project("web")["spec"]["syncWindows"][0]["timeZone"], "UTC");
  }
  // The bad zone does not void the rest of the update: the duration went from 1h to 2h.
  EXPECT_EQ(Project("web")["spec"]["syncWindows"][0]["duration"], "2h");
}

// `proj set` changes what its own options name; the global ones, core mode's among them, are
// no reason to write the project.
TEST_F(CoreProjectE2E, SetWritesOnlyWhenGivenAProjectOption) {
  Ok({"proj", "create", "web", "--description", "the web"});
  // Kubernetes changes the resource version when an object is modified, so an equal value
  // afterwards shows that the refused command changed nothing.
  const json before = Project("web")["metadata"]["resourceVersion"];

  // Run() still adds --core here, so this also checks that a global option does not count as
  // something to set.
  auto none = Run({"proj", "set", "web"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Please set at least one option to update"));
  EXPECT_THAT(none.out, HasSubstr("Usage:"));
  EXPECT_EQ(Project("web")["metadata"]["resourceVersion"], before);

  Ok({"proj", "set", "web", "--description", "the new web"});
  EXPECT_EQ(Project("web")["spec"]["description"], "the new web");
}

// Roles and their tokens: a token is issued once, listed by its record, and deleted.
TEST_F(CoreProjectE2E, RolesAndTokens) {
  Ok({"proj", "create", "web", "-s", "*"});
  Ok({"proj", "role", "create", "web", "ci", "--description", "the pipeline"});
  Ok({"proj", "role", "add-policy", "web", "ci", "-a", "get", "-o", "*", "-p", "allow"});
  Ok({"proj", "role", "add-group", "web", "ci", "deployers"});
  json role = Project("web")["spec"]["roles"][0];
  EXPECT_EQ(role["name"], "ci");
  EXPECT_EQ(role["policies"], json::array({"p, proj:web:ci, applications, get, web/*, allow"}));
  EXPECT_EQ(role["groups"], json::array({"deployers"}));

  auto token = Ok({"proj", "role", "create-token", "web", "ci", "--id", "build-1", "-e", "1h", "-t"});
  while (!token.empty() && token.back() == '\n') token.pop_back();
  // Reads the claims without checking the signature, which is enough to compare their contents.
  // The trailing newlines were stripped first because they are not part of the token.
  auto claims = jwt::ParseUnverified(token);
  ASSERT_TRUE(claims) << token;
  EXPECT_EQ((*claims)["sub"], "proj:web:ci");
  EXPECT_EQ((*claims)["jti"], "build-1");
  const int64_t iat = (*claims)["iat"];
  // -e 1h sets the expiry 3600 seconds after the issue time.
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - iat, 3600);
  json stored = Project("web");
  EXPECT_EQ(stored["spec"]["roles"][0]["jwtTokens"][0]["id"], "build-1");
  // The token's record is kept twice, under the role in the spec and by role name in the status,
  // and both are checked.
  EXPECT_EQ(stored["status"]["jwtTokensByRole"]["ci"]["items"][0]["iat"], iat);

  auto reused = Run({"proj", "role", "create-token", "web", "ci", "--id", "build-1"});
  EXPECT_EQ(reused.status, 20);
  EXPECT_THAT(reused.err, HasSubstr("Token id 'build-1' has been used."));
  auto no_role = Run({"proj", "role", "create-token", "web", "nope"});
  EXPECT_EQ(no_role.status, 20);
  EXPECT_THAT(no_role.err, HasSubstr("project 'web' does not have role 'nope'"));

  // --unixtime prints times as plain seconds, so the output can be searched for the claim's `iat`.
  auto listed = Ok({"proj", "role", "list-tokens", "web", "ci", "--unixtime"});
  EXPECT_THAT(listed, HasSubstr("build-1"));
  EXPECT_THAT(listed, HasSubstr(std::to_string(iat)));
  // A token is deleted by its issue time, not by its id "build-1".
  Ok({"proj", "role", "delete-token", "web", "ci", std::to_string(iat)});
  stored = Project("web");
  // Once the last token is gone the key itself disappears instead of staying as an empty list; the
  // same holds for "roles" below.
  EXPECT_FALSE(stored["spec"]["roles"][0].contains("jwtTokens")) << stored.dump(2);
  EXPECT_THAT(Ok({"proj", "role", "list", "web"}), HasSubstr("ci"));
  Ok({"proj", "role", "delete", "web", "ci"});
  EXPECT_FALSE(Project("web")["spec"].contains("roles"));
}

}  // namespace
}  // namespace vuvedu::e2e
