// A client of the GitLab REST API (version 4): group projects, branches, files and trees, and
// merge requests, one page per call with GitLab's paging headers.
//
//   auto client = scm::GitLabClient::New(token, "https://gitlab.example.com", transport);
//   scm::GitLabPage page;
//   auto projects = (*client)->ListGroupProjects(ctx, "team", {.include_subgroups = true}, &page);
//   if (page.next_page != 0) ...                  // X-Next-Page
//
// The token goes in GitLab's "PRIVATE-TOKEN" header (none when empty). A 404 fails with the
// code NotFound (scm::IsNotFound).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace vuvedu::platform::scm {

struct GitLabProject {
  int64_t id = 0;
  std::string path;                 // not the display name
  std::string namespace_full_path;  // namespace.full_path
  std::string default_branch;
  std::string ssh_url_to_repo;
  std::string http_url_to_repo;
  std::vector<std::string> topics;
  std::vector<std::string> tag_list;  // the older form of topics
};

struct GitLabBranch {
  std::string name;
  std::string commit_id;
};

struct GitLabMergeRequest {
  int64_t iid = 0;
  std::string title;
  std::string source_branch;
  std::string target_branch;
  std::string sha;
  std::vector<std::string> labels;
  std::string author_username;
};

// The paging headers of one answer (0 where absent).
struct GitLabPage {
  int64_t current_page = 0;
  int64_t total_pages = 0;
  int64_t next_page = 0;
};

struct GitLabProjectListOptions {
  bool include_subgroups = false;
  bool with_shared = true;
  std::string topic;  // sent also when empty
  int64_t page = 0;   // 0: the first
  int64_t per_page = 100;
};

struct GitLabMergeRequestListOptions {
  std::vector<std::string> labels;  // none sent when empty
  std::string state;                // none sent when empty
  int64_t page = 0;
  int64_t per_page = 100;
};

class GitLabClient {
 public:
  // `base_url` empty: the public GitLab API; otherwise the server at that address, "/api/v4"
  // appended unless it is there. Error: a base that is no absolute http(s) URL.
  static errors::Result<std::unique_ptr<GitLabClient>> New(std::string token,
                                                           const std::string& base_url,
                                                           http::RoundTripperPtr transport);

  errors::Result<std::vector<GitLabProject>> ListGroupProjects(
      const context::Context& ctx, const std::string& group,
      const GitLabProjectListOptions& options, GitLabPage* page) const;
  // `project` is a numeric ID or a full path ("group/sub/project").
  errors::Result<GitLabProject> GetProject(const context::Context& ctx,
                                           const std::string& project) const;
  errors::Result<std::vector<GitLabBranch>> ListBranches(const context::Context& ctx,
                                                         const std::string& project, int64_t page,
                                                         int64_t per_page,
                                                         GitLabPage* paging) const;
  errors::Result<GitLabBranch> GetBranch(const context::Context& ctx, const std::string& project,
                                         const std::string& branch) const;
  // Whether the file exists at `ref` (error NotFound when it does not).
  errors::Status GetFile(const context::Context& ctx, const std::string& project,
                         const std::string& path, const std::string& ref) const;
  // The first page of the tree at `path` (error NotFound when there is no such folder).
  errors::Status ListTree(const context::Context& ctx, const std::string& project,
                          const std::string& path, const std::string& ref) const;
  errors::Result<std::vector<GitLabMergeRequest>> ListMergeRequests(
      const context::Context& ctx, const std::string& project,
      const GitLabMergeRequestListOptions& options, GitLabPage* page) const;

  const std::string& base_url() const { return base_; }

 private:
  GitLabClient(std::string token, std::string base, http::RoundTripperPtr transport)
      : token_(std::move(token)), base_(std::move(base)), transport_(std::move(transport)) {}
  errors::Result<nlohmann::json> Get(const context::Context& ctx, const std::string& path_and_query,
                                     GitLabPage* page) const;

  std::string token_;
  std::string base_;
  http::RoundTripperPtr transport_;
};

}  // namespace vuvedu::platform::scm
