/*
 * Tests the CodeCommit provider at three levels. The helper tests check tag grouping, URL and ARN
 * parsing and the order in which region and credentials are found, using only the environment and
 * files in a temporary home. The fixture tests run the provider against a local fake that pages
 * its answers, checks each request's signature and logs what it saw, so they can assert both the
 * results and the exact requests. The last test sends the awscli program to the same fake, to show
 * that the fake agrees with an independent client. Tests on the fixture are skipped where the
 * fake's peer is not available.
 */
#include "applicationset/services/scm_provider/aws_codecommit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/scm/aws.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/fakescm/aws.h"
#include "util/exec/exec.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace scm = ::vuvedu::platform::scm;

TEST(AWSCodeCommitHelpers, TagFiltersFIPSAndARNs) {
  // Covers a repeated key, a key with only an empty value, and an empty value added to a key that
  // already has others. The last one must leave team at [a, b] and not add an empty string.
  auto filters = GetTagFilters({{"team", "a"}, {"env", ""}, {"team", "b"}, {"team", ""}});
  EXPECT_THAT(filters, ElementsAre(scm::TagFilter{"team", {"a", "b"}}, scm::TagFilter{"env", {}}));

  // An empty `error` marks a row that must succeed with `want`. Otherwise the message has to
  // contain `error`.
  struct Fips {
    std::string url, want, error;
  } fips[] = {
      {"https://git-codecommit.eu-west-1.amazonaws.com/v1/repos/r",
       "https://git-codecommit-fips.eu-west-1.amazonaws.com/v1/repos/r", ""},
      {"https://git-codecommit-fips.us-east-2.amazonaws.com/v1/repos/r",
       "https://git-codecommit-fips.us-east-2.amazonaws.com/v1/repos/r", ""},
      {"ssh://git-codecommit.eu-west-1.amazonaws.com/v1/repos/r", "",
       "the provided https endpoint isn't recognized, cannot be transformed to FIPS endpoint: "
       "ssh://git-codecommit.eu-west-1.amazonaws.com/v1/repos/r"},
      {"https://example.com/git-codecommit.x", "", "isn't recognized"},
  };
  for (const auto& c : fips) {
    auto got = GetCodeCommitFIPSEndpoint(c.url);
    if (c.error.empty()) {
      // A failed conversion compares as "?", so it shows up as a mismatch with the URL instead of
      // reading a value that is not there.
      EXPECT_EQ(got.value_or("?"), c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }

  EXPECT_EQ(RepoNameFromARN("arn:aws:codecommit:eu-west-1:123:app").value_or("?"), "app");
  // The first has no colon at all, the second has all sections but an empty resource after the
  // last colon, and the third has an empty partition.
  for (const char* bad : {"not-an-arn", "arn:aws:codecommit:eu-west-1:123:", "arn::x:r:1:n"}) {
    auto got = RepoNameFromARN(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), HasSubstr("failed to parse codecommit repository ARN"));
  }
}

// Walks through the sources one by one, adding a stronger one at each step, so the order of the
// blocks matters: each expectation relies on the files written before it.
TEST(AWSCodeCommitHelpers, RegionAndCredentialOrder) {
  testenv::TempDir home;
  testenv::ScopedEnv h("HOME", home.root());
  // The profile is chosen by name and the other variables are cleared, because values from the
  // machine running the test would otherwise win over the files below. HOME points to the
  // temporary directory, so the real .aws folder is not read.
  testenv::ScopedEnv p("AWS_PROFILE", "team");
  testenv::ScopedEnv c1("AWS_SHARED_CREDENTIALS_FILE", nullptr);
  testenv::ScopedEnv c2("AWS_CONFIG_FILE", nullptr);
  testenv::ScopedEnv r1("AWS_REGION", nullptr);
  testenv::ScopedEnv r2("AWS_DEFAULT_REGION", nullptr);
  testenv::ScopedEnv k1("AWS_ACCESS_KEY_ID", nullptr);
  testenv::ScopedEnv k2("AWS_SECRET_ACCESS_KEY", nullptr);
  std::filesystem::create_directories(home.Path(".aws"));
  context::Context ctx;

  // Neither argument, environment nor file names a region yet, since the config file is written
  // only further down.
  auto none = scm::LoadDefaultAWSConfig("");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no AWS region is set"));
  // Each value holds a character that a region name does not have: a dot, a space, a slash and an
  // at sign. They are refused when the configuration is loaded, before any request is made.
  for (const char* bad : {"eu-west-1.evil.com", "eu west", "x/y", "a@b"}) {
    auto got = scm::LoadDefaultAWSConfig(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), HasSubstr("invalid AWS region")) << bad;
  }
  // The same check seen through the factory, here with a colon, and with the factory's own prefix
  // in front of the message.
  auto provider = NewAWSCodeCommitProvider(ctx, {}, "", "eu-west-1:443", false);
  ASSERT_FALSE(provider);
  EXPECT_THAT(provider.error().message(), HasSubstr("error loading default config: invalid"));

  std::ofstream(home.Path(".aws/config"))
      << "[default]\nregion = us-east-1\n[profile team]\nregion = eu-central-1\n"
         "aws_access_key_id = CONFIGKEY\naws_secret_access_key = s3\n";
  auto config = scm::LoadDefaultAWSConfig("");
  ASSERT_TRUE(config) << config.error().message();
  // The region comes from the [profile team] section and not from [default], because AWS_PROFILE
  // names team.
  EXPECT_EQ(config->region, "eu-central-1");
  {
    // The environment wins over the file, and a region passed as argument wins over both. The
    // variable is restored at the end of the block.
    testenv::ScopedEnv r("AWS_REGION", "ap-south-1");
    EXPECT_EQ(scm::LoadDefaultAWSConfig("").value().region, "ap-south-1");
    EXPECT_EQ(scm::LoadDefaultAWSConfig("sa-east-1").value().region, "sa-east-1");
  }

  // Returns the key ID or, on failure, the error text, so one helper serves both kinds of check.
  // It builds a new credential source on each call and so picks up files and variables changed in
  // between.
  auto key = [&] {
    auto got = scm::DefaultAWSCredentials()->Retrieve(ctx);
    return got ? got->access_key_id : got.error().message();
  };
  // There is no credentials file yet, so the keys in the config file's profile section are used.
  EXPECT_EQ(key(), "CONFIGKEY");
  std::ofstream(home.Path(".aws/credentials"))
      << "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = s1\n"
         "[team]\naws_access_key_id = FILEKEY\naws_secret_access_key = s2\n";
  // With both files present, the credentials file wins over the config file, again with the
  // section of the chosen profile.
  EXPECT_EQ(key(), "FILEKEY");
  {
    // Keys in the environment win over both files, even though a profile is named.
    testenv::ScopedEnv id("AWS_ACCESS_KEY_ID", "ENVKEY");
    testenv::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "s0");
    EXPECT_EQ(key(), "ENVKEY");
  }
  // Neither file has a section for this profile. The lookup must fail and not fall back to
  // [default], which does hold a key. This object shadows the earlier AWS_PROFILE setting and is
  // destroyed before it, so the values are restored in the right order.
  testenv::ScopedEnv other("AWS_PROFILE", "nobody");
  EXPECT_THAT(key(), HasSubstr("no AWS credentials found"));
}

