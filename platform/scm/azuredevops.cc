/*
 * Reads repositories, branches, items and pull requests from the Azure DevOps REST API. A
 * connection holds the address, token and transport and makes clients from them; each client
 * method builds an escaped path and hands it to Get, which adds the API version and credentials,
 * sends the request and turns the answer into JSON or an error. The methods then copy the fields
 * they need into plain structs and pass errors from Get on unchanged.
 */
#include "platform/scm/azuredevops.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {
namespace {

constexpr std::string_view kApiVersion = "api-version=7.1";

// Keeps a missing field apart from an empty string: nullopt when the path leads nowhere or to
// something other than a string, such as null or a number.
std::optional<std::string> OptString(const nlohmann::json& v, jsonread::Path path) {
  const nlohmann::json* x = jsonread::Find(v, path);
  if (x == nullptr || !x->is_string()) return std::nullopt;
  return x->get<std::string>();
}

}  // namespace

// Matches the kind that Get attaches from the answer's "typeKey"; both sides must build it with
// ServiceErrorKind or nothing would match.
bool IsAzureDevOpsError(const errors::Error& err, std::string_view type_key) {
  return errors::Is(err, ServiceErrorKind(type_key));
}

AzureDevOpsConnection::AzureDevOpsConnection(std::string organization_url,
                                             std::string personal_access_token,
                                             http::RoundTripperPtr transport)
    : url_(std::move(organization_url)),
      token_(std::move(personal_access_token)),
      transport_(transport ? std::move(transport) : DefaultTransport()) {
  while (url_.ends_with('/')) url_.pop_back();
}

// The token is checked here and not in the constructor, so a connection with a bad token can exist
// but yields an error instead of a client.
errors::Result<std::unique_ptr<AzureDevOpsGitClient>> AzureDevOpsConnection::NewGitClient() const {
  if (token_.find_first_of("\r\n") != std::string::npos) {
    return errors::Fail("a personal access token must not hold line breaks");
  }
  // An empty token means requests without credentials; otherwise the token is the password of
  // Basic authentication, with an empty user name.
  Auth auth = token_.empty() ? Auth::None() : Auth::Basic("", token_);
  return std::unique_ptr<AzureDevOpsGitClient>(new AzureDevOpsGitClient(url_, auth, transport_));
}

// `path` must start with "/" and be escaped already; it may carry a query.
// "/p/_apis/git/repositories" gets "?api-version=7.1" appended, while a path ending in
// "/stats/branches?name=x" gets "&api-version=7.1".
errors::Result<nlohmann::json> AzureDevOpsGitClient::Get(const context::Context& ctx,
                                                         const std::string& path) const {
  const std::string url = org_url_ + path + (path.find('?') == std::string::npos ? "?" : "&") +
                          std::string(kApiVersion);
  http::Request request{.method = "GET", .url = url, .ctx = ctx};
  request.header["Accept"] = {"application/json"};
  auth_.Apply(request.header);
  auto response = transport_->RoundTrip(request);
  if (!response) {
    return errors::Fail(errors::Wrap(response.error(), "GET {}", http::RedactURL(url)));
  }
  // Anything outside 200 to 299 is an error, redirects that reach this point included.
  if (response->status < 200 || response->status > 299) {
    // The service's error: {"message": ..., "typeKey": ...}; its message is the text.
    auto doc = jsonread::Parse(response->body);
    // A body that is not JSON leaves both strings empty, so the message falls back to the method,
    // redacted URL and status.
    std::string message = doc ? jsonread::String(*doc, "message") : "";
    std::string type_key = doc ? jsonread::String(*doc, "typeKey") : "";
    if (message.empty()) {
      message = fmt::format("GET {}: {} {}", http::RedactURL(url), response->status,
                            http::StatusText(response->status));
    }
    // A 404 carries kNotFound, so callers can recognise a missing object without reading the text.
    // The kind is added on top, and only when the service named one.
    errors::Error err = response->status == 404 ? errors::Error(errors::Code::kNotFound, message)
                                                : errors::Error(message);
    if (!type_key.empty()) err = err.AsKind(ServiceErrorKind(type_key));
    return errors::Fail(std::move(err));
  }
  return DecodeJSON(*response, url);
}

errors::Result<std::vector<AzureDevOpsRepository>> AzureDevOpsGitClient::GetRepositories(
    const context::Context& ctx, const std::string& project) const {
  auto answer = Get(ctx, "/" + PathEscape(project) + "/_apis/git/repositories");
  if (!answer) return std::unexpected(answer.error());
  std::vector<AzureDevOpsRepository> out;
  for (const auto& r : Items(jsonread::Member(*answer, "value"))) {
    out.push_back({.id = OptString(r, {"id"}),
                   .name = OptString(r, {"name"}),
                   .default_branch = OptString(r, {"defaultBranch"}),
                   .remote_url = OptString(r, {"remoteUrl"})});
  }
  return out;
}

