// The SCM provider and pull request generators over a fake GitHub and a fake cluster that holds
// the token secrets, and the branch slug.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "applicationset/generators/branch_slug.h"
#include "applicationset/generators/pull_request.h"
#include "applicationset/generators/scm_provider.h"
#include "applicationset/generators/test_appsets.h"
#include "applicationset/services/github_metrics.h"
#include "platform/metrics/vec.h"
#include "platform/scm/scm.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/fakecloud/fakecloud.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"
#include "util/db/db.h"
#include "util/settings/settings.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;
using testing::AppSet;
using testing::Entry;
using ::testing::HasSubstr;
using Fake = fakecloud::GitHub;
namespace pr = services::pull_request;

// Tests change `config_` or restart the fake first and then call `SCM()` or `PRs()`, which build a
// new generator from the current state.
class SCMGeneratorsTest : public ::testing::Test {
 protected:
  // The CA comes first because the fake is built with it. The empty key starts a fake without a
  // GitHub App. Providers and strict mode are switched on here, so a test that wants them
  // otherwise has to change `config_` itself.
  void SetUp() override {
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<fakecloud::TestCA>(std::move(*ca));
    StartFake({});
    ca_file_ = std::make_unique<testenv::TempDir>();
    config_.enable_scm_providers = true;
    config_.token_ref_strict_mode = true;
  }

  // A fresh fake GitHub with two repositories of "acme" and a pull request of acme/api; with
  // `app_key`, also GitHub App 4711 of that key, installed as 21 for "acme".
  void StartFake(const std::string& app_key) {
    Fake::Options options;
    if (!app_key.empty()) {
      options.app_id = 4711;
      options.private_key_pem = app_key;
      options.installations = {{21, "acme"}};
    }
    // The second repository has a SHA of five characters and no topics, which exercises the short
    // SHA and empty label cases.
    options.orgs["acme"] = {
        {.id = 1,
         .name = "api",
         .topics = {"a", "b"},
         .branches = {{"main", "0123456789abcdef0123456789abcdef01234567"}}},
        {.id = 2, .name = "web", .branches = {{"main", "abcde"}}},
    };
    options.pulls["acme/api"] = {{.number = 12,
                                  .title = "Add it",
                                  .head_ref = "feature/ABC_123 Fix",
                                  .head_sha = "0123456789abcdef0123456789abcdef01234567",
                                  .base_ref = "main",
                                  .user = "octocat",
                                  .labels = {"preview"}}};
    options.personal_tokens = {"ghp_from_secret"};
    // Drops the old override before the new fake and override are made. Assigning over it would
    // build the new override first and destroy the old one afterwards, and the old one names the
    // address of a fake already gone.
    endpoint_.reset();
    fake_ = std::make_unique<Fake>(*ca_, std::move(options));
    ASSERT_TRUE(fake_->Start());
    endpoint_ = std::make_unique<platform::scm::ScopedEndpointOverride>(
        platform::scm::Service::kGitHub, fake_->api_url());
  }

  // Stores the token in base64, as Secret data requires. `scm_label` decides whether the secret
  // passes the strict-mode check on token references.
  void AddSecret(const std::string& name, const std::string& token, bool scm_label) {
    json labels = json::object();
    if (scm_label) labels["zuzure.redodire.re/secret-type"] = "scm-creds";
    kube_.api().Create({{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", name}, {"namespace", "vorncd"}, {"labels", labels}}},
                        {"data", {{"token", base64::Encode(token)}}}});
  }

  // Parses the YAML entry into a local that outlives the call, as the generator takes it by
  // pointer. `go_template` sets the template mode of the application set.
  errors::Result<std::vector<json>> Run(const GeneratorPtr& generator, std::string_view entry,
                                        bool go_template = false) {
    auto parsed = Entry(entry);
    return generator->GenerateParams(&parsed, AppSet(go_template), nullptr);
  }

  GeneratorPtr SCM() { return NewSCMProviderGenerator(kube_.Client(), config_); }
  GeneratorPtr PRs() { return NewPullRequestGenerator(kube_.Client(), config_); }

  // Members are destroyed in reverse order, so the endpoint override goes before the fake it
  // points to, and the fake before the CA it was built with.
  std::unique_ptr<fakecloud::TestCA> ca_;
  std::unique_ptr<Fake> fake_;
  std::unique_ptr<platform::scm::ScopedEndpointOverride> endpoint_;
  std::unique_ptr<testenv::TempDir> ca_file_;
  fakekube::Server kube_;
  SCMConfig config_;
};

// The generators use the shared hosting-service transport; here it trusts the fake.
class TrustedFake {
 public:
  // The override lasts as long as this object, so a test keeps it in a named local until its last
  // request is done.
  TrustedFake(const fakecloud::TestCA& ca, const testenv::TempDir&) : transport_(ca.Transport()) {}

