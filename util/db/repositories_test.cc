/*
 * Exercises the storage of repositories and of credential templates, which serve the repositories
 * below their URL, through the database object of a test environment. Each test builds its own
 * Env. Records go in either through the Create calls or as raw secrets seeded under a chosen name,
 * and seeding is followed by ResyncInformers before anything is read. The checks then cover which
 * template a URL picks, which error code and message a call returns, and what the secret's data
 * holds afterwards.
 */
#include <gtest/gtest.h>

#include "util/db/repository_secrets.h"
#include "util/db/test_fixture.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

using testing::Env;
using testing::Secret;

TEST(TemplateSelection, HostEndsWhereTheRepositoryHostEnds) {
  Env env;
  for (const auto& [url, user] : std::vector<std::pair<std::string, std::string>>{
           {"https://git.example.com", "host"},
           {"https://github.com/org", "org"},
           {"https://github.com/org/group", "group"},
           {"git@gitlab.example.com:team", "ssh"},
       }) {
    // The usernames are all different, which tells the checks below which template was chosen.
    ASSERT_TRUE(env.db.CreateRepositoryCredentials(env.ctx, {.url = url, .username = user}));
  }
  struct Case {
    std::string repo, user;  // "" : no template
  };
  for (const auto& c : std::vector<Case>{
           {"https://git.example.com/x/y.git", "host"},
           {"https://git.example.com:8443/x", "host"},
           {"https://GIT.example.com", "host"},
           {"https://git.example.com.attacker.io/x", ""},  // another host
           {"https://git.example.community/x", ""},
           {"https://github.com/org/group/repo", "group"},  // the longest match
           {"https://github.com/org/other", "org"},
           {"https://github.com/organisation/repo", "org"},  // text prefix within the path
           {"https://github.com/other/repo", ""},
           {"ssh://git@gitlab.example.com/team/repo.git", "ssh"},
       }) {
    SCOPED_TRACE(c.repo);
    auto creds = env.db.GetRepositoryCredentials(env.ctx, c.repo);
    ASSERT_TRUE(creds) << creds.error().message();
    // The result wraps an optional: a URL without a template is a successful lookup with nothing
    // in it, not an error.
    EXPECT_EQ(*creds ? (*creds)->username : "", c.user);
    // None of these URLs is stored as a repository, so the username seen here can come only from a
    // template, and inherited_creds must say so.
    auto repo = env.db.GetRepository(env.ctx, c.repo, "");
    ASSERT_TRUE(repo) << repo.error().message();
    EXPECT_EQ(repo->username, c.user);
    EXPECT_EQ(repo->inherited_creds, !c.user.empty());
  }
}

TEST(TemplateAddressing, UpdateAndDeleteNeverTouchABroaderTemplate) {
  Env env;
  ASSERT_TRUE(env.db.CreateRepositoryCredentials(
      env.ctx, {.url = "https://github.com/org", .username = "parent"}));
  const std::string nested = "https://github.com/org/group";
  for (auto* op : {"update", "delete"}) {
    SCOPED_TRACE(op);
    // A default Status counts as success, so an update that goes through leaves st untouched and
    // trips the assertion below.
    errors::Status st;
    if (std::string(op) == "update") {
      auto r = env.db.UpdateRepositoryCredentials(env.ctx, {.url = nested, .username = "x"});
      if (!r) st = errors::Fail(r.error());
    } else {
      st = env.db.DeleteRepositoryCredentials(env.ctx, nested);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::CodeOf(st.error()), errors::Code::kNotFound);
    EXPECT_EQ(st.error().message(), "repository credentials '" + nested + "' not found");
  }
  // Looks the parent up through a repository below it and reads both fields back, to show that
  // neither failed operation changed it.
  auto parent = env.db.GetRepositoryCredentials(env.ctx, "https://github.com/org/repo");
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ((*parent)->username, "parent");
  EXPECT_EQ((*parent)->url, "https://github.com/org");
  // The same URL, written differently, addresses the template.
  auto updated = env.db.UpdateRepositoryCredentials(
      env.ctx, {.url = "https://GitHub.com/org.git", .username = "changed"});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->username, "changed");
  // Write templates: a nested one may be created below a stored one.
  ASSERT_TRUE(env.db.CreateWriteRepositoryCredentials(env.ctx, {.url = "https://github.com/org"}));
  ASSERT_TRUE(env.db.CreateWriteRepositoryCredentials(env.ctx, {.url = nested}));
  // Host case and the .git suffix do not make a different template, so this collides with the
  // first one.
  auto dup =
      env.db.CreateWriteRepositoryCredentials(env.ctx, {.url = "https://GitHub.com/org.git"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(errors::CodeOf(dup.error()), errors::Code::kAlreadyExists);
  ASSERT_TRUE(env.db.DeleteWriteRepositoryCredentials(env.ctx, nested));
  // Removing the nested template must leave its parent in place.
  auto urls = env.db.ListWriteRepositoryCredentials(env.ctx);
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, std::vector<std::string>{"https://github.com/org"});
}

