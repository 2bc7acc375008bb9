/*
 * Queries a Gitea server over REST and turns its JSON answers into plain structs. New checks the
 * address and token, then fixes base URL, token and transport for the client's life. A public
 * method builds a path from escaped parts, hands it to the private Get for a single GET request,
 * and maps the decoded document with jsonread. Errors from Get are passed on unchanged, so a 404
 * keeps its NotFound code. The request methods are const, and none depends on an earlier call.
 */
#include "platform/scm/gitea.h"

#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {

// Allocated on the first call and never freed, so references to it stay valid even while other
// statics are destroyed at exit. GetContents fails with it, and callers match it with errors::Is,
// not by text.
const errors::Error& ErrGiteaExpectFileGotDirectory() {
  static const auto* err = new errors::Error(errors::Error::Sentinel("expect file, got directory"));
  return *err;
}

errors::Result<std::unique_ptr<GiteaClient>> GiteaClient::New(const std::string& url,
                                                              std::string token,
                                                              http::RoundTripperPtr transport) {
  auto parsed = http::ParseURL(url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) {
    return errors::Fail("invalid Gitea URL {:?}", http::RedactURL(url));
  }
  // The token ends up in an Authorization header line, where a CR or LF would end that line early
  // and start another.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return errors::Fail("a Gitea token must not hold line breaks");
  }
  std::string base = url;
  while (base.ends_with('/')) base.pop_back();
  // The constructor is private, out of reach of std::make_unique. A null transport selects the
  // shared default.
  return std::unique_ptr<GiteaClient>(new GiteaClient(
      base + "/api/v1", std::move(token), transport ? std::move(transport) : DefaultTransport()));
}

errors::Result<nlohmann::json> GiteaClient::Get(const context::Context& ctx,
                                                const std::string& path) const {
  return GetJSON(*transport_, ctx, base_ + path, Auth::Token(token_));
}

namespace {

// Owner and repository are escaped separately, so a "/" inside a name cannot add a path segment:
// owner "a b" and repo "app" give "/repos/a%20b/app".
std::string GiteaRepoPath(const std::string& owner, const std::string& repo) {
  return "/repos/" + PathEscape(owner) + "/" + PathEscape(repo);
}

// Fits both the list entries and the single-branch answer, which nest the commit alike: {"name":
// "main", "commit": {"id": "abc"}} gives commit_id "abc".
GiteaBranch GiteaBranchOf(const nlohmann::json& b) {
  return {.name = jsonread::String(b, "name"), .commit_id = jsonread::String(b, {"commit", "id"})};
}

}  // namespace

errors::Result<std::vector<GiteaRepository>> GiteaClient::ListOrgRepos(
    const context::Context& ctx, const std::string& org) const {
  auto answer = Get(ctx, "/orgs/" + PathEscape(org) + "/repos");
  if (!answer) return std::unexpected(answer.error());
  std::vector<GiteaRepository> out;
  for (const auto& r : Items(*answer)) {
    out.push_back({.id = jsonread::Int(r, "id"),
                   .name = jsonread::String(r, "name"),
                   .default_branch = jsonread::String(r, "default_branch"),
                   .ssh_url = jsonread::String(r, "ssh_url"),
                   .html_url = jsonread::String(r, "html_url")});
  }
  return out;
}

errors::Result<std::vector<std::string>> GiteaClient::ListRepoLabels(
    const context::Context& ctx, const std::string& owner, const std::string& repo) const {
  auto answer = Get(ctx, GiteaRepoPath(owner, repo) + "/labels");
  if (!answer) return std::unexpected(answer.error());
  std::vector<std::string> out;
  for (const auto& l : Items(*answer)) out.push_back(jsonread::String(l, "name"));
  return out;
}

errors::Result<std::vector<GiteaBranch>> GiteaClient::ListRepoBranches(
    const context::Context& ctx, const std::string& owner, const std::string& repo) const {
  auto answer = Get(ctx, GiteaRepoPath(owner, repo) + "/branches");
  if (!answer) return std::unexpected(answer.error());
  std::vector<GiteaBranch> out;
  for (const auto& b : Items(*answer)) out.push_back(GiteaBranchOf(b));
  return out;
}

errors::Result<GiteaBranch> GiteaClient::GetRepoBranch(const context::Context& ctx,
                                                       const std::string& owner,
                                                       const std::string& repo,
                                                       const std::string& branch) const {
  auto answer = Get(ctx, GiteaRepoPath(owner, repo) + "/branches/" + PathEscape(branch));
  if (!answer) return std::unexpected(answer.error());
  return GiteaBranchOf(*answer);
}

errors::Status GiteaClient::GetContents(const context::Context& ctx, const std::string& owner,
                                        const std::string& repo, const std::string& ref,
                                        const std::string& path) const {
  auto answer = Get(ctx, GiteaRepoPath(owner, repo) + "/contents/" + PathEscapeSegments(path) +
                             "?ref=" + http::QueryEscape(ref));
  // A missing path or ref leaves here with the NotFound code, so callers can tell it from the
  // folder error below.
  if (!answer) return std::unexpected(answer.error());
  // A folder is answered with the list of its entries.
  if (answer->is_array()) return errors::Fail(ErrGiteaExpectFileGotDirectory());
  return {};
}

errors::Result<std::vector<GiteaPullRequest>> GiteaClient::ListRepoPullRequests(
    const context::Context& ctx, const std::string& owner, const std::string& repo,
    const std::string& state) const {
  auto answer = Get(ctx, GiteaRepoPath(owner, repo) + "/pulls?state=" + http::QueryEscape(state));
  if (!answer) return std::unexpected(answer.error());
  std::vector<GiteaPullRequest> out;
  for (const auto& p : Items(*answer)) {
    GiteaPullRequest pr{.number = jsonread::Int(p, "number"),
                        .title = jsonread::String(p, "title"),
                        .head_ref = jsonread::String(p, {"head", "ref"}),
                        .head_sha = jsonread::String(p, {"head", "sha"}),
                        .base_ref = jsonread::String(p, {"base", "ref"}),
                        .user_login = jsonread::String(p, {"user", "login"})};
    // Labels arrive as objects; just their names are kept, in the answer's order.
    for (const auto& l : Items(jsonread::Member(p, "labels"))) {
      pr.labels.push_back(jsonread::String(l, "name"));
    }
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace vuvedu::platform::scm
