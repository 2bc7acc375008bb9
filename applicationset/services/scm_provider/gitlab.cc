/*
 * Turns the projects of a GitLab group into Repository records and expands those into one record
 * per branch with its commit. NewGitlabProvider builds the client through NewGitlabClient, and the
 * provider then keeps only that client and its settings between calls. ListRepos stores the
 * project id in each record; GetBranches addresses the project by that id, while RepoHasPath looks
 * it up by organisation and name. A 404 for a branch or path is a normal answer, but a failed
 * project lookup in RepoHasPath is an error.
 */
#include "applicationset/services/scm_provider/gitlab.h"

#include <cstdlib>

#include "applicationset/utils/scm_http.h"

namespace vuvedu::applicationset::services::scm_provider {

namespace scm = ::vuvedu::platform::scm;

// The number 7 becomes "7", the form in which GitLab takes a project id in place of its path.
std::string RepositoryIdText(const RepositoryId& id) {
  if (const auto* n = std::get_if<int64_t>(&id)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&id)) return *s;
  return "";
}

errors::Result<std::unique_ptr<scm::GitLabClient>> NewGitlabClient(
    std::string token, const std::string& url, bool insecure, const std::string& scm_root_ca_path,
    const std::string& ca_data, http::RoundTripperPtr transport) {
  if (token.empty()) {
    // getenv gives null for an unset variable, and a std::string must not be built from null. The
    // token then stays empty and requests are sent without one.
    const char* env = std::getenv("GITLAB_TOKEN");
    token = env != nullptr ? env : "";
  }
  // A transport passed in is used as it is, and the root CA path, the insecure flag and the CA
  // data then have no effect.
  if (!transport) {
    transport =
        scm::NewTransport({.tls = utils::GetTlsConfig(scm_root_ca_path, insecure, ca_data)});
  }
  return scm::GitLabClient::New(std::move(token), url, std::move(transport));
}

GitlabProvider::GitlabProvider(std::unique_ptr<scm::GitLabClient> client, std::string organization,
                               bool all_branches, bool include_subgroups,
                               bool include_shared_projects, std::string topic)
    : client_(std::move(client)),
      organization_(std::move(organization)),
      all_branches_(all_branches),
      include_subgroups_(include_subgroups),
      include_shared_projects_(include_shared_projects),
      topic_(std::move(topic)) {}

errors::Result<std::unique_ptr<GitlabProvider>> NewGitlabProvider(
    const std::string& organization, std::string token, const std::string& url, bool all_branches,
    bool include_subgroups, bool include_shared_projects, bool insecure,
    const std::string& scm_root_ca_path, const std::string& topic, const std::string& ca_data,
    http::RoundTripperPtr transport) {
  auto client = NewGitlabClient(std::move(token), url, insecure, scm_root_ca_path, ca_data,
                                std::move(transport));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<GitlabProvider>(std::move(*client), organization, all_branches,
                                          include_subgroups, include_shared_projects, topic);
}

// Fails as a whole: an error on a later page also discards the projects already collected. The
// records have no sha until GetBranches fills it in.
errors::Result<std::vector<Repository>> GitlabProvider::ListRepos(
    const context::Context& ctx, const std::string& clone_protocol) {
  std::vector<Repository> repos;
  // Lives outside the page callback, which changes only the page number, so each request carries
  // the same filters.
  scm::GitLabProjectListOptions options{.include_subgroups = include_subgroups_,
                                        .with_shared = include_shared_projects_,
                                        .topic = topic_,
                                        .per_page = 100};
  // The callback returns the number of the next page, or 0 to stop.
  auto st =
      scm::FollowPages("projects of " + organization_, 1, [&](int page) -> errors::Result<int> {
        options.page = page;
        scm::GitLabPage paging;
        auto projects = client_->ListGroupProjects(ctx, organization_, options, &paging);
        if (!projects) {
          return errors::Fail(
              errors::Wrap(projects.error(), "error listing projects for {}", organization_));
        }
        for (auto& p : *projects) {
          std::string url;
          // Checked per project, so an unknown protocol goes unnoticed when the group lists no
          // projects.
          if (clone_protocol.empty() || clone_protocol == "ssh") {
            url = p.ssh_url_to_repo;
          } else if (clone_protocol == "https") {
            url = p.http_url_to_repo;
          } else {
            return errors::Fail("unknown clone protocol for Gitlab {}", clone_protocol);
          }
          // The organisation is the project's own namespace, such as "team/sub" for a project of a
          // subgroup, not the configured group; RepoHasPath needs it to rebuild the full path. The
          // older tag_list serves as labels only when there are no topics.
          repos.push_back({.organization = p.namespace_full_path,
                           .repository = p.path,
                           .url = std::move(url),
                           .branch = p.default_branch,
                           .labels = p.topics.empty() ? p.tag_list : p.topics,
                           .repository_id = p.id});
        }
        // With 250 projects the total is 3, so page 3 ends the listing; a total of 0 ends it after
        // the first page.
        if (paging.current_page >= paging.total_pages) return 0;
        return static_cast<int>(paging.next_page);
      });
  if (!st) return std::unexpected(st.error());
  return repos;
}