TEST(RepositoryStorage, StatusCodes) {
  Env env;
  const std::string url = "https://github.com/org/repo";
  ASSERT_TRUE(env.db.CreateRepository(env.ctx, {.repo = url, .username = "u", .password = "p"}));
  // Occupies the very name that is derived for this URL, but without a type label, so that the
  // create below collides with a secret that is not marked as a repository.
  env.Seed(Secret(RepoURLToSecretName("repo", "https://x/unlabelled", ""), {}));
  ASSERT_TRUE(env.settings.ResyncInformers());
  struct Case {
    const char* name;
    errors::Status st;
    errors::Code code;
    std::string message;
  };
  // Drops the value and keeps the error, so that results of different types fit into one table.
  auto status = [](auto result) -> errors::Status {
    if (result) return {};
    return errors::Fail(result.error());
  };
  // The calls run while this table is built, in the order written, and the loop below only
  // compares. The stored repository and the unlabelled secret must therefore be in place before
  // this point.
  std::vector<Case> cases = {
      {"repository stored", status(env.db.CreateRepository(env.ctx, {.repo = url})),
       errors::Code::kAlreadyExists, "repository \"" + url + "\" already exists"},
      {"name taken by an unlabelled secret",
       status(env.db.CreateRepository(env.ctx, {.repo = "https://x/unlabelled"})),
       errors::Code::kInvalidArgument,
       "secret \"" + RepoURLToSecretName("repo", "https://x/unlabelled", "") +
           "\" doesn't have the proper \"zuzure.redodire.re/secret-type\" label: please fix the "
           "secret or delete it"},
      {"template at a repository's URL",
       status(env.db.CreateRepositoryCredentials(env.ctx, {.url = url})),
       errors::Code::kAlreadyExists, "repository credentials \"" + url + "\" already exists"},
      {"update with another project",
       status(env.db.UpdateRepository(env.ctx, {.repo = url, .project = "p"})),
       errors::Code::kNotFound, "repo '" + url + "' not found"},
      {"delete missing", env.db.DeleteRepository(env.ctx, "https://none", ""),
       errors::Code::kNotFound, "repo 'https://none' not found"},
      {"write template missing", env.db.DeleteWriteRepositoryCredentials(env.ctx, "https://none"),
       errors::Code::kNotFound, "write repository credentials 'https://none' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(errors::CodeOf(c.st.error()), c.code);
    EXPECT_EQ(c.st.error().message(), c.message);
  }
  // A repository without project serves any project for reads, not for writes.
  auto any = env.db.GetRepository(env.ctx, url + ".git", "someproject");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->password, "p");
  // The stored repository has no project, so it answers for someproject here, although the update
  // with project p was refused above.
  EXPECT_TRUE(*env.db.RepositoryExists(env.ctx, url, "someproject"));
  // Not stored: a bare repository.
  auto bare = env.db.GetWriteRepository(env.ctx, "https://nowhere/x", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->repo, "https://nowhere/x");
}

