// A client of the Bitbucket Server REST API (version 1.0): project repositories, default branch,
// branches, browse and pull requests. List calls return one page with the server's paging fields
// (isLastPage, nextPageStart); callers follow them.
//
//   scm::BitbucketServerConfig config{.base_path = "https://bitbucket.example.com/rest",
//                                     .auth = scm::Auth::Bearer(token)};
//   config.default_header["x-atlassian-token"] = {"no-check"};
//   scm::BitbucketServerClient client(config, transport);
//   auto page = client.ListRepositories(ctx, "PROJ", 0, 100);
//   auto repos = scm::DecodeBitbucketServerRepositories(*page->values);
//
// A 404 fails with the code NotFound (scm::IsNotFound).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace vuvedu::platform::scm {

struct BitbucketServerConfig {
  std::string base_path;  // ends in "/rest"
  http::Header default_header;
  Auth auth;
};

struct BitbucketServerPage {
  std::shared_ptr<const nlohmann::json> values;  // the page's "values" as sent (never null)
  bool is_last_page = true;                      // also when the answer has no isLastPage
  int64_t next_page_start = 0;
};

struct BitbucketServerLink {
  std::string href;
  std::string name;
};

struct BitbucketServerRepository {
  int64_t id = 0;
  std::string slug;
  std::string name;
  std::string project_key;
  std::vector<BitbucketServerLink> clone_links;
};

struct BitbucketServerBranch {
  std::string id;  // "refs/heads/main"
  std::string display_id;
  std::string latest_commit;
};

struct BitbucketServerPullRequest {
  int64_t id = 0;
  std::string title;
  std::string from_display_id;
  std::string from_latest_commit;
  std::string to_display_id;
  std::string author_name;  // author.user.name
};

// Reading a page's values; an entry of the wrong shape fails with the decoder's error.
errors::Result<std::vector<BitbucketServerRepository>> DecodeBitbucketServerRepositories(
    const nlohmann::json& values);
errors::Result<std::vector<BitbucketServerBranch>> DecodeBitbucketServerBranches(
    const nlohmann::json& values);
errors::Result<std::vector<BitbucketServerPullRequest>> DecodeBitbucketServerPullRequests(
    const nlohmann::json& values);

class BitbucketServerClient {
 public:
  BitbucketServerClient(BitbucketServerConfig config, http::RoundTripperPtr transport);

  errors::Result<BitbucketServerPage> ListRepositories(const context::Context& ctx,
                                                       const std::string& project_key,
                                                       int64_t start, int64_t limit) const;
  // The default branch; nullopt for an answer without any content.
  errors::Result<std::optional<BitbucketServerBranch>> GetDefaultBranch(
      const context::Context& ctx, const std::string& project_key, const std::string& repo) const;
  errors::Result<BitbucketServerPage> ListBranches(const context::Context& ctx,
                                                   const std::string& project_key,
                                                   const std::string& repo, int64_t start,
                                                   int64_t limit) const;
  // Browses `path` at `at` (a branch); the answer is not read.
  errors::Status Browse(const context::Context& ctx, const std::string& project_key,
                        const std::string& repo, const std::string& path, const std::string& at,
                        int64_t limit) const;
  errors::Result<BitbucketServerPage> ListPullRequests(const context::Context& ctx,
                                                       const std::string& project_key,
                                                       const std::string& repo, int64_t start,
                                                       int64_t limit) const;

  const BitbucketServerConfig& config() const { return config_; }

 private:
  errors::Result<http::Response> Get(const context::Context& ctx, const std::string& path) const;
  errors::Result<BitbucketServerPage> GetPage(const context::Context& ctx, std::string path,
                                              int64_t start, int64_t limit) const;

  BitbucketServerConfig config_;
  http::RoundTripperPtr transport_;
};

}  // namespace vuvedu::platform::scm
