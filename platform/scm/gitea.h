// A client of the Gitea REST API (version 1): organisation repositories, labels, branches,
// contents and pull requests. Every list call reads the first page only, in the server's own
// page size, as the callers ask.
//
//   auto client = scm::GiteaClient::New("https://gitea.example.com", token, transport);
//   auto repos = (*client)->ListOrgRepos(ctx, "team");
//   auto st = (*client)->GetContents(ctx, "team", "app", "main", "apps");
//   if (!st && errors::Is(st.error(), scm::ErrGiteaExpectFileGotDirectory())) ...  // a folder
//
// The token goes as "Authorization: token <token>" (none when empty). A 404 fails with the
// code NotFound (scm::IsNotFound).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace vuvedu::platform::scm {

struct GiteaRepository {
  int64_t id = 0;
  std::string name;
  std::string default_branch;
  std::string ssh_url;
  std::string html_url;
};

struct GiteaBranch {
  std::string name;
  std::string commit_id;
};

struct GiteaPullRequest {
  int64_t number = 0;
  std::string title;
  std::string head_ref;
  std::string head_sha;
  std::string base_ref;
  std::vector<std::string> labels;  // names
  std::string user_login;
};

// The error of GetContents on a folder: "expect file, got directory".
const errors::Error& ErrGiteaExpectFileGotDirectory();

class GiteaClient {
 public:
  // Error: a `url` that is no absolute http(s) URL.
  static errors::Result<std::unique_ptr<GiteaClient>> New(const std::string& url, std::string token,
                                                          http::RoundTripperPtr transport);

  errors::Result<std::vector<GiteaRepository>> ListOrgRepos(const context::Context& ctx,
                                                            const std::string& org) const;
  errors::Result<std::vector<std::string>> ListRepoLabels(const context::Context& ctx,
                                                          const std::string& owner,
                                                          const std::string& repo) const;
  errors::Result<std::vector<GiteaBranch>> ListRepoBranches(const context::Context& ctx,
                                                            const std::string& owner,
                                                            const std::string& repo) const;
  errors::Result<GiteaBranch> GetRepoBranch(const context::Context& ctx, const std::string& owner,
                                            const std::string& repo,
                                            const std::string& branch) const;
  // Whether `path` is a file at `ref`; a folder fails with ErrGiteaExpectFileGotDirectory.
  errors::Status GetContents(const context::Context& ctx, const std::string& owner,
                             const std::string& repo, const std::string& ref,
                             const std::string& path) const;
  // The first page of pull requests in `state` ("open").
  errors::Result<std::vector<GiteaPullRequest>> ListRepoPullRequests(
      const context::Context& ctx, const std::string& owner, const std::string& repo,
      const std::string& state) const;

 private:
  GiteaClient(std::string base, std::string token, http::RoundTripperPtr transport)
      : base_(std::move(base)), token_(std::move(token)), transport_(std::move(transport)) {}
  errors::Result<nlohmann::json> Get(const context::Context& ctx, const std::string& path) const;

  std::string base_;
  std::string token_;
  http::RoundTripperPtr transport_;
};

}  // namespace vuvedu::platform::scm