errors::Result<std::vector<Repository>> GitlabProvider::GetBranches(const context::Context& ctx,
                                                                    const Repository& repo) {
  const std::string project = RepositoryIdText(repo.repository_id);
  std::vector<scm::GitLabBranch> branches;
  // Starts out as success, so the single-branch path below sets it only on failure.
  errors::Status st;
  if (all_branches_) {
    st =
        scm::FollowPages("branches of " + repo.repository, 1, [&](int page) -> errors::Result<int> {
          scm::GitLabPage paging;
          auto got = client_->ListBranches(ctx, project, page, 100, &paging);
          // Passed on unwrapped; both paths share the not-found check and the wrapping further
          // down.
          if (!got) return std::unexpected(got.error());
          branches.insert(branches.end(), got->begin(), got->end());
          // Here the reported next page alone decides, and 0 ends the walk.
          return static_cast<int>(paging.next_page);
        });
  } else {
    // The record's branch is the project's default branch when it comes from ListRepos, so this
    // costs one request instead of a full listing.
    auto got = client_->GetBranch(ctx, project, repo.branch);
    if (got) {
      branches.push_back(std::move(*got));
    } else {
      st = std::unexpected(got.error());
    }
  }
  if (!st) {
    // The project or branch is gone: nothing to generate for it.
    if (scm::IsNotFound(st.error())) return std::vector<Repository>();
    return errors::Fail(errors::Wrap(st.error(), "error listing branches for {}/{}",
                                     repo.organization, repo.repository));
  }
  std::vector<Repository> out;
  for (auto& b : branches) {
    // Name and commit are moved out of the branch, but the repository's fields are copied because
    // each record needs its own.
    out.push_back({.organization = repo.organization,
                   .repository = repo.repository,
                   .url = repo.url,
                   .branch = std::move(b.name),
                   .sha = std::move(b.commit_id),
                   .labels = repo.labels,
                   .repository_id = repo.repository_id});
  }
  return out;
}

errors::Result<bool> GitlabProvider::RepoHasPath(const context::Context& ctx,
                                                 const Repository& repo, const std::string& path) {
  // Does not use repository_id, so a record without an id works too. A 404 here is an error, not
  // false: without the project nothing can be said about the path.
  auto project = client_->GetProject(ctx, repo.organization + "/" + repo.repository);
  if (!project) return errors::Fail(errors::Wrap(project.error(), "error getting Project Info"));
  const std::string id = std::to_string(project->id);
  auto file = client_->GetFile(ctx, id, path, repo.branch);
  if (file) return true;
  // Only a 404 leads on to the folder check; another failure, such as a refused token, must not be
  // read as a missing path.
  if (!scm::IsNotFound(file.error())) return std::unexpected(file.error());
  // Not a file: it may be a folder.
  auto tree = client_->ListTree(ctx, id, path, repo.branch);
  if (tree) return true;
  if (scm::IsNotFound(tree.error())) return false;
  return std::unexpected(tree.error());
}

}  // namespace vuvedu::applicationset::services::scm_provider
