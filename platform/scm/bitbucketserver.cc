/*
 * Fetches Bitbucket Server answers and turns their JSON into plain structs in two separate steps.
 * The list methods go through GetPage, which adds the paging query, calls Get and hands back the
 * raw values together with the paging fields; the caller then passes those values to the matching
 * decoder. The default branch is decoded on the spot, and browsing yields just a status. Base URL,
 * default headers and credentials come from the stored config, which is not changed after
 * construction.
 */
#include "platform/scm/bitbucketserver.h"

#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {
namespace {

// The two names are escaped separately, which keeps the separators written here apart from their
// text.
std::string ServerRepoPath(const std::string& project_key, const std::string& repo) {
  return "/api/1.0/projects/" + PathEscape(project_key) + "/repos/" + PathEscape(repo);
}

// The values must be a list of objects whose named members have the expected types.
errors::Status CheckEntries(const nlohmann::json& values, std::string_view what) {
  if (values.is_null()) return {};  // a page without values holds none
  if (!values.is_array()) return errors::Fail("{} values are not a list", what);
  for (const auto& v : Items(values)) {
    if (!v.is_object()) return errors::Fail("{} entry is not an object", what);
  }
  return {};
}

// Missing and null members pass; the check catches a value of the wrong type before the fields are
// read by calls that return plain values. With number set, {"id": "7"} fails, while {"id": 7} and
// {} pass.
errors::Status CheckType(const nlohmann::json& entry, std::string_view key, bool number) {
  const nlohmann::json* v = jsonread::Find(entry, key);
  if (v == nullptr || v->is_null()) return {};
  if (number ? !v->is_number() : !v->is_string()) {
    return errors::Fail("json: cannot read {:?} as a {}", std::string(key),
                        number ? "number" : "string");
  }
  return {};
}

// Shared by the branch list and the default branch, so both fill the same fields.
BitbucketServerBranch ServerBranchOf(const nlohmann::json& b) {
  return {.id = jsonread::String(b, "id"),
          .display_id = jsonread::String(b, "displayId"),
          .latest_commit = jsonread::String(b, "latestCommit")};
}

}  // namespace

errors::Result<std::vector<BitbucketServerRepository>> DecodeBitbucketServerRepositories(
    const nlohmann::json& values) {
  // Comes first because the lookups below expect objects. One bad entry fails the whole list, and
  // the entries decoded before it are dropped.
  if (auto st = CheckEntries(values, "repository"); !st) return std::unexpected(st.error());
  std::vector<BitbucketServerRepository> out;
  for (const auto& r : Items(values)) {
    // Writing out the first std::pair fixes the element type, which lets the others be bare
    // braces. The project key and the clone links are read without this type check.
    for (auto [key, number] : {std::pair{"id", true}, {"slug", false}, {"name", false}}) {
      if (auto st = CheckType(r, key, number); !st) return std::unexpected(st.error());
    }
    BitbucketServerRepository repo{.id = jsonread::Int(r, "id"),
                                   .slug = jsonread::String(r, "slug"),
                                   .name = jsonread::String(r, "name"),
                                   .project_key = jsonread::String(r, {"project", "key"})};
    for (const auto& l : Items(jsonread::Member(r, {"links", "clone"}))) {
      repo.clone_links.push_back(
          {.href = jsonread::String(l, "href"), .name = jsonread::String(l, "name")});
    }
    out.push_back(std::move(repo));
  }
  return out;
}

errors::Result<std::vector<BitbucketServerBranch>> DecodeBitbucketServerBranches(
    const nlohmann::json& values) {
  if (auto st = CheckEntries(values, "branch"); !st) return std::unexpected(st.error());
  std::vector<BitbucketServerBranch> out;
  for (const auto& b : Items(values)) {
    for (const char* key : {"id", "displayId", "latestCommit"}) {
      if (auto st = CheckType(b, key, false); !st) return std::unexpected(st.error());
    }
    out.push_back(ServerBranchOf(b));
  }
  return out;
}

errors::Result<std::vector<BitbucketServerPullRequest>> DecodeBitbucketServerPullRequests(
    const nlohmann::json& values) {
  if (auto st = CheckEntries(values, "pull request"); !st) return std::unexpected(st.error());
  std::vector<BitbucketServerPullRequest> out;
  for (const auto& p : Items(values)) {
    for (auto [key, number] : {std::pair{"id", true}, {"title", false}}) {
      if (auto st = CheckType(p, key, number); !st) return std::unexpected(st.error());
    }
    // Nested members are looked up by path: for {"fromRef": {"displayId": "dev"}} from_display_id
    // becomes "dev". The type checks above cover id and title.
    out.push_back({.id = jsonread::Int(p, "id"),
                   .title = jsonread::String(p, "title"),
                   .from_display_id = jsonread::String(p, {"fromRef", "displayId"}),
                   .from_latest_commit = jsonread::String(p, {"fromRef", "latestCommit"}),
                   .to_display_id = jsonread::String(p, {"toRef", "displayId"}),
                   .author_name = jsonread::String(p, {"author", "user", "name"})});
  }
  return out;
}

