// The service's settings: config maps and secrets of the control-plane namespace, cached
// through watches, parsed into one record, written back with read-after-write.
//
//   settings::SettingsManager mgr(ctx, client, "vorncd");     // contacts nothing yet
//   auto s = mgr.GetSettings();                                // first read builds the caches
//   if (!s) return Fail(s.err);                                // s.settings may still be set
//   std::string url = s.settings->url;
//
//   mgr.UpdateConfigMap([](settings::ConfigMap& cm) -> errors::Status {
//     cm.data["url"] = "https://cd.example.com";
//     return {};
//   });                                                        // the next read sees it
//
//   auto updates = std::make_shared<settings::SettingsChannel>(1);
//   mgr.Subscribe(updates);                                    // records, in change order
//
// Reads come from caches filled by informers (config maps labelled
// "app.kubernetes.io/part-of=vorncd", every secret of the namespace, and the cluster secrets as
// cluster records). The caches are built on the first read; a build that fails leaves nothing
// cached, so the next read tries again.
// `GetSettings` keeps the last built record and rebuilds it only after a watched object
// changed, so it is cheap to call per request. Writes go to the Kubernetes API and then wait
// until the watch has delivered the written version (or, failing that, rebuild the caches),
// so a read that follows a write on any thread sees it.
//
// The record holds secrets (the server signature, webhook secrets, every referable secret
// value): never log or print it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/settings/accounts.h"
#include "util/settings/record.h"
#include "util/settings/resources.h"
#include "util/tls/tls.h"

namespace vuvedu::kube {
class DynamicClient;
class Lister;
class SharedIndexInformer;
}  // namespace vuvedu::kube

namespace vuvedu::settings {

inline constexpr char kConfigMapName[] = "vuvedu-cm";
inline constexpr char kSecretName[] = "vuvedu-secret";
inline constexpr char kServerTLSSecretName[] = "vuvedu-server-tls";
inline constexpr char kInitialAdminSecretName[] = "vuvedu-initial-admin-secret";
inline constexpr char kSSHKnownHostsConfigMapName[] = "vuvedu-ssh-known-hosts-cm";
inline constexpr char kTLSCertsConfigMapName[] = "vuvedu-tls-certs-cm";
inline constexpr char kGPGKeysConfigMapName[] = "vuvedu-gpg-keys-cm";
inline constexpr char kPartOfLabel[] = "app.kubernetes.io/part-of";
inline constexpr char kPartOfValue[] = "vorncd";
inline constexpr char kSecretTypeLabel[] = "zuzure.redodire.re/secret-type";

// Names of the cache indexes (both caches carry all six).
inline constexpr char kByClusterURLIndex[] = "byClusterURL";
inline constexpr char kByClusterNameIndex[] = "byClusterName";
inline constexpr char kByProjectClusterIndex[] = "byProjectCluster";
inline constexpr char kByProjectRepoIndex[] = "byProjectRepo";
inline constexpr char kByProjectRepoWriteIndex[] = "byProjectRepoWrite";

// A config map as the cache holds it (a copy: change it freely).
struct ConfigMap {
  std::string name;
  std::string namespace_;
  std::string resource_version;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> data;
};

// A secret; `data` holds the decoded bytes.
struct Secret {
  std::string name;
  std::string namespace_;
  std::string resource_version;
  std::string type;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> data;
};

// The record and the error of GetSettings. With an incomplete-settings error (or a TLS
// certificate that does not parse) the record is there as well; with a read error it is null.
struct SettingsResult {
  std::shared_ptr<const VuveDUSettings> settings;
  std::optional<errors::Error> err;
  explicit operator bool() const { return !err; }
};

// Subscribers receive records on channels they own; a record is shared by all of them and
// must not be changed.
using SettingsChannel = context::Channel<std::shared_ptr<const VuveDUSettings>>;

class ClusterInformer;

// True when `err` is (or wraps) an incomplete-settings error.
bool IsIncompleteSettingsError(const errors::Error& err);

// The name the threads of a manager's caches carry (they show it in /proc and in debuggers).
inline constexpr char kCacheThreadName[] = "settings-cache";

class SettingsManager {
 public:
  // Contacts nothing; the caches are built on the first read. `ctx` bounds the manager's
  // life: when it ends, every watch stops and later builds fail.
  SettingsManager(context::Context ctx, std::shared_ptr<kube::DynamicClient> client,
                  std::string namespace_);
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  const std::string& GetNamespace() const;

