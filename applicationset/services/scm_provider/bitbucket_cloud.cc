/*
 * Lists the repositories of one Bitbucket Cloud owner, resolves their branches to commits and
 * tests whether a path exists at a commit. Listing and branch calls go through the API client and
 * come back as JSON, from which the fields are picked out here. The path check builds its own
 * request on the same transport, which is why ExtendedClient keeps the credentials beside the
 * client. It needs repo.sha, which ListRepos leaves unset and GetBranches fills in, so pass it a
 * result of GetBranches.
 */
#include "applicationset/services/scm_provider/bitbucket_cloud.h"

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::applicationset::services::scm_provider {

namespace scm = ::vuvedu::platform::scm;

// For owner "acme", repository "app", sha "m1" and path "apps/a.yaml" the URL ends in
// "/repositories/acme/app/src/m1/apps/a.yaml?format=meta". The meta format asks for a description
// of the entry instead of its contents, and only the status is looked at.
errors::Result<bool> ExtendedClient::GetContents(const Repository& repo,
                                                 const std::string& path) const {
  // Each part is escaped, so that a path cannot change what is asked for.
  const std::string url = client->api_base_url() + "/repositories/" + scm::PathEscape(owner) + "/" +
                          scm::PathEscape(repo.repository) + "/src/" + scm::PathEscape(repo.sha) +
                          "/" + scm::PathEscapeSegments(path) + "?format=meta";
  http::Request request{.method = "GET", .url = url, .ctx = context::Background()};
  // This request bypasses the client's own methods, so the credentials have to be added by hand.
  scm::Auth::Basic(username, password).Apply(request.header);
  auto response = client->transport()->RoundTrip(request);
  if (!response) return std::unexpected(response.error());
  // A 404 means "absent" whichever part of the URL was not found, so an unknown commit also gives
  // false.
  if (response->status == 404) return false;
  if (response->status == 200) return true;
  // Other statuses are errors and not "false"; a 401 reads "401 Unauthorized".
  return errors::Fail("{} {}", response->status, http::StatusText(response->status));
}

BitBucketCloudProvider::BitBucketCloudProvider(ExtendedClient client, bool all_branches,
                                               std::string owner)
    : client_(std::move(client)), all_branches_(all_branches), owner_(std::move(owner)) {}

errors::Result<std::unique_ptr<BitBucketCloudProvider>> NewBitBucketCloudProvider(
    const std::string& owner, const std::string& user, const std::string& app_password,
    bool all_branches, http::RoundTripperPtr transport) {
  auto client = scm::BitbucketCloudClient::NewBasicAuth(user, app_password, std::move(transport));
  if (!client) {
    return errors::Fail(
        errors::Wrap(client.error(), "error creating BitBucket Cloud client with basic auth"));
  }
  // The credentials are stored a second time, next to the client already made with them, for the
  // request GetContents builds itself.
  return std::make_unique<BitBucketCloudProvider>(
      ExtendedClient{
          .client = std::move(*client), .username = user, .password = app_password, .owner = owner},
      all_branches, owner);
}

// Picks the address from links.clone, an array of objects with "name" and "href". With entries
// named "https" and "ssh" and protocol "ssh", the first is passed over and the href of the second
// is returned. The first match decides, and later entries are not looked at.
errors::Result<std::string> findCloneURL(const std::string& protocol,
                                         const nlohmann::json& repository) {
  const nlohmann::json* clone = jsonread::Find(repository, {"links", "clone"});
  // Find gives null when the keys are absent, so a missing list and one of the wrong type share
  // this error.
  if (clone == nullptr || !clone->is_array()) {
    return errors::Fail("unknown type returned from repo links");
  }
  for (const auto& link : *clone) {
    if (!link.is_object()) return errors::Fail("unknown type returned from clone link");
    if (jsonread::StringView(link, "name") != protocol) continue;
    const nlohmann::json* href = jsonread::Find(link, "href");
    // A matching entry without a text href ends the search with an error; no later entry of the
    // same name is tried.
    if (href == nullptr || !href->is_string()) {
      return errors::Fail("could not find href for clone link");
    }
    return href->get<std::string>();
  }
  // An empty clone list ends here too.
  return errors::Fail("unknown clone protocol for Bitbucket cloud {}", protocol);
}

errors::Result<std::vector<Repository>> BitBucketCloudProvider::ListRepos(
    const context::Context& ctx, const std::string& clone_protocol) {
  auto repos = client_.client->ListRepositories(ctx, owner_, "member");
  if (!repos) {
    return errors::Fail(errors::Wrap(repos.error(), "error listing repositories for {}", owner_));
  }
  // An empty protocol means ssh; a value that is given must equal a link's name exactly.
  const std::string protocol = clone_protocol.empty() ? "ssh" : clone_protocol;
  std::vector<Repository> out;
  for (const auto& r : *repos) {
    // Read before the clone URL so that the error below can name the repository.
    const std::string slug = jsonread::String(r, "slug");
    auto url = findCloneURL(protocol, r);
    // One repository without a usable link fails the whole listing; no partial list is returned.
    if (!url) {
      return errors::Fail(errors::Wrap(url.error(), "error fetching clone url for repo {}", slug));
    }
    out.push_back({.organization = owner_,
                   .repository = slug,
                   .url = std::move(*url),
                   .branch = jsonread::String(r, {"mainbranch", "name"}),
                   .repository_id = jsonread::String(r, "uuid")});
  }
  return out;
}

// With all_branches_ the client's list is taken over whole; otherwise the single branch named in
// repo is put into a list of one, so both modes share the loop below. A failed lookup is an error
// in both, including for a repository that no longer exists.
errors::Result<std::vector<Repository>> BitBucketCloudProvider::GetBranches(
    const context::Context& ctx, const Repository& repo) {
  std::vector<nlohmann::json> branches;
  if (all_branches_) {
    auto got = client_.client->ListBranches(ctx, owner_, repo.repository);
    if (!got) {
      return errors::Fail(errors::Wrap(got.error(), "error listing branches for {}/{}",
                                       repo.organization, repo.repository));
    }
    branches = std::move(*got);
  } else {
    auto got = client_.client->GetBranch(ctx, owner_, repo.repository, repo.branch);
    if (!got) {
      return errors::Fail(errors::Wrap(got.error(), "error listing branches for {}/{}",
                                       repo.organization, repo.repository));
    }
    branches.push_back(std::move(*got));
  }
  std::vector<Repository> out;
  for (const auto& b : branches) {
    const std::string name = jsonread::String(b, "name");
    const nlohmann::json* hash = jsonread::Find(b, {"target", "hash"});
    // The hash becomes the sha that GetContents puts into its URL, so a branch without one stops
    // the call instead of passing on an entry with no commit.
    if (hash == nullptr || !hash->is_string()) {
      return errors::Fail("branch {} of {}/{} has no commit hash", name, owner_, repo.repository);
    }
    // Everything but the branch and sha is carried over from the given repository, its labels
    // included.
    out.push_back({.organization = repo.organization,
                   .repository = repo.repository,
                   .url = repo.url,
                   .branch = name,
                   .sha = hash->get<std::string>(),
                   .labels = repo.labels,
                   .repository_id = repo.repository_id});
  }
  return out;
}

// The check is made at repo.sha and not at the branch name, so the answer holds for that commit
// even if the branch has since moved.
errors::Result<bool> BitBucketCloudProvider::RepoHasPath(const context::Context&,
                                                         const Repository& repo,
                                                         const std::string& path) {
  return client_.GetContents(repo, path);
}

}  // namespace vuvedu::applicationset::services::scm_provider
