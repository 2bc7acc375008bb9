// The fake GitHub as real clients see it: curl reads its status lines, Link and rate-limit
// headers, and Debian's python3-github lists an organisation's repositories, a repository's
// branches and its pull requests through it page by page.
#include "test/fakecloud/fakecloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/env/temp_dir.h"
#include "util/exec/exec.h"

namespace vuvedu::fakecloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test gets its own temporary directory, certificate authority and running fake, so request
// logs and rate-limit counts start from zero each time. The helper Curl turns one HTTPS call into
// a parsed Answer, which lets the tests look at the raw protocol rather than at what a client
// library makes of it.
class FakeGitHubTest : public ::testing::Test {
 protected:
  // The sizes are picked to overflow pages of 100: 250 repositories make pages of 100, 100 and 50,
  // the 150 branches of repo-1 make two, and its 120 pull requests make two. An ASSERT that fails
  // here keeps the test body from running.
  void SetUp() override {
    auto ca = TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<TestCA>(std::move(*ca));
    ca_file_ = dir_.Path("ca.pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl or Python reads it.
    std::ofstream(ca_file_) << ca_->ca_cert_pem;
    GitHub::Options options;
    for (int i = 1; i <= 250; ++i) {
      GitHub::Repo repo{.id = i, .name = "repo-" + std::to_string(i)};
      if (i == 1) {
        for (int b = 1; b <= 150; ++b) {
          repo.branches.push_back({"b" + std::to_string(b), "sha" + std::to_string(b)});
        }
        // One file is enough to make the folders apps and apps/web exist, and the contents case
        // below asks for the latter.
        repo.files = {"apps/web/kustomization.yaml"};
      }
      options.orgs["acme"].push_back(std::move(repo));
    }
    // Labels alternate with the number, so pull request 1 carries "odd" and 120 carries "even".
    for (int n = 1; n <= 120; ++n) {
      options.pulls["acme/repo-1"].push_back({.number = n,
                                              .title = "change " + std::to_string(n),
                                              .head_ref = "feature-" + std::to_string(n),
                                              .head_sha = "h" + std::to_string(n),
                                              .base_ref = "main",
                                              .user = "octocat",
                                              .labels = {n % 2 ? "odd" : "even"}});
    }
    // A call with any other token must get a 401, while a call with no token at all is still
    // answered.
    options.personal_tokens = {"ghp_known"};
    fake_ = std::make_unique<GitHub>(*ca_, std::move(options));
    ASSERT_TRUE(fake_->Start());
  }

  struct Answer {
    std::string status_line;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  // GETs `url` with curl, trusting the test CA only; the answer as curl received it.
  Answer Curl(const std::string& url, const std::string& authorization = "") {
    const std::string head = dir_.Path("head.txt");
    const std::string body = dir_.Path("body.txt");
    // Headers and body go to separate files, overwritten by each call, so neither has to be cut
    // out of the other. Without curl's fail option a 404 or 401 still exits with zero; a failed
    // run therefore means that the connection, the certificate or the transfer went wrong.
    std::vector<std::string> args = {"-sS", "--cacert", ca_file_, "-D", head, "-o", body};
    if (!authorization.empty()) args.insert(args.end(), {"-H", "Authorization: " + authorization});
    args.push_back(url);
    auto out = exec::Run({.program = "curl", .args = args});
    EXPECT_TRUE(out) << out.error().message();
    Answer answer;
    std::ifstream in(head);
    std::string line;
    std::getline(in, line);
    // getline drops the line feed but leaves the carriage return, which is cut here. On an empty
    // line find_last_not_of gives npos, and npos + 1 wraps to 0, leaving an empty string.
    answer.status_line = line.substr(0, line.find_last_not_of("\r\n") + 1);
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      // The blank line that closes the headers has no colon and is passed over.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char matters because tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value = value.substr(value.find_first_not_of(' '));
      // "Content-Type: application/json\r" is stored as "content-type" with "application/json". A
      // header that comes twice keeps its last value.
      answer.headers[name] = value.substr(0, value.find_last_not_of("\r\n") + 1);
    }
    std::stringstream text;
    text << std::ifstream(body).rdbuf();
    answer.body = text.str();
    return answer;
  }

  testenv::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<GitHub> fake_;
};

TEST_F(FakeGitHubTest, CurlSeesStatusLinesPagingAndRateLimits) {
  const std::string api = fake_->api_url();
  // Page by page along the Link headers: next and last until the last page, none there.
  std::string url = api + "/orgs/acme/repos?per_page=100";
  std::vector<size_t> sizes;
  std::vector<std::string> remaining;
  for (int page = 1; !url.empty(); ++page) {
    // Stops the test if the links never run out, which would otherwise loop for ever.
    ASSERT_LE(page, 3);
    auto answer = Curl(url, "token ghp_known");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
    // With exceptions off, a body that is not JSON parses to a discarded value, so the next
    // assertion fails and prints the text.
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_array()) << answer.body;
    sizes.push_back(body.size());
    EXPECT_EQ(answer.headers["x-ratelimit-limit"], "5000");
    EXPECT_EQ(answer.headers["x-ratelimit-resource"], "core");
    // The fake is fresh and each call costs one, so page 2 sees 2 used and 4998 remaining.
    EXPECT_EQ(answer.headers["x-ratelimit-used"], std::to_string(page));
    // The bound shows that the header holds a point in Unix time rather than the seconds still to
    // go.
    EXPECT_GT(std::stoll(answer.headers["x-ratelimit-reset"]), 1'700'000'000);
    remaining.push_back(answer.headers["x-ratelimit-remaining"]);
    // Indexing the map gives an empty string for an absent header, which is what the last page is
    // expected to have.
    const std::string link = answer.headers["link"];
    url.clear();
    if (page < 3) {
      EXPECT_THAT(link, HasSubstr("page=3>; rel=\"last\""));
      // Takes the first address in angle brackets, so this relies on the next link standing before
      // the last one. After page 3 url stays empty and the loop ends.
      auto open = link.find('<');
      url = link.substr(open + 1, link.find('>') - open - 1);
      EXPECT_EQ(url, api + "/orgs/acme/repos?per_page=100&page=" + std::to_string(page + 1));
    } else {
      EXPECT_EQ(link, "");
    }
  }
  EXPECT_THAT(sizes, ElementsAre(100, 100, 50));
  EXPECT_THAT(remaining, ElementsAre("4999", "4998", "4997"));

  // The row with the unknown token has to stay last, since the check after the loop looks at the
  // newest recorded request.
  const struct {
    std::string path;
    std::string authorization;
    std::string status_line;
    std::string message;  // of an error answer
  } cases[] = {
      {"/orgs/acme", "", "HTTP/1.1 200 OK", ""},
      {"/repos/acme/repo-1/branches/b7", "", "HTTP/1.1 200 OK", ""},
      {"/repos/acme/repo-1/contents/apps/web?ref=b7", "", "HTTP/1.1 200 OK", ""},
      {"/orgs/nobody/repos", "", "HTTP/1.1 404 Not Found", "Not Found"},
      {"/repos/acme/repo-1/branches/none", "", "HTTP/1.1 404 Not Found", "Not Found"},
      {"/repos/acme/repo-1/contents/missing", "", "HTTP/1.1 404 Not Found", "Not Found"},
      {"/repos/acme/nothing/pulls", "", "HTTP/1.1 404 Not Found", "Not Found"},
      {"/orgs/acme/repos", "token ghp_unknown", "HTTP/1.1 401 Unauthorized", "Bad credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = Curl(api + c.path, c.authorization);
    EXPECT_EQ(answer.status_line, c.status_line);
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << answer.body;
    // The message is read for error rows only, because value() throws on anything but an object
    // and a successful answer need not be one.
    if (!c.message.empty()) {
      EXPECT_EQ(body.value("message", ""), c.message);
    }
  }
  EXPECT_EQ(fake_->GetStats().requests.back().authorization, "token ghp_unknown");
}

TEST_F(FakeGitHubTest, PythonGithubPagesThroughIt) {
  // The script takes the API address and the token as arguments. It exits with 3 only when the
  // library cannot be imported; an uncaught exception gives 1, so real failures are not mistaken
  // for a missing package.
  const std::string script = dir_.Path("list.py");
  std::ofstream(script) << R"(import json, sys
try:
    from github import Github
except ImportError:
    sys.exit(3)
g = Github(sys.argv[2], base_url=sys.argv[1], per_page=100)
repos = list(g.get_organization("acme").get_repos())
first = repos[0]
print(json.dumps({
    "repos": [r.name for r in repos],
    "branches": [[b.name, b.commit.sha] for b in first.get_branches()],
    "pulls": [[p.number, p.head.ref, p.head.sha, p.base.ref, p.user.login,
               [label.name for label in p.labels]] for p in first.get_pulls(state="open")],
}))
)";
  auto env = exec::Environ();
  // Python's requests library reads this variable, and without it the certificate of the fake
  // would be refused.
  env.push_back("REQUESTS_CA_BUNDLE=" + ca_file_);
  auto out = exec::RunCommandExt(
      {.program = "/usr/bin/python3", .args = {script, fake_->api_url(), "ghp_known"}, .env = env},
      {.timeout = std::chrono::seconds(60), .suppress_error_log = true});
  if (!out && out.error().message().find("exit status 3") != std::string::npos) {
    GTEST_SKIP() << "python3-github is not installed";
  }
  ASSERT_TRUE(out) << out.error().message();
  auto got = nlohmann::json::parse(*out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *out;
  ASSERT_EQ(got["repos"].size(), 250u);
  // The last entries sit on the last pages, so finding them in place shows that paging was
  // complete and in order.
  EXPECT_EQ(got["repos"][249], "repo-250");
  ASSERT_EQ(got["branches"].size(), 150u);
  EXPECT_EQ(got["branches"][149], nlohmann::json::array({"b150", "sha150"}));
  ASSERT_EQ(got["pulls"].size(), 120u);
  EXPECT_EQ(got["pulls"][0],
            nlohmann::json::parse(R"([1, "feature-1", "h1", "main", "octocat", ["odd"]])"));

  // One request per page, each with the token, and the pages in order.
  std::vector<std::string> targets;
  // GetStats returns a copy, and binding the loop to its member keeps that whole copy alive until
  // the loop ends.
  for (const auto& r : fake_->GetStats().requests) {
    EXPECT_EQ(r.authorization, "token ghp_known") << r.target;
    targets.push_back(r.target.substr(r.target.find("/api/v3") + 7));
  }
  // The organisation costs one request of its own, but repo-1 is not fetched again because the
  // script reuses the object from the listing. First pages carry no page number; later addresses
  // come from the Link headers and keep the rest of the query.
  EXPECT_THAT(targets, ElementsAre("/orgs/acme", "/orgs/acme/repos?per_page=100",
                                   "/orgs/acme/repos?per_page=100&page=2",
                                   "/orgs/acme/repos?per_page=100&page=3",
                                   "/repos/acme/repo-1/branches?per_page=100",
                                   "/repos/acme/repo-1/branches?per_page=100&page=2",
                                   "/repos/acme/repo-1/pulls?state=open&per_page=100",
                                   "/repos/acme/repo-1/pulls?state=open&per_page=100&page=2"));
}

}  // namespace
}  // namespace vuvedu::fakecloud