 private:
  platform::scm::ScopedTransportOverride transport_;
};

// Covers refusals that need no network: the switch, the allow-list, an entry without a provider
// section and a token secret lacking the label. The pull request cases expect an extra prefix
// because that generator wraps selection errors.
TEST_F(SCMGeneratorsTest, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> allowed;
    std::string entry;
    std::string error;
  } cases[] = {
      {"providers off",
       false,
       {},
       "scmProvider: {github: {organization: acme}}",
       "scm providers are disabled"},
      {"providers off for pull requests",
       false,
       {},
       "pullRequest: {github: {owner: acme, repo: api}}",
       "failed to select pull request service provider: scm providers are disabled"},
      {"a trailing slash is another address",
       true,
       {"https://ghe.example.com/"},
       "scmProvider: {github: {organization: acme, api: 'https://ghe.example.com'}}",
       "scm provider not allowed: scm provider \"https://ghe.example.com\" not allowed, must use "
       "one of the following: https://ghe.example.com/"},
      {"pull requests too",
       true,
       {"https://a", "https://b"},
       "pullRequest: {gitea: {owner: o, repo: r, api: 'https://c'}}",
       "failed to select pull request service provider: scm provider not allowed: scm provider "
       "\"https://c\" not allowed, must use one of the following: https://a, https://b"},
      {"no section",
       true,
       {},
       "scmProvider: {cloneProtocol: ssh}",
       "no SCM provider implementation configured"},
      {"no pull request section",
       true,
       {},
       "pullRequest: {filters: []}",
       "failed to select pull request service provider: no Pull Request provider implementation "
       "configured"},
      {"a token secret without the SCM label in strict mode",
       true,
       {},
       "scmProvider: {github: {organization: acme, tokenRef: {secretName: plain, key: token}}}",
       "scm provider: error fetching Github token: secret vorncd/plain is not a valid SCM creds "
       "secret: "},
  };
  // Holds the very token the fake accepts, so the missing label is the only reason left for the
  // refusal.
  AddSecret("plain", "ghp_from_secret", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.enable_scm_providers = c.enabled;
    config_.allowed_scm_providers = c.allowed;
    const bool pulls = c.entry.starts_with("pullRequest");
    auto got = Run(pulls ? PRs() : SCM(), c.entry);
    ASSERT_FALSE(got);
    // Compares a substring, so the text after the final colon of the last case is left open.
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    // Only the trailing slash case has exactly one allowed address. It also checks that the error
    // is still recognised by kind after it has been wrapped in more text.
    if (c.allowed.size() == 1) {
      EXPECT_TRUE(IsDisallowedSCMProvider(got.error()));
    }
  }
  // Checked once after the loop, as the fake gathers requests over the whole test: a single
  // request from one of the cases would show here.
  EXPECT_TRUE(fake_->GetStats().requests.empty());
}

// Checks the full parameter set of a repository, then the edge cases of the second one, with the
// token read from a labelled secret.
TEST_F(SCMGeneratorsTest, RepositoryParameters) {
  TrustedFake trust(*ca_, *ca_file_);
  AddSecret("gh", "ghp_from_secret", true);
  // A github section without api passes any allow-list; it comes before gitlab.
  config_.allowed_scm_providers = {"https://elsewhere"};
  config_.enable_github_api_metrics = true;
  auto got = Run(SCM(), R"(
scmProvider:
  github: {organization: acme, tokenRef: {secretName: gh, key: token}}
  gitlab: {group: g}
  values: {where: '{{organization}}'}
)");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // Compares whole objects, so an extra or missing key fails too. The entry's value `where`
  // appears under the flat key "values.where", rendered from the `organization` parameter.
  EXPECT_EQ((*got)[0], (json{{"organization", "acme"},
                             {"repository", "api"},
                             {"repository_id", 1},
                             {"url", "git@127.0.0.1:acme/api.git"},
                             {"branch", "main"},
                             {"sha", "0123456789abcdef0123456789abcdef01234567"},
                             {"short_sha", "01234567"},
                             {"short_sha_7", "0123456"},
                             {"labels", "a,b"},
                             {"branchNormalized", "main"},
                             {"values.where", "acme"}}));
  // "abcde" is shorter than both cut lengths, 8 and 7, and comes back whole.
  EXPECT_EQ((*got)[1]["short_sha"], "abcde");
  EXPECT_EQ((*got)[1]["short_sha_7"], "abcde");
  // No topics give an empty string; the key is still present.
  EXPECT_EQ((*got)[1]["labels"], "");
  EXPECT_EQ(fake_->GetStats().requests.front().authorization, "Bearer ghp_from_secret");
}

