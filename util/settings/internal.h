// Shared inside the settings component only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "util/settings/cluster_informer.h"
#include "util/settings/parse.h"
#include "util/settings/settings.h"

namespace vuvedu::settings {

ConfigMap ConfigMapFromJSON(const nlohmann::json& object);
// Sets `field` of `parent` to the map (or removes it when empty and `keep_empty` is off).
void SetStringMap(nlohmann::json& parent, const char* field,
                  const std::map<std::string, std::string>& m, bool keep_empty);
// How often, and after what waits, a read-modify-write runs again after a Conflict: the wait
// before the second attempt, multiplied by `factor` before each next one up to `max_wait`,
// each lengthened by up to `jitter` of itself. The default is the accounts' rule: 4 attempts,
// 10 ms then five times longer, plus up to 10 %.
struct ConflictRetry {
  int attempts = 4;
  std::chrono::milliseconds first_wait{10};
  int factor = 5;
  std::chrono::milliseconds max_wait{std::chrono::hours(1)};
  double jitter = 0.1;
};
// Runs `attempt` until it succeeds or fails with something other than a Conflict, as `retry`
// says.
errors::Status RetryOnConflict(const std::function<errors::Status()>& attempt,
                               const ConflictRetry& retry = {});

// Where one read-modify-write of a settings object reads the object it changes: the cache, or
// the API server (after a lost race the cache may not hold the winner's write yet).
enum class ReadFrom { kCache, kServer };
// What such a write does when the object does not exist: start from an empty one and create
// it, or fail with the NotFound error.
enum class IfMissing { kCreate, kFail };
Secret SecretFromJSON(const nlohmann::json& object);
// True for a secret whose secret-type label is exactly `type`.
bool IsSecretOfType(const nlohmann::json& object, std::string_view type);

// Builds the record from the settings objects (no caches involved). `server_tls` is the
// "vuvedu-server-tls" secret when it exists; `server_tls_error` a failure to read it.
struct RecordInputs {
  const ConfigMap* cm = nullptr;
  const Secret* secret = nullptr;
  const std::vector<Secret>* labelled = nullptr;
  const Secret* server_tls = nullptr;
  std::optional<errors::Error> server_tls_error;
};

struct SettingsManager::Impl {
  // One set of caches: the informers of one build and the context that ends them. Their
  // threads belong to the manager (see Spawn), so dropping a generation never waits for them:
  // the last reference may well be dropped by one of those threads' own handlers.
  struct Generation {
    context::Context ctx;
    context::CancelFunc cancel;
    std::shared_ptr<kube::SharedIndexInformer> configmaps;
    std::shared_ptr<kube::SharedIndexInformer> secrets;
    std::shared_ptr<ClusterInformer> clusters;  // null when it could not be made
    std::chrono::system_clock::time_point build_time;
    ~Generation();
  };

  // A subscription: the newest record not yet taken by the channel, and the thread that hands
  // it over. A subscriber that stops reading holds one record in its channel, one on its way
  // and one waiting, however many changes follow.
  struct Subscriber {
    std::shared_ptr<SettingsChannel> channel;
    context::Context ctx;
    context::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<const VuveDUSettings> pending;
    bool stopped = false;
    std::thread runner;
    void Push(std::shared_ptr<const VuveDUSettings> record);
    void Stop();
  };

  // A thread of the manager: informer runners, joined when they are done or when the manager
  // goes.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Impl(context::Context c, std::shared_ptr<kube::DynamicClient> k, std::string n)
      : ctx(std::move(c)), client(std::move(k)), ns(std::move(n)) {
    std::tie(root, root_cancel) = context::WithCancel(ctx);
  }

  // Runs `task` on a thread of the manager; reaps the threads that have ended.
  void Spawn(std::function<void()> task);

