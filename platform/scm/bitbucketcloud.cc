/*
 * Builds URLs below a configurable base, fetches them as JSON with the client's credentials and
 * picks the wanted fields out of the answers. The two factory functions check the credential text
 * and then call the private constructor, which starts on the public endpoint. SetApiBaseURL swaps
 * that base without a lock, and both request methods read it when called, so it has to be set
 * before requests run on other threads.
 */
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
  // Basic authentication joins both parts with a colon and the server splits at the first one:
  // user "a:b" with password "c" would arrive as user "a" with password "b:c".
  if (username.find(':') != std::string::npos) {
    return errors::Fail("a user name for basic authentication must not hold \":\"");
  }
  return std::unique_ptr<BitbucketCloudClient>(new BitbucketCloudClient(
      Auth::Basic(std::move(username), std::move(password)), std::move(transport)));
}

errors::Result<std::unique_ptr<BitbucketCloudClient>> BitbucketCloudClient::NewOAuthBearerToken(
    std::string token, http::RoundTripperPtr transport) {
  // A line break would end the authorization header early.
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
  // An empty url ends the loop, which is how the last page is signalled below. A failure on a
  // later page returns the error alone, without the entries gathered before.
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

}  // namespace vuvedu::platform::scm