// With the API metrics on, every request the generators make is counted under the set's
// namespace and name with the rate limits the host reported: by token, and as a GitHub App
// whose token requests pass through the metrics too.
TEST_F(SCMGeneratorsTest, ByTokenOrAsAnAppWithMetrics) {
  TrustedFake trust(*ca_, *ca_file_);
  // Without this, a token in the environment of the test run could reach the last case, which
  // expects a request with no authorization.
  testenv::ScopedEnv unset("GITHUB_TOKEN", nullptr);
  const std::string key = fakecloud::NewRSAKeyPEM();
  // Replaces the fake from SetUp with one that knows the App. The secrets below carry the same
  // key, so the App's signed requests can be accepted.
  StartFake(key);
  config_.enable_github_api_metrics = true;
  AddSecret("gh", "ghp_from_secret", true);
  // Two secrets for one App: the first names installation 21, the second gives 0, so the
  // installation has to be found by owner. They carry no SCM label though strict mode is on, and
  // the cases below still succeed with them.
  for (auto [name, installation] : {std::pair{"app-21", "21"}, std::pair{"app-found", "0"}}) {
    kube_.api().Create({{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", name}, {"namespace", "vorncd"}}},
                        {"data",
                         {{"githubAppID", base64::Encode("4711")},
                          {"githubAppInstallationID", base64::Encode(installation)},
                          {"githubAppPrivateKey", base64::Encode(key)}}}});
  }
  settings::SettingsManager settings(context::Background(), kube_.Client(), "vorncd");
  db::VornDB db("vorncd", settings, kube_.Client());
  config_.GitHubApps = github_app::NewAuthCredentials(db);

  const auto& m = services::DefaultGitHubMetrics();
  // The last two label values are the namespace and name of the application set that `Run` passes
  // in.
  auto count = [&](std::string method, std::string endpoint, std::string status) {
    return m.RequestTotal->Value(
        std::vector<std::string>{method, endpoint, status, "vorncd", "set"});
  };
  auto remaining = [&](std::string endpoint) {
    return m.RateLimitRemaining->Value(std::vector<std::string>{endpoint, "vorncd", "set", "core"});
  };
  const std::string repos = "/api/v3/orgs/acme/repos";
  const std::string web_main = "/api/v3/repos/acme/web/branches/main";
  const std::string pulls = "/api/v3/repos/acme/api/pulls";
  const std::string tokens = "/api/v3/app/installations/21/access_tokens";
  // Read before the cases run, because the default metrics object is not made by this test and may
  // already hold counts. The checks at the end use differences only.
  const double repos_before = count("GET", repos, "200");
  const double pulls_before = count("GET", pulls, "200");
  const double tokens_before = count("POST", tokens, "201");

  // The order of the cases matters. The fake numbers the tokens it issues, so the two App cases
  // expect ghs_21_1 and then ghs_21_2, and the rate limit checks count calls across the whole
  // table.
  const struct {
    const char* entry;
    size_t records;
    std::string authorization;  // of the last request
  } cases[] = {
      {"scmProvider: {github: {organization: acme, tokenRef: {secretName: gh, key: token}}}", 2,
       "Bearer ghp_from_secret"},
      {"scmProvider: {github: {organization: acme, appSecretName: app-21}}", 2, "token ghs_21_1"},
      {"pullRequest: {github: {owner: acme, repo: api, appSecretName: app-found}}", 1,
       "token ghs_21_2"},
      {"pullRequest: {github: {owner: acme, repo: api}}", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const bool pull = std::string_view(c.entry).starts_with("pullRequest");
    auto got = Run(pull ? PRs() : SCM(), c.entry);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.records);
    // Looks at the last request because an App case first asks for an access token, whose request
    // is authorized differently from the listing.
    EXPECT_EQ(fake_->GetStats().requests.back().authorization, c.authorization);
  }
  // The two repository listings come from the first two cases and the two pull request listings
  // from the last two. The App cases in the middle request one token each, so a token is not
  // reused between these two generators.
  EXPECT_EQ(count("GET", repos, "200") - repos_before, 2);
  EXPECT_EQ(count("GET", pulls, "200") - pulls_before, 2);
  EXPECT_EQ(count("POST", tokens, "201") - tokens_before, 2);
  // The fake counts down from 5000 per repository call: the App's listing made calls 4 to 6,
  // its last one for web's branch; the last pull request listing was call 8.
  EXPECT_EQ(remaining(web_main), 5000 - 6);
  EXPECT_EQ(remaining(pulls), 5000 - 8);
  // The duration is keyed without a status. Only a sum above zero is asked for, as real times vary
  // between runs.
  auto timed = m.RequestDuration->Value(std::vector<std::string>{"GET", repos, "vorncd", "set"});
  ASSERT_TRUE(timed);
  EXPECT_GT(timed->sum, 0);
}

// Runs one entry in both template modes. The label filter matches the fake's only pull request, so
// exactly one set is expected.
TEST_F(SCMGeneratorsTest, PullRequestParametersInBothModes) {
  TrustedFake trust(*ca_, *ca_file_);
  testenv::ScopedEnv unset("GITHUB_TOKEN", nullptr);
  const char* entry = "pullRequest: {github: {owner: acme, repo: api, labels: [preview]}}";
  auto flat = Run(PRs(), entry, false);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 1u);
  // Whole-object equality also proves that flat mode has no "labels" key. The slug turns the
  // slash, underscore and space of the branch into dashes and lowers the case, while "branch"
  // keeps the original text.
  EXPECT_EQ((*flat)[0], (json{{"number", "12"},
                              {"title", "Add it"},
                              {"branch", "feature/ABC_123 Fix"},
                              {"branch_slug", "feature-abc-123-fix"},
                              {"target_branch", "main"},
                              {"target_branch_slug", "main"},
                              {"head_sha", "0123456789abcdef0123456789abcdef01234567"},
                              {"head_short_sha", "01234567"},
                              {"head_short_sha_7", "0123456"},
                              {"author", "octocat"}}));
  auto structured = Run(PRs(), entry, true);
  ASSERT_TRUE(structured) << structured.error().message();
  // With Go templates the labels stay a JSON list, where the SCM provider's flat output joins them
  // with commas.
  EXPECT_EQ((*structured)[0]["labels"], json::array({"preview"}));
}

