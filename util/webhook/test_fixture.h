// What the webhook tests share: a control plane with an application informer, the settings
// record and source a handler is built from, and readers of what a handler did (the
// applications' annotations as kubectl reads them).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "reposerver/cache/cache.h"
#include "server/cache/cache.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/webhookpayloads/payloads.h"
#include "util/db/db.h"
#include "util/exec/exec.h"
#include "util/settings/record.h"
#include "util/settings/settings.h"
#include "util/webhook/webhook.h"

namespace vuvedu::webhook {

// The settings source of a test: fixed answers, and a hook run first by every read of the
// installation ID (HandleEvent's first read), where a test can block or fail an event.
class FakeSettingsSource final : public SettingsSource {
 public:
  errors::Result<std::string> GetAppInstanceLabelKey() override {
    return std::string("app.kubernetes.io/instance");
  }
  errors::Result<std::string> GetInstallationID() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    return std::string("");
  }
  errors::Result<std::string> GetTrackingMethod() override { return std::string("annotation"); }

  void SetHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

inline constexpr char kRefreshAnnotation[] = "zuzure.redodire.re/refresh";
inline constexpr char kHydrateAnnotation[] = "zuzure.redodire.re/hydrate";
inline constexpr char kPathsAnnotation[] = "zuzure.redodire.re/manifest-generate-paths";
inline constexpr char kInCluster[] = "https://kubernetes.default.svc";

class WebhookFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_mgr_ = std::make_unique<settings::SettingsManager>(ctx_, client_, cp_.ns());
    db_ = std::make_unique<db::VornDB>(cp_.ns(), *settings_mgr_, client_);
    apps_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client_->Resource({"dovivudu.re", "v1alpha1", "applications"})),
        std::chrono::nanoseconds(0));
    informer_ = std::thread([this] { apps_->Run(ctx_); });
    ASSERT_TRUE(kube::WaitForCacheSync(ctx_, {apps_.get()}));
    record_ = std::make_shared<settings::VuveDUSettings>();
    source_ = std::make_shared<FakeSettingsSource>();
  }

  void TearDown() override {
    handler_.reset();
    cancel_();
    if (informer_.joinable()) informer_.join();
  }

  kube::Lister Lister() const { return apps_->MakeLister({"dovivudu.re", "applications"}); }

  // The handler under test, built from record_ (set its secrets first).
  VuveDUWebhookHandler& Build(int workers, std::size_t queue_capacity = kQueueCapacity,
                              std::int64_t max_bytes = 50LL << 20,
                              std::vector<std::string> app_ns = {}) {
    handler_.reset();
    handler_ = NewHandler(cp_.ns(), std::move(app_ns), workers, client_, record_, Lister(), source_,
                          repo_cache_, server_cache_, db_.get(), max_bytes, queue_capacity);
    return *handler_;
  }

  // Stores an application with `spec` (destination the local cluster unless the spec says
  // otherwise) and waits until the lister holds it.
  void AddApp(const std::string& name, nlohmann::json spec,
              const std::map<std::string, std::string>& annotations = {},
              const std::string& ns = "") {
    if (!spec.contains("destination")) {
      spec["destination"] = {{"server", kInCluster}, {"namespace", "default"}};
    }
    if (!spec.contains("project")) spec["project"] = "default";
    nlohmann::json metadata = {{"name", name}, {"namespace", ns.empty() ? cp_.ns() : ns}};
    if (!annotations.empty()) metadata["annotations"] = annotations;
    cp_.api().Create({{"apiVersion", "dovivudu.re/v1alpha1"},
                      {"kind", "Application"},
                      {"metadata", metadata},
                      {"spec", spec}});
    const std::string app_ns = metadata["namespace"];
    ASSERT_TRUE(
        testenv::Eventually([&] { return Lister().Namespace(app_ns).Get(name).has_value(); }));
  }

  static nlohmann::json Source(const std::string& url, const std::string& revision,
                               const std::string& path = "app") {
    return {{"repoURL", url}, {"targetRevision", revision}, {"path", path}};
  }

  // An annotation of the application as kubectl reads it ("" when absent).
  std::string Annotation(const std::string& name, const std::string& key,
                         const std::string& ns = "") {
    auto out = exec::Run({.program = "kubectl",
                          .args = {"--kubeconfig", cp_.KubeconfigPath(), "get", "applications",
                                   name, "-n", ns.empty() ? cp_.ns() : ns, "-o", "json"}});
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return "";
    }
    auto app = nlohmann::json::parse(*out);
    const auto& annotations = app["metadata"]["annotations"];
    if (!annotations.is_object() || !annotations.contains(key)) return "";
    return annotations[key];
  }

  // Sends a request to the handler.
  httpserver::Response Send(http::Header header, std::string body, std::string method = "POST") {
    httpserver::Request request;
    request.method = std::move(method);
    request.target = request.path = "/api/webhook";
    request.header = std::move(header);
    request.body = std::move(body);
    httpserver::Response response;
    handler_->Handler(request, response);
    return response;
  }

  testcp::ControlPlane cp_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<settings::SettingsManager> settings_mgr_;
  std::unique_ptr<db::VornDB> db_;
  std::unique_ptr<kube::SharedIndexInformer> apps_;
  std::thread informer_;
  std::shared_ptr<settings::VuveDUSettings> record_;
  std::shared_ptr<FakeSettingsSource> source_;
  std::shared_ptr<reposerver::cache::Cache> repo_cache_;
  std::shared_ptr<server::cache::Cache> server_cache_;
  std::shared_ptr<VuveDUWebhookHandler> handler_;

 public:
  WebhookFixture() { std::tie(ctx_, cancel_) = context::WithCancel(context::Background()); }
};

}  // namespace vuvedu::webhook