// The provider against the fake; the fake checks every request's signature with aws4.
class AWSCodeCommitFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies need no check of their
    // own.
    if (!fakescm::HaveAWSPeer()) GTEST_SKIP() << fakescm::kNoAWSPeer;
    // The page size of 2 forces paging with only five repositories. "empty" has no default branch
    // and "odd" answers without metadata, which are the two cases that a listing skips. The access
    // keys are the environment's own and the one handed out for the reader role, which also needs
    // its session token.
    data_ = {
        {"region", "eu-west-1"},
        {"account", "123456789012"},
        {"pageSize", 2},
        {"keys",
         {{"AKIDENV", {{"secret", "env-secret"}}},
          {"ASIAROLE", {{"secret", "role-secret"}, {"token", "role-token"}}}}},
        {"roles", {{"arn:aws:iam::123456789012:role/reader", "ASIAROLE"}}},
        {"badArns", {"arn:aws:codecommit"}},
        {"repos", json::array({
                      {{"name", "api"},
                       {"id", "id-api"},
                       {"defaultBranch", "main"},
                       {"branches", {"main", "dev", "feature"}},
                       {"files", {"apps/x.yaml", "README.md"}},
                       {"tags", {{"team", "a"}, {"env", "prod"}}}},
                      {{"name", "empty"}, {"id", "id-empty"}, {"tags", {{"team", "b"}}}},
                      {{"name", "odd"}, {"id", "id-odd"}, {"noMetadata", true}},
                      {{"name", "web"},
                       {"id", "id-web"},
                       {"defaultBranch", "trunk"},
                       {"branches", {"trunk"}},
                       {"tags", {{"team", "b"}, {"env", "dev"}}}},
                      {{"name", "ops"},
                       {"id", "id-ops"},
                       {"defaultBranch", "main"},
                       {"branches", {"main"}},
                       {"tags", {{"team", "c"}, {"env", "prod"}}}},
                  })},
    };
    ASSERT_TRUE(fake_.Start(data_, dir_.root()));
    // The override needs the fake's URL, known only after Start. It has to be in place before a
    // provider sends a request.
    endpoint_.emplace(fake_.url());
  }

  // Makes a provider with the environment's keys, or with `role` assumed from them. The role is
  // resolved on the first request and not here, so a refused role still gives a provider.
  std::unique_ptr<AWSCodeCommitProvider> Provider(std::vector<v1alpha1::TagFilter> filters = {},
                                                  std::string role = "", bool all = false) {
    auto p = NewAWSCodeCommitProvider(ctx_, std::move(filters), role, "eu-west-1", all);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // The operations the fake saw since the last call; every signature must have held.
  std::vector<std::string> Seen() {
    json all = fake_.Requests();
    std::vector<std::string> out;
    // Starts at seen_, the number of log entries already reported, so each call returns only newer
    // operations and checks each signature once. A test that provokes a bad signature must not
    // call this afterwards.
    for (size_t i = seen_; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["verdict"], "ok") << all[i].dump();
      std::string op = all[i]["operation"];
      // Drops the service prefix up to the first dot, so "STS.AssumeRole" gives "AssumeRole".
      // Without a dot, npos + 1 wraps to 0 and the whole name is kept.
      out.push_back(op.substr(op.find('.') + 1));
    }
    seen_ = all.size();
    return out;
  }

  testenv::TempDir dir_;
  // These are set when the fixture is constructed, before SetUp runs. The session token is cleared
  // because one left in the environment would be sent along with the test's keys.
  testenv::ScopedEnv id_{"AWS_ACCESS_KEY_ID", "AKIDENV"};
  testenv::ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", "env-secret"};
  testenv::ScopedEnv token_{"AWS_SESSION_TOKEN", nullptr};
  context::Context ctx_;
  json data_;
  fakescm::AWSFake fake_;
  // Optional because the address exists only after the fake has started. It is declared after
  // fake_, so the override ends before the fake does.
  std::optional<scm::ScopedAWSEndpointOverride> endpoint_;
  size_t seen_ = 0;
};

