/*
 * Keeps watched caches of the config maps and secrets of one namespace and serves reads, writes
 * and change notices from them. The first read builds a generation of informers; a forced resync,
 * or a write the watch does not deliver in time, replaces it. A change seen by an informer raises
 * a sequence number, which makes the built record out of date, and additions and updates also send
 * a fresh record to the subscribers. Writes go to the API server and return once the cache shows
 * them. Locks are taken in the order change_mu, then state_mu, and build_mu before state_mu.
 */
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>
#include <type_traits>

#include "platform/kube/labels.h"
#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/duration/rfc3339.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/settings/internal.h"

namespace vuvedu::settings {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kResyncPeriod = 3min;
// How long a write waits for the watch to deliver it before rebuilding the caches instead.
constexpr auto kWriteVisibleTimeout = 5s;

// One static object, because the check for incomplete settings compares against this same kind
// that the constructor function attaches.
const errors::Error& IncompleteKind() {
  static const errors::Error kind = errors::Error::Sentinel("incomplete settings");
  return kind;
}

// Gives nullopt for a key that is missing, is not a string or does not decode, which leaves the
// secret out of the index. A value that is present but empty is still a value.
std::optional<std::string> SecretDataValue(const json& object, std::string_view key) {
  const json* value = jsonread::Find(object, {"data", key});
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return base64::Decode(jsonread::AsStringView(*value));
}

// Indexes secrets of one type by their decoded project. A secret without the key is not indexed,
// while one with an empty project is found under the empty string.
kube::IndexFunc ByProjectIndexFunc(std::string type) {
  return [type](const json& object) -> std::vector<std::string> {
    if (!IsSecretOfType(object, type)) return {};
    auto project = SecretDataValue(object, "project");
    if (!project) return {};
    return {*project};
  };
}

// The same set serves the config map and the secret informer. The index functions for clusters and
// repositories test the kind through IsSecretOfType, so config maps produce no entries in them.
kube::Indexers SettingsIndexers() {
  return {
      {kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc},
      {kByClusterURLIndex,
       [](const json& object) -> std::vector<std::string> {
         if (!IsSecretOfType(object, "cluster")) return {};
         auto server = SecretDataValue(object, "server");
         if (!server) return {};
         while (server->ends_with('/')) server->pop_back();
         return {*server};
       }},
      {kByClusterNameIndex,
       [](const json& object) -> std::vector<std::string> {
         if (!IsSecretOfType(object, "cluster")) return {};
         auto name = SecretDataValue(object, "name");
         if (!name) return {};
         return {*name};
       }},
      {kByProjectClusterIndex, ByProjectIndexFunc("cluster")},
      {kByProjectRepoIndex, ByProjectIndexFunc("repository")},
      {kByProjectRepoWriteIndex, ByProjectIndexFunc("repository-write")},
  };
}

std::string PartOfSelector() { return std::string(kPartOfLabel) + "=" + kPartOfValue; }

// The local counterpart of PartOfSelector: it decides whether the filtered config map watch will
// hold an object. The two must be changed together, or WaitForWrite waits for the wrong outcome.
bool IsLabelledPartOf(const json& object) {
  return jsonread::StringView(object, {"metadata", "labels", kPartOfLabel}) == kPartOfValue;
}

// Resource versions are opaque, but the API server (and the fake) hands out increasing
// integers; when both read as integers "newer or equal" is a number comparison.
bool VersionAtLeast(const std::string& have, const std::string& want) {
  uint64_t a = 0, b = 0;
  auto ra = std::from_chars(have.data(), have.data() + have.size(), a);
  auto rb = std::from_chars(want.data(), want.data() + want.size(), b);
  // The whole text must be a number. For "12a" the parse stops before the end, and the comparison
  // falls back to equality.
  if (ra.ec != std::errc() || rb.ec != std::errc() || ra.ptr != have.data() + have.size() ||
      rb.ptr != want.data() + want.size()) {
    return have == want;
  }
  // As numbers, "100" is at least "99"; comparing the texts would say the opposite.
  return a >= b;
}

// Gives nullopt for a missing or unreadable timestamp; the add handler then treats a replayed
// object as old.
std::optional<std::chrono::system_clock::time_point> CreationTime(const json& object) {
  std::string_view ts = jsonread::StringView(object, {"metadata", "creationTimestamp"});
  if (ts.empty()) return std::nullopt;
  auto t = duration::ParseRFC3339(ts);
  if (!t) return std::nullopt;
  return *t;
}

// Channels have no name of their own, so the address identifies them in the log.
std::string ChannelName(const void* channel) { return fmt::format("{}", channel); }

}  // namespace