  // The built caches, building them when needed (or always, with `force`).
  errors::Result<std::shared_ptr<Generation>> EnsureSynced(bool force);
  errors::Result<std::shared_ptr<Generation>> Build();
  void OnChange(const std::shared_ptr<Generation>& gen, bool notify, bool secret);
  void NotifySubscribers();
  uint64_t ChangeSeq();
  // Drops the built record; `secrets` also drops the values gathered from labelled secrets.
  void Invalidate(bool secrets = true);
  // "secret:key" values of the labelled secrets, gathered once per change of a secret.
  std::shared_ptr<const std::map<std::string, std::string>> LabelledValues(
      const std::shared_ptr<Generation>& gen);
  // Waits until the cache holds `written` (or, for a config map outside the label filter,
  // no longer holds its name); rebuilds the caches when the watch does not deliver in time.
  errors::Status WaitForWrite(bool secret, const nlohmann::json& written);
  // Reads the config map or secret `name` from the API server and waits until the cache holds
  // that version: after another writer won a race, what it wrote is read back from the cache.
  errors::Status CatchUp(const context::Context& ctx, bool secret, const std::string& name);
  errors::Result<kube::Object> RawConfigMap(const std::string& name);
  errors::Result<kube::Object> RawSecret(const std::string& name);
  // One read-modify-write of the config map or secret `name`: `change` edits the object read
  // (see ReadFrom, IfMissing), which is written under its resource version, so that a writer
  // that came between fails with the Conflict error; a change that leaves the data as it was
  // writes nothing (a missing object is created all the same). The change's error and API
  // errors are returned unchanged; on success the cache holds the write.
  errors::Status UpdateConfigMap(const context::Context& ctx, const std::string& name,
                                 ReadFrom from, IfMissing missing,
                                 const std::function<errors::Status(ConfigMap&)>& change);
  errors::Status UpdateSecret(const context::Context& ctx, const std::string& name, ReadFrom from,
                              IfMissing missing,
                              const std::function<errors::Status(Secret&)>& change);
  // The accounts of the settings config map and secret, parsed once per change of either.
  errors::Result<std::shared_ptr<const std::map<std::string, Account>>> Accounts();
  SettingsResult BuildRecord();
  // The last built record while no watched object changed since; else a new one.
  SettingsResult CachedRecord();
  errors::Status LoadTLSCertificate(VuveDUSettings& record, const Secret* server_tls,
                                    const Secret& secret);
  errors::Result<std::shared_ptr<const tls::KeyPair>> LoadTLSCertificateFromSecret(
      const Secret& secret);

  context::Context ctx;
  std::shared_ptr<kube::DynamicClient> client;
  std::string ns;
  // Every generation's context derives from this one; the manager's end cancels it.
  context::Context root;
  context::CancelFunc root_cancel;

  std::mutex tasks_mu;
  std::vector<Task> tasks;

  std::mutex build_mu;  // one build at a time
  bool closed = false;  // under build_mu: the manager is being destroyed, build nothing new
  // Under build_mu: the bound of the first build's wait (0: none), and whether a build synced.
  std::chrono::nanoseconds first_sync_limit{0};
  bool synced_once = false;
  std::mutex state_mu;  // gen
  std::shared_ptr<Generation> gen;

  std::mutex change_mu;
  std::condition_variable change_cv;
  uint64_t change_seq = 0;
  uint64_t secret_seq = 0;

  // Accounts() keeps the objects it parsed: a change replaces them in the cache.
  std::mutex accounts_mu;
  kube::Object accounts_cm, accounts_secret;
  std::shared_ptr<const std::map<std::string, Account>> accounts;

  std::mutex labelled_mu;
  uint64_t labelled_seq = 0;
  std::shared_ptr<const std::map<std::string, std::string>> labelled;

  std::mutex record_mu;  // held while a record is built
  uint64_t record_seq = 0;
  std::optional<SettingsResult> record;

  std::mutex notify_mu;  // one notification at a time, so records go out in order
  std::mutex subs_mu;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::mutex tls_mu;
  std::shared_ptr<const tls::KeyPair> tls_cache;
  std::string tls_cache_name;
  std::string tls_cache_version;

  std::mutex overrides_mu;
  std::string overrides_version;
  std::optional<ResourceOverrides> overrides;
};

}  // namespace vuvedu::settings
