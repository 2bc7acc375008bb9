// The fixture of the sync scenarios: a fake API server, a step runner that pairs targets with
// what the cluster holds, and readers of the stored state.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/sync_context.h"
#include "engine/pkg/sync/sync_context_impl.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::sync::synctest {

using nlohmann::json;

inline json ConfigMap(const std::string& name, json annotations = json::object()) {
  json o = {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"data", {{"k", name}}}};
  if (!annotations.empty()) o["metadata"]["annotations"] = annotations;
  return o;
}

// An object of any kind in namespace "default" (none when `ns` is empty).
inline json Object(const std::string& api_version, const std::string& kind, const std::string& name,
                   const std::string& ns = "default") {
  json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

inline json SyncOptions(const std::string& options) {
  return {{"zuzure.redodire.re/sync-options", options}};
}

inline json HookJob(const std::string& generate_name, const std::string& types,
                    json extra_annotations = json::object()) {
  json annotations = {{"zuzure.redodire.re/hook", types}};
  annotations.update(extra_annotations);
  json job = json::parse(R"({"apiVersion": "batch/v1", "kind": "Job",
      "metadata": {"namespace": "default"},
      "spec": {"template": {"spec": {"restartPolicy": "Never",
               "containers": [{"name": "c", "image": "busybox:1.36"}]}}}})");
  job["metadata"]["generateName"] = generate_name;
  job["metadata"]["annotations"] = annotations;
  return job;
}

class SyncContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.SetOutput(&log_);
    logger_.SetLevel(log::Level::kInfo);
    kubectl_ = std::make_shared<kubectl::KubectlCmd>(log::NewServiceLoggerAdapter(logger_),
                                                     tracing::Nop());
    server_.api().AddReactor(
        [this](const fakekube::Request& r) -> std::optional<fakekube::Response> {
          std::lock_guard lock(requests_mu_);
          requests_.push_back(r);
          return std::nullopt;
        });
  }

  // The requests the fake received of `method` to exactly `path`, in order.
  std::vector<fakekube::Request> Requests(const std::string& method, const std::string& path) {
    std::lock_guard lock(requests_mu_);
    std::vector<fakekube::Request> out;
    for (const auto& r : requests_) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  void ClearRequests() {
    std::lock_guard lock(requests_mu_);
    requests_.clear();
  }

  // The output of real kubectl against the fake; none where kubectl is not installed.
  std::optional<std::string> Kubectl(const std::string& args) {
    if (!fakekube::HaveKubectl()) return std::nullopt;
    auto run = fakekube::RunKubectl(server_, args);
    EXPECT_EQ(run.code, 0) << args << ": " << run.output;
    return run.output;
  }

  json Live(const json& obj) {
    return server_.api().Get(obj["apiVersion"], obj["kind"], obj["metadata"].value("namespace", ""),
                             obj["metadata"]["name"]);
  }

  // One step: pairs the targets with what the cluster holds now (plus `extra_live`), builds a
  // context from the stored state and calls Sync (or Terminate).
  void Step(const std::vector<json>& objects, std::vector<SyncOpt> opts = {},
            const std::vector<json>& extra_live = {}, bool terminate = false) {
    std::vector<json> lives;
    for (const auto& o : objects) lives.push_back(hook::IsHook(o) ? json() : Live(o));
    StepFrom(objects, lives, std::move(opts), extra_live, terminate);
  }

  // The same with the live objects given, one per object (null: none), as a live state cache
  // that may lag behind the cluster hands them over.
  void StepFrom(const std::vector<json>& objects, const std::vector<json>& lives,
                std::vector<SyncOpt> opts = {}, const std::vector<json>& extra_live = {},
                bool terminate = false) {
    ReconciliationResult rec;
    for (size_t i = 0; i < objects.size(); ++i) {
      const json& o = objects[i];
      if (hook::IsHook(o)) {
        rec.hooks.push_back(o);
        continue;
      }
      rec.target.push_back(o);
      rec.live.push_back(lives[i]);
    }
    for (const auto& o : extra_live) {
      rec.target.push_back(nullptr);
      rec.live.push_back(Live(o));
    }
    // Live hooks come back as unclaimed live objects, as the reconciliation lists them.
    for (const auto& job : server_.api().List("jobs.batch")) {
      rec.target.push_back(nullptr);
      rec.live.push_back(job);
    }
    opts.insert(opts.begin(),
                WithInitialState(state_.phase, state_.message, state_.resources, started_at_));
    opts.push_back(WithLogr(log::NewServiceLoggerAdapter(logger_)));
    auto made =
        NewSyncContext("0123456789abcdef0123456789abcdef01234567", rec, server_.RestConfig(),
                       server_.RestConfig(), kubectl_, namespace_, nullptr, opts);
    ASSERT_TRUE(made) << made.error().message();
    if (terminate) {
      made->context->Terminate();
    } else {
      made->context->Sync();
    }
    state_ = made->context->GetState();
    made->cleanup();
  }

  const common::ResourceSyncResult* Result(const std::string& name, const std::string& phase) {
    for (const auto& r : state_.resources) {
      if (r.resource_key.name == name && r.sync_phase == phase) return &r;
    }
    return nullptr;
  }

  void CompleteJob(const std::string& name, const std::string& condition = "Complete") {
    json job = server_.api().Get("batch/v1", "Job", "default", name);
    ASSERT_FALSE(job.is_null()) << name;
    job["status"] = {
        {"conditions", {{{"type", condition}, {"status", "True"}, {"message", "done"}}}}};
    auto updated = server_.Client()
                       ->Resource({"batch", "v1", "jobs"})
                       .Namespace("default")
                       .UpdateStatus(context::Background(), job);
    ASSERT_TRUE(updated) << updated.error().message();
  }

  fakekube::Server server_;
  std::mutex requests_mu_;
  std::vector<fakekube::Request> requests_;
  log::Logger logger_;
  std::ostringstream log_;
  std::shared_ptr<kubectl::KubectlCmd> kubectl_;
  SyncState state_;
  std::string namespace_ = "default";  // the destination namespace of Step
  std::chrono::system_clock::time_point started_at_{std::chrono::seconds(1700000000)};
};

}  // namespace vuvedu::engine::sync::synctest
