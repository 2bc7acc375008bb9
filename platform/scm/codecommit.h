// Clients of the CodeCommit API and of the Resource Groups Tagging API, over aws.h: the
// operations the CodeCommit SCM provider uses, one page per call.
//
//   auto config = scm::LoadDefaultAWSConfig("eu-west-1");
//   auto codecommit = scm::NewCodeCommitClient(*config);
//   auto page = codecommit->ListRepositories(ctx, "");       // then with page->next_token
//   auto tagging = scm::NewTaggingClient(*config);
//   auto found = tagging->GetResources(ctx, {{"team", {"a", "b"}}}, "");
//
// A service error keeps its type for IsAWSError ("RepositoryDoesNotExistException", ...).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm/aws.h"

namespace vuvedu::platform::scm {

struct CodeCommitRepositoryMetadata {
  std::string account_id;
  std::string repository_id;
  std::string repository_name;
  std::optional<std::string> default_branch;  // absent for an empty repository
  std::string clone_url_http;
  std::string clone_url_ssh;
};

// The names in one folder of a commit, each kind by relative path.
struct CodeCommitFolder {
  std::vector<std::string> sub_modules;
  std::vector<std::string> sub_folders;
  std::vector<std::string> files;
  std::vector<std::string> symbolic_links;
};

struct CodeCommitPage {
  std::vector<std::string> names;  // repository or branch names
  std::string next_token;          // empty after the last page
};

class AWSCodeCommitClient {
 public:
  virtual ~AWSCodeCommitClient() = default;
  virtual errors::Result<CodeCommitFolder> GetFolder(const context::Context& ctx,
                                                     const std::string& repository,
                                                     const std::string& commit_specifier,
                                                     const std::string& folder_path) = 0;
  // Absent when the answer carries no repository metadata.
  virtual errors::Result<std::optional<CodeCommitRepositoryMetadata>> GetRepository(
      const context::Context& ctx, const std::string& repository) = 0;
  virtual errors::Result<CodeCommitPage> ListBranches(const context::Context& ctx,
                                                      const std::string& repository,
                                                      const std::string& next_token) = 0;
  virtual errors::Result<CodeCommitPage> ListRepositories(const context::Context& ctx,
                                                          const std::string& next_token) = 0;
};

struct TagFilter {
  std::string key;
  std::vector<std::string> values;  // empty: any value
  bool operator==(const TagFilter&) const = default;
};

struct TaggedResources {
  std::vector<std::string> arns;
  std::string pagination_token;  // empty after the last page
};

class AWSTaggingClient {
 public:
  virtual ~AWSTaggingClient() = default;
  // Resources of `resource_type` ("codecommit:repository") matching every filter.
  virtual errors::Result<TaggedResources> GetResources(const context::Context& ctx,
                                                       const std::string& resource_type,
                                                       const std::vector<TagFilter>& filters,
                                                       const std::string& pagination_token) = 0;
};

std::unique_ptr<AWSCodeCommitClient> NewCodeCommitClient(const AWSConfig& config);
std::unique_ptr<AWSTaggingClient> NewTaggingClient(const AWSConfig& config);

}  // namespace vuvedu::platform::scm
