/*
 * Turns a Gitea organisation's repositories and branches into Repository records and answers
 * whether a path exists in one of them. NewGiteaProvider builds the client through NewGiteaClient
 * and hands it to the provider, whose methods send their requests through it. ListRepos comes
 * first and gives records with a clone URL and a default branch but no commit. GetBranches takes
 * such a record and returns one per branch with the commit filled in, and RepoHasPath then looks
 * at the branch the record names.
 */
#include "applicationset/services/scm_provider/gitea.h"

#include <cstdlib>

namespace vuvedu::applicationset::services::scm_provider {

namespace scm = ::vuvedu::platform::scm;

errors::Result<std::unique_ptr<scm::GiteaClient>> NewGiteaClient(std::string token,
                                                                 const std::string& url,
                                                                 bool insecure,
                                                                 http::RoundTripperPtr transport) {
  // A token passed in wins over the environment, which is read once, when the client is made. The
  // null check matters because a std::string must not be assigned a null pointer; an unset
  // variable leaves the token empty.
  if (token.empty()) {
    const char* env = std::getenv("GITEA_TOKEN");
    token = env != nullptr ? env : "";
  }
  // `insecure` counts only when no transport is given: a transport passed in keeps its own TLS
  // settings.
  if (!transport && insecure) {
    tls::ClientConfig tls;
    tls.insecure_skip_verify = true;
    transport = scm::NewTransport({.tls = tls});
  }
  return scm::GiteaClient::New(url, std::move(token), std::move(transport));
}

GiteaProvider::GiteaProvider(std::unique_ptr<scm::GiteaClient> client, std::string owner,
                             bool all_branches)
    : client_(std::move(client)), owner_(std::move(owner)), all_branches_(all_branches) {}

errors::Result<std::unique_ptr<GiteaProvider>> NewGiteaProvider(const std::string& owner,
                                                                std::string token,
                                                                const std::string& url,
                                                                bool all_branches, bool insecure,
                                                                http::RoundTripperPtr transport) {
  auto client = NewGiteaClient(std::move(token), url, insecure, std::move(transport));
  if (!client) {
    return errors::Fail(errors::Wrap(client.error(), "error creating a new gitea client"));
  }
  return std::make_unique<GiteaProvider>(std::move(*client), owner, all_branches);
}

errors::Result<std::vector<Repository>> GiteaProvider::ListRepos(
    const context::Context& ctx, const std::string& clone_protocol) {
  auto repos = client_->ListOrgRepos(ctx, owner_);
  if (!repos) return std::unexpected(repos.error());
  std::vector<Repository> out;
  // The protocol is checked per repository, before the label request. An unknown one therefore
  // fails at the first repository, while an organisation without repositories gives an empty list.
  for (auto& r : *repos) {
    std::string url;
    if (clone_protocol.empty() || clone_protocol == "ssh") {
      url = r.ssh_url;
    } else if (clone_protocol == "https") {
      url = r.html_url;
    } else {
      return errors::Fail("unknown clone protocol for Gitea {}", clone_protocol);
    }
    // Labels cost one more request per repository, so 30 repositories take 31 requests. One failed
    // label request fails the whole listing; no partial list is returned.
    auto labels = client_->ListRepoLabels(ctx, owner_, r.name);
    if (!labels) return std::unexpected(labels.error());
    out.push_back({.organization = owner_,
                   .repository = r.name,
                   .url = std::move(url),
                   .branch = r.default_branch,
                   .labels = std::move(*labels),
                   .repository_id = r.id});
  }
  return out;
}

errors::Result<std::vector<Repository>> GiteaProvider::GetBranches(const context::Context& ctx,
                                                                   const Repository& repo) {
  std::vector<scm::GiteaBranch> branches;
  // With all branches, the branch named in `repo` plays no part. Otherwise it is the only one
  // looked up.
  if (all_branches_) {
    auto got = client_->ListRepoBranches(ctx, owner_, repo.repository);
    if (!got) return std::unexpected(got.error());
    branches = std::move(*got);
  } else {
    auto got = client_->GetRepoBranch(ctx, owner_, repo.repository, repo.branch);
    if (!got) {
      // A missing default branch is an error here, whereas the GitHub provider returns an empty
      // list for it. The {:?} format puts the names in quotes, and the client's error is kept as
      // the cause.
      if (scm::IsNotFound(got.error())) {
        return errors::Fail(errors::Error::WithCause(
            fmt::format("got 404 while getting default branch {:?} for repo {:?} - check your "
                        "repo config: {}",
                        repo.branch, repo.repository, got.error().message()),
            got.error()));
      }
      return std::unexpected(got.error());
    }
    // The record carries the branch name that was asked for, whatever name the answer holds.
    got->name = repo.branch;
    branches.push_back(std::move(*got));
  }
  std::vector<Repository> out;
  for (auto& b : branches) {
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

errors::Result<bool> GiteaProvider::RepoHasPath(const context::Context& ctx, const Repository& repo,
                                                const std::string& path) {
  auto st = client_->GetContents(ctx, repo.organization, repo.repository, repo.branch, path);
  if (st) return true;
  if (scm::IsNotFound(st.error())) return false;
  // The client reports a directory as an error, but the path does exist, so the answer is true:
  // with a file apps/x.yaml, "apps" is found. Errors left after this are returned, so that a
  // failing server is not taken for a missing path.
  if (errors::Is(st.error(), scm::ErrGiteaExpectFileGotDirectory())) return true;
  return std::unexpected(st.error());
}

}  // namespace vuvedu::applicationset::services::scm_provider
