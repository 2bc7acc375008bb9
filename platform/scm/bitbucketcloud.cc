#include "platform/scm/bitbucketcloud.h"

#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {
namespace {

bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = http::ParseURL(a);
  auto ub = http::ParseURL(b);
  return ua && ub && ua->scheme == ub->scheme && ua->host == ub->host;
}

}  // namespace

BitbucketCloudClient::BitbucketCloudClient(Auth auth, http::RoundTripperPtr transport)
    : auth_(std::move(auth)),
      transport_(transport ? std::move(transport) : DefaultTransport()),
      base_(PublicEndpoint(Service::kBitbucketCloud)) {}

errors::Result<std::unique_ptr<BitbucketCloudClient>> BitbucketCloudClient::NewBasicAuth(
    std::string username, std::string password, http::RoundTripperPtr transport) {
  if (username.find(':') != std::string::npos) {
    return errors::Fail("a user name for basic authentication must not hold \":\"");
  }
  return std::unique_ptr<BitbucketCloudClient>(new BitbucketCloudClient(
      Auth::Basic(std::move(username), std::move(password)), std::move(transport)));
}

errors::Result<std::unique_ptr<BitbucketCloudClient>> BitbucketCloudClient::NewOAuthBearerToken(
    std::string token, http::RoundTripperPtr transport) {
  if (token.find_first_of("\r\n") != std::string::npos) {
    return errors::Fail("a bearer token must not hold line breaks");
  }
  return std::unique_ptr<BitbucketCloudClient>(
      new BitbucketCloudClient(Auth::Bearer(std::move(token)), std::move(transport)));
}

errors::Status BitbucketCloudClient::SetApiBaseURL(const std::string& url) {
  auto parsed = http::ParseURL(url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) {
    return errors::Fail("invalid API base URL {:?}", http::RedactURL(url));
  }
  base_ = url;
  while (base_.ends_with('/')) base_.pop_back();
  return {};
}

errors::Result<std::vector<nlohmann::json>> BitbucketCloudClient::GetDiffStat(
    const context::Context& ctx, const DiffStatOptions& options) const {
  std::string url = base_ + "/repositories/" + PathEscape(options.owner) + "/" +
                    PathEscape(options.repo_slug) + "/diffstat/" + PathEscape(options.spec) +
                    "?renames=" + (options.renames ? "true" : "false");
  std::vector<nlohmann::json> entries;
  for (int page = 0; page < kMaxPages && !url.empty(); ++page) {
    auto answer = GetJSON(*transport_, ctx, url, auth_);
    if (!answer) return std::unexpected(answer.error());
    const nlohmann::json* values = jsonread::Find(*answer, "values");
    if (values == nullptr || !values->is_array()) {
      return errors::Fail("diffstat answer without values");
    }
    for (const auto& v : *values) entries.push_back(v);
    std::string next = jsonread::String(*answer, "next");
    // A next page elsewhere would take the credentials with it.
    url = !next.empty() && SameOrigin(next, base_) ? next : "";
  }
  return entries;
}

errors::Result<BitbucketRepository> BitbucketCloudClient::GetRepository(
    const context::Context& ctx, const std::string& owner, const std::string& repo_slug) const {
  auto answer =
      GetJSON(*transport_, ctx,
              base_ + "/repositories/" + PathEscape(owner) + "/" + PathEscape(repo_slug), auth_);
  if (!answer) return std::unexpected(answer.error());
  return BitbucketRepository{.full_name = jsonread::String(*answer, "full_name"),
                             .name = jsonread::String(*answer, "name"),
                             .main_branch = jsonread::String(*answer, {"mainbranch", "name"})};
}

errors::Status BitbucketCloudClient::CollectValues(const context::Context& ctx, std::string url,
                                                   bool all_pages, std::string_view what,
                                                   std::vector<nlohmann::json>& out,
                                                   nlohmann::json* first_answer) const {
  bool first = true;
  return FollowLinks(
      what, std::move(url), [&](const std::string& page) -> errors::Result<std::string> {
        auto answer = GetJSON(*transport_, ctx, page, auth_);
        if (!answer) return std::unexpected(answer.error());
        if (first && first_answer != nullptr) *first_answer = *answer;
        first = false;
        if (first_answer != nullptr && !answer->is_object()) return std::string();
        const nlohmann::json* values = jsonread::Find(*answer, "values");
        if (values == nullptr || !values->is_array()) {
          if (first_answer != nullptr) return std::string();
          return errors::Fail("{} answer without values", what);
        }
        for (const auto& v : *values) out.push_back(v);
        std::string next = jsonread::String(*answer, "next");
        // A next page elsewhere would take the credentials with it.
        return all_pages && !next.empty() && SameOrigin(next, base_) ? next : std::string();
      });
}

errors::Result<std::vector<nlohmann::json>> BitbucketCloudClient::ListRepositories(
    const context::Context& ctx, const std::string& owner, const std::string& role) const {
  std::vector<nlohmann::json> out;
  auto st = CollectValues(
      ctx, base_ + "/repositories/" + PathEscape(owner) + "?role=" + http::QueryEscape(role), true,
      "repositories", out, nullptr);
  if (!st) return std::unexpected(st.error());
  return out;
}

errors::Result<std::vector<nlohmann::json>> BitbucketCloudClient::ListBranches(
    const context::Context& ctx, const std::string& owner, const std::string& repo_slug) const {
  std::vector<nlohmann::json> out;
  auto st = CollectValues(
      ctx,
      base_ + "/repositories/" + PathEscape(owner) + "/" + PathEscape(repo_slug) + "/refs/branches",
      false, "branches", out, nullptr);
  if (!st) return std::unexpected(st.error());
  return out;
}

errors::Result<nlohmann::json> BitbucketCloudClient::GetBranch(const context::Context& ctx,
                                                               const std::string& owner,
                                                               const std::string& repo_slug,
                                                               const std::string& branch) const {
  return GetJSON(*transport_, ctx,
                 base_ + "/repositories/" + PathEscape(owner) + "/" + PathEscape(repo_slug) +
                     "/refs/branches/" + PathEscape(branch),
                 auth_);
}

errors::Result<nlohmann::json> BitbucketCloudClient::ListPullRequests(
    const context::Context& ctx, const std::string& owner, const std::string& repo_slug) const {
  std::vector<nlohmann::json> values;
  nlohmann::json first;
  auto st = CollectValues(
      ctx,
      base_ + "/repositories/" + PathEscape(owner) + "/" + PathEscape(repo_slug) + "/pullrequests",
      true, "pull requests", values, &first);
  if (!st) return std::unexpected(st.error());
  if (first.is_object() && jsonread::Find(first, "values") != nullptr &&
      first["values"].is_array()) {
    first["values"] = std::move(values);
    first.erase("next");
  }
  return first;
}

}  // namespace vuvedu::platform::scm
