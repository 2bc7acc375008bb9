// A repository server for tests that renders from a folder on disk: GenerateManifest runs this
// program's own manifest generation (GenerateManifests) on <root>/<source path>, so directory,
// Kustomize and Helm sources render as they would in production, and edits to the folder show
// on the next request.
//
//   testappcontroller::FolderRepoServer repo(dir.Path("repo"));
//   ASSERT_TRUE(repo.Start());
//   auto set = reposerver::apiclient::NewRepoServerClientset(repo.Address(), 0,
//                                                            {.disable_tls = true});
//
// Every answer names the revision the folder's content stands at, as a Git server names the
// commit a branch points to: the first 40 hexadecimal digits of a SHA-256 over the relative
// paths and contents of every file under the root (SetRevision fixes another). It records
// every request. UpdateRevisionForPaths answers what the test sets; ResolveRevision the
// content revision. GenerateManifestWithFiles renders the streamed archive (checked against its
// checksum) the same way, from the archive's root. GetAppDetails answers the source type the
// folder's files suggest (no tool details). With `tls` it serves TLS with a self-signed
// certificate, as the cluster's repository server does for the API server.
//
// With ServeGitCheckouts, GenerateManifest instead clones the source's `repoURL` with real git
// into a fresh folder under the root, checks out its target revision (HEAD when empty) and
// renders from there, answering the commit that `git rev-parse HEAD` names.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reposerver/apiclient/repository.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::testappcontroller {

namespace repoapi = ::vuvedu::reposerver::apiclient;

struct RepoServerRecord {
  std::vector<repoapi::ManifestRequest> generate;
  std::vector<repoapi::ManifestRequest> generate_with_files;
  std::vector<repoapi::UpdateRevisionForPathsRequest> update_revision_for_paths;
  std::vector<repoapi::ResolveRevisionRequest> resolve;
};

class FolderRepoServer {
 public:
  explicit FolderRepoServer(std::string root, bool tls = false);
  ~FolderRepoServer();
  FolderRepoServer(const FolderRepoServer&) = delete;
  FolderRepoServer& operator=(const FolderRepoServer&) = delete;

  errors::Status Start();
  // "127.0.0.1:PORT".
  std::string Address() const;
  // The PEM certificate a TLS server presents (empty before Start and without TLS).
  const std::string& CertificatePEM() const { return certificate_pem_; }

  // Every answer names this revision (empty: the content revision).
  void SetRevision(std::string revision);
  // The content revision of the folder now.
  std::string ContentRevision() const;
  // Renders from checkouts of the sources' repositories (see the file comment).
  void ServeGitCheckouts();
  // The signature verification output every answer carries.
  void SetVerifyResult(std::string output);
  // The kustomize program for requests whose settings name none.
  void SetKustomizeBinary(std::string path);
  // GenerateManifest fails with this text for sources whose path is `path` ("" for all);
  // an empty text stops failing.
  void SetGenerateError(std::string path, std::string text);
  // What UpdateRevisionForPaths answers.
  void SetUpdateRevisionForPaths(repoapi::UpdateRevisionForPathsResponse answer);

  RepoServerRecord Received() const;
  void ClearReceived();

 private:
  errors::Result<repoapi::ManifestResponse> Generate(repoapi::ManifestRequest request);
  // Renders the request's source from a checkout of its repository.
  errors::Result<repoapi::ManifestResponse> GenerateFromCheckout(repoapi::ManifestRequest& request);

  std::string root_;
  bool tls_ = false;
  bool git_checkouts_ = false;
  int checkouts_ = 0;  // under mu_
  std::string certificate_pem_;
  grpc::Registry registry_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  RepoServerRecord record_;
  std::string revision_;
  std::string verify_result_;
  std::string kustomize_binary_;
  std::map<std::string, std::string> generate_errors_;
  repoapi::UpdateRevisionForPathsResponse update_answer_;
};

}  // namespace vuvedu::testappcontroller