TEST_F(AWSCodeCommitFake, ListingPagesProtocolsAndSkips) {
  auto p = Provider();
  // An empty protocol must act like "ssh", as the URL of the first record shows.
  auto repos = p->ListRepos(ctx_, "");
  ASSERT_TRUE(repos) << repos.error().message();
  // Five repositories on three pages; the empty one and the one without metadata are skipped.
  EXPECT_THAT(Seen(), ElementsAre("ListRepositories", "ListRepositories", "ListRepositories",
                                  "GetRepository", "GetRepository", "GetRepository",
                                  "GetRepository", "GetRepository"));
  ASSERT_EQ(repos->size(), 3u);
  EXPECT_EQ((*repos)[0],
            (Repository{.organization = "123456789012",
                        .repository = "api",
                        .url = "ssh://git-codecommit.eu-west-1.amazonaws.com/v1/repos/api",
                        .branch = "main",
                        .repository_id = std::string("id-api")}));
  EXPECT_EQ((*repos)[1].repository, "web");
  EXPECT_EQ((*repos)[2].repository, "ops");

  // The second field is the URL of the first repository when the listing succeeds and the complete
  // error text when it fails. "git" is the row that must fail.
  struct Protocol {
    std::string protocol, url_or_error;
  } protocols[] = {
      {"ssh", "ssh://git-codecommit.eu-west-1.amazonaws.com/v1/repos/api"},
      {"https", "https://git-codecommit.eu-west-1.amazonaws.com/v1/repos/api"},
      {"https-fips", "https://git-codecommit-fips.eu-west-1.amazonaws.com/v1/repos/api"},
      {"git", "unknown clone protocol for codecommit git"},
  };
  for (const auto& c : protocols) {
    auto got = p->ListRepos(ctx_, c.protocol);
    if (got) {
      EXPECT_EQ(got->front().url, c.url_or_error) << c.protocol;
    } else {
      EXPECT_EQ(got.error().message(), c.url_or_error) << c.protocol;
    }
  }
  // Called for its signature checks on the requests of the loop. The returned names are not
  // needed.
  Seen();
}

