// A client of the Azure DevOps Git REST API: repositories of a team project, branch statistics,
// items and the pull requests of a project. A connection holds the organisation URL and the
// personal access token; Git clients are made on it.
//
//   scm::AzureDevOpsConnection conn("https://dev.azure.com/acme", pat, transport);
//   auto git = conn.NewGitClient();
//   auto repos = git->GetRepositories(ctx, "project");
//   auto st = git->GetItem(ctx, "project", repo_id, "apps", "main");
//   if (!st && scm::IsAzureDevOpsError(st.error(), "GitItemNotFoundException")) ...
//
// The token travels as basic authentication with an empty user name; an empty token makes an
// anonymous connection. Service errors keep the answer's "message" as their text and are
// recognised by their "typeKey" (IsAzureDevOpsError).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace vuvedu::platform::scm {

struct AzureDevOpsRepository {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> default_branch;
  std::optional<std::string> remote_url;
};

struct AzureDevOpsBranchStats {
  std::optional<std::string> name;
  std::optional<std::string> commit_id;
};

struct AzureDevOpsPullRequest {
  int64_t pull_request_id = 0;
  std::string title;
  std::optional<std::string> source_ref_name;
  std::optional<std::string> target_ref_name;
  std::optional<std::string> last_merge_source_commit_id;
  std::vector<std::string> labels;
  std::string created_by_unique_name;
  std::optional<std::string> repository_id;
  std::optional<std::string> repository_name;
};

// Whether `err` (or a cause) is the service's error with this "typeKey".
bool IsAzureDevOpsError(const errors::Error& err, std::string_view type_key);

class AzureDevOpsGitClient {
 public:
  errors::Result<std::vector<AzureDevOpsRepository>> GetRepositories(
      const context::Context& ctx, const std::string& project) const;
  // Every branch's statistics; nullopt for an answer without a list.
  errors::Result<std::optional<std::vector<AzureDevOpsBranchStats>>> GetBranches(
      const context::Context& ctx, const std::string& project, const std::string& repo) const;
  errors::Result<AzureDevOpsBranchStats> GetBranch(const context::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& repo,
                                                   const std::string& name) const;
  // The item at `path` in the version `branch`; the answer is not read.
  errors::Status GetItem(const context::Context& ctx, const std::string& project,
                         const std::string& repo_id, const std::string& path,
                         const std::string& branch) const;
  // One request: the service's default page of the project's pull requests.
  errors::Result<std::vector<AzureDevOpsPullRequest>> GetPullRequestsByProject(
      const context::Context& ctx, const std::string& project) const;

 private:
  friend class AzureDevOpsConnection;
  AzureDevOpsGitClient(std::string org_url, Auth auth, http::RoundTripperPtr transport)
      : org_url_(std::move(org_url)), auth_(std::move(auth)), transport_(std::move(transport)) {}
  errors::Result<nlohmann::json> Get(const context::Context& ctx, const std::string& path) const;

  std::string org_url_;
  Auth auth_;
  http::RoundTripperPtr transport_;
};

class AzureDevOpsConnection {
 public:
  AzureDevOpsConnection(std::string organization_url, std::string personal_access_token,
                        http::RoundTripperPtr transport = nullptr);
  // A Git client on the connection. Error: a token that cannot travel in a header.
  errors::Result<std::unique_ptr<AzureDevOpsGitClient>> NewGitClient() const;
  const std::string& organization_url() const { return url_; }

 private:
  std::string url_;
  std::string token_;
  http::RoundTripperPtr transport_;
};

}  // namespace vuvedu::platform::scm
