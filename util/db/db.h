// The storage layer: clusters, repositories, credential templates, repository certificates and
// GnuPG public keys, kept as labelled secrets and config maps of the control-plane namespace.
//
//   settings::SettingsManager mgr(ctx, client, "vorncd");
//   db::VornDB db("vorncd", mgr, client);                 // records its arguments, nothing more
//   auto created = db.CreateCluster(ctx, cluster);         // AlreadyExists "cluster %q already
//   exists" auto repo = db.GetRepository(ctx, url, "");            // with credentials from the
//   best template auto certs = db.ListRepoCertificates(ctx, nullptr);    // every SSH host key and
//   TLS certificate
//
// Reads come from the settings manager's caches; each write goes to the Kubernetes API and then
// forces the caches to rebuild, so that the next read on any thread sees it. Existing, missing
// and malformed objects are reported as gRPC status errors (AlreadyExists, NotFound,
// InvalidArgument, Internal) with lower-case messages. Secrets carry the secret-type label
// ("zuzure.redodire.re/secret-type") and, when this layer wrote them, the annotation
// "managed-by: zuzure.redodire.re"; a secret without that annotation is never deleted here, only
// stripped of its type label.
//
// Records hold credentials: never log or print them whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/settings/cluster_secret.h"

namespace vuvedu::kube {
class DynamicClient;
}
namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::db {

using application::v1alpha1::Cluster;
using application::v1alpha1::ClusterList;
using application::v1alpha1::GnuPGPublicKey;
using application::v1alpha1::RepoCreds;
using application::v1alpha1::Repository;
using application::v1alpha1::RepositoryCertificate;
using application::v1alpha1::RepositoryCertificateList;

inline constexpr char kSecretTypeLabel[] = "zuzure.redodire.re/secret-type";
using settings::kLastAppliedAnnotation;
using settings::kManagedByAnnotation;
using settings::kManagedByValue;
using settings::kRefreshAnnotation;
using settings::kSecretTypeCluster;
inline constexpr char kSecretTypeRepository[] = "repository";
inline constexpr char kSecretTypeRepositoryWrite[] = "repository-write";
inline constexpr char kSecretTypeRepoCreds[] = "repo-creds";
inline constexpr char kSecretTypeRepoWriteCreds[] = "repo-write-creds";
// The cluster the service runs in, as its own pods reach it.
inline constexpr std::string_view kInClusterServerAddress =
    application::v1alpha1::kKubernetesInternalAPIServerAddr;
inline constexpr char kInClusterName[] = "in-cluster";

// "<prefix>-<lower-case host without port>-<FNV-1a 32 of the URI as given>"; a bracketed IPv6
// host is written canonically with "-" for ":". Fails when the URI or the address does not
// parse.
errors::Result<std::string> URIToSecretName(std::string_view prefix, std::string_view uri);
// "<prefix>-<FNV-1a 32 of URL followed by project>", nothing normalised.
std::string RepoURLToSecretName(std::string_view prefix, std::string_view repo_url,
                                std::string_view project);

// The cluster record of a cluster secret (the API object), see settings::SecretToCluster.
using settings::SecretToCluster;
// Fills a secret (the API object) from a cluster: data, labels and annotations are replaced.
// InvalidArgument "annotation <key> cannot be set" for a last-applied annotation.
errors::Status ClusterToSecret(const Cluster& cluster, nlohmann::json& secret);

// Which certificates a listing or removal selects.
struct CertificateListSelector {
  std::string host_name_pattern;  // shell-style; empty: every host
  std::string cert_type;          // "", "*", "ssh", "https" or "tls"
  std::string cert_sub_type;      // "", "*" or an exact SSH key type
};

// Handlers of WatchClusters; they run one at a time on the watch's thread.
struct ClusterHandlers {
  std::function<void(const Cluster&)> on_add;
  std::function<void(const Cluster& old_cluster, const Cluster& new_cluster)> on_modify;
  std::function<void(const std::string& server)> on_delete;
};

// The read side application-set generation uses for GitHub App credentials.
class RepoCredsDB {
 public:
  virtual ~RepoCredsDB() = default;
  // Any secret of that name, read as a template. "failed to get secret <name>: <cause>".
  virtual errors::Result<RepoCreds> GetRepoCredsBySecretName(const context::Context& ctx,
                                                             const std::string& name) = 0;
};

// The cluster lookups the application state utilities need.
class ClusterGetter {
 public:
  virtual ~ClusterGetter() = default;
  virtual errors::Result<Cluster> GetCluster(const context::Context& ctx,
                                             const std::string& server) = 0;
  virtual errors::Result<std::vector<std::string>> GetClusterServersByName(
      const context::Context& ctx, const std::string& name) = 0;
};

class VornDB : public RepoCredsDB, public ClusterGetter {
 public:
  // `settings` must outlive this object; `client` is used for writes and watches.
  VornDB(std::string namespace_, settings::SettingsManager& settings,
         std::shared_ptr<kube::DynamicClient> client);
  ~VornDB() override;

  const std::string& Namespace() const { return ns_; }

  // --- Clusters -------------------------------------------------------------------------------
  // Stored clusters plus the local one (while in-cluster is enabled and no secret names it).
  errors::Result<ClusterList> ListClusters(const context::Context& ctx);
  errors::Result<Cluster> CreateCluster(const context::Context& ctx, const Cluster& cluster);
  // NotFound "cluster %q not found" / "cluster %q is disabled".
  errors::Result<Cluster> GetCluster(const context::Context& ctx,
                                     const std::string& server) override;
  errors::Result<std::vector<Cluster>> GetProjectClusters(const context::Context& ctx,
                                                          const std::string& project);
  errors::Result<std::vector<std::string>> GetClusterServersByName(
      const context::Context& ctx, const std::string& name) override;
  // Creates the cluster when it is not stored.
  errors::Result<Cluster> UpdateCluster(const context::Context& ctx, const Cluster& cluster);
  // Errors: NotFound "cluster %q not found" when no secret holds `server`; FailedPrecondition
  // for the local cluster while in-cluster use is enabled and no secret holds its address.
  errors::Status DeleteCluster(const context::Context& ctx, const std::string& server);
  // Cluster events until `ctx` ends (the caller's thread blocks until then).
  errors::Status WatchClusters(const context::Context& ctx, const ClusterHandlers& handlers);

  // --- Repositories (read and write families) -------------------------------------------------
  errors::Result<Repository> CreateRepository(const context::Context& ctx, const Repository& r);
  errors::Result<Repository> CreateWriteRepository(const context::Context& ctx,
                                                   const Repository& r);
  // A stored repository (one without project serves any project) with credentials filled from
  // the best template; a bare repository with the URL when none is stored.
  errors::Result<Repository> GetRepository(const context::Context& ctx, const std::string& url,
                                           const std::string& project);
  errors::Result<Repository> GetWriteRepository(const context::Context& ctx, const std::string& url,
                                                const std::string& project);
  errors::Result<bool> RepositoryExists(const context::Context& ctx, const std::string& url,
                                        const std::string& project);
  errors::Result<bool> WriteRepositoryExists(const context::Context& ctx, const std::string& url,
                                             const std::string& project);
  errors::Result<std::vector<Repository>> ListRepositories(const context::Context& ctx);
  errors::Result<std::vector<Repository>> ListWriteRepositories(const context::Context& ctx);
  // Named "helm" repositories; "oci" repositories. Absent (empty) when none.
  errors::Result<std::vector<Repository>> ListHelmRepositories(const context::Context& ctx);
  errors::Result<std::vector<Repository>> ListOCIRepositories(const context::Context& ctx);
  errors::Result<std::vector<Repository>> GetProjectRepositories(const std::string& project);
  errors::Result<std::vector<Repository>> GetProjectWriteRepositories(const std::string& project);
  // NotFound "repo '%s' not found" when not stored with exactly that project.
  errors::Result<Repository> UpdateRepository(const context::Context& ctx, const Repository& r);
  errors::Result<Repository> UpdateWriteRepository(const context::Context& ctx,
                                                   const Repository& r);
  errors::Status DeleteRepository(const context::Context& ctx, const std::string& url,
                                  const std::string& project);
  errors::Status DeleteWriteRepository(const context::Context& ctx, const std::string& url,
                                       const std::string& project);

  // --- Credential templates -------------------------------------------------------------------
  // A template serves a repository URL when, both normalised, the template's URL is a text
  // prefix of the repository's that ends where a host ends ("/", ":" or the end follows) or
  // inside the path; the longest such URL wins.
  errors::Result<RepoCreds> CreateRepositoryCredentials(const context::Context& ctx,
                                                        const RepoCreds& c);
  errors::Result<RepoCreds> CreateWriteRepositoryCredentials(const context::Context& ctx,
                                                             const RepoCreds& c);
  // The best template for a repository URL, or none.
  errors::Result<std::optional<RepoCreds>> GetRepositoryCredentials(const context::Context& ctx,
                                                                    const std::string& url);
  errors::Result<std::optional<RepoCreds>> GetWriteRepositoryCredentials(
      const context::Context& ctx, const std::string& url);
  // Template URLs as stored.
  errors::Result<std::vector<std::string>> ListRepositoryCredentials(const context::Context& ctx);
  errors::Result<std::vector<std::string>> ListWriteRepositoryCredentials(
      const context::Context& ctx);
  errors::Result<std::vector<RepoCreds>> GetAllHelmRepositoryCredentials(
      const context::Context& ctx);
  errors::Result<std::vector<RepoCreds>> GetAllOCIRepositoryCredentials(
      const context::Context& ctx);
  // Update and delete address the template stored under exactly that (normalised) URL:
  // NotFound "repository credentials '%s' not found" / "write repository credentials '%s' not
  // found" otherwise, never a broader template.
  errors::Result<RepoCreds> UpdateRepositoryCredentials(const context::Context& ctx,
                                                        const RepoCreds& c);
  errors::Result<RepoCreds> UpdateWriteRepositoryCredentials(const context::Context& ctx,
                                                             const RepoCreds& c);
  errors::Status DeleteRepositoryCredentials(const context::Context& ctx, const std::string& url);
  errors::Status DeleteWriteRepositoryCredentials(const context::Context& ctx,
                                                  const std::string& url);
  errors::Result<RepoCreds> GetRepoCredsBySecretName(const context::Context& ctx,
                                                     const std::string& name) override;

  // --- Repository certificates ----------------------------------------------------------------
  // SSH host keys first, then TLS certificates (one item per PEM block); never absent.
  errors::Result<RepositoryCertificateList> ListRepoCertificates(
      const context::Context& ctx, const CertificateListSelector* selector);
  // The created or changed certificates; all or nothing per request.
  errors::Result<RepositoryCertificateList> CreateRepoCertificate(
      const context::Context& ctx, const RepositoryCertificateList& list, bool upsert);
  errors::Result<RepositoryCertificateList> RemoveRepoCertificates(
      const context::Context& ctx, const CertificateListSelector& selector);
  // The first SSH host key stored for exactly `server_name`, with its key type and key text as
  // data and no info; none for another certificate type or an unknown host. Fails only when the
  // stored host keys cannot be read.
  errors::Result<std::optional<RepositoryCertificate>> GetRepoCertificate(
      const context::Context& ctx, const std::string& cert_type, const std::string& server_name);

  // --- GnuPG public keys ----------------------------------------------------------------------
  errors::Result<std::map<std::string, GnuPGPublicKey>> ListConfiguredGPGPublicKeys(
      const context::Context& ctx);
  struct AddedKeys {
    std::map<std::string, GnuPGPublicKey> added;
    std::vector<std::string> skipped;
  };
  errors::Result<AddedKeys> AddGPGPublicKey(const context::Context& ctx, const std::string& text);
  // "no such key configured: <id>" (the ID is not normalised).
  errors::Status DeleteGPGPublicKey(const context::Context& ctx, const std::string& key_id);

  // --- Controller ----------------------------------------------------------------------------
  // The replica count of the controller deployment, else VUVEDU_CONTROLLER_REPLICAS (default 0).
  int GetApplicationControllerReplicas();

  struct Internals;

 private:
  std::string ns_;
  settings::SettingsManager* settings_;
  std::shared_ptr<kube::DynamicClient> client_;
};

}  // namespace vuvedu::db