// The label must match in full: "repository" does not accept a "repository-write" secret. An
// object without the kind field is refused too.
bool IsSecretOfType(const json& object, std::string_view type) {
  if (jsonread::StringView(object, "kind") != "Secret") return false;
  const json* label = jsonread::Find(object, {"metadata", "labels", kSecretTypeLabel});
  return label != nullptr && label->is_string() && jsonread::AsStringView(*label) == type;
}

errors::Error IncompleteSettingsError(std::string message) {
  return errors::Error(std::move(message)).AsKind(IncompleteKind());
}

bool IsIncompleteSettingsError(const errors::Error& err) {
  return errors::Is(err, IncompleteKind());
}

ConfigMap ConfigMapFromJSON(const json& object) {
  ConfigMap cm;
  cm.name = kube::NameOf(object);
  cm.namespace_ = kube::NamespaceOf(object);
  cm.resource_version = kube::ResourceVersionOf(object);
  cm.labels = jsonread::StringMap(object, {"metadata", "labels"});
  cm.annotations = jsonread::StringMap(object, {"metadata", "annotations"});
  cm.data = jsonread::StringMap(object, {"data"});
  return cm;
}

Secret SecretFromJSON(const json& object) {
  Secret s;
  s.name = kube::NameOf(object);
  s.namespace_ = kube::NamespaceOf(object);
  s.resource_version = kube::ResourceVersionOf(object);
  s.type = jsonread::String(object, "type");
  s.labels = jsonread::StringMap(object, {"metadata", "labels"});
  s.annotations = jsonread::StringMap(object, {"metadata", "annotations"});
  for (const auto& [k, v] : jsonread::StringMap(object, {"data"})) {
    // A value that does not decode becomes an empty string, so its key stays present and one bad
    // entry does not hide the rest of the secret.
    auto bytes = base64::Decode(v);
    s.data.emplace(k, bytes ? std::move(*bytes) : std::string());
  }
  return s;
}

// --- Generations --------------------------------------------------------------------------

SettingsManager::Impl::Generation::~Generation() {
  // Only signals the informers to stop. A build that fails drops its generation and ends the
  // runners it had started by this same path.
  if (cancel) cancel();
}

// Threads that have ended are joined here, at the next start, so repeated rebuilds do not pile up
// finished threads. The `done` flag is shared with the thread because the Task holding it may move
// when the vector grows.
void SettingsManager::Impl::Spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mu);
  std::erase_if(tasks, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();  // it has ended: this does not wait
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back({std::thread([task = std::move(task), done] {
                     // Named, so that the threads of the caches (and those they start, which
                     // inherit the name) can be told apart from the rest of the process.
                     pthread_setname_np(pthread_self(), kCacheThreadName);
                     task();
                     done->store(true);
                   }),
                   done});
}

errors::Result<std::shared_ptr<SettingsManager::Impl::Generation>>
SettingsManager::Impl::EnsureSynced(bool force) {
  // The fast path does not take build_mu, so while a forced rebuild runs, readers go on with the
  // present generation instead of waiting for the new one.
  if (!force) {
    std::lock_guard lock(state_mu);
    if (gen) return gen;
  }
  std::shared_ptr<Generation> old;
  errors::Result<std::shared_ptr<Generation>> result;
  {
    std::lock_guard build_lock(build_mu);
    if (closed) return errors::Fail("settings manager is closed");
    // Another thread may have finished a build while this one waited for build_mu; its result is
    // used rather than building twice.
    if (!force) {
      std::lock_guard lock(state_mu);
      if (gen) return gen;
    }
    // Runs without state_mu, since it can wait long for the cluster; that lock is held just for
    // the swap below.
    result = Build();
    std::lock_guard lock(state_mu);
    old = std::move(gen);
    // A failed build drops the old caches too: they may no longer follow the cluster, and the
    // next read must try again rather than answer from them.
    gen = result ? *result : nullptr;
  }
  // Called after state_mu is released. WaitForWrite takes state_mu while it holds change_mu, so
  // raising the sequence under state_mu would take the two in the opposite order and could
  // deadlock.
  Invalidate();
  // Ends the old informers. Their handlers may still hold the generation for a moment; its
  // threads end on their own and are reaped later.
  if (old) old->cancel();
  return result;
}

namespace {

// True for a failure the API server did not answer (no status came back): a refused
// connection, an unknown host, a TLS failure. Time-outs and cancellations carry codes.
bool Unanswered(const errors::Error& err) {
  // Walks the whole chain of wrapped errors: a code at any level means there was an answer, a
  // time-out or a cancellation, and the build goes on waiting.
  for (const errors::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->code()) return false;
  }
  return true;
}

