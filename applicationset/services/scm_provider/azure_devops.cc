/*
 * Lists the repositories of one Azure DevOps team project, resolves their branches to commits and
 * tests whether a path exists on a branch. NewAzureDevOpsProvider checks the token and
 * organisation URL, then hands the provider a factory that holds the connection. ListRepos,
 * GetBranches and RepoHasPath each get a fresh client through Client() before sending their
 * request. A Repository from ListRepos has no commit yet; GetBranches turns it into one entry per
 * branch with the sha filled in.
 */
#include "applicationset/services/scm_provider/azure_devops.h"

#include "util/http/url.h"

namespace vuvedu::applicationset::services::scm_provider {

namespace scm = ::vuvedu::platform::scm;

// Each call makes a new client, which the caller owns. The provider's Client() wraps a failure
// once more, so its text reads "failed to get Azure DevOps client: failed to get new Azure DevOps
// git client for SCM generator: ..." with the cause last.
errors::Result<std::unique_ptr<scm::AzureDevOpsGitClient>> devopsFactoryImpl::GetClient(
    const context::Context&) {
  auto client = connection_.NewGitClient();
  if (!client) {
    return errors::Fail(
        errors::Wrap(client.error(), "failed to get new Azure DevOps git client for {}", purpose_));
  }
  return client;
}

std::string AzureDevOpsOrganizationURL(const std::string& url, const std::string& organization) {
  std::string out = url.empty() ? scm::PublicEndpoint(scm::Service::kAzureDevOps) : url;
  if (!out.ends_with('/')) out += '/';
  return out + organization;
}

// "refs/heads/main" loses 11 characters and becomes "main"; a name without the marker, such as
// "main", comes back unchanged, so short names can be passed too.
std::string TrimHeadsRef(std::string text) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (auto at = text.find(kHeads); at != std::string::npos) text.erase(at, kHeads.size());
  return text;
}

namespace {

// The organisation URL as a request URI: an absolute URL or an absolute path.
errors::Result<std::string> ValidDevOpsURL(const std::string& url,
                                           const std::string& organization) {
  const std::string text = AzureDevOpsOrganizationURL(url, organization);
  auto parsed = http::ParseURL(text);
  if (!parsed) return std::unexpected(parsed.error());
  // Parsing alone also accepts relative references. With url "dev.example.com" and organisation
  // "acme" the text is "dev.example.com/acme", which has no scheme and no leading slash, so it is
  // refused here rather than at the first request.
  if (parsed->scheme.empty() && !text.starts_with('/')) {
    return errors::Fail("parse {:?}: invalid URI for request", text);
  }
  return parsed->String();
}

}  // namespace

AzureDevOpsProvider::AzureDevOpsProvider(std::unique_ptr<AzureDevOpsClientFactory> factory,
                                         std::string organization, std::string team_project,
                                         bool all_branches)
    : factory_(std::move(factory)),
      organization_(std::move(organization)),
      team_project_(std::move(team_project)),
      all_branches_(all_branches) {}

errors::Result<std::unique_ptr<AzureDevOpsProvider>> NewAzureDevOpsProvider(
    const std::string& access_token, const std::string& organization, const std::string& url,
    const std::string& team_project, bool all_branches, http::RoundTripperPtr transport) {
  // Checked before the URL, so a call with both a missing token and a bad URL reports the token.
  if (access_token.empty()) return errors::Fail("no access token provided");
  auto org_url = ValidDevOpsURL(url, organization);
  if (!org_url) {
    return errors::Fail(
        errors::Wrap(org_url.error(), "got an invalid URL for the Azure SCM generator"));
  }
  // The organisation is used twice: inside the connection's base URL, and as the provider's own
  // copy, which ListRepos puts into each result.
  auto factory = std::make_unique<devopsFactoryImpl>(
      scm::AzureDevOpsConnection(*org_url, access_token, std::move(transport)), "SCM generator");
  return std::make_unique<AzureDevOpsProvider>(std::move(factory), organization, team_project,
                                               all_branches);
}

errors::Result<std::unique_ptr<scm::AzureDevOpsGitClient>> AzureDevOpsProvider::Client(
    const context::Context& ctx) {
  auto client = factory_->GetClient(ctx);
  if (!client) {
    return errors::Fail(errors::Wrap(client.error(), "failed to get Azure DevOps client"));
  }
  return client;
}

