// Test peers of manifest generation that check what they are sent: a configuration-management
// plugin sidecar on a Unix socket and a repository server on loopback. Both take the archive
// stream as the real peers do (metadata first, then chunks), verify its checksum and size,
// unpack it within bounds into a folder of their own and answer from what they unpacked.
//
//   manifestpeers::PluginSidecar plugin({.discovery_configured = true, .match_file = "app.cmp"});
//   ASSERT_TRUE(plugin.Start(socket_dir + "/my-plugin.sock"));
//   ... render a plugin source ...
//   EXPECT_EQ(plugin.Received().generate_calls, 1);
//
//   manifestpeers::RepoServer repo;
//   ASSERT_TRUE(repo.Start());
//   auto set = reposerver::apiclient::NewRepoServerClientset(repo.Address(), 0, {.disable_tls =
//   true});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmpserver/apiclient/plugin.h"
#include "reposerver/apiclient/repository.h"
#include "test/manifestpeers/git_remote.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::manifestpeers {

// One archive stream as a peer received it.
struct ReceivedArchive {
  std::vector<size_t> chunk_sizes;
  std::vector<std::string> files;  // regular files unpacked, relative, sorted
};

struct PluginOptions {
  bool discovery_configured = false;
  bool provide_git_creds = false;
  // MatchRepository says "supported" when this file exists in the application folder.
  std::string match_file;
  bool discovery_enabled = true;
  // GenerateManifest fails with this text when set.
  std::string generate_error;
  // Runs after MatchRepository received its archive, before it answers.
  std::function<void()> on_match;
};

struct PluginRecord {
  int check_calls = 0;
  int match_calls = 0;
  int generate_calls = 0;
  std::vector<cmpserver::apiclient::ManifestRequestMetadata> metadata;  // every stream's
  std::vector<ReceivedArchive> archives;
};

// A plugin sidecar. GenerateManifest answers with one text per YAML file of the application
// folder (its contents) and, last, a ConfigMap "plugin-env" whose data holds the environment
// it was sent.
class PluginSidecar {
 public:
  explicit PluginSidecar(PluginOptions options);
  ~PluginSidecar();
  errors::Status Start(const std::string& socket_path);
  PluginRecord Received() const;

 private:
  errors::Result<std::string> Receive(
      grpc::ServerReader<cmpserver::apiclient::AppStreamRequest>& in,
      cmpserver::apiclient::ManifestRequestMetadata& meta, int PluginRecord::*calls);
  PluginOptions options_;
  grpc::Registry registry_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  PluginRecord record_;
};

struct RepoRecord {
  std::vector<reposerver::apiclient::ManifestRequest> requests;
  std::vector<std::string> checksums;
  std::vector<ReceivedArchive> archives;
  // The checks an application's validation makes, and the details queries of hard refreshes.
  std::vector<reposerver::apiclient::TestRepositoryRequest> tested;
  std::vector<reposerver::apiclient::ManifestRequest> generated;
  std::vector<reposerver::apiclient::RepoServerAppDetailsQuery> details;
  // Revision descriptions and resolutions.
  std::vector<reposerver::apiclient::RepoServerRevisionMetadataRequest> revision_metadata;
  std::vector<reposerver::apiclient::RepoServerRevisionChartDetailsRequest> chart_details;
  std::vector<reposerver::apiclient::RepoServerRevisionChartDetailsRequest> oci_metadata;
  std::vector<reposerver::apiclient::ResolveRevisionRequest> resolved;
  // What the repository service asks about a repository's contents.
  std::vector<reposerver::apiclient::ListRefsRequest> list_refs;
  std::vector<reposerver::apiclient::ListRefsRequest> oci_tags;
  std::vector<reposerver::apiclient::ListAppsRequest> list_apps;
  std::vector<reposerver::apiclient::HelmChartsRequest> helm_charts;
  // The Git generator's requests.
  std::vector<reposerver::apiclient::GitFilesRequest> git_files;
  std::vector<reposerver::apiclient::GitDirectoriesRequest> git_directories;
};