// Runs the same missing repository with and without the flag, so the flag alone accounts for the
// different outcome.
TEST_F(SCMGeneratorsTest, MissingRepositorySkippedOrFailing) {
  TrustedFake trust(*ca_, *ca_file_);
  auto failing = Run(PRs(), "pullRequest: {github: {owner: acme, repo: nope}}");
  ASSERT_FALSE(failing);
  EXPECT_THAT(failing.error().message(), HasSubstr("error listing repos: "));
  auto skipped = Run(
      PRs(), "pullRequest: {github: {owner: acme, repo: nope}, continueOnRepoNotFoundError: true}");
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE(skipped->empty());
}

TEST_F(SCMGeneratorsTest, SectionPrecedenceAndRequeue) {
  // gitlab before gitea: the gitlab builder answers.
  auto both = Run(SCM(), "scmProvider: {gitea: {owner: o}, gitlab: {group: g}}");
  ASSERT_FALSE(both);
  // The message naming GitLab shows which builder ran, although gitea is written first in the
  // entry: the order in the code decides, not the order in the YAML.
  EXPECT_THAT(both.error().message(), HasSubstr("GitLab"));
  // A replaced selection sees the section; requeue defaults to 30 minutes.
  std::string seen;
  // The replacement records the owner and then fails, so no service is ever built or listed; a
  // failed result together with the recorded owner shows that it was called.
  auto generator = NewPullRequestGeneratorWith(
      kube_.Client(), config_,
      [&](const context::Context&, const v1alpha1::PullRequestGenerator& section,
          const v1alpha1::ApplicationSet&) -> errors::Result<pr::PullRequestServicePtr> {
        seen = section.github->owner;
        return errors::Fail(pr::NewRepositoryNotFoundError(errors::Error("gone")));
      });
  auto out = Run(generator, "pullRequest: {github: {owner: x, repo: r}}");
  ASSERT_FALSE(out);
  EXPECT_EQ(seen, "x");
  EXPECT_EQ(generator->GetRequeueAfter(Entry("pullRequest: {github: {owner: x}}")),
            std::chrono::minutes(30));
  // An explicit zero must survive and not be taken for an unset interval.
  EXPECT_EQ(SCM()->GetRequeueAfter(Entry("scmProvider: {requeueAfterSeconds: 0}")),
            std::chrono::seconds(0));
}

