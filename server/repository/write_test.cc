/*
 * Drives the repository service's create, update, delete and access-test methods and checks three
 * things: the answer, what the database holds afterwards, and what the repository server was asked
 * to test. Records are mostly seeded through Store and StoreTemplate, which write to the database
 * directly and so skip rights checks and access tests. The service is then called as a named user
 * from the fixture's policy. StartRepoServer replaces the server and rebuilds the service, so the
 * list of tested repositories starts empty again after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/repository/repository.h"
#include "server/repository/test_fixture.h"
#include "test/gitserver/gitserver.h"

namespace vuvedu::server::repository {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kRepo[] = "https://git.example.com/shop.git";
// Only the start of the message: the service appends the differing keys, so it is matched as a
// prefix.
constexpr char kSpecDifferent[] =
    "existing repository spec is different; use upsert flag to force update";

repositorypkg::RepoCreateRequest Create(v1alpha1::Repository repo, bool upsert = false) {
  return {.repo = std::move(repo), .upsert = upsert};
}

// A repository without project is tested before it is stored, with a template's credentials
// when it has none; those are lent for the test only. A project-scoped one is stored untested.
TEST_F(RepositoryFixture, CreateTestsRepositoriesForAllProjectsOnly) {
  // The template's URL is a prefix of kRepo, and the request below brings no credentials, so "t"
  // and "tp" can reach the repository server only by way of the template.
  StoreTemplate({.url = "https://git.example.com/", .username = "t", .password = "tp"});
  auto created = service().CreateRepository(As("admin"), Create({.repo = kRepo, .name = "shop"}));
  ASSERT_TRUE(created) << created.error().message();
  // Compares the whole record, so a leaked credential or any other extra field would fail the
  // test.
  EXPECT_EQ(*created, (v1alpha1::Repository{.repo = kRepo, .name = "shop"}));
  auto tested = Received().tested;
  // An ASSERT, since the lines below index the first element.
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].repo->username, "t");
  EXPECT_EQ(tested[0].repo->password, "tp");
  auto stored = db_->GetRepository(ctx_, kRepo, "");
  ASSERT_TRUE(stored);
  // The flag marks credentials filled in from a template on reading. Had the create stored them,
  // they would be the record's own and the flag would be off.
  EXPECT_TRUE(stored->inherited_creds) << "the template's credentials were stored";

  // An unreachable project-scoped repository: stored, never tested.
  StartRepoServer({.real_git = true});
  // Real Git is now in use and nothing is expected to listen on port 1, so an access test would
  // fail the call. Success shows that none was made.
  auto scoped = service().CreateRepository(
      As("admin"), Create({.repo = "https://127.0.0.1:1/nowhere.git", .project = "team"}));
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_TRUE(Received().tested.empty());
  // The same without project fails with Git's reason and stores nothing.
  auto unreachable =
      service().CreateRepository(As("admin"), Create({.repo = "https://127.0.0.1:1/nowhere.git"}));
  ASSERT_FALSE(unreachable);
  // The text comes from the Git command on the repository server, which shows that its reason
  // passes through the service.
  EXPECT_THAT(unreachable.error().message(), HasSubstr("git ls-remote"));
  auto list = db_->ListRepositories(ctx_);
  ASSERT_TRUE(list);
  // kRepo and the one scoped to "team"; the refused repository would have been a third.
  EXPECT_EQ(list->size(), 2u);
}

// Creating what is stored: equal counts as created; a difference is refused unless upsert is
// asked for by a caller who may also update the stored record.
TEST_F(RepositoryFixture, CreateComparesWithWhatIsStored) {
  Store({.repo = "https://git.example.com/untyped.git", .username = "u", .password = "p"});
  StoreTemplate({.url = "https://git.example.com/inherit/", .username = "t", .password = "tp"});
  // Made through the service, so it is tested with the template's credentials but stored without
  // any.
  ASSERT_TRUE(service().CreateRepository(
      As("admin"), Create({.repo = "https://git.example.com/inherit/bare.git"})));

  // The cases share one database and run in order: "first" creates the record that the next ones
  // compare with, and only "upsert" changes its password.
  struct Case {
    std::string name;
    std::string user;
    v1alpha1::Repository repo;
    bool upsert = false;
    std::string error;  // a prefix; empty: success
    // The password kRepo must have after the case. Empty skips the check, as for cases that use
    // another URL.
    std::string stored_password;
  };
  const v1alpha1::Repository own{.repo = kRepo, .username = "u", .password = "p"};
  auto with_password = [&](std::string password) {
    auto r = own;
    r.password = std::move(password);
    return r;
  };
  // "creator" lacks the update right, so its success in "identical with upsert" shows that an
  // equal record is never sent on to the update.
  for (const Case& c : std::vector<Case>{
           {"first", "admin", own, false, "", "p"},
           {"identical", "creator", own, false, "", "p"},
           {"identical with upsert", "creator", own, true, "", "p"},
           {"different", "admin", with_password("new"), false,
            std::string(kSpecDifferent) + "; difference in keys \"password\"", "p"},
           {"upsert without the update right", "creator", with_password("new"), true,
            "permission denied: repositories, update, https://git.example.com/shop.git", "p"},
           {"upsert", "admin", with_password("new"), true, "", "new"},
           {"empty stored type against git",
            "admin",
            {.repo = "https://git.example.com/untyped.git",
            .username = "u",
            .password = "p",
            .type = "git"},
            false,
            "",
            ""},
           // Read back with the template's credentials and the inherited flag.
           {"inherited credentials",
            "admin",
            {.repo = "https://git.example.com/inherit/bare.git"},
            false,
            std::string(kSpecDifferent) + "; difference in keys",
            ""},
       }) {
    SCOPED_TRACE(c.name);
    auto got = service().CreateRepository(As(c.user), Create(c.repo, c.upsert));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->repo, c.repo.repo);
      EXPECT_TRUE(got->password.empty() && got->username.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    }
    // Checked after refusals too: a denied upsert must leave "p" in place.
    if (!c.stored_password.empty()) {
      auto stored = db_->GetRepository(ctx_, kRepo, "");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->password, c.stored_password);
    }
  }
  // An empty request has no repository at all, which is reported before rights or storage come
  // into play.
  auto missing = service().CreateRepository(As("admin"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(missing.error().message(), "missing payload in request");
}

// Update checks the record found for the request and the record sent; it never creates.
TEST_F(RepositoryFixture, UpdateChecksBothRecordsAndNeverCreates) {
  Store({.repo = kRepo, .password = "p", .project = "team"});
  // "creator" may get repositories, so the lookup works and it is the update check that refuses,
  // naming the object under "team/".
  auto refused = service().UpdateRepository(
      As("creator"), {.repo = v1alpha1::Repository{.repo = kRepo, .project = "team"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("permission denied: repositories, update, team/https://"));
  // Sent under another project: the lookup yields the URL alone, and storage has no such entry.
  auto other = service().UpdateRepository(
      As("admin"), {.repo = v1alpha1::Repository{.repo = kRepo, .project = "other"}});
  ASSERT_FALSE(other);
  // "admin" passes both rights checks, so this error comes from storage, which does not create the
  // missing entry.
  EXPECT_EQ(errors::CodeOf(other.error()), errors::Code::kNotFound);
  EXPECT_EQ(other.error().message(), "repo 'https://git.example.com/shop.git' not found");
  auto updated = service().UpdateRepository(
      As("admin"), {.repo = v1alpha1::Repository{
                        .repo = kRepo, .password = "q", .name = "n", .project = "team"}});
  ASSERT_TRUE(updated) << updated.error().message();
  // The answer carries neither the new password nor the project.
  EXPECT_EQ(*updated, (v1alpha1::Repository{.repo = kRepo, .name = "n"}));
  EXPECT_EQ(db_->GetRepository(ctx_, kRepo, "team")->password, "q");
  // No update, refused or successful, asks the repository server for a test.
  EXPECT_TRUE(Received().tested.empty());
}

// Delete removes the stored record found through the listing, and its cached state.
TEST_F(RepositoryFixture, DeleteRemovesTheRecordAndItsCachedState) {
  Store({.repo = kRepo, .project = "team"});
  // Listing is what fills the cached connection state; without it the next assertion would have
  // nothing to find.
  ASSERT_TRUE(service().ListRepositories(As("admin"), {}));
  ASSERT_TRUE(cache_->GetRepoConnectionState(kRepo, "team").second);
  // No project is given: the record of "team" is found by its URL through the listing.
  ASSERT_TRUE(service().DeleteRepository(As("admin"), {.repo = kRepo}));
  // The second value is true while an entry is cached, as asserted after the listing, so false
  // here means that the entry is gone.
  auto [state, miss] = cache_->GetRepoConnectionState(kRepo, "team");
  EXPECT_FALSE(miss);
  EXPECT_FALSE(*db_->RepositoryExists(ctx_, kRepo, "team"));
  auto again = service().DeleteRepository(As("admin"), {.repo = kRepo});
  ASSERT_FALSE(again);
  // "admin" may do anything, so this is the answer for a repository that was not found. It reads
  // like a refusal and does not reveal whether the record exists.
  EXPECT_EQ(again.error().message(), "permission denied");
}

// With the hydrator off every write-repository method answers so, before any check.
TEST_F(RepositoryFixture, WriteRepositoriesNeedTheHydrator) {
  // A user without rights, with empty payloads below: if either check ran before the hydrator's,
  // the code would not be kUnimplemented.
  const auto ctx = As("nobody");
  std::vector<std::pair<std::string, errors::Status>> calls;
  // The methods return results of different types; this keeps only success or the error so they
  // fit one table.
  auto status = [](const auto& r) -> errors::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  calls.emplace_back("GetWrite", status(service().GetWrite(ctx, {.repo = kRepo})));
  calls.emplace_back("ListWriteRepositories", status(service().ListWriteRepositories(ctx, {})));
  calls.emplace_back("CreateWriteRepository", status(service().CreateWriteRepository(ctx, {})));
  calls.emplace_back("UpdateWriteRepository", status(service().UpdateWriteRepository(ctx, {})));
  calls.emplace_back("DeleteWriteRepository",
                     status(service().DeleteWriteRepository(ctx, {.repo = kRepo})));
  calls.emplace_back("ValidateWriteAccess",
                     status(service().ValidateWriteAccess(ctx, {.repo = kRepo})));
  for (const auto& [name, st] : calls) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::CodeOf(st.error()), errors::Code::kUnimplemented);
    EXPECT_EQ(st.error().message(), "hydrator is disabled");
  }
}

// With the hydrator on: write repositories need credentials of their own and are always tested.
TEST_F(RepositoryFixture, WriteRepositoriesWithTheHydrator) {
  StartRepoServer({}, /*hydrator=*/true);
  // The template is stored for write repositories and matches kRepo, yet the next request is still
  // refused: it is not borrowed.
  StoreTemplate({.url = "https://git.example.com/", .username = "t", .password = "tp"}, true);
  auto bare = service().CreateWriteRepository(As("admin"), Create({.repo = kRepo}));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "missing credentials in request");
  // The missing credentials are noticed before the repository server is contacted.
  EXPECT_TRUE(Received().tested.empty());

  const v1alpha1::Repository repo{.repo = kRepo, .password = "p", .project = "team"};
  ASSERT_TRUE(service().CreateWriteRepository(As("admin"), Create(repo)));
  // Tested although it belongs to a project, where an ordinary repository would not be.
  EXPECT_EQ(Received().tested.size(), 1u);
  // Sending the identical record again counts as created and needs no upsert.
  ASSERT_TRUE(service().CreateWriteRepository(As("admin"), Create(repo)));
  auto changed = repo;
  changed.password = "q";
  auto refused = service().CreateWriteRepository(As("admin"), Create(changed));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("existing write repository spec is different; use upsert flag"));
  // An upsert replaces what is stored: not for a caller who may only create.
  auto not_allowed = service().CreateWriteRepository(As("creator"), Create(changed, true));
  ASSERT_FALSE(not_allowed);
  EXPECT_THAT(not_allowed.error().message(),
              StartsWith("permission denied: write-repositories, update, team/"));
  // The refused upsert must not have written anything: the old password is still there.
  EXPECT_EQ(db_->GetWriteRepository(ctx_, kRepo, "team")->password, "p");
  ASSERT_TRUE(service().CreateWriteRepository(As("admin"), Create(changed, true)));
  EXPECT_EQ(db_->GetWriteRepository(ctx_, kRepo, "team")->password, "q");

  // Found without naming the project; the password is stored but kept out of the answer.
  auto got = service().GetWrite(As("admin"), {.repo = kRepo});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->password.empty());
  ASSERT_TRUE(service().DeleteWriteRepository(As("admin"), {.repo = kRepo}));
  EXPECT_FALSE(*db_->WriteRepositoryExists(ctx_, kRepo, "team"));
}