struct RepoServerOptions {
  // Serve TLS with a self-signed certificate (the API server's forward speaks TLS to it).
  bool tls = false;
  // GenerateManifest fails with this text (InvalidArgument) when set.
  std::string generate_error;
  // Appended to every answer of GenerateManifest and GenerateManifestWithFiles.
  std::vector<std::string> extra_manifests;
  // GenerateManifestWithFiles answers a ConfigMap for each file (data "path": the relative
  // path) instead of the bare paths.
  bool files_as_objects = false;
  // TestRepository and ListRefs of Git repositories (type "git" or empty) run real Git
  // (LsRemote, git_remote.h) against the record's URL with the credentials it carries, trusting
  // `git_trust`: a test passes exactly when Git can list the repository. Off: every test
  // passes and ListRefs answers `refs`.
  bool real_git = false;
  GitTrust git_trust;
  reposerver::apiclient::Refs refs;
  // The answers of ListOCITags, ListApps (application path to type) and GetHelmCharts.
  reposerver::apiclient::Refs oci_tags;
  std::map<std::string, std::string> apps;
  reposerver::apiclient::HelmChartsResponse helm_charts;
  // When set, GetRevisionMetadata answers from `git log` of this repository: author
  // ("Name <email>"), commit date, full message and the tags that point at the revision; an
  // unknown revision answers NotFound. GetGitDirectories and GetGitFiles answer from the tree
  // of the asked revision (HEAD when empty; `git ls-tree`, `git show`): every directory; the files
  // whose paths match the request's pattern (fnmatch: "*" crosses "/", with the new globbing it
  // does not).
  std::string git_dir;
  // When set, GetAppDetails answers this instead of a directory source.
  std::optional<reposerver::apiclient::RepoAppDetailsResponse> app_details;
};

// A repository server serving GenerateManifestWithFiles: it answers with the relative paths of
// the files it unpacked as `manifests`, the request's application name as `namespace`, and
// "Directory" as the source type. TestRepository answers that the repository is reachable (or
// asks real Git, see `real_git`); ListRefs, ListOCITags, ListApps and GetHelmCharts answer
// what the options say;
// GenerateManifest answers one ConfigMap named after the application (or the configured
// error); GetAppDetails answers a directory source (or the configured details).
// GetRevisionMetadata answers the author "test" and the message "commit <revision>" (or what
// the configured repository's log says); GetRevisionChartDetails the description "chart
// <name> <revision>"; GetOCIMetadata the version <revision>; ResolveRevision the revision
// ResolvedRevision(<ambiguous revision>) and "<ambiguous revision> (<that>)" as its display
// form. Every request is recorded.
class RepoServer {
 public:
  explicit RepoServer(RepoServerOptions options = {});
  ~RepoServer();
  errors::Status Start();
  std::string Address() const;
  int Port() const;
  RepoRecord Received() const;

 private:
  bool UsesGit(const std::optional<application::v1alpha1::Repository>& repo) const;
  errors::Result<application::v1alpha1::RevisionMetadata> GitRevisionMetadata(
      const std::string& revision) const;
  // The paths of the tree at `revision`: every directory, or every file.
  errors::Result<std::vector<std::string>> GitTree(const std::string& revision,
                                                   bool directories) const;
  RepoServerOptions options_;
  grpc::Registry registry_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  RepoRecord record_;
};

// The 40 hexadecimal digits ResolveRevision answers for `ambiguous`.
std::string ResolvedRevision(const std::string& ambiguous);

// Verifies `archive` against the announced checksum (and size when not negative) and unpacks
// it into a fresh folder; returns the folder (the caller removes it).
errors::Result<std::string> VerifyAndUnpack(const std::string& archive, const std::string& checksum,
                                            int64_t size, ReceivedArchive& record);

}  // namespace vuvedu::manifestpeers