// Pairs each branch with its slug. Letters are lowered and transliterated, "&" becomes "and" and
// "@" becomes "at", quotes vanish, and runs of other characters shrink to one dash, with none left
// at the ends.
TEST(BranchSlug, Cases) {
  const std::string sixty(60, 'A');
  // Sixty characters with the dash right after the fiftieth: the cut keeps the 50 letters whole.
  // In contrast, "a-" with 60 letters after it would be cut inside the second word, so the slug
  // falls back to "a". Sixty letters without a dash have no such place and are cut at 50.
  const std::string dash50 = std::string(50, 'a') + "-" + std::string(9, 'b');
  const struct {
    std::string branch;
    std::string slug;
  } cases[] = {
      {"feature/ABC_123 Fix", "feature-abc-123-fix"},
      {"Tom & Jerry", "tom-and-jerry"},
      {"  user@host  ", "userathost"},
      {sixty, std::string(50, 'a')},
      {dash50, std::string(50, 'a')},
      {"a-" + std::string(60, 'b'), "a"},
      {"Crème brûlée", "creme-brulee"},
      {"Привет мир", "privet-mir"},
      {"Ελληνικά", "ellenika"},
      {"it’s \"quoted\" — fine", "its-quoted-fine"},
      {"__x__", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(BranchSlug(c.branch), c.slug);
  }
}

// Our transliteration agrees with Debian's python3-unidecode over the table's letters.
TEST(BranchSlug, TableAgreesWithUnidecode) {
  std::string letters;
  // Encodes a code point as two UTF-8 bytes, which covers values from 0x80 up to 0x7FF. For 0xC9
  // the upper bits give 0xC0 | 3 = 0xC3 and the lower six give 0x80 | 9 = 0x89. The comparison
  // loop relies on this fixed width of two bytes.
  auto append = [&](char32_t c) {
    if (c < 0x800) {
      letters += static_cast<char>(0xC0 | (c >> 6));
      letters += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // Latin, Greek and Cyrillic ranges of 192, 57 and 64 code points: 313 in all, or 626 bytes. The
  // highest, 0x44F, is below the limit of `append`, so none is dropped.
  for (char32_t c = 0xC0; c <= 0x17F; ++c) append(c);
  for (char32_t c = 0x391; c <= 0x3C9; ++c) append(c);
  for (char32_t c = 0x410; c <= 0x44F; ++c) append(c);
  testenv::TempDir dir;
  const std::string in = dir.Path() + "/letters.txt";
  FILE* f = std::fopen(in.c_str(), "w");
  std::fputs(letters.c_str(), f);
  // Closing flushes the text to disk, which must happen before Python opens the file.
  std::fclose(f);
  // Prints one line per character: four hex digits, a space, then the lowered letters and digits
  // of its transliteration. Exit code 3 is kept for a missing module, so that it can be told apart
  // from a script error.
  const std::string script =
      "import sys\ntry:\n from unidecode import unidecode\nexcept ImportError:\n sys.exit(3)\n"
      "for ch in open(sys.argv[1], encoding='utf-8').read():\n"
      " print('%04x %s' % (ord(ch), ''.join(c for c in unidecode(ch).lower() if c.isalnum())))\n";
  const std::string py = dir.Path() + "/t.py";
  f = std::fopen(py.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  FILE* p = popen(("/usr/bin/python3 " + py + " " + in).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // The pipe is read to its end before `pclose`, so the script can write all its output and exit
  // with its own status.
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // `pclose` returns a wait status and not the plain exit code, hence the macro in the next check.
  // Only code 3 skips the test; another non-zero status fails it and shows the output.
  const int status = pclose(p);
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "python3-unidecode is not installed";
  ASSERT_EQ(status, 0) << out;
  int differences = 0;
  std::string shown;
  size_t pos = 0;
  // Walks the letters two bytes at a time and the output one line at a time. Both advance
  // together, so line n belongs to letter n; a missing line stops the test.
  for (size_t i = 0; i + 1 < letters.size(); i += 2) {
    size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    // The text starts after four digits and a space, at index 5. "00c9 e" gives "e", and a line
    // that ends after the space gives an empty string.
    std::string want = line.size() > 5 ? line.substr(5) : "";
    std::string ours = TransliterateToASCII(letters.substr(i, 2));
    std::string mine;
    // Applies the script's own filter, lower case with letters and digits only, so differences in
    // case or punctuation do not count. The cast keeps `isalnum` from getting a negative value,
    // which is undefined.
    for (char c : ours) {
      if (std::isalnum(static_cast<unsigned char>(c))) mine += static_cast<char>(std::tolower(c));
    }
    // Collects the mismatches and goes on, so one run reports the full list and not just the
    // first.
    if (mine != want) {
      ++differences;
      shown += line.substr(0, 4) + ": ours " + mine + ", unidecode " + want + "\n";
    }
  }
  EXPECT_EQ(differences, 0) << shown;
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
