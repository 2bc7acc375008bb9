// Loopback fakes of the Git hosting services' REST APIs (GitLab, Gitea, Bitbucket Server,
// Bitbucket Cloud, Azure DevOps), served over HTTPS with a fakecloud::TestCA, written from each
// service's public API documentation. One fake serves one host over one data set:
//
//   fakescm::Data data;
//   data.repos.push_back({.org = "team", .name = "app", .id = 7, .default_branch = "main",
//                         .branches = {{"main", "a1b2"}}, .files = {"apps/x.yaml"}});
//   fakescm::Fake gitlab(*ca, fakescm::Host::kGitLab, data);
//   ASSERT_TRUE(gitlab.Start());
//   gitlab.base_url();          // "https://127.0.0.1:<port>" (the API root is host-specific)
//   gitlab.requests();          // every request: method, target, headers
//
// Paging follows each host's own form: GitLab's X-Page/X-Next-Page/X-Total-Pages headers at the
// asked "per_page", Bitbucket Server's isLastPage/nextPageStart at the asked "limit", Bitbucket
// Cloud's "next" links at `page_size`, and Gitea and Azure DevOps one page of `page_size`.
// Missing repositories, branches and paths answer 404 in the host's own error form.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test/fakecloud/fakecloud.h"
#include "test/loopback/server.h"
#include "util/errors/errors.h"

namespace vuvedu::fakescm {

enum class Host { kGitLab, kGitea, kBitbucketServer, kBitbucketCloud, kAzureDevOps };

struct Branch {
  std::string name;
  std::string sha;
};

struct PullRequest {
  int64_t number = 0;
  std::string title;
  std::string branch;  // source
  std::string target;
  std::string sha;  // head commit; empty leaves it out (Azure DevOps: not yet computed)
  std::string author;
  std::vector<std::string> labels;
  std::string state = "open";  // GitLab: "opened"/"merged"/...; others "open"
};

struct Repo {
  std::string org;   // GitLab namespace path, Gitea owner, project key, workspace, team project
  std::string name;  // GitLab path, Bitbucket Server name, Bitbucket Cloud slug
  std::string slug;  // Bitbucket Server slug; empty: the name
  int64_t id = 0;
  std::string uuid;            // Bitbucket Cloud, Azure DevOps
  std::string default_branch;  // empty: none
  std::vector<Branch> branches;
  std::vector<std::string> labels;    // topics (GitLab), labels (Gitea)
  std::vector<std::string> tag_list;  // GitLab's older tag list
  std::set<std::string> files;        // paths; their parent folders exist too
  std::string ssh_url;
  std::string http_url;
  std::vector<PullRequest> pulls;
  // Bitbucket Server: the default-branch request answers with no content at all.
  bool empty_default_branch_answer = false;
  // GitLab: shared into the group from elsewhere; listed only with "with_shared".
  bool shared = false;
  // GitLab: lives in a subgroup; listed only with "include_subgroups".
  bool in_subgroup = false;
};

struct Data {
  std::vector<Repo> repos;
  // Items on one page where the host chooses (Gitea, Bitbucket Cloud, Azure DevOps).
  int page_size = 30;
};

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
};

class Fake {
 public:
  Fake(const fakecloud::TestCA& ca, Host host, Data data);
  errors::Status Start();
  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // The API root a client is given: GitLab base_url(), Gitea base_url(), Bitbucket Server
  // base_url() (the client adds "/rest"), Bitbucket Cloud base_url() + "/2.0", Azure DevOps
  // base_url() (the client adds the organisation).
  std::string api_url() const;
  std::vector<Recorded> requests() const;
  void clear_requests();
  // When set and it returns a response text, that is sent instead of the fake's own.
  void set_override(fakecloud::Override o);

 private:
  std::string Serve(const loopback::Request& req);

  Host host_;
  Data data_;
  loopback::Server server_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  fakecloud::Override override_;
};

}  // namespace vuvedu::fakescm
