// The hosting-service fakes as clients nobody here wrote see them: curl for the status lines,
// headers and paging fields of every host, and python-gitlab paging through the GitLab fake.
#include "test/fakescm/fakescm.h"

#include <gtest/gtest.h>

#include "test/env/temp_dir.h"
#include "util/exec/exec.h"

namespace vuvedu::fakescm {
namespace {

// Five repositories with ids 1 to 5: r0 to r3 under "team" and r4 under "team/sub". The expected
// counts depend on this split: a listing of "team" alone has four, and only GitLab's
// include_subgroups brings the fifth. Adding a repository changes the totals and last pages
// checked below.
Data Sample() {
  Data data;
  data.page_size = 2;
  for (int i = 0; i < 5; ++i) {
    Repo r{.org = i == 4 ? "team/sub" : "team",
           .name = "r" + std::to_string(i),
           .id = i + 1,
           .uuid = "{u" + std::to_string(i) + "}",
           .default_branch = "main",
           .branches = {{"main", "c0ffee" + std::to_string(i)}},
           .files = {"apps/a.yaml"},
           .ssh_url = "ssh://git@h/r" + std::to_string(i),
           .http_url = "https://h/r" + std::to_string(i),
           .in_subgroup = i == 4};
    // "opened" is GitLab's word for an open request. The Python test filters on this state and on
    // label "x", so changing either one empties its result.
    r.pulls.push_back({.number = 1,
                       .title = "t",
                       .branch = "f",
                       .target = "main",
                       .sha = "s",
                       .author = "ann@example.com",
                       .labels = {"x"},
                       .state = "opened"});
    data.repos.push_back(r);
  }
  // Only r1 gives the empty answer, which the Bitbucket Server case for r1's default branch
  // expects as 204.
  data.repos[1].empty_default_branch_answer = true;
  return data;
}

class FakeSCMTest : public ::testing::Test {
 protected:
  // Each test gets its own CA. Its certificate goes to a file because curl's --cacert and
  // python-gitlab's ssl_verify take a path.
  void SetUp() override {
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<fakecloud::TestCA>(std::move(*ca));
    ca_file_ = dir_.Write("ca.pem", ca_->ca_cert_pem);
  }
  // Uses EXPECT_TRUE because ASSERT macros need a function that returns void. A failed start is
  // recorded and the fake is still returned.
  std::unique_ptr<Fake> Serve(Host host) {
    auto fake = std::make_unique<Fake>(*ca_, host, Sample());
    EXPECT_TRUE(fake->Start());
    return fake;
  }
  // Headers and body of a GET, as curl prints them.
  std::string Curl(const std::string& url, std::vector<std::string> headers = {}) {
    // -i puts the status line and headers into the output, where the cases look for them. -g turns
    // off URL globbing; without it curl would read the braces in "{u0}" as a pattern. There is no
    // -f, so a 404 still yields its body and a zero exit code.
    std::vector<std::string> args = {"-sS", "-i", "-g", "--cacert", ca_file_};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url);
    auto out = exec::Run({.program = "curl", .args = args});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  testenv::TempDir dir_;
  std::unique_ptr<fakecloud::TestCA> ca_;
  std::string ca_file_;
};

// Worked numbers: GitLab pages five projects by two, giving three pages, so page 2 starts at r2
// and names 3 as next, while page 3 sends an empty X-Next-Page. Bitbucket Server sees four
// repositories, so limit 2 from start 2 is the last page.
TEST_F(FakeSCMTest, CurlSeesEachHostsPagingAndErrors) {
  struct Case {
    Host host;
    std::string path;
    std::vector<std::string> want;  // substrings of curl's output
  } cases[] = {
      {Host::kGitLab,
       "/api/v4/groups/team/projects?per_page=2&page=2&include_subgroups=true",
       {"HTTP/1.1 200 OK", "X-Page: 2", "X-Total-Pages: 3", "X-Next-Page: 3", "X-Total: 5",
        "rel=\"next\"", "\"path\":\"r2\"", "\"full_path\":\"team\""}},
      {Host::kGitLab, "/api/v4/groups/team/projects?per_page=2&page=3", {"X-Next-Page: \r\n"}},
      {Host::kGitLab,
       "/api/v4/projects/team%2Fr0/repository/files/nope?ref=main",
       {"HTTP/1.1 404 Not Found", "404 File Not Found"}},
      {Host::kGitLab, "/api/v4/projects/1/repository/tree?path=apps&ref=main", {"200 OK", "blob"}},
      {Host::kGitea, "/api/v1/orgs/team/repos", {"200 OK", "\"name\":\"r0\"", "\"name\":\"r1\""}},
      {Host::kGitea, "/api/v1/repos/team/r0/contents/apps?ref=main", {"200 OK", "[{"}},
      {Host::kGitea, "/api/v1/repos/team/r0/branches/gone", {"404 Not Found"}},
      {Host::kBitbucketServer,
       "/rest/api/1.0/projects/team/repos?limit=2",
       {"200 OK", "\"isLastPage\":false", "\"nextPageStart\":2"}},
      {Host::kBitbucketServer,
       "/rest/api/1.0/projects/team/repos?limit=2&start=2",
       {"\"isLastPage\":true", "\"start\":2"}},
      {Host::kBitbucketServer,
       "/rest/api/1.0/projects/team/repos/r1/branches/default",
       {"HTTP/1.1 204 No Content"}},
      {Host::kBitbucketServer,
       "/rest/api/1.0/projects/team/repos/r0/browse/nope?at=main",
       {"404 Not Found", "NoSuchEntityException"}},
      {Host::kBitbucketCloud,
       "/2.0/repositories/team?role=member",
       {"200 OK", "\"pagelen\":2", "/2.0/repositories/team?role=member&page=2\""}},
      {Host::kBitbucketCloud,
       "/2.0/repositories/team/gone/pullrequests",
       {"HTTP/1.1 404 Not Found"}},
      {Host::kBitbucketCloud,
       "/2.0/repositories/team/r0/src/c0ffee0/apps?format=meta",
       {"200 OK", "commit_directory"}},
      {Host::kAzureDevOps,
       "/acme/team/_apis/git/repositories?api-version=7.1",
       {"200 OK", "\"count\":4", "\"defaultBranch\":\"refs/heads/main\""}},
      {Host::kAzureDevOps,
       "/acme/team/_apis/git/repositories/{u0}/items?path=nope&versionDescriptor.version=main",
       {"404 Not Found", "\"typeKey\":\"GitItemNotFoundException\""}},
      {Host::kAzureDevOps,
       "/acme/none/_apis/git/pullrequests",
       {"404 Not Found", "The following project does not exist"}},
  };
  // One fake per host, started at its first case and reused, so its request record spans all of
  // that host's cases.
  std::map<Host, std::unique_ptr<Fake>> fakes;
  for (const auto& c : cases) {
    // operator[] inserts a null pointer for a host not seen before, which the next line fills
    // through the reference.
    auto& fake = fakes[c.host];
    if (!fake) fake = Serve(c.host);
    std::string out = Curl(fake->base_url() + c.path, {"PRIVATE-TOKEN: secret"});
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << c.path << "\n" << out;
  }
  auto requests = fakes[Host::kGitLab]->requests();
  ASSERT_FALSE(requests.empty());
  // The record keeps header names in lower case, hence the key. A missing header would read as an
  // empty string here and fail the comparison.
  EXPECT_EQ(requests[0].headers["private-token"], "secret");
}

// iterator=True makes python-gitlab fetch further pages as the loop needs them, and lazy=True
// builds the group object without a request of its own.
TEST_F(FakeSCMTest, PythonGitlabPagesThroughTheFake) {
  auto fake = Serve(Host::kGitLab);
  const std::string script = R"(
import sys, gitlab
gl = gitlab.Gitlab(sys.argv[1], private_token="tok", ssl_verify=sys.argv[2])
group = gl.groups.get("team", lazy=True)
projects = group.projects.list(iterator=True, per_page=2, include_subgroups=True)
print(",".join(p.path for p in projects))
print(gl.projects.get("team/r0").default_branch)
mrs = gl.projects.get(1, lazy=True).mergerequests.list(get_all=True, state="opened", labels=["x"])
print(",".join("%d:%s" % (m.iid, m.author["username"]) for m in mrs))
)";
  const std::string file = dir_.Write("list.py", script);
  auto out = exec::Run({.program = "/usr/bin/python3", .args = {file, fake->base_url(), ca_file_}});
  ASSERT_TRUE(out) << out.error().message();
  // print ends its last line with a newline that the expected text lacks, so this comparison
  // counts on exec::Run trimming it.
  EXPECT_EQ(*out, "r0,r1,r2,r3,r4\nmain\n1:ann@example.com");
  int listing = 0;
  for (const auto& r : fake->requests()) {
    // Counts only group listings; the single project and merge request calls go under
    // /api/v4/projects.
    listing += r.target.starts_with("/api/v4/groups/team/projects") ? 1 : 0;
    EXPECT_EQ(r.headers.at("private-token"), "tok");
  }
  EXPECT_EQ(listing, 3);  // five projects, two a page
}

}  // namespace
}  // namespace vuvedu::fakescm