  // Bounds the first build of the caches (the first read): it waits at most `limit` for them
  // to sync (0, the default: until the manager's context ends) and then fails with "timed out
  // waiting for settings cache to sync: " and the last listing error; a listing that the API
  // server did not answer at all (a refused connection, an unknown host, a TLS failure) fails
  // it at once with "cannot sync the settings cache: " and that error. Later builds are not
  // bounded. Set it before the first read.
  void SetFirstSyncLimit(std::chrono::nanoseconds limit);

  // Rebuilds every cache now (a fresh list of each). Fails with "timed out waiting for
  // settings cache to sync" when the manager's context ends first; the caches are then
  // dropped and the next read builds again.
  errors::Status ResyncInformers();

  // --- Raw objects (from the caches) -------------------------------------------------------
  // The Kubernetes NotFound error when absent; the build error when the caches cannot be built.
  errors::Result<ConfigMap> GetConfigMapByName(const std::string& name);
  errors::Result<Secret> GetSecretByName(const std::string& name);
  // Secrets labelled "app.kubernetes.io/part-of=vorncd", in no particular order.
  errors::Result<std::vector<Secret>> GetSecrets();
  // Secrets whose index `index` holds `value` (see the index names above).
  errors::Result<std::vector<Secret>> GetSecretsByIndex(const std::string& index,
                                                        const std::string& value);

  // --- Raw secret objects (the cached API objects, shared and immutable: copy to change) ----
  using SecretObject = std::shared_ptr<const nlohmann::json>;
  // Secrets of the namespace matching the label selector, in the cache's order. Fails with the
  // selector's parse error or the build error.
  errors::Result<std::vector<SecretObject>> ListSecretObjects(const std::string& label_selector);
  // As GetSecretsByIndex.
  errors::Result<std::vector<SecretObject>> SecretObjectsByIndex(const std::string& index,
                                                                 const std::string& value);
  // As GetSecretByName.
  errors::Result<SecretObject> GetSecretObject(const std::string& name);

  // --- The caches themselves ----------------------------------------------------------------
  // Each belongs to the current build of the caches: a resync (every write) replaces them, and
  // the replaced ones stop following the cluster, so take them anew rather than keep them.
  // A lister over the secrets cache (every secret of the namespace); the build error when the
  // caches cannot be built.
  errors::Result<kube::Lister> GetSecretsLister();
  // The informer of the secrets cache. Error: "error ensuring that the secrets manager is
  // synced: ...".
  errors::Result<std::shared_ptr<kube::SharedIndexInformer>> GetSecretsInformer();
  // The cluster informer: the cluster secrets as cluster records. Error: "error ensuring that
  // the settings manager is synced: ...".
  errors::Result<std::shared_ptr<ClusterInformer>> GetClusterInformer();

  // --- Writing ------------------------------------------------------------------------------
  // Read-modify-write of "vuvedu-cm" / "vuvedu-secret": `change` edits a copy; a change that
  // leaves `data` as it was writes nothing (a missing object is created all the same). API
  // errors are returned unchanged (a stale read gives the Conflict error). On success the
  // next read on any thread sees the write.
  errors::Status UpdateConfigMap(const std::function<errors::Status(ConfigMap&)>& change);
  errors::Status UpdateSecret(const std::function<errors::Status(Secret&)>& change);

  // --- The record ---------------------------------------------------------------------------
  SettingsResult GetSettings();

  // --- Change notifications -----------------------------------------------------------------
  // Every change of a watched object after the caches were built sends the new record to each
  // subscribed channel, in the order the changes happened. A subscriber that does not keep up
  // misses the records it had no room for but always receives the newest. A channel
  // subscribed twice gets every record twice.
  void Subscribe(std::shared_ptr<SettingsChannel> channel);
  // Removes the first subscription of the channel; unknown channels are ignored.
  void Unsubscribe(const std::shared_ptr<SettingsChannel>& channel);

