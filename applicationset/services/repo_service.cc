/*
 * Finds a Git repository's directories and files by asking the repository server. Both operations
 * first look up the repository record by URL and project, then send it with the caller's options
 * through a client opened for that single call. The factories choose where the record comes from,
 * a database or a given lookup function. A missing database or client set shows up as an error on
 * use, not on creation.
 */
#include "applicationset/services/repo_service.h"

#include "pkg/apis/application/v1alpha1/repository.h"
#include "reposerver/apiclient/clientset.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::services {

namespace {

namespace repoapi = ::vuvedu::reposerver::apiclient;

class VuveDUService final : public Repos {
 public:
  VuveDUService(RepositoryLookup lookup, bool submodule_enabled,
                std::shared_ptr<repoapi::Clientset> clientset, bool new_file_globbing_enabled)
      : lookup_(std::move(lookup)),
        submodule_enabled_(submodule_enabled),
        new_file_globbing_enabled_(new_file_globbing_enabled),
        clientset_(std::move(clientset)) {}

  errors::Result<std::vector<std::string>> GetDirectories(
      const context::Context& ctx, const std::string& repo_url, const std::string& revision,
      const std::string& project, bool no_revision_cache, bool verify_commit) override {
    auto repo = Lookup(ctx, repo_url, project);
    if (!repo) return errors::Fail(repo.error());
    // The looked-up record is moved into the request, so `repo` must not be read after this.
    repoapi::GitDirectoriesRequest request{.repo = std::move(*repo),
                                           .submodule_enabled = submodule_enabled_,
                                           .revision = revision,
                                           .no_revision_cache = no_revision_cache,
                                           .verify_commit = verify_commit};
    // The first text is used when no client can be had, the second when the call itself fails; %w
    // receives the cause.
    auto answer = CallOnce(ctx, repoapi::kGetGitDirectories, request,
                           "error initialising new repo server client: %w",
                           "error retrieving Git Directories: %w");
    if (!answer) return errors::Fail(answer.error());
    // A member of `answer` is not moved implicitly on return, so without std::move the list would
    // be copied.
    return std::move(answer->paths);
  }

  errors::Result<std::map<std::string, std::string>> GetFiles(
      const context::Context& ctx, const std::string& repo_url, const std::string& revision,
      const std::string& project, const std::string& pattern, bool no_revision_cache,
      bool verify_commit) override {
    auto repo = Lookup(ctx, repo_url, project);
    if (!repo) return errors::Fail(repo.error());
    repoapi::GitFilesRequest request{.repo = std::move(*repo),
                                     .submodule_enabled = submodule_enabled_,
                                     .revision = revision,
                                     .path = pattern,
                                     .new_git_file_globbing_enabled = new_file_globbing_enabled_,
                                     .no_revision_cache = no_revision_cache,
                                     .verify_commit = verify_commit};
    auto answer =
        CallOnce(ctx, repoapi::kGetGitFiles, request,
                 "error initializing new repo server client: %w", "error retrieving Git files: %w");
    if (!answer) return errors::Fail(answer.error());
    std::map<std::string, std::string> out;
    // The contents are moved out, and the std::map orders them by path whatever order the answer
    // had.
    for (auto& [path, content] : answer->map) out.emplace(path, std::move(content));
    return out;
  }

 private:
  errors::Result<application::v1alpha1::Repository> Lookup(const context::Context& ctx,
                                                           const std::string& url,
                                                           const std::string& project) const {
    // An unset lookup becomes an ordinary error, which the next step turns into "error in
    // GetRepository: no repository storage".
    auto repo = lookup_ ? lookup_(ctx, url, project)
                        : errors::Result<application::v1alpha1::Repository>(
                              errors::Fail("no repository storage"));
    if (!repo) return errors::Fail(gofmt::Errorf("error in GetRepository: %w", repo.error()));
    return repo;
  }

  // One call on a client of its own, closed when the call returns.
  template <typename Req, typename Resp>
  errors::Result<Resp> CallOnce(const context::Context& ctx, const grpc::Method<Req, Resp>& method,
                                const Req& request, std::string_view open_error,
                                std::string_view call_error) const {
    // Uses `open_error`, so a missing client set reads like a client that failed to open, for
    // example "error initialising new repo server client: no repository server is configured".
    if (!clientset_) {
      return errors::Fail(
          gofmt::Errorf(open_error, errors::Error("no repository server is configured")));
    }
    auto client = clientset_->NewRepoServerClient();
    if (!client) return errors::Fail(gofmt::Errorf(open_error, client.error()));
    // These names refer into `client`, which therefore has to live until the closer has run.
    auto& [closer, repo] = *client;
    auto answer = repo.Call(ctx, method, request);
    // Closing comes before the check of `answer`, so a failed call closes the client too.
    io::Close(*closer);
    if (!answer) return errors::Fail(gofmt::Errorf(call_error, answer.error()));
    return answer;
  }

  // Set by the constructor and not changed afterwards. The submodule flag goes out with both
  // requests, the globbing flag only with GetFiles.
  RepositoryLookup lookup_;
  bool submodule_enabled_;
  bool new_file_globbing_enabled_;
  std::shared_ptr<repoapi::Clientset> clientset_;
};

}  // namespace

std::shared_ptr<Repos> NewVuveDUServiceWithLookup(
    RepositoryLookup lookup, bool submodule_enabled,
    std::shared_ptr<reposerver::apiclient::Clientset> clientset, bool new_file_globbing_enabled) {
  return std::make_shared<VuveDUService>(std::move(lookup), submodule_enabled, std::move(clientset),
                                         new_file_globbing_enabled);
}

std::shared_ptr<Repos> NewVuveDUService(db::VornDB* db, bool submodule_enabled,
                                        std::shared_ptr<reposerver::apiclient::Clientset> clientset,
                                        bool new_file_globbing_enabled) {
  RepositoryLookup lookup;
  // With no database the lookup stays unset, and requests fail in Lookup before a client is
  // opened.
  if (db != nullptr) {
    // The lambda holds the bare pointer without owning it, so the database must outlive the
    // service.
    lookup = [db](const context::Context& ctx, const std::string& url, const std::string& project) {
      return db->GetRepository(ctx, url, project);
    };
  }
  return NewVuveDUServiceWithLookup(std::move(lookup), submodule_enabled, std::move(clientset),
                                    new_file_globbing_enabled);
}

}  // namespace vuvedu::applicationset::services