errors::Result<std::vector<Repository>> AzureDevOpsProvider::ListRepos(const context::Context& ctx,
                                                                       const std::string&) {
  auto client = Client(ctx);
  if (!client) return std::unexpected(client.error());
  auto repos = (*client)->GetRepositories(ctx, team_project_);
  if (!repos) return std::unexpected(repos.error());
  std::vector<Repository> out;
  for (auto& r : *repos) {
    // These fields are optional and are dereferenced just below, so the check has to come first. A
    // repository lacking one of them, such as one without a default branch, is left out silently
    // instead of failing the whole listing.
    if (!r.name || !r.default_branch || !r.remote_url || !r.id) continue;
    // The branch stays in the form the service reports, such as "refs/heads/main"; GetBranches
    // shortens it when it needs the plain name.
    out.push_back({.organization = organization_,
                   .repository = *r.name,
                   .url = *r.remote_url,
                   .branch = *r.default_branch,
                   .repository_id = *r.id});
  }
  return out;
}

// Both modes reduce their answer to name and commit pairs, so one loop at the end builds the
// results. With all_branches_ the repository's own branch is ignored; otherwise it is the one
// branch looked up.
errors::Result<std::vector<Repository>> AzureDevOpsProvider::GetBranches(
    const context::Context& ctx, const Repository& repo) {
  auto client = Client(ctx);
  if (!client) return std::unexpected(client.error());
  std::vector<std::pair<std::string, std::string>> branches;  // name, commit
  if (all_branches_) {
    auto got = (*client)->GetBranches(ctx, team_project_, repo.repository);
    if (!got) {
      // A repository that no longer exists counts as having no branches, so one deleted after the
      // listing yields an empty list and not an error. Other failures are still reported.
      if (scm::IsAzureDevOpsError(got.error(), "GitRepositoryNotFoundException")) {
        return std::vector<Repository>();
      }
      return errors::Fail(errors::Wrap(got.error(),
                                       "failed getting branches from repository {}, project {}",
                                       repo.repository, team_project_));
    }
    // A call can succeed and still carry no list. That is an error, unlike a list with no entries,
    // which gives an empty result.
    if (!*got) {
      return errors::Fail("got empty branch result from repository {}, project {}", repo.repository,
                          team_project_);
    }
    for (auto& b : **got) branches.emplace_back(b.name.value_or(""), b.commit_id.value_or(""));
  } else {
    // The request takes the short name, while the error below shows both forms, as in "gone
    // (refs/heads/gone)".
    const std::string short_name = TrimHeadsRef(repo.branch);
    auto got = (*client)->GetBranch(ctx, team_project_, repo.repository, short_name);
    if (!got) {
      if (scm::IsAzureDevOpsError(got.error(), "GitRepositoryNotFoundException")) {
        return std::vector<Repository>();
      }
      // A missing branch in an existing repository ends up here: only a missing repository is
      // forgiven.
      return errors::Fail(errors::Wrap(got.error(),
                                       "could not get default branch {} ({}) from repository {}",
                                       short_name, repo.branch, repo.repository));
    }
    // Both values are dereferenced below, and a result without a commit would be of no use as a
    // sha.
    if (!got->name || !got->commit_id) {
      return errors::Fail("invalid branch result after requesting branch {} from repository {}",
                          repo.branch, repo.repository);
    }
    branches.emplace_back(*got->name, *got->commit_id);
  }
  std::vector<Repository> out;
  // Bound by non-const reference so that the strings can be moved out; the pairs are not read
  // again.
  for (auto& [name, commit] : branches) {
    out.push_back({.organization = repo.organization,
                   .repository = repo.repository,
                   .url = repo.url,
                   .branch = std::move(name),
                   .sha = std::move(commit),
                   .labels = {},
                   .repository_id = repo.repository_id});
  }
  return out;
}

errors::Result<bool> AzureDevOpsProvider::RepoHasPath(const context::Context& ctx,
                                                      const Repository& repo,
                                                      const std::string& path) {
  auto client = Client(ctx);
  if (!client) return std::unexpected(client.error());
  // repository_id is a variant, and get_if gives null instead of throwing when it holds another
  // type.
  const std::string* id = std::get_if<std::string>(&repo.repository_id);
  auto st = (*client)->GetItem(ctx, team_project_, id ? *id : "", path, repo.branch);
  if (st) return true;
  // Only the service's item-not-found code means the path is absent. Anything else, such as a 401,
  // is returned as an error, so a refused request is not mistaken for a missing path.
  if (scm::IsAzureDevOpsError(st.error(), "GitItemNotFoundException")) return false;
  return errors::Fail(
      errors::Wrap(st.error(), "failed to check for path existence in Azure DevOps"));
}

}  // namespace vuvedu::applicationset::services::scm_provider
