// A stand-in for the in-cluster application controller, for tests: it compares applications
// stored in a fake cluster with their sources and runs their requested sync operations, through
// the reconciliation core (controller::AppStateManager) over a live state cache of the
// destination, and writes status and operation state back to the application resources as the
// controller would.
//
//   testcp::ControlPlane cp;                                  // fake cluster, settings, "vorncd"
//   testappcontroller::FolderRepoServer repo(dir.Path("repo"));
//   ASSERT_TRUE(repo.Start());
//   testappcontroller::AppController controller({.kube = &cp.kube(), .ns = cp.ns(),
//                                                .repo_server = repo.Address()});
//   ASSERT_TRUE(controller.Start());                          // default project, caches
//   controller.RegisterCluster(cp.kube().URL(), "dest");      // the fake as a destination
//
//   auto app = controller.Refresh("guestbook");               // status.sync, health, resources
//   auto op = controller.Sync("guestbook");                   // runs status.operation to its end
//
//   controller.Run(std::chrono::milliseconds(200));           // or follow the cluster: every tick
//   ... `app sync` records an operation, `app wait` sees it run ...
//   controller.Stop();
//
// Playing the cluster's own controllers: between sync steps (and before each comparison) the
// harness marks workloads ready, jobs complete and hook pods succeeded (SettleWorkloads), since
// the fake API server runs nothing. Destinations: any cluster stored in the control plane (as
// RegisterCluster does); the in-cluster address "https://kubernetes.default.svc" reaches the
// fake when the test sets VUVEDU_FAKE_IN_CLUSTER=true and KUBECONFIG to the control plane's
// kubeconfig (the destination cluster's settings are read from that file).
//
// Thread safety: the calls are serialised on one lock; Run's thread takes it too.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controller/state.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::fakekube {
class Server;
}
namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::controller::sharding {
class ClusterSharding;
}
namespace vuvedu::cache {
class CacheClient;
}

namespace vuvedu::testappcontroller {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

struct Options {
  // The control plane: applications, projects, settings and cluster secrets (and, registered
  // as a cluster, the destination too). Must outlive the controller.
  fakekube::Server* kube = nullptr;
  // The control-plane namespace.
  std::string ns = "vorncd";
  // The repository server ("127.0.0.1:PORT", plain gRPC).
  std::string repo_server;
  // Store each resource's health in the application's resource statuses.
  bool persist_resource_health = true;
  // Play the workload controllers between sync steps (see SettleWorkloads).
  bool settle_workloads = true;
  // Sync steps one operation may take before Sync gives up.
  int max_sync_steps = 100;
  // Where the application state (managed resources, resource trees) goes, as the cluster's
  // Redis holds it for the API server; null: a cache in memory.
  std::shared_ptr<::vuvedu::cache::CacheClient> state_cache_client;
};

class AppController {
 public:
  explicit AppController(Options options);
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Builds the settings manager, storage, live state cache and state manager, and stores a
  // project "default" (any source, destination and kind) unless one exists.
  errors::Status Start();

  // Stores a cluster record for `server` (no credentials: the fake serves plain HTTP).
  errors::Status RegisterCluster(const std::string& server, const std::string& name);

  // Compares the application (namespace "" means the control-plane namespace) and writes its
  // status: sync, health, resources, conditions, source types, reconciledAt and observedAt;
  // removes a refresh annotation (a "hard" one renders without the repository server's cache).
  // The managed resources with their diffs (core Secrets masked), and the resource tree (the
  // live resources below the managed ones, and a node without UID for each one not created
  // yet), go into the manager's application state cache (manager().cache). Returns the
  // application as written.
  errors::Result<v1alpha1::Application> Refresh(const std::string& name,
                                                const std::string& app_ns = "");

  // Runs the application's requested operation (its `operation`) step by step until it
  // completes, writing status.operationState after every step (a "Terminating" phase written
  // by someone else is picked up), then clears `operation`, waits until the live state cache
  // shows what the sync did, and refreshes. Returns the final operation state. Fails when the
  // application has no operation or the steps run out.
  errors::Result<v1alpha1::OperationState> Sync(const std::string& name,
                                                const std::string& app_ns = "");

  // Records `op` as the application's operation (as `app sync` does) and runs it.
  errors::Result<v1alpha1::OperationState> SyncWith(const std::string& name,
                                                    const v1alpha1::Operation& op,
                                                    const std::string& app_ns = "");

  // Follows the control-plane namespace on a thread of its own: every `interval` each
  // application with an operation is synced, every other one refreshed. Stop ends it.
  void Run(std::chrono::milliseconds interval);
  void Stop();

  // Marks what the fake cluster would have brought up: Deployments, StatefulSets, ReplicaSets
  // and DaemonSets ready at their desired count, Jobs complete, hook Pods succeeded and other Pods
  // running. Returns the objects changed (as stored afterwards).
  std::vector<nlohmann::json> SettleWorkloads();

  controller::appStateManager& manager() { return *manager_; }
  controller::cache::LiveStateCache& live_state_cache() { return *live_; }
  db::VornDB& db() { return *db_; }
  settings::SettingsManager& settings() { return *settings_; }

 private:
  errors::Result<v1alpha1::Application> GetApp(const std::string& name, const std::string& ns);
  errors::Result<v1alpha1::AppProject> GetProject(const v1alpha1::Application& app);
  errors::Result<v1alpha1::Application> RefreshLocked(const std::string& name,
                                                      const std::string& ns);
  errors::Result<v1alpha1::OperationState> SyncLocked(const std::string& name,
                                                      const std::string& ns);
  // Waits until the live state cache of the application's destination holds each object in
  // the version the fake stores now (or not at all, once deleted).
  struct ObjectKey {
    std::string api_version, kind, ns, name;
  };
  errors::Status WaitForCache(const v1alpha1::Application& app, const std::vector<ObjectKey>& keys);
  void Loop(std::chrono::milliseconds interval);
  errors::Status PublishTree(const v1alpha1::Application& app,
                             const controller::comparisonResult& result);

  Options options_;
  context::Context ctx_;
  std::unique_ptr<settings::SettingsManager> settings_;
  std::unique_ptr<db::VornDB> db_;
  std::unique_ptr<controller::sharding::ClusterSharding> sharding_;
  std::unique_ptr<controller::cache::LiveStateCache> live_;
  std::unique_ptr<reposerver::apiclient::Clientset> repo_clientset_;
  std::unique_ptr<controller::appStateManager> manager_;
  std::recursive_mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace vuvedu::testappcontroller