BitbucketServerClient::BitbucketServerClient(BitbucketServerConfig config,
                                             http::RoundTripperPtr transport)
    : config_(std::move(config)),
      transport_(transport ? std::move(transport) : DefaultTransport()) {
  while (config_.base_path.ends_with('/')) config_.base_path.pop_back();
}

errors::Result<http::Response> BitbucketServerClient::Get(const context::Context& ctx,
                                                          const std::string& path) const {
  http::Request request{.method = "GET", .url = config_.base_path + path, .ctx = ctx};
  // Assignment by name sets the whole value list of a header. Credentials are not added here but
  // handed to Send.
  for (const auto& [name, values] : config_.default_header) request.header[name] = values;
  return Send(*transport_, std::move(request), config_.auth);
}

// Takes path by value because the query is built onto it. With limit 100, "/x" becomes
// "/x?limit=100" for start 0 and "/x?limit=100&start=200" for start 200.
errors::Result<BitbucketServerPage> BitbucketServerClient::GetPage(const context::Context& ctx,
                                                                   std::string path, int64_t start,
                                                                   int64_t limit) const {
  path += (path.find('?') == std::string::npos ? "?" : "&");
  path += "limit=" + std::to_string(limit);
  if (start > 0) path += "&start=" + std::to_string(start);
  auto response = Get(ctx, path);
  if (!response) return std::unexpected(response.error());
  auto doc = DecodeJSON(*response, config_.base_path + path);
  if (!doc) return std::unexpected(doc.error());
  BitbucketServerPage page;
  const nlohmann::json* values = jsonread::Find(*doc, "values");
  // A missing member is stored as JSON null, not as a null pointer, so callers can dereference
  // values at once; the decoders read null as an empty list.
  page.values = std::make_shared<const nlohmann::json>(values ? *values : nlohmann::json());
  // Without isLastPage the page counts as the last. A default of false would keep a caller
  // following next_page_start, possibly to the same page again.
  page.is_last_page = jsonread::Bool(*doc, "isLastPage", true);
  page.next_page_start = jsonread::Int(*doc, "nextPageStart");
  return page;
}

errors::Result<BitbucketServerPage> BitbucketServerClient::ListRepositories(
    const context::Context& ctx, const std::string& project_key, int64_t start,
    int64_t limit) const {
  return GetPage(ctx, "/api/1.0/projects/" + PathEscape(project_key) + "/repos", start, limit);
}

errors::Result<std::optional<BitbucketServerBranch>> BitbucketServerClient::GetDefaultBranch(
    const context::Context& ctx, const std::string& project_key, const std::string& repo) const {
  const std::string path = ServerRepoPath(project_key, repo) + "/branches/default";
  auto response = Get(ctx, path);
  if (!response) return std::unexpected(response.error());
  auto doc = DecodeJSON(*response, config_.base_path + path);
  if (!doc) return std::unexpected(doc.error());
  // Null is tested before the object check, which would otherwise turn an absent default branch
  // into an error.
  if (doc->is_null()) return std::optional<BitbucketServerBranch>();
  if (!doc->is_object()) return errors::Fail("default branch answer is not an object");
  return std::optional<BitbucketServerBranch>(ServerBranchOf(*doc));
}

errors::Result<BitbucketServerPage> BitbucketServerClient::ListBranches(
    const context::Context& ctx, const std::string& project_key, const std::string& repo,
    int64_t start, int64_t limit) const {
  return GetPage(ctx, ServerRepoPath(project_key, repo) + "/branches", start, limit);
}

errors::Status BitbucketServerClient::Browse(const context::Context& ctx,
                                             const std::string& project_key,
                                             const std::string& repo, const std::string& path,
                                             const std::string& at, int64_t limit) const {
  // The path is escaped segment by segment to keep its slashes, while at goes into the query and
  // needs query escaping: a branch "a&b" would otherwise end the parameter at "a".
  auto response = Get(ctx, ServerRepoPath(project_key, repo) + "/browse/" +
                               PathEscapeSegments(path) + "?limit=" + std::to_string(limit) +
                               "&at=" + http::QueryEscape(at) + "&type=true");
  if (!response) return std::unexpected(response.error());
  return {};
}

errors::Result<BitbucketServerPage> BitbucketServerClient::ListPullRequests(
    const context::Context& ctx, const std::string& project_key, const std::string& repo,
    int64_t start, int64_t limit) const {
  return GetPage(ctx, ServerRepoPath(project_key, repo) + "/pull-requests", start, limit);
}

}  // namespace vuvedu::platform::scm