// Follows one repository from its struct to the strings in the secret, then through clearing
// fields, and ends with a stored value that cannot be parsed.
TEST(RepositoryStorage, SecretRoundTripAndZeroValues) {
  // Keeps the warning about the malformed secret out of the test output.
  log::SetLevel(log::Level::kFatal);
  Env env;
  Repository r{.repo = "https://h/r",
               .username = "u",
               .password = "p",
               .insecure = true,
               .type = "helm",
               .name = "charts",
               .github_app_id = 7,
               .project = "team",
               .depth = 1};
  ASSERT_TRUE(env.db.CreateRepository(env.ctx, r));
  // The name is derived from both URL and project, so both are needed to find the secret again.
  std::string name = RepoURLToSecretName("repo", r.repo, r.project);
  // Booleans and numbers are stored as text. The whole map is compared, so this also proves that
  // fields left at their default, such as enable_oci, get no key at all.
  EXPECT_EQ(*env.Data(name), (std::map<std::string, std::string>{{"url", "https://h/r"},
                                                                 {"username", "u"},
                                                                 {"password", "p"},
                                                                 {"insecure", "true"},
                                                                 {"type", "helm"},
                                                                 {"name", "charts"},
                                                                 {"githubAppID", "7"},
                                                                 {"project", "team"},
                                                                 {"depth", "1"}}));
  // Clearing fields writes empty values; fields never stored stay absent.
  r.password.clear();
  r.insecure = false;
  // Zero has to overwrite the stored 1. If zero values were skipped on update, the old depth would
  // stay in force.
  r.depth = 0;
  ASSERT_TRUE(env.db.UpdateRepository(env.ctx, r));
  auto data = *env.Data(name);
  EXPECT_EQ(data.at("password"), "");
  EXPECT_EQ(data.at("insecure"), "false");
  EXPECT_EQ(data.at("depth"), "0");
  EXPECT_FALSE(data.contains("bearerToken"));
  auto project = env.db.GetProjectRepositories("team");
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 1u);
  EXPECT_EQ((*project)[0].name, "charts");
  auto helm = env.db.ListHelmRepositories(env.ctx);
  ASSERT_TRUE(helm);
  EXPECT_EQ(helm->size(), 1u);

  // A malformed boolean: listed with status Failed and the fields read before it; single
  // reads fail.
  env.Seed(Secret("broken", {{"url", "https://b/r"}, {"username", "bu"}, {"insecure", "maybe"}},
                  "repository"));
  ASSERT_TRUE(env.settings.ResyncInformers());
  // One bad secret must not hide the others, so the call succeeds and the failure shows up in the
  // record's connection state.
  auto list = env.db.ListRepositories(env.ctx);
  ASSERT_TRUE(list) << list.error().message();
  auto broken = std::find_if(list->begin(), list->end(),
                             [](const Repository& x) { return x.repo == "https://b/r"; });
  ASSERT_NE(broken, list->end());
  EXPECT_EQ(broken->connection_state.status, "Failed");
  EXPECT_EQ(broken->connection_state.message, "Configuration error - please check the server logs");
  // Strings are converted before booleans, so the username survives the failure on insecure.
  EXPECT_EQ(broken->username, "bu");
  EXPECT_FALSE(env.db.GetRepository(env.ctx, "https://b/r", ""));
}

// Template credentials are taken as a whole or not at all. Repository a has a username but no
// password, and its password stays empty instead of becoming tp. Repository b has neither and gets
// both from the template.
TEST(RepositoryStorage, EnrichmentOnlyWithoutOwnCredentials) {
  Env env;
  ASSERT_TRUE(env.db.CreateRepositoryCredentials(
      env.ctx, {.url = "https://h/org", .username = "tu", .password = "tp"}));
  ASSERT_TRUE(env.db.CreateRepository(env.ctx, {.repo = "https://h/org/a", .username = "own"}));
  ASSERT_TRUE(env.db.CreateRepository(env.ctx, {.repo = "https://h/org/b"}));
  auto list = env.db.ListRepositories(env.ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& r : *list) {
    SCOPED_TRACE(r.repo);
    bool own = r.repo.ends_with("/a");
    EXPECT_EQ(r.username, own ? "own" : "tu");
    EXPECT_EQ(r.password, own ? "" : "tp");
    EXPECT_EQ(r.inherited_creds, !own);
  }
  // Templates stored twice under one normalised URL: the first in listing order wins.
  env.Seed(Secret("creds-a", {{"url", "https://dup/x"}, {"username", "first"}}, "repo-creds"));
  env.Seed(Secret("creds-b", {{"url", "https://DUP/x.git"}, {"username", "second"}}, "repo-creds"));
  ASSERT_TRUE(env.settings.ResyncInformers());
  auto dup = env.db.GetRepositoryCredentials(env.ctx, "https://dup/x/y");
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ((*dup)->username, "first");
  // Lookup by secret name does not depend on the URL, so the duplicate that loses there can still
  // be reached.
  auto by_name = env.db.GetRepoCredsBySecretName(env.ctx, "creds-b");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->username, "second");
}

}  // namespace
}  // namespace vuvedu::db
