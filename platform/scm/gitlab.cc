/*
 * Queries a GitLab server over REST, one request per call, and maps the JSON answers to plain
 * structs. New settles the API base, token and transport; the public methods then build a path
 * with its query and pass it to the private Get. Get sends the token in its own header, copies the
 * paging headers into the caller's GitLabPage if one was given, and decodes the body. Listings do
 * not loop by themselves: the caller asks again with next_page until it is 0. Errors from Get are
 * returned unchanged, which keeps the NotFound code of a 404.
 */
#include "platform/scm/gitlab.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {
namespace {

// Relies on std::from_chars leaving n untouched when it finds no number or one too large for
// int64_t, so an empty or unusable value reads as 0. GitLab sends an empty X-Next-Page on the last
// page, which thus becomes next_page 0.
int64_t HeaderInt(const http::Header& header, std::string_view name) {
  std::string value = http::HeaderGet(header, name);
  int64_t n = 0;
  std::from_chars(value.data(), value.data() + value.size(), n);
  return n;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

errors::Result<std::unique_ptr<GitLabClient>> GitLabClient::New(std::string token,
                                                                const std::string& base_url,
                                                                http::RoundTripperPtr transport) {
  // Going through PublicEndpoint instead of a fixed address lets a ScopedEndpointOverride redirect
  // clients created while it lives.
  std::string base = base_url.empty() ? PublicEndpoint(Service::kGitLab) : base_url;
  auto parsed = http::ParseURL(base);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) {
    return errors::Fail("invalid GitLab API URL {:?}", http::RedactURL(base));
  }
  // The token becomes the value of a header line, which a CR or LF would cut short.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return errors::Fail("a GitLab token must not hold line breaks");
  }
  while (base.ends_with('/')) base.pop_back();
  if (!base.ends_with("/api/v4")) base += "/api/v4";  // the public endpoint has it already
  return std::unique_ptr<GitLabClient>(new GitLabClient(
      std::move(token), std::move(base), transport ? std::move(transport) : DefaultTransport()));
}

// Uses Send, not GetJSON, because GetJSON returns just the document and drops the headers that
// carry the paging. `page` may be null.
errors::Result<nlohmann::json> GitLabClient::Get(const context::Context& ctx,
                                                 const std::string& path_and_query,
                                                 GitLabPage* page) const {
  const std::string url = base_ + path_and_query;
  auto response = Send(*transport_, {.method = "GET", .url = url, .ctx = ctx},
                       Auth::Header("PRIVATE-TOKEN", token_));
  if (!response) return std::unexpected(response.error());
  // Filled only after a 2xx answer, so on a failed request the caller's GitLabPage keeps its
  // earlier values. This happens before the body is decoded.
  if (page != nullptr) {
    page->current_page = HeaderInt(response->header, "X-Page");
    page->total_pages = HeaderInt(response->header, "X-Total-Pages");
    page->next_page = HeaderInt(response->header, "X-Next-Page");
  }
  return DecodeJSON(*response, url);
}

namespace {

// Shared by the group listing and GetProject, so both fill the same fields. topics and tag_list
// are kept apart; a caller that supports either form has to look at both.
GitLabProject GitLabProjectOf(const nlohmann::json& p) {
  return {.id = jsonread::Int(p, "id"),
          .path = jsonread::String(p, "path"),
          .namespace_full_path = jsonread::String(p, {"namespace", "full_path"}),
          .default_branch = jsonread::String(p, "default_branch"),
          .ssh_url_to_repo = jsonread::String(p, "ssh_url_to_repo"),
          .http_url_to_repo = jsonread::String(p, "http_url_to_repo"),
          .topics = jsonread::Strings(p, "topics"),
          .tag_list = jsonread::Strings(p, "tag_list")};
}

GitLabBranch GitLabBranchOf(const nlohmann::json& b) {
  return {.name = jsonread::String(b, "name"), .commit_id = jsonread::String(b, {"commit", "id"})};
}

// Has no leading "&", so it must come directly after the "?". Page 0 leaves the choice to the
// server: (0, 100) gives "per_page=100" and (3, 100) gives "per_page=100&page=3".
std::string PageQuery(int64_t page, int64_t per_page) {
  std::string q = "per_page=" + std::to_string(per_page);
  if (page > 0) q += "&page=" + std::to_string(page);
  return q;
}

}  // namespace