  // --- Single keys of "vuvedu-cm" -----------------------------------------------------------
  errors::Result<std::string> GetAppInstanceLabelKey();
  errors::Result<std::string> GetTrackingMethod();
  errors::Result<std::string> GetInstallationID();
  errors::Result<std::string> GetPasswordPattern();
  errors::Result<bool> ApplicationFineGrainedRBACInheritanceDisabled();
  // 10 when absent or unreadable (the error is still returned when unreadable).
  std::pair<int64_t, errors::Status> GetMaxPodLogsToRender();
  errors::Result<bool> RequireOverridePrivilegeForRevisionSync();
  errors::Result<bool> IsImpersonationEnabled();
  // True unless exactly "false"; true with the error when unreadable.
  std::pair<bool, errors::Status> IsInClusterEnabled();
  // Bytes; 50 MiB when absent, unreadable or malformed.
  int64_t GetMaxWebhookPayloadSize();
  errors::Result<std::string> GetSourceHydratorCommitMessageTemplate();
  errors::Result<std::string> GetCommitAuthorName();
  errors::Result<std::string> GetCommitAuthorEmail();
  errors::Result<std::vector<GlobalProjectSettings>> GetGlobalProjectsSettings();

  // --- Resource customisations and filters --------------------------------------------------
  // Decoded once per change of "vuvedu-cm"; each call returns a new map.
  errors::Result<ResourceOverrides> GetResourceOverrides();
  errors::Result<ResourceOverrides> GetIgnoreResourceUpdatesOverrides();
  errors::Result<bool> GetIsIgnoreResourceUpdatesEnabled();
  // The options are returned even with an error (the defaults, or what was decoded).
  std::pair<VuveDUDiffOptions, errors::Status> GetResourceCompareOptions();
  errors::Result<ResourcesFilter> GetResourcesFilter();
  // 0 off, 1 normal, 2 strict.
  errors::Result<int> RespectRBAC();
  errors::Result<std::vector<std::string>> GetResourceCustomLabels();
  std::vector<std::string> GetIncludeEventLabelKeys();
  std::vector<std::string> GetExcludeEventLabelKeys();
  std::set<std::string> GetSensitiveAnnotations();
  std::vector<std::string> GetAllowedNodeLabels();

  // --- Tools and interface ------------------------------------------------------------------
  errors::Result<std::map<std::string, bool>> GetEnabledSourceTypes();
  errors::Result<application::v1alpha1::HelmOptions> GetHelmSettings();
  errors::Result<application::v1alpha1::KustomizeOptions> GetKustomizeSettings();
  errors::Result<Help> GetHelp();
  errors::Result<GoogleAnalytics> GetGoogleAnalytics();
  errors::Result<std::vector<DeepLink>> GetDeepLinks(const std::string& key);

  // --- Local accounts -----------------------------------------------------------------------
  errors::Result<std::map<std::string, Account>> GetAccounts();
  // NotFound "account '<name>' does not exist".
  errors::Result<Account> GetAccount(const std::string& name);
  // AlreadyExists "account '<name>' already exists".
  errors::Status AddAccount(const std::string& name, const Account& account);
  // Read-modify-write, repeated on a Conflict (4 attempts, 10 ms then 5x longer, +0-10 %).
  errors::Status UpdateAccount(const std::string& name,
                               const std::function<errors::Status(Account&)>& change);

  // --- Initialisation and stored certificates -----------------------------------------------
  // Creates what is missing (administrator password, server signature, TLS certificate unless
  // `insecure`) and stores it. A failed save is an error (a Conflict re-reads the winner's).
  SettingsResult InitializeSettings(bool insecure);
  // Read-modify-write of the data of a config map that must exist (the known hosts, the TLS
  // certificates, the GnuPG keys): `change` edits the data of the very object that is written
  // and answers whether there is anything to write. The write carries that object's resource
  // version; when another writer came first (Conflict) the object is read again from the API
  // server and `change` runs again on it (up to 10 attempts, waits of 10 ms doubling to half a
  // second with jitter), so that no concurrent change is overwritten. An error of `change` ends it
  // without a write; a missing config map is the NotFound error. On success the next read on any
  // thread sees the write.
  errors::Status UpdateConfigMapData(
      const context::Context& ctx, const std::string& name,
      const std::function<errors::Result<bool>(std::map<std::string, std::string>& data)>& change);

  struct Impl;

 private:
  // After a start stored `password` in the initial admin secret: makes `hash` the stored one
  // while that secret still holds `password` (starts that met may have stored another's hash).
  errors::Status KeepInitialPasswordUsable(const std::string& password, const std::string& hash);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::settings