// What the listings of a bounded first build saw: the last error, and the end of the wait
// when the API server did not answer.
struct FirstSyncProbe {
  // Guards the fields below, because the listings run on the informers' threads while the build
  // waits on its own.
  std::mutex mu;
  std::optional<errors::Error> last;
  bool unanswered = false;
  context::CancelFunc stop_wait;

  // An answered failure, such as a refused permission, is only remembered, as a later listing may
  // succeed. An unanswered one ends the wait at once.
  void Failed(const errors::Error& err) {
    std::lock_guard lock(mu);
    last = err;
    if (Unanswered(err)) {
      unanswered = true;
      stop_wait();
    }
  }
};

// Wraps only the list call and passes its result through unchanged, so the informer behaves as
// before. Without a probe the ListWatch is returned as it came.
kube::ListWatch Probed(kube::ListWatch lw, const std::shared_ptr<FirstSyncProbe>& probe) {
  if (!probe) return lw;
  lw.list = [list = std::move(lw.list), probe](const context::Context& ctx,
                                               const kube::ListOptions& options) {
    auto listed = list(ctx, options);
    if (!listed) probe->Failed(listed.error());
    return listed;
  };
  return lw;
}

}  // namespace

// Starts the informers of a new generation, waits until they are synced and then attaches the
// change handlers. The caller holds build_mu, which also guards synced_once and first_sync_limit.
// On failure the local generation is dropped, which cancels its context and so ends the runners.
errors::Result<std::shared_ptr<SettingsManager::Impl::Generation>> SettingsManager::Impl::Build() {
  auto g = std::make_shared<Generation>();
  std::tie(g->ctx, g->cancel) = context::WithCancel(root);
  // The first build may be bounded: the wait for the caches ends at the limit, or at once when
  // the API server does not answer the listings.
  auto [wait_ctx, stop_wait] = context::WithCancel(g->ctx);
  std::shared_ptr<FirstSyncProbe> probe;
  context::CancelFunc stop_deadline = [] {};
  // The bound applies until one build has synced; a failed first build leaves synced_once unset,
  // so the next one is bounded again.
  if (!synced_once && first_sync_limit.count() > 0) {
    probe = std::make_shared<FirstSyncProbe>();
    // Cancels the parent of the timed context made next, so one call ends the wait whether or not
    // the limit has been reached.
    probe->stop_wait = stop_wait;
    std::tie(wait_ctx, stop_deadline) = context::WithTimeout(wait_ctx, first_sync_limit);
  }
  auto configmaps = client->Resource(kube::kConfigMaps).Namespace(ns);
  auto secrets = client->Resource(kube::kSecrets).Namespace(ns);
  g->configmaps = std::make_shared<kube::SharedIndexInformer>(
      Probed(kube::NewListWatch(configmaps,
                                [](kube::ListOptions& o) { o.label_selector = PartOfSelector(); }),
             probe),
      kResyncPeriod, SettingsIndexers());
  // Secrets are watched without a label filter, unlike config maps. Hence WaitForWrite expects
  // every written secret in the cache, and GetSecrets applies the selector itself.
  g->secrets = std::make_shared<kube::SharedIndexInformer>(
      Probed(kube::NewListWatch(secrets), probe), kResyncPeriod, SettingsIndexers());
  if (auto clusters = NewClusterInformer(client, ns)) {
    g->clusters = std::move(*clusters);
  } else {
    // Not fatal: the other caches stay usable, and GetClusterInformer reports the missing informer
    // to those who ask for it.
    log::Error(clusters.error().message());
  }
  log::Info("Starting configmap/secret informers");
  // Each runner holds its informer, so an informer outlives every generation that dropped it
  // until its thread has ended.
  auto run = [this, gen_ctx = g->ctx](std::shared_ptr<kube::SharedIndexInformer> informer,
                                      const char* cancelled) {
    // The runner captures the context and the informer but not the generation, so a running thread
    // does not keep a dropped generation alive.
    Spawn([informer = std::move(informer), gen_ctx, cancelled] {
      informer->Run(gen_ctx);
      log::Info(cancelled);
    });
  };
  run(g->configmaps, "configmap informer cancelled");
  run(g->secrets, "secrets informer cancelled");
  if (g->clusters) run(g->clusters->SharedInformer(), "cluster secrets informer cancelled");
  bool synced =
      g->clusters ? kube::WaitForCacheSync(
                        wait_ctx, {g->configmaps.get(), g->secrets.get(), &g->clusters->Informer()})
                  : kube::WaitForCacheSync(wait_ctx, {g->configmaps.get(), g->secrets.get()});
  // Both are released whatever the outcome, as the contexts served only this wait; the informers
  // run on the generation's context and are not affected.
  stop_deadline();
  stop_wait();
  if (!synced) {
    if (probe) {
      std::lock_guard lock(probe->mu);
      // Tells an unreachable API server from one that answered with errors until the limit ran
      // out. In both cases the last listing error is kept as the cause.
      if (probe->unanswered) {
        return errors::Fail(errors::Wrap(*probe->last, "cannot sync the settings cache"));
      }
      if (probe->last) {
        return errors::Fail(
            errors::Wrap(*probe->last, "timed out waiting for settings cache to sync"));
      }
    }
    return errors::Fail("timed out waiting for settings cache to sync");
  }
  synced_once = true;
  log::Info("Configmap/secret informer synced");
  log::Info("Cluster cache informer synced");
  // Taken after the sync and before the handlers are attached: it is the line between objects this
  // build already covers and those created later.
  g->build_time = std::chrono::system_clock::now();

  // The handlers hold the generation weakly. It owns the informers and they hold the handlers, so
  // a strong reference would form a cycle and the generation would not be destroyed.
  std::weak_ptr<Generation> weak = g;
  auto handler = [this, weak](bool secret) {
    return kube::ResourceEventHandler{
        .on_add =
            [this, weak, secret](const kube::Object& object, bool initial) {
              auto gen = weak.lock();
              if (!gen) return;
              // The replay of objects already cached changes nothing, unless an object was
              // created after the build.
              if (initial) {
                auto created = CreationTime(*object);
                if (!created || *created <= gen->build_time) return;
              }
              OnChange(gen, true, secret);
            },
        .on_update =
            [this, weak, secret](const kube::Object& old_object, const kube::Object& new_object) {
              // An update with the same version, as a periodic resync delivers, changed nothing.
              // Without this test each resync would discard the record and notify the subscribers.
              if (kube::ResourceVersionOf(*old_object) == kube::ResourceVersionOf(*new_object)) {
                return;
              }
              if (auto gen = weak.lock()) OnChange(gen, true, secret);
            },
        .on_delete =
            [this, weak, secret](const kube::Object&) {
              // A deletion makes the record out of date but does not notify; subscribers learn of
              // it with the next addition or update, and readers with their next call.
              if (auto gen = weak.lock()) OnChange(gen, false, secret);
            },
    };
  };
  g->secrets->AddEventHandler(handler(true));
  g->configmaps->AddEventHandler(handler(false));
  return g;
}