TEST_F(AWSCodeCommitFake, TagFiltersGroupedPerKeyAndBadARNSkipped) {
  // The team values are alternatives, while team and env must both match. The empty env value asks
  // only that the tag is there, so api (prod) and web (dev) both pass.
  auto p = Provider({{"team", "a"}, {"env", ""}, {"team", "b"}});
  auto repos = p->ListRepos(ctx_, "https");
  ASSERT_TRUE(repos) << repos.error().message();
  // api (team a) and web (team b) carry env; empty carries none; ops is team c.
  std::vector<std::string> names;
  for (auto& r : *repos) names.push_back(r.repository);
  EXPECT_THAT(names, ElementsAre("api", "web"));
  json all = fake_.Requests();
  // The fake is new for each test, so entry 0 is the first tagging request. Its body shows the
  // grouping: one entry for team with both values, and no Values at all for env.
  json body = json::parse(all[0]["body"].get<std::string>());
  EXPECT_EQ(body["ResourceTypeFilters"], json({"codecommit:repository"}));
  EXPECT_EQ(body["TagFilters"],
            json::parse(R"([{"Key":"team","Values":["a","b"]},{"Key":"env"}])"));
  // The bad ARN, api and web make two pages; the second carries the token.
  EXPECT_THAT(Seen(),
              ElementsAre("GetResources", "GetResources", "GetRepository", "GetRepository"));
  EXPECT_EQ(json::parse(all[1]["body"].get<std::string>())["PaginationToken"], "t2");
}

TEST_F(AWSCodeCommitFake, BranchesAndPaths) {
  auto p = Provider({}, "", /*all=*/true);
  Repository api{.organization = "123456789012",
                 .repository = "api",
                 .url = "u",
                 .branch = "main",
                 .repository_id = std::string("id-api")};
  auto all = p->GetBranches(ctx_, api);
  ASSERT_TRUE(all) << all.error().message();
  // Three branches at two per page take two requests, which the ListBranches check below confirms.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].branch, "feature");
  EXPECT_EQ((*all)[2].sha, "");
  EXPECT_EQ((*all)[2].repository_id, api.repository_id);
  EXPECT_THAT(Seen(), ElementsAre("ListBranches", "ListBranches"));

  // Without the all-branches flag one metadata request replaces the paging and only the default
  // branch comes back.
  auto one = Provider()->GetBranches(ctx_, api);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().branch, "main");
  EXPECT_THAT(Seen(), ElementsAre("GetRepository"));
  // Here a missing repository is an error, unlike in RepoHasPath below, where it means that the
  // path is not there.
  auto missing = Provider()->GetBranches(ctx_, {.repository = "gone"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("RepositoryDoesNotExistException"));
  // Empties the log of new entries, so that the first row below counts only its own requests.
  Seen();

  // `requests` pins the cost as well as the answer: the root needs no request and each other path
  // needs exactly one, however deep it lies.
  struct PathCase {
    std::string repo, branch, path;
    bool want;
    int requests;
  } cases[] = {
      {"api", "main", "/", true, 0},
      {"api", "main", "apps/", true, 1},
      {"api", "main", "apps", true, 1},
      {"api", "main", "apps/x.yaml", true, 1},
      {"api", "main", "./apps/../README.md", true, 1},
      {"api", "main", "apps/y.yaml", false, 1},
      {"api", "main", "nope/x.yaml", false, 1},  // folder missing
      {"api", "gone", "apps", false, 1},         // commit missing
      {"gone", "main", "apps", false, 1},        // repository missing
  };
  for (const auto& c : cases) {
    Repository r = api;
    r.repository = c.repo;
    r.branch = c.branch;
    auto got = p->RepoHasPath(ctx_, r, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.repo << "@" << c.branch << ":" << c.path;
    EXPECT_EQ(Seen().size(), static_cast<size_t>(c.requests)) << c.path;
  }
  // The last row asked for "apps", so the folder sent was its parent "/". This shows that the
  // parent is listed and not the path itself.
  json last = fake_.Requests().back();
  EXPECT_EQ(json::parse(last["body"].get<std::string>())["folderPath"], "/");
}

TEST_F(AWSCodeCommitFake, RoleAssumedOnceAndSignaturesChecked) {
  auto p = Provider({}, "arn:aws:iam::123456789012:role/reader");
  ASSERT_TRUE(p->ListRepos(ctx_, "ssh"));
  json all = fake_.Requests();
  ASSERT_GE(all.size(), 2u);
  // The role is assumed with the environment's key before anything else is sent.
  EXPECT_EQ(all[0]["operation"], "STS.AssumeRole");
  EXPECT_EQ(all[0]["key"], "AKIDENV");
  EXPECT_EQ(all[0]["service"], "sts");
  // Every later request must carry the role's key. A second AssumeRole would be signed with
  // AKIDENV and fail here, so this also shows that the credentials are reused across the listing.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["key"], "ASIAROLE") << all[i].dump();  // the session token checked too
    EXPECT_EQ(all[i]["region"], "eu-west-1");
  }
  Seen();

  // The fake knows only the reader role. Making the provider still succeeds, and the refusal
  // appears in the first listing, wrapped by the step that needed the credentials.
  auto denied = Provider({}, "arn:aws:iam::123456789012:role/admin")->ListRepos(ctx_, "");
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().message(),
              HasSubstr("failed to list codecommit repository: failed to assume role "
                        "arn:aws:iam::123456789012:role/admin: STS AssumeRole: 403 AccessDenied"));

  // A wrong secret: the fake's aws4 check refuses the signature.
  testenv::ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", "not-the-secret");
  // The key ID is still one the fake knows, so the refusal comes from the signature and not from
  // an unknown key. Seen is not called after this, since it would report the bad verdict as a
  // failure.
  auto refused = Provider()->ListRepos(ctx_, "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("403 InvalidSignatureException"));
  EXPECT_EQ(fake_.Requests().back()["verdict"], "signature does not match");
}

