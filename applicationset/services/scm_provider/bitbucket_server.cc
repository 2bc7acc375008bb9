#include "applicationset/services/scm_provider/bitbucket_server.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "applicationset/utils/scm_http.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::services::scm_provider {

namespace scm = ::vuvedu::platform::scm;

std::unique_ptr<scm::BitbucketServerClient> SetupBitbucketClient(
    const context::Context&, scm::BitbucketServerConfig config, const std::string& scm_root_ca_path,
    bool insecure, const std::string& ca_data, http::RoundTripperPtr transport) {
  config.base_path = utils::NormalizeBitbucketBasePath(config.base_path);
  if (!transport) {
    transport =
        scm::NewTransport({.tls = utils::GetTlsConfig(scm_root_ca_path, insecure, ca_data)});
  }
  return std::make_unique<scm::BitbucketServerClient>(std::move(config), std::move(transport));
}

scm::BitbucketServerConfig BitbucketServerAuthConfig(const std::string& url, scm::Auth auth) {
  scm::BitbucketServerConfig config{.base_path = url, .auth = std::move(auth)};
  config.default_header["x-atlassian-token"] = {"no-check"};
  config.default_header["x-requested-with"] = {"XMLHttpRequest"};
  return config;
}

BitbucketServerProvider::BitbucketServerProvider(std::unique_ptr<scm::BitbucketServerClient> client,
                                                 std::string project_key, bool all_branches)
    : client_(std::move(client)),
      project_key_(std::move(project_key)),
      all_branches_(all_branches) {}

std::unique_ptr<BitbucketServerProvider> NewBitbucketServerProviderBasicAuth(
    const context::Context& ctx, const std::string& username, const std::string& password,
    const std::string& url, const std::string& project_key, bool all_branches,
    const std::string& scm_root_ca_path, bool insecure, const std::string& ca_data) {
  auto client = SetupBitbucketClient(
      ctx, BitbucketServerAuthConfig(url, scm::Auth::Basic(username, password)), scm_root_ca_path,
      insecure, ca_data);
  return std::make_unique<BitbucketServerProvider>(std::move(client), project_key, all_branches);
}

std::unique_ptr<BitbucketServerProvider> NewBitbucketServerProviderBearerToken(
    const context::Context& ctx, const std::string& token, const std::string& url,
    const std::string& project_key, bool all_branches, const std::string& scm_root_ca_path,
    bool insecure, const std::string& ca_data) {
  auto client = SetupBitbucketClient(ctx, BitbucketServerAuthConfig(url, scm::Auth::Bearer(token)),
                                     scm_root_ca_path, insecure, ca_data);
  return std::make_unique<BitbucketServerProvider>(std::move(client), project_key, all_branches);
}

std::unique_ptr<BitbucketServerProvider> NewBitbucketServerProviderNoAuth(
    const context::Context& ctx, const std::string& url, const std::string& project_key,
    bool all_branches, const std::string& scm_root_ca_path, bool insecure,
    const std::string& ca_data, http::RoundTripperPtr transport) {
  auto client = SetupBitbucketClient(ctx, {.base_path = url}, scm_root_ca_path, insecure, ca_data,
                                     std::move(transport));
  return std::make_unique<BitbucketServerProvider>(std::move(client), project_key, all_branches);
}

namespace {

constexpr int64_t kPageLimit = 100;

// The default branch; none for a 404 or an answer without content.
errors::Result<std::optional<scm::BitbucketServerBranch>> DefaultBranch(
    const scm::BitbucketServerClient& client, const context::Context& ctx,
    const std::string& project_key, const std::string& repo) {
  auto branch = client.GetDefaultBranch(ctx, project_key, repo);
  if (!branch && scm::IsNotFound(branch.error())) {
    return std::optional<scm::BitbucketServerBranch>();
  }
  return branch;
}

}  // namespace