uint64_t SettingsManager::Impl::ChangeSeq() {
  std::lock_guard lock(change_mu);
  return change_seq;
}

// Raises the sequence under change_mu and then wakes the writers waiting in WaitForWrite, who look
// at the cache again. A config map change leaves secret_seq alone, so the values gathered from
// labelled secrets can be kept.
void SettingsManager::Impl::Invalidate(bool secrets) {
  {
    std::lock_guard lock(change_mu);
    ++change_seq;
    if (secrets) ++secret_seq;
  }
  change_cv.notify_all();
}

void SettingsManager::Impl::OnChange(const std::shared_ptr<Generation>& g, bool notify,
                                     bool secret) {
  Invalidate(secret);
  // A generation that has been replaced may still deliver events; they invalidate the record but
  // no longer notify.
  if (notify && !g->ctx.Done()) NotifySubscribers();
}

void SettingsManager::Impl::NotifySubscribers() {
  // Building and queueing under one lock: a record built later is queued later, so every
  // subscriber's last record is the newest.
  std::lock_guard notify_lock(notify_mu);
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lock(subs_mu);
    // A copy, so that subs_mu is not held while the record is built and handed out. A subscriber
    // removed meanwhile is still in the copy, and its `stopped` flag makes Push do nothing.
    subs = subscribers;
  }
  if (subs.empty()) return;
  auto result = CachedRecord();
  // Settings that cannot be built are not sent; subscribers keep the last record they received.
  if (!result) {
    log::Warnf("Unable to parse updated settings: %v", result.err->message());
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : subs) names.push_back(ChannelName(s->channel.get()));
  log::Infof("Notifying %d settings subscribers: %v", static_cast<int>(subs.size()), names);
  for (const auto& s : subs) s->Push(result.settings);
}

void SettingsManager::Impl::Subscriber::Push(std::shared_ptr<const VuveDUSettings> r) {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    pending = std::move(r);  // a record not yet taken is out of date: replaced
  }
  cv.notify_one();
}

// Setting `stopped` wakes a runner that waits for a record, and the cancel frees one blocked in
// Send. Both are needed before the join, as the runner may be in either place.
void SettingsManager::Impl::Subscriber::Stop() {
  {
    std::lock_guard lock(mu);
    stopped = true;
    pending.reset();
  }
  cv.notify_one();
  cancel();
  if (runner.joinable()) runner.join();
}