namespace {

// Shared by GetBranches and GetBranch, whose answers describe a branch in the same shape; the
// commit id sits one level down, in "commit".
AzureDevOpsBranchStats AzureStatsOf(const nlohmann::json& b) {
  return {.name = OptString(b, {"name"}), .commit_id = OptString(b, {"commit", "commitId"})};
}

}  // namespace

// There are three outcomes: an error when the request fails, nullopt when the answer has no
// "value" array, and otherwise a list, which may be empty. Callers can thus tell no list from no
// branches.
errors::Result<std::optional<std::vector<AzureDevOpsBranchStats>>>
AzureDevOpsGitClient::GetBranches(const context::Context& ctx, const std::string& project,
                                  const std::string& repo) const {
  auto answer = Get(ctx, "/" + PathEscape(project) + "/_apis/git/repositories/" + PathEscape(repo) +
                             "/stats/branches");
  if (!answer) return std::unexpected(answer.error());
  const nlohmann::json* value = jsonread::Find(*answer, "value");
  if (value == nullptr || !value->is_array()) {
    return std::optional<std::vector<AzureDevOpsBranchStats>>();
  }
  std::vector<AzureDevOpsBranchStats> out;
  for (const auto& b : *value) out.push_back(AzureStatsOf(b));
  return std::optional(std::move(out));
}

errors::Result<AzureDevOpsBranchStats> AzureDevOpsGitClient::GetBranch(
    const context::Context& ctx, const std::string& project, const std::string& repo,
    const std::string& name) const {
  // The name goes into the query and not the path, so it takes QueryEscape; unescaped, an "&" in a
  // branch name would end the value early.
  auto answer = Get(ctx, "/" + PathEscape(project) + "/_apis/git/repositories/" + PathEscape(repo) +
                             "/stats/branches?name=" + http::QueryEscape(name));
  if (!answer) return std::unexpected(answer.error());
  return AzureStatsOf(*answer);
}

// Tells whether the item can be read on that branch: the answer is dropped and only success or the
// error is returned, with kNotFound for a 404. The body must still decode as JSON, because Get
// decodes every successful answer.
errors::Status AzureDevOpsGitClient::GetItem(const context::Context& ctx,
                                             const std::string& project, const std::string& repo_id,
                                             const std::string& path,
                                             const std::string& branch) const {
  auto answer = Get(ctx, "/" + PathEscape(project) + "/_apis/git/repositories/" +
                             PathEscape(repo_id) + "/items?path=" + http::QueryEscape(path) +
                             "&versionDescriptor.version=" + http::QueryEscape(branch) +
                             "&versionDescriptor.versionType=branch");
  if (!answer) return std::unexpected(answer.error());
  return {};
}

errors::Result<std::vector<AzureDevOpsPullRequest>> AzureDevOpsGitClient::GetPullRequestsByProject(
    const context::Context& ctx, const std::string& project) const {
  auto answer = Get(ctx, "/" + PathEscape(project) + "/_apis/git/pullrequests");
  if (!answer) return std::unexpected(answer.error());
  std::vector<AzureDevOpsPullRequest> out;
  for (const auto& p : Items(jsonread::Member(*answer, "value"))) {
    // The optional fields stay nullopt when the service leaves them out, for instance when there
    // is no last merge source commit, and the pull request is still listed.
    AzureDevOpsPullRequest pr{
        .pull_request_id = jsonread::Int(p, "pullRequestId"),
        .title = jsonread::String(p, "title"),
        .source_ref_name = OptString(p, {"sourceRefName"}),
        .target_ref_name = OptString(p, {"targetRefName"}),
        .last_merge_source_commit_id = OptString(p, {"lastMergeSourceCommit", "commitId"}),
        .created_by_unique_name = jsonread::String(p, {"createdBy", "uniqueName"}),
        .repository_id = OptString(p, {"repository", "id"}),
        .repository_name = OptString(p, {"repository", "name"})};
    // Labels are objects in the answer; only their names are kept, in the order sent. This has to
    // happen before `pr` is moved into the list.
    for (const auto& l : Items(jsonread::Member(p, "labels"))) {
      pr.labels.push_back(jsonread::String(l, "name"));
    }
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace vuvedu::platform::scm