errors::Result<std::vector<GitLabProject>> GitLabClient::ListGroupProjects(
    const context::Context& ctx, const std::string& group, const GitLabProjectListOptions& options,
    GitLabPage* page) const {
  // The group may be a full path, which GitLab expects as one segment: "team/sub" becomes
  // "team%2Fsub". With default options the query reads
  // "per_page=100&include_subgroups=false&with_shared=true&topic=".
  std::string q = "/groups/" + PathEscape(group) + "/projects?" +
                  PageQuery(options.page, options.per_page) +
                  "&include_subgroups=" + BoolText(options.include_subgroups) +
                  "&with_shared=" + BoolText(options.with_shared) +
                  "&topic=" + http::QueryEscape(options.topic);
  auto answer = Get(ctx, q, page);
  if (!answer) return std::unexpected(answer.error());
  std::vector<GitLabProject> out;
  for (const auto& p : Items(*answer)) out.push_back(GitLabProjectOf(p));
  return out;
}

errors::Result<GitLabProject> GitLabClient::GetProject(const context::Context& ctx,
                                                       const std::string& project) const {
  // A numeric ID passes through PathEscape unchanged, while "group/sub/project" becomes
  // "group%2Fsub%2Fproject", so one route takes both forms.
  auto answer = Get(ctx, "/projects/" + PathEscape(project), nullptr);
  if (!answer) return std::unexpected(answer.error());
  return GitLabProjectOf(*answer);
}

errors::Result<std::vector<GitLabBranch>> GitLabClient::ListBranches(const context::Context& ctx,
                                                                     const std::string& project,
                                                                     int64_t page, int64_t per_page,
                                                                     GitLabPage* paging) const {
  auto answer = Get(
      ctx, "/projects/" + PathEscape(project) + "/repository/branches?" + PageQuery(page, per_page),
      paging);
  if (!answer) return std::unexpected(answer.error());
  std::vector<GitLabBranch> out;
  for (const auto& b : Items(*answer)) out.push_back(GitLabBranchOf(b));
  return out;
}

errors::Result<GitLabBranch> GitLabClient::GetBranch(const context::Context& ctx,
                                                     const std::string& project,
                                                     const std::string& branch) const {
  // Slashes in the branch name are escaped too, so "feature/x" stays one segment, "feature%2Fx".
  auto answer =
      Get(ctx, "/projects/" + PathEscape(project) + "/repository/branches/" + PathEscape(branch),
          nullptr);
  if (!answer) return std::unexpected(answer.error());
  return GitLabBranchOf(*answer);
}

errors::Status GitLabClient::GetFile(const context::Context& ctx, const std::string& project,
                                     const std::string& path, const std::string& ref) const {
  // GitLab takes the whole file path as a single segment, hence PathEscape over all of it:
  // "apps/prod.yaml" becomes "apps%2Fprod.yaml". The decoded answer is dropped, as just success or
  // failure counts.
  auto answer = Get(ctx,
                    "/projects/" + PathEscape(project) + "/repository/files/" + PathEscape(path) +
                        "?ref=" + http::QueryEscape(ref),
                    nullptr);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

errors::Status GitLabClient::ListTree(const context::Context& ctx, const std::string& project,
                                      const std::string& path, const std::string& ref) const {
  // Here the path travels as a query value, not as a path segment, so it gets the query escaping.
  // The entries are not returned.
  auto answer =
      Get(ctx,
          "/projects/" + PathEscape(project) + "/repository/tree?path=" + http::QueryEscape(path) +
              "&ref=" + http::QueryEscape(ref),
          nullptr);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

errors::Result<std::vector<GitLabMergeRequest>> GitLabClient::ListMergeRequests(
    const context::Context& ctx, const std::string& project,
    const GitLabMergeRequestListOptions& options, GitLabPage* page) const {
  std::string q = "/projects/" + PathEscape(project) + "/merge_requests?" +
                  PageQuery(options.page, options.per_page);
  if (!options.labels.empty()) {
    std::string joined;
    // Labels are joined before escaping, so the list is sent as one parameter value: {"a", "b"}
    // gives "a,b".
    for (const auto& l : options.labels) joined += (joined.empty() ? "" : ",") + l;
    q += "&labels=" + http::QueryEscape(joined);
  }
  if (!options.state.empty()) q += "&state=" + http::QueryEscape(options.state);
  auto answer = Get(ctx, q, page);
  if (!answer) return std::unexpected(answer.error());
  std::vector<GitLabMergeRequest> out;
  // iid is the number within the project, the one that merge request URLs use, not GitLab's global
  // id. Labels come as plain strings here.
  for (const auto& m : Items(*answer)) {
    out.push_back({.iid = jsonread::Int(m, "iid"),
                   .title = jsonread::String(m, "title"),
                   .source_branch = jsonread::String(m, "source_branch"),
                   .target_branch = jsonread::String(m, "target_branch"),
                   .sha = jsonread::String(m, "sha"),
                   .labels = jsonread::Strings(m, "labels"),
                   .author_username = jsonread::String(m, {"author", "username"})});
  }
  return out;
}

}  // namespace vuvedu::platform::scm