// Gives callers a cache that already shows their own write. The cache is checked under change_mu,
// which Invalidate also needs, so a change arriving between the check and the wait cannot be
// missed.
errors::Status SettingsManager::Impl::WaitForWrite(bool secret, const json& written) {
  std::string name = kube::NameOf(written);
  std::string version = kube::ResourceVersionOf(written);
  bool expect_cached = secret || IsLabelledPartOf(written);
  std::string key = ns + "/" + name;
  auto deadline = std::chrono::steady_clock::now() + kWriteVisibleTimeout;
  std::unique_lock lock(change_mu);
  while (true) {
    // Read again in each round, because a rebuild may replace the generation while this waits.
    std::shared_ptr<Generation> g;
    {
      std::lock_guard state_lock(state_mu);
      g = gen;
    }
    if (!g) return {};  // nothing cached: the next read lists afresh
    auto cached = (secret ? g->secrets : g->configmaps)->GetIndexer()->GetByKey(key);
    // A config map without the label is not in the filtered cache, so its absence counts as
    // visible. If an older version is still cached from when it had the label, the wait lasts
    // until that entry is gone.
    bool visible = expect_cached
                       ? cached && VersionAtLeast(kube::ResourceVersionOf(*cached), version)
                       : !cached || VersionAtLeast(kube::ResourceVersionOf(*cached), version);
    if (visible) break;
    if (change_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // EnsureSynced raises the sequence under change_mu, so keeping the lock here would deadlock.
      // The rebuilt caches list afresh and therefore include the write.
      lock.unlock();
      log::Warnf("settings cache did not receive %s %q in time, rebuilding",
                 secret ? "secret" : "configmap", name);
      auto rebuilt = EnsureSynced(true);
      if (!rebuilt) return errors::Fail(rebuilt.error());
      return {};
    }
  }
  // The cache holds the write; handlers may not have run yet, so drop the built record now.
  ++change_seq;
  // The labelled values are dropped along with the record, still under the lock, so a reader that
  // comes after this return cannot match the old sequence.
  if (secret) ++secret_seq;
  lock.unlock();
  change_cv.notify_all();
  return {};
}

errors::Status SettingsManager::Impl::CatchUp(const context::Context& ctx, bool secret,
                                              const std::string& name) {
  auto current =
      client->Resource(secret ? kube::kSecrets : kube::kConfigMaps).Namespace(ns).Get(ctx, name);
  // An object that has been deleted since ends here with the API server's own error, without
  // waiting for the cache.
  if (!current) return errors::Fail(current.error());
  return WaitForWrite(secret, *current);
}

// Looks in the filtered cache, so a config map without the label gives NotFound even when it
// exists in the cluster.
errors::Result<kube::Object> SettingsManager::Impl::RawConfigMap(const std::string& name) {
  auto g = EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  auto object = (*g)->configmaps->GetIndexer()->GetByKey(ns + "/" + name);
  if (!object) return errors::Fail(kube::NewNotFound("configmaps", name));
  return object;
}

errors::Result<kube::Object> SettingsManager::Impl::RawSecret(const std::string& name) {
  auto g = EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  auto object = (*g)->secrets->GetIndexer()->GetByKey(ns + "/" + name);
  if (!object) return errors::Fail(kube::NewNotFound("secrets", name));
  return object;
}

// --- SettingsManager ----------------------------------------------------------------------

SettingsManager::SettingsManager(context::Context ctx, std::shared_ptr<kube::DynamicClient> client,
                                 std::string namespace_)
    : impl_(std::make_unique<Impl>(std::move(ctx), std::move(client), std::move(namespace_))) {}