// Debian's awscli, a signer nobody here wrote, against the fake: its requests pass the fake's
// aws4 check and it reads the fake's answers.
TEST_F(AWSCodeCommitFake, AWSCLIAgreesWithTheFake) {
  if (::access("/usr/bin/aws", X_OK) != 0) GTEST_SKIP() << "awscli is not installed";
  // The program gets this environment instead of the test's own, so keys or profiles set outside
  // do not reach it. The secret is at index 2, which is the entry replaced near the end.
  std::vector<std::string> env = {
      "HOME=" + dir_.root(),  "AWS_ACCESS_KEY_ID=AKIDENV", "AWS_SECRET_ACCESS_KEY=env-secret",
      "AWS_REGION=eu-west-1", "PATH=/usr/bin:/bin",        "AWS_PAGER="};
  // Captures `env` by reference, so changing an entry affects later runs. The added arguments send
  // each command to the fake and fix the output to JSON, which the checks parse.
  auto aws = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--endpoint-url", fake_.url(), "--output", "json"});
    return exec::Run({.program = "/usr/bin/aws", .args = std::move(args), .env = env});
  };
  auto repos = aws({"codecommit", "list-repositories"});
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(json::parse(*repos)["repositories"].size(), 5u);  // all pages followed
  auto repo = aws({"codecommit", "get-repository", "--repository-name", "web"});
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(json::parse(*repo)["repositoryMetadata"]["defaultBranch"], "trunk");
  // env=prod is set on api and ops, so ops must be in the answer. The check is on the full ARN,
  // which includes the fake's region and account.
  auto tagged = aws({"resourcegroupstaggingapi", "get-resources", "--resource-type-filters",
                     "codecommit:repository", "--tag-filters", "Key=env,Values=prod"});
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_THAT(*tagged, HasSubstr("arn:aws:codecommit:eu-west-1:123456789012:ops"));
  // The reader role gives the same key that the provider receives in the role test.
  auto role = aws({"sts", "assume-role", "--role-arn", "arn:aws:iam::123456789012:role/reader",
                   "--role-session-name", "cli"});
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_EQ(json::parse(*role)["Credentials"]["AccessKeyId"], "ASIAROLE");
  // The provider relies on this exact exception name to report a path as missing, so the check
  // confirms that awscli reads the same name from the fake's answer.
  auto missing = aws({"codecommit", "get-folder", "--repository-name", "api", "--commit-specifier",
                      "main", "--folder-path", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("FolderDoesNotExistException"));
  Seen();  // every one of awscli's signatures held
  // Must come after the Seen call above, which accepts only good verdicts. With the wrong secret
  // the fake has to refuse awscli too, which shows that its signature check is really made.
  env[2] = "AWS_SECRET_ACCESS_KEY=wrong";
  auto refused = aws({"codecommit", "list-repositories"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(fake_.Requests().back()["verdict"], "signature does not match");
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
