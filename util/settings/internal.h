// Shared inside the settings component only.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "util/settings/parse.h"
#include "util/settings/settings.h"

namespace vuvedu::settings {

ConfigMap ConfigMapFromJSON(const nlohmann::json& object);
Secret SecretFromJSON(const nlohmann::json& object);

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
  struct Generation {
    context::Context ctx;
    context::CancelFunc cancel;
    std::unique_ptr<kube::SharedIndexInformer> configmaps;
    std::unique_ptr<kube::SharedIndexInformer> secrets;
    std::thread configmaps_runner;
    std::thread secrets_runner;
    std::chrono::system_clock::time_point build_time;
    ~Generation();
  };

  struct Subscriber {
    std::shared_ptr<SettingsChannel> channel;
    context::Context ctx;
    context::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<const VuveDUSettings>> queue;
    bool stopped = false;
    std::thread runner;
    void Push(std::shared_ptr<const VuveDUSettings> record);
    void Stop();
  };

  Impl(context::Context c, std::shared_ptr<kube::DynamicClient> k, std::string n)
      : ctx(std::move(c)), client(std::move(k)), ns(std::move(n)) {}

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
  errors::Result<kube::Object> RawConfigMap(const std::string& name);
  errors::Result<kube::Object> RawSecret(const std::string& name);
  SettingsResult BuildRecord();
  // The last built record while no watched object changed since; else a new one.
  SettingsResult CachedRecord();
  errors::Status LoadTLSCertificate(VuveDUSettings& record, const Secret* server_tls,
                                    const Secret& secret);
  errors::Result<std::shared_ptr<const tls::KeyPair>> LoadTLSCertificateFromSecret(
      const Secret& secret);
  errors::Status SaveConfigMapData(const context::Context& ctx, const std::string& name,
                                   std::function<void(nlohmann::json& data)> change);

  context::Context ctx;
  std::shared_ptr<kube::DynamicClient> client;
  std::string ns;

  std::mutex build_mu;  // one build at a time
  bool closed = false;  // under build_mu: the manager is being destroyed, build nothing new
  std::mutex state_mu;  // gen
  std::shared_ptr<Generation> gen;

  std::mutex change_mu;
  std::condition_variable change_cv;
  uint64_t change_seq = 0;
  uint64_t secret_seq = 0;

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
