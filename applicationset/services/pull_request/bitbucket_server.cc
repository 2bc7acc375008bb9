/*
 * Lists the pull requests of one Bitbucket Server repository by walking its pages and gathering
 * the converted entries in one vector. The factories differ just in the authentication they put
 * into the client's configuration, and they return a plain pointer with no error result. While
 * listing, a failed request or an unreadable page ends the walk and becomes the error of the whole
 * call. Labels stay empty in the result.
 */
#include "applicationset/services/pull_request/bitbucket_server.h"

#include <nlohmann/json.hpp>

#include "applicationset/services/scm_provider/bitbucket_server.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::services::pull_request {

namespace scm = ::vuvedu::platform::scm;

BitbucketService::BitbucketService(std::unique_ptr<scm::BitbucketServerClient> client,
                                   std::string project_key, std::string repository_slug)
    : client_(std::move(client)),
      project_key_(std::move(project_key)),
      repository_slug_(std::move(repository_slug)) {}

std::unique_ptr<BitbucketService> NewBitbucketServiceBasicAuth(
    const context::Context& ctx, const std::string& username, const std::string& password,
    const std::string& url, bool insecure, const std::string& project_key,
    const std::string& repository_slug, const std::string& scm_root_ca_path,
    const std::string& ca_data) {
  return std::make_unique<BitbucketService>(
      scm_provider::SetupBitbucketClient(
          ctx, scm_provider::BitbucketServerAuthConfig(url, scm::Auth::Basic(username, password)),
          scm_root_ca_path, insecure, ca_data),
      project_key, repository_slug);
}

// The order of parameters differs between the factories: `insecure` follows `project_key` here but
// precedes it in the basic one. Many are plain strings, so two swapped values still compile.
std::unique_ptr<BitbucketService> NewBitbucketServiceBearerToken(
    const context::Context& ctx, const std::string& token, const std::string& url,
    const std::string& project_key, bool insecure, const std::string& repository_slug,
    const std::string& scm_root_ca_path, const std::string& ca_data) {
  return std::make_unique<BitbucketService>(
      scm_provider::SetupBitbucketClient(
          ctx, scm_provider::BitbucketServerAuthConfig(url, scm::Auth::Bearer(token)),
          scm_root_ca_path, insecure, ca_data),
      project_key, repository_slug);
}

std::unique_ptr<BitbucketService> NewBitbucketServiceNoAuth(
    const context::Context& ctx, const std::string& url, const std::string& project_key,
    const std::string& repository_slug, bool insecure, const std::string& scm_root_ca_path,
    const std::string& ca_data) {
  // The configuration is built from the base path alone, without `BitbucketServerAuthConfig`, so
  // it carries no credentials.
  return std::make_unique<BitbucketService>(
      scm_provider::SetupBitbucketClient(ctx, {.base_path = url}, scm_root_ca_path, insecure,
                                         ca_data),
      project_key, repository_slug);
}

errors::Result<std::vector<PullRequest>> BitbucketService::List(const context::Context& ctx) {
  std::vector<PullRequest> out;
  // The callback receives the offset of a page and returns that of the next, with 0 meaning stop.
  // For 230 pull requests at 100 a page it is called with 0, 100 and 200. It appends to `out` by
  // reference, so the entries keep the server's order.
  auto st = scm::FollowPages(
      "pull requests of " + project_key_ + "/" + repository_slug_, 0,
      [&](int start) -> errors::Result<int> {
        auto page = client_->ListPullRequests(ctx, project_key_, repository_slug_, start, 100);
        if (!page) {
          // Tested before the general wrap, so callers can tell a missing repository from other
          // failures with `IsRepositoryNotFoundError`.
          if (scm::IsNotFound(page.error())) {
            return errors::Fail(NewRepositoryNotFoundError(page.error()));
          }
          return errors::Fail(errors::Wrap(page.error(), "error listing pull requests for {}/{}",
                                           project_key_, repository_slug_));
        }
        auto decoded = scm::DecodeBitbucketServerPullRequests(*page->values);
        if (!decoded) {
          // The raw values go to the log only; the returned error names the repository and the
          // decoding failure.
          log::Errorf("error parsing pull request response '%v'", page->values->dump());
          return errors::Fail(errors::Wrap(decoded.error(),
                                           "error parsing pull request response for {}/{}",
                                           project_key_, repository_slug_));
        }
        for (auto& p : *decoded) {
          out.push_back({.number = p.id,
                         .title = std::move(p.title),
                         .branch = std::move(p.from_display_id),
                         .target_branch = std::move(p.to_display_id),
                         .head_sha = std::move(p.from_latest_commit),
                         .labels = {},
                         .author = std::move(p.author_name)});
        }
        // 0 can serve as the stop value because the walk itself begins at 0, so no later page
        // starts there.
        return page->is_last_page ? 0 : static_cast<int>(page->next_page_start);
      });
  // A failure on a later page also discards the entries already gathered from earlier ones.
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace vuvedu::applicationset::services::pull_request
