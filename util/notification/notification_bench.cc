// One notification of a large application: its variables (the object copied in once, the
// project looked up, the namespaces bound) and the render of one template that reads the
// object, calls a "repo" function and formats a time. Nothing is compiled per notification.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/notifications/notifications.h"
#include "util/notification/service.h"
#include "util/notification/settings.h"

namespace vuvedu::notification {
namespace {

using nlohmann::json;

// Answers at once, as a cached project would.
class QuickService final : public Service {
 public:
  errors::Result<AppDetail> GetAppDetails(const context::Context&,
                                          const v1alpha1::Application&) override {
    return AppDetail{.type = "Helm"};
  }
  errors::Result<json> GetAppProject(const context::Context&, const std::string& name,
                                     const std::string&) override {
    return json{{"metadata", {{"name", name}}}, {"spec", {{"sourceRepos", {"*"}}}}};
  }
  errors::Result<CommitMetadata> GetCommitMetadata(const context::Context&, const std::string&,
                                                   const std::string&,
                                                   const std::string&) override {
    return CommitMetadata{};
  }
};

json Application(int resources) {
  json status = json::array();
  for (int i = 0; i < resources; ++i) {
    status.push_back({{"group", "apps"},
                      {"version", "v1"},
                      {"kind", "Deployment"},
                      {"namespace", "prod"},
                      {"name", "workload-" + std::to_string(i)},
                      {"status", "Synced"},
                      {"health", {{"status", "Healthy"}}}});
  }
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "Application"},
          {"metadata", {{"name", "guestbook"}, {"namespace", "vorncd"}}},
          {"spec",
           {{"project", "web"},
            {"source", {{"repoURL", "git@github.com:org/guestbook.git"}, {"path", "chart"}}},
            {"destination", {{"server", "https://kubernetes.default.svc"}}}}},
          {"status",
           {{"sync", {{"status", "Synced"}, {"revision", "0123456789abcdef"}}},
            {"health", {{"status", "Healthy"}}},
            {"operationState", {{"finishedAt", "2024-03-05T07:08:09Z"}}},
            {"conditions", {{{"type", "SyncError"}, {"message", "one resource failed"}}}},
            {"resources", std::move(status)}}}};
}

void BM_VariablesAndRender(benchmark::State& state) {
  const json cm = {
      {"kind", "ConfigMap"},
      {"data",
       {{"context", "cdUrl: https://cd.example.com"},
        {"template.app-synced",
         "message: |\n"
         "  {{ .app.metadata.name }} synced to {{ .app.status.sync.revision | trunc 7 }} in\n"
         "  {{ call .repo.FullNameByRepoURL .app.spec.source.repoURL }} ({{ .appProject.metadata"
         ".name }}) at {{ date .time.RFC1123 .app.status.operationState.finishedAt }}, health "
         "{{ .app.status.health.status }}\n"
         "  {{ range .app.status.conditions }}{{ .type }}: {{ .message }}; {{ end }}\n"
         "  {{ .context.cdUrl }}/applications/{{ .app.metadata.name }}\n"
         "email:\n  subject: '{{ .app.metadata.name }} synced'\n"}}}};
  auto api = notifications::NewAPI(
      GetFactorySettings(std::make_shared<QuickService>(), kSecretName, kConfigMapName, false), cm,
      json{{"kind", "Secret"}, {"data", {{"token", "c2VjcmV0"}}}});
  if (!api) {
    state.SkipWithError(api.error().message().c_str());
    return;
  }
  // The object is handed over for the notification and taken back after it, as a caller that
  // owns the object it notifies about does: no copy of it is made.
  json app = Application(static_cast<int>(state.range(0)));
  const notifications::Destination dest{"hooks", ""};
  for (auto _ : state) {
    auto vars = (*api)->GetVars(std::move(app), dest);
    auto note = (*api)->Render("app-synced", vars);
    if (!note) {
      state.SkipWithError(note.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(note->message);
    app = std::move(vars.values["app"]);
  }
}
BENCHMARK(BM_VariablesAndRender)->Arg(2000)->Unit(benchmark::kMicrosecond);

// For comparison: what one copy of the object costs, made and freed.
void BM_CopyOfTheApplication(benchmark::State& state) {
  const json app = Application(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json copy = app;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfTheApplication)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vuvedu::notification