errors::Result<std::vector<Repository>> BitbucketServerProvider::ListRepos(
    const context::Context& ctx, const std::string& clone_protocol) {
  std::vector<scm::BitbucketServerRepository> repos;
  auto st =
      scm::FollowPages("repositories of " + project_key_, 0, [&](int start) -> errors::Result<int> {
        auto page = client_->ListRepositories(ctx, project_key_, start, kPageLimit);
        if (!page) {
          return errors::Fail(
              errors::Wrap(page.error(), "error listing repositories for {}", project_key_));
        }
        auto decoded = scm::DecodeBitbucketServerRepositories(*page->values);
        if (!decoded) {
          log::Errorf("error parsing repositories response '%v'", page->values->dump());
          return errors::Fail(errors::Wrap(decoded.error(),
                                           "error parsing repositories response {}", project_key_));
        }
        repos.insert(repos.end(), decoded->begin(), decoded->end());
        return page->is_last_page ? 0 : static_cast<int>(page->next_page_start);
      });
  if (!st) return std::unexpected(st.error());

  std::vector<Repository> out;
  for (const auto& r : repos) {
    std::string link_name;
    if (clone_protocol.empty() || clone_protocol == "ssh") {
      link_name = "ssh";
    } else if (clone_protocol == "https") {
      link_name = "http";
    } else {
      return errors::Fail("unknown clone protocol for Bitbucket Server {}", clone_protocol);
    }
    std::string url;
    for (const auto& link : r.clone_links) {
      if (link.name == link_name) {
        url = link.href;
        break;
      }
    }
    auto branch = DefaultBranch(*client_, ctx, project_key_, r.name);
    if (!branch) return std::unexpected(branch.error());
    if (!*branch) {
      log::Debugf("%s/%s does not have a default branch, skipping", project_key_, r.name);
      continue;
    }
    out.push_back({.organization = r.project_key,
                   .repository = r.name,
                   .url = std::move(url),
                   .branch = (*branch)->display_id,
                   .sha = (*branch)->latest_commit,
                   .repository_id = r.id});
  }
  return out;
}

errors::Result<std::vector<Repository>> BitbucketServerProvider::GetBranches(
    const context::Context& ctx, const Repository& repo) {
  std::vector<scm::BitbucketServerBranch> branches;
  errors::Status st;
  if (all_branches_) {
    st = scm::FollowPages(
        "branches of " + repo.repository, 0, [&](int start) -> errors::Result<int> {
          auto page =
              client_->ListBranches(ctx, repo.organization, repo.repository, start, kPageLimit);
          if (!page) {
            return errors::Fail(errors::Wrap(page.error(), "error listing branches for {}/{}",
                                             repo.organization, repo.repository));
          }
          auto decoded = scm::DecodeBitbucketServerBranches(*page->values);
          if (!decoded) {
            log::Errorf("error parsing branches response '%v'", page->values->dump());
            return errors::Fail(errors::Wrap(decoded.error(),
                                             "error parsing branches response for {}/{}",
                                             repo.organization, repo.repository));
          }
          branches.insert(branches.end(), decoded->begin(), decoded->end());
          return page->is_last_page ? 0 : static_cast<int>(page->next_page_start);
        });
  } else {
    auto branch = DefaultBranch(*client_, ctx, repo.organization, repo.repository);
    if (!branch) {
      st = std::unexpected(branch.error());
    } else if (*branch) {
      branches.push_back(std::move(**branch));
    }
  }
  if (!st) {
    return errors::Fail(errors::Wrap(st.error(), "error listing branches for {}/{}",
                                     repo.organization, repo.repository));
  }
  std::vector<Repository> out;
  for (auto& b : branches) {
    out.push_back({.organization = repo.organization,
                   .repository = repo.repository,
                   .url = repo.url,
                   .branch = std::move(b.display_id),
                   .sha = std::move(b.latest_commit),
                   .labels = repo.labels,
                   .repository_id = repo.repository_id});
  }
  return out;
}

errors::Result<bool> BitbucketServerProvider::RepoHasPath(const context::Context& ctx,
                                                          const Repository& repo,
                                                          const std::string& path) {
  auto st = client_->Browse(ctx, repo.organization, repo.repository, path, repo.branch, kPageLimit);
  if (st) return true;
  if (scm::IsNotFound(st.error())) return false;
  return std::unexpected(st.error());
}

}  // namespace vuvedu::applicationset::services::scm_provider