// The order matters: first no new generation, then the informer threads, then the subscribers. The
// handlers on those threads use the manager's state, so they must have ended before it is
// destroyed.
SettingsManager::~SettingsManager() {
  std::shared_ptr<Impl::Generation> g;
  {
    // Waits for a build in progress; after this no handler can start a new generation.
    std::lock_guard build_lock(impl_->build_mu);
    // Checked by EnsureSynced under the same lock. A handler that asks for the caches from here on
    // gets an error instead of starting threads that nobody would join.
    impl_->closed = true;
    std::lock_guard lock(impl_->state_mu);
    g = std::move(impl_->gen);
  }
  // Ends every generation's informers, the current one and any still winding down, and waits
  // for their threads (and so for their handlers) before the state they use goes away.
  impl_->root_cancel();
  std::vector<Impl::Task> tasks;
  {
    std::lock_guard lock(impl_->tasks_mu);
    // Moved out so that the joins run without tasks_mu. The list is complete, since Spawn is
    // called from Build and no build can start now.
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t.thread.join();
  g.reset();
  std::vector<std::shared_ptr<Impl::Subscriber>> subs;
  {
    std::lock_guard lock(impl_->subs_mu);
    subs.swap(impl_->subscribers);
  }
  // Last, because a handler could still push a record until its thread was joined. The
  // subscribers' contexts do not derive from the manager's, so they must be stopped explicitly.
  for (auto& s : subs) s->Stop();
}

// Takes build_mu, so it waits for a build in progress and affects the next one. Zero means no
// limit, and after the first successful sync the value has no effect.
void SettingsManager::SetFirstSyncLimit(std::chrono::nanoseconds limit) {
  std::lock_guard lock(impl_->build_mu);
  impl_->first_sync_limit = limit;
}

const std::string& SettingsManager::GetNamespace() const { return impl_->ns; }

// Replaces the whole generation rather than refreshing it: informers handed out earlier stop
// following the cluster.
errors::Status SettingsManager::ResyncInformers() {
  auto g = impl_->EnsureSynced(true);
  if (!g) return errors::Fail(g.error());
  return {};
}

errors::Result<ConfigMap> SettingsManager::GetConfigMapByName(const std::string& name) {
  auto object = impl_->RawConfigMap(name);
  if (!object) return errors::Fail(object.error());
  return ConfigMapFromJSON(**object);
}

errors::Result<Secret> SettingsManager::GetSecretByName(const std::string& name) {
  auto object = impl_->RawSecret(name);
  if (!object) return errors::Fail(object.error());
  return SecretFromJSON(**object);
}

errors::Result<std::vector<Secret>> SettingsManager::GetSecrets() {
  auto g = impl_->EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  auto selector = kube::ParseSelector(PartOfSelector());
  if (!selector)
    return errors::Fail(errors::Wrap(selector.error(), "error parsing Vorn CD selector"));
  std::vector<Secret> out;
  for (const auto& object : (*g)->secrets->GetIndexer()->List()) {
    if (kube::NamespaceOf(*object) == impl_->ns && selector->MatchesObject(*object)) {
      out.push_back(SecretFromJSON(*object));
    }
  }
  return out;
}

errors::Result<std::vector<Secret>> SettingsManager::GetSecretsByIndex(const std::string& index,
                                                                       const std::string& value) {
  auto g = impl_->EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  auto objects = (*g)->secrets->GetIndexer()->ByIndex(index, value);
  if (!objects) return errors::Fail(objects.error());
  std::vector<Secret> out;
  for (const auto& object : *objects) out.push_back(SecretFromJSON(*object));
  return out;
}

// Hands out the cached objects without decoding them into Secret, which spares a conversion for
// each object. The selector is parsed first, so a malformed one fails before any cache is built.
errors::Result<std::vector<SettingsManager::SecretObject>> SettingsManager::ListSecretObjects(
    const std::string& label_selector) {
  auto selector = kube::ParseSelector(label_selector);
  if (!selector) return errors::Fail(selector.error());
  auto g = impl_->EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  std::vector<SecretObject> out;
  for (auto& object : (*g)->secrets->GetIndexer()->List()) {
    if (kube::NamespaceOf(*object) == impl_->ns && selector->MatchesObject(*object)) {
      out.push_back(std::move(object));
    }
  }
  return out;
}

errors::Result<std::vector<SettingsManager::SecretObject>> SettingsManager::SecretObjectsByIndex(
    const std::string& index, const std::string& value) {
  auto g = impl_->EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  auto objects = (*g)->secrets->GetIndexer()->ByIndex(index, value);
  if (!objects) return errors::Fail(objects.error());
  return std::move(*objects);
}

errors::Result<SettingsManager::SecretObject> SettingsManager::GetSecretObject(
    const std::string& name) {
  return impl_->RawSecret(name);
}

errors::Result<kube::Lister> SettingsManager::GetSecretsLister() {
  auto g = impl_->EnsureSynced(false);
  if (!g) return errors::Fail(g.error());
  return (*g)->secrets->MakeLister({"", "secrets"});
}

// The informer belongs to the present generation. After a rebuild a caller that kept it still has
// a valid object, but one that is no longer updated, so it has to be asked for again.
errors::Result<std::shared_ptr<kube::SharedIndexInformer>> SettingsManager::GetSecretsInformer() {
  auto g = impl_->EnsureSynced(false);
  if (!g) {
    return errors::Fail(
        errors::Wrap(g.error(), "error ensuring that the secrets manager is synced"));
  }
  return (*g)->secrets;
}

errors::Result<std::shared_ptr<ClusterInformer>> SettingsManager::GetClusterInformer() {
  auto g = impl_->EnsureSynced(false);
  if (!g) {
    return errors::Fail(
        errors::Wrap(g.error(), "error ensuring that the settings manager is synced"));
  }
  if (!(*g)->clusters) return errors::Fail("the cluster informer could not be made");
  return (*g)->clusters;
}

void SetStringMap(json& parent, const char* field, const std::map<std::string, std::string>& m,
                  bool keep_empty) {
  if (m.empty() && !keep_empty) {
    parent.erase(field);
    return;
  }
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  parent[field] = std::move(out);
}

errors::Status RetryOnConflict(const std::function<errors::Status()>& attempt,
                               const ConflictRetry& retry) {
  // Held in microseconds so the jitter is not lost in rounding: 10 ms lengthened by 5 % is 10.5
  // ms, which whole milliseconds would cut back to 10.
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(retry.first_wait);
  const auto max_wait = std::chrono::duration_cast<std::chrono::microseconds>(retry.max_wait);
  // One generator per thread, so no lock is needed. The random part keeps writers that collided
  // once from retrying in step.
  thread_local std::mt19937 jitter(std::random_device{}());
  errors::Status last;
  for (int i = 0; i < retry.attempts; ++i) {
    if (i > 0) {
      double factor = 1.0 + std::uniform_real_distribution<double>(0, retry.jitter)(jitter);
      std::this_thread::sleep_for(
          std::chrono::duration_cast<std::chrono::microseconds>(wait * factor));
      // Raised after the sleep, so with the defaults the three waits are 10, 50 and 250 ms before
      // jitter, and the cap applies to the wait before its jitter.
      wait = std::min(wait * retry.factor, max_wait);
    }
    last = attempt();
    // Success and errors other than a Conflict both end the loop at once; when the attempts run
    // out, the last Conflict is returned.
    if (last || !kube::IsConflict(last.error())) return last;
  }
  return last;
}

namespace {

// An empty object of a kind, for a config map or secret that does not exist yet.
json NewObject(const char* kind, const std::string& name, const std::string& ns) {
  return {{"apiVersion", "v1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"data", json::object()}};
}

// The read-modify-write of one settings object, for both kinds.
template <typename Object>
errors::Status UpdateObject(SettingsManager::Impl& impl, const context::Context& ctx,
                            const std::string& name, ReadFrom from, IfMissing missing,
                            const std::function<errors::Status(Object&)>& change) {
  constexpr bool kSecret = std::is_same_v<Object, Secret>;
  auto client =
      impl.client->Resource(kSecret ? kube::kSecrets : kube::kConfigMaps).Namespace(impl.ns);
  errors::Result<json> current;
  if (from == ReadFrom::kServer) {
    current = client.Get(ctx, name);
  } else if (auto cached = kSecret ? impl.RawSecret(name) : impl.RawConfigMap(name)) {
    // Copies the object, because the cached one is shared with other readers and must not be
    // edited.
    current = **cached;
  } else {
    current = errors::Fail(cached.error());
  }
  const bool exists = current.has_value();
  // Only NotFound may lead to a new object. After any other failure the object may well exist, and
  // starting from an empty one would lose its contents.
  if (!exists && (missing == IfMissing::kFail || !kube::IsNotFound(current.error()))) {
    return errors::Fail(current.error());
  }
  json object =
      exists ? std::move(*current) : NewObject(kSecret ? "Secret" : "ConfigMap", name, impl.ns);
  Object typed;
  if constexpr (kSecret) {
    typed = SecretFromJSON(object);
  } else {
    typed = ConfigMapFromJSON(object);
  }
  const Object before = typed;
  if (auto st = change(typed); !st) return st;
  // Only the data decides. On an existing object a change of labels or annotations alone is not
  // written; they go along when the data changes too.
  if (exists && typed.data == before.data) return {};
  if constexpr (kSecret) {
    json data = json::object();
    // The typed secret holds decoded bytes, while the API object holds base64, so the values are
    // encoded again.
    for (const auto& [k, v] : typed.data) data[k] = base64::Encode(v);
    object["data"] = std::move(data);
    // The API server lays stringData over data when it stores a secret, so a leftover entry could
    // override the values set here.
    object.erase("stringData");
  } else {
    SetStringMap(object, "data", typed.data, true);
  }
  json& md = kube::MutableMetadata(object);
  // The typed fields are written back into the JSON that was read, which keeps everything else in
  // it, including the resource version that guards the update. Labels and annotations are touched
  // only when the change altered them.
  if (typed.labels != before.labels) SetStringMap(md, "labels", typed.labels, false);
  if (typed.annotations != before.annotations) {
    SetStringMap(md, "annotations", typed.annotations, false);
  }
  auto written = exists ? client.Update(ctx, object) : client.Create(ctx, object);
  if (!written) return errors::Fail(written.error());
  return impl.WaitForWrite(kSecret, *written);
}

}  // namespace

errors::Status SettingsManager::Impl::UpdateConfigMap(
    const context::Context& ctx, const std::string& name, ReadFrom from, IfMissing missing,
    const std::function<errors::Status(ConfigMap&)>& change) {
  return UpdateObject(*this, ctx, name, from, missing, change);
}

errors::Status SettingsManager::Impl::UpdateSecret(
    const context::Context& ctx, const std::string& name, ReadFrom from, IfMissing missing,
    const std::function<errors::Status(Secret&)>& change) {
  return UpdateObject(*this, ctx, name, from, missing, change);
}

errors::Status SettingsManager::UpdateConfigMap(
    const std::function<errors::Status(ConfigMap&)>& change) {
  // Starts from the cache and tries once: a Conflict goes back to the caller, who may wrap the
  // call in RetryOnConflict.
  return impl_->UpdateConfigMap(context::Context(), kConfigMapName, ReadFrom::kCache,
                                IfMissing::kCreate, change);
}

errors::Status SettingsManager::UpdateSecret(const std::function<errors::Status(Secret&)>& change) {
  return impl_->UpdateSecret(context::Context(), kSecretName, ReadFrom::kCache, IfMissing::kCreate,
                             change);
}

SettingsResult SettingsManager::Impl::CachedRecord() {
  // Comes before the sequence is read, because a build raises it; a number taken earlier would
  // make the new record look out of date at once.
  auto g = EnsureSynced(false);
  if (!g) return {nullptr, g.error()};
  std::lock_guard lock(record_mu);
  // Read before the build starts. If an object changes while the record is being built, the stored
  // number is already behind and the next call builds again; read afterwards, it would mark an old
  // record as current.
  uint64_t seq = ChangeSeq();
  if (record && record_seq == seq) return *record;
  auto result = BuildRecord();
  // A result without settings is not kept, so the next call tries again even if nothing has
  // changed.
  if (result.settings) {
    record = result;
    record_seq = seq;
  }
  return result;
}

SettingsResult SettingsManager::GetSettings() { return impl_->CachedRecord(); }

// Nothing is sent on subscribing: the channel receives its first record with the next change, so a
// caller that needs the present state reads it with GetSettings.
void SettingsManager::Subscribe(std::shared_ptr<SettingsChannel> channel) {
  auto sub = std::make_shared<Impl::Subscriber>();
  sub->channel = std::move(channel);
  std::tie(sub->ctx, sub->cancel) = context::WithCancel(context::Background());
  Impl::Subscriber* raw = sub.get();
  // The thread uses a plain pointer, as a shared one would let the subscriber keep itself alive.
  // It stays valid because Stop joins the thread before the manager gives up its reference.
  sub->runner = std::thread([raw] {
    while (true) {
      std::shared_ptr<const VuveDUSettings> next;
      {
        std::unique_lock lock(raw->mu);
        raw->cv.wait(lock, [raw] { return raw->stopped || raw->pending; });
        if (raw->stopped) return;
        next = std::move(raw->pending);
      }
      // Sent without the lock, so Push can replace the waiting record while a slow reader holds up
      // this one. A failed Send ends the thread.
      if (!raw->channel->Send(raw->ctx, std::move(next))) return;
    }
  });
  // Taken now, because `sub` is moved into the list below.
  std::string name = ChannelName(sub->channel.get());
  {
    std::lock_guard lock(impl_->subs_mu);
    impl_->subscribers.push_back(std::move(sub));
  }
  log::Infof("%v subscribed to settings updates", name);
}

void SettingsManager::Unsubscribe(const std::shared_ptr<SettingsChannel>& channel) {
  std::shared_ptr<Impl::Subscriber> removed;
  {
    std::lock_guard lock(impl_->subs_mu);
    auto it = std::find_if(impl_->subscribers.begin(), impl_->subscribers.end(),
                           [&](const auto& s) { return s->channel == channel; });
    // An unknown channel is ignored. A channel subscribed twice has two entries, and each call
    // removes one.
    if (it == impl_->subscribers.end()) return;
    removed = *it;
    impl_->subscribers.erase(it);
  }
  // Waits for the runner outside subs_mu, so other subscriptions and notices are not held up.
  // After it returns, nothing more is sent for this subscription.
  removed->Stop();
  log::Infof("%v unsubscribed from settings updates", ChannelName(channel.get()));
}

}  // namespace vuvedu::settings
