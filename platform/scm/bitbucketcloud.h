// A client of the Bitbucket Cloud REST API (version 2.0), with what push receivers ask: the
// files a range of commits changed (diff statistics) and a repository with its main branch.
//
//   auto client = scm::BitbucketCloudClient::NewBasicAuth("user", "app-password");
//   client->SetApiBaseURL(scm::PublicEndpoint(scm::Service::kBitbucketCloud));
//   auto stat = client->GetDiffStat(ctx, {.owner = "team", .repo_slug = "repo",
//                                         .spec = "a1b2c3..d4e5f6", .renames = true});
//   for (const auto& entry : *stat) ...      // {"status": "renamed", "old": {...}, "new": {...}}
//   auto repo = client->GetRepository(ctx, "team", "repo");   // repo->main_branch == "main"
//
// The API base URL is the public endpoint unless set; credentials are sent to whatever base is
// set, so callers choose it with care (scm::OnPublicEndpoint). Calls end with their context.
// A client may be shared between threads once its base URL is set.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace vuvedu::platform::scm {

struct DiffStatOptions {
  std::string owner;  // the workspace
  std::string repo_slug;
  std::string spec;     // "<commit>..<commit>", or one commit
  bool renames = true;  // report renames as one entry rather than a removal and an addition
};

struct BitbucketRepository {
  std::string full_name;
  std::string name;
  std::string main_branch;  // mainbranch.name
};

class BitbucketCloudClient {
 public:
  // Basic authentication with a user name and an (app) password.
  static errors::Result<std::unique_ptr<BitbucketCloudClient>> NewBasicAuth(
      std::string username, std::string password, http::RoundTripperPtr transport = nullptr);
  // An OAuth bearer token (an access token, a repository or workspace token); an empty token
  // makes a client without credentials.
  static errors::Result<std::unique_ptr<BitbucketCloudClient>> NewOAuthBearerToken(
      std::string token, http::RoundTripperPtr transport = nullptr);

  // The API base URL ("https://api.bitbucket.org/2.0"); a trailing "/" is dropped. Error: a text
  // that is no absolute http(s) URL ("invalid API base URL ...").
  errors::Status SetApiBaseURL(const std::string& url);
  const std::string& api_base_url() const { return base_; }

  // The diff statistics of `options.spec`, every page: one entry per changed file as the API
  // gives it ("status", "old", "new"; "old" or "new" null for an added or removed file).
  // Errors: GetJSON's, and "diffstat answer without values" for an answer of another shape.
  // Pages are followed on the base URL's host only, at most kMaxPages of them.
  errors::Result<std::vector<nlohmann::json>> GetDiffStat(const context::Context& ctx,
                                                          const DiffStatOptions& options) const;

  // The repository. Errors: GetJSON's.
  errors::Result<BitbucketRepository> GetRepository(const context::Context& ctx,
                                                    const std::string& owner,
                                                    const std::string& repo_slug) const;

  static constexpr int kMaxPages = 100;

 private:
  BitbucketCloudClient(Auth auth, http::RoundTripperPtr transport);
  Auth auth_;
  http::RoundTripperPtr transport_;
  std::string base_;
};

}  // namespace vuvedu::platform::scm