// Access tests use what a repository will use: a template's credentials when the query brings
// none, and the forced basic authentication, checked by real Git against a server that wants a
// password with every request.
TEST_F(RepositoryFixture, ValidateAccessTestsAsTheRepositoryWillBeUsed) {
  auto dir = testgit::ScratchDir::Make();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(testgit::MakeBareRepo((*dir)->path()));
  // This server demands the password with every request and counts the requests it turns away,
  // which is what makes the order of authentication visible.
  auto https =
      testgit::HTTPSServer::Start((*dir)->path(), {.username = "alice", .password = "s3cret"});
  ASSERT_TRUE(https) << https.error().message();
  // Hands the server's certificate to Git as a trusted CA; otherwise TLS would fail before
  // authentication is reached.
  StartRepoServer({.real_git = true, .git_trust = {.ca_pem = (*https)->cert_pem()}});
  const std::string url = (*https)->URL("repo.git");

  auto forced = service().ValidateAccess(As("admin"), {.repo = url,
                                                       .username = "alice",
                                                       .password = "s3cret",
                                                       .project = "team",
                                                       .force_http_basic_auth = true});
  ASSERT_TRUE(forced) << forced.error().message();
  // Git normally sends a first request without credentials and adds them after a 401, which would
  // count as one refusal. Zero shows that the forced setting reached Git.
  EXPECT_EQ((*https)->refused(), 0) << "the credentials went with the first request";
  auto tested = Received().tested;
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_TRUE(tested[0].repo->force_http_basic_auth);
  EXPECT_EQ(tested[0].repo->project, "") << "the project only names the RBAC object";

  // The query has credentials of its own, so they are tried as given and Git's failure is
  // returned.
  auto wrong = service().ValidateAccess(As("admin"),
                                        {.repo = url, .username = "alice", .password = "guess"});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("Authentication failed"));

  // Stored only now, for exactly this URL, so the next query can do without credentials.
  StoreTemplate({.url = url, .username = "alice", .password = "s3cret"});
  auto from_template = service().ValidateAccess(As("admin"), {.repo = url});
  EXPECT_TRUE(from_template) << from_template.error().message();
  EXPECT_TRUE(db_->ListRepositories(ctx_)->empty()) << "an access test stores nothing";

  // The template would let this test succeed, so the refusal is due to rights alone: "team" may
  // get repositories of its project but not create them.
  auto refused = service().ValidateAccess(As("team"), {.repo = url, .project = "team"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("permission denied: repositories, create, team/"));
}

}  // namespace
}  // namespace vuvedu::server::repository
