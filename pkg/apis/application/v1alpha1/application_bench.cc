// Encoding and decoding 5,000 applications with realistic statuses, in JSON and protobuf.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "pkg/apis/application/v1alpha1/application.h"

namespace vuvedu::application::v1alpha1 {
namespace {

// Each pass cycles through the distinct applications by index modulo kDistinct, so 5000 steps
// visit each of the 50 exactly 100 times.
constexpr int kApplications = 5000;
constexpr int kDistinct = 50;  // distinct applications cycled through, to bound memory
// Counted per application and used twice: once in the status resources and once in the results of
// the last sync. These 600 records make up most of each encoded application.
constexpr int kResources = 300;

// Every value depends only on `n`, with no clock or random input, so each run of the program
// encodes the same data and timings can be compared.
Application MakeApplication(int n) {
  const codec::Time t(std::chrono::seconds(1714557600 + n));
  Application app;
  app.api_version = "dovivudu.re/v1alpha1";
  app.kind = "Application";
  app.metadata.name = fmt::format("app-{}", n);
  app.metadata.namespace_ = "vorncd";
  // The number is padded with zeros to 12 digits to keep the shape of a UUID: 7 ends in
  // "000000000007".
  app.metadata.uid = fmt::format("5f1c2a3b-0000-4000-8000-{:012}", n);
  app.metadata.resource_version = std::to_string(100000 + n);
  app.metadata.creation_timestamp = t;
  app.metadata.labels = {{"team", "payments"}, {"env", "prod"}};
  app.metadata.finalizers = {std::string(kResourcesFinalizerName)};
  ApplicationSource src{.repo_url = "https://github.com/example/deployments.git",
                        .path = fmt::format("apps/service-{}", n),
                        .target_revision = "main"};
  src.helm = ApplicationSourceHelm{.value_files = {"values.yaml", "values-prod.yaml"},
                                   .parameters = {{"image.tag", "v1.2.3"}, {"replicas", "3"}}};
  app.spec.source = src;
  app.spec.destination = {"https://kubernetes.default.svc", fmt::format("ns-{}", n), ""};
  app.spec.project = "payments";
  app.spec.sync_policy = SyncPolicy{.automated = SyncPolicyAutomated{true, true, {}, {}},
                                    .sync_options = {"CreateNamespace=true"}};

  auto& st = app.status;
  ResourceResults results;
  for (int r = 0; r < kResources; ++r) {
    static const char* kinds[] = {"Deployment", "Service", "ConfigMap", "Secret", "Ingress"};
    // Five kinds in turn over 300 resources give 60 of each.
    std::string kind = kinds[r % 5];
    // Services, config maps and secrets belong to the Kubernetes core group, whose name is empty.
    std::string group = kind == "Deployment" ? "apps" : kind == "Ingress" ? "networking.k8s.io" : "";
    std::string name = fmt::format("component-{}-{}", n, r);
    ResourceStatus rs{.group = group, .version = "v1", .kind = kind,
                      .namespace_ = app.spec.destination.namespace_, .name = name,
                      .status = "Synced"};
    // Only the 60 deployments carry health, so the codec meets the optional field both set and
    // unset.
    if (kind == "Deployment") rs.health = HealthStatus{"Healthy", "", t};
    // `rs` is spent after this move; the sync result below is built from the local strings, which
    // `rs` only copied.
    st.resources.push_back(std::move(rs));
    results.push_back({.group = group, .version = "v1", .kind = kind,
                       .namespace_ = app.spec.destination.namespace_, .name = name,
                       .status = "Synced", .message = fmt::format("{} configured", kind),
                       .hook_phase = "Running", .sync_phase = "Sync"});
  }
  st.sync.status = "Synced";
  st.sync.revision = "8f3a6c1e9b2d4f5a6c7e8f9a0b1c2d3e4f5a6b7c";
  // Must follow the filling of the spec, as it copies the destination from there. The spec has no
  // source list, so `src` lands in the single source field.
  st.sync.compared_to = app.spec.BuildComparedToStatus({src});
  st.health = {"Healthy", "", t};
  // Ten entries match the default of GetRevisionHistoryLimit, the limit in effect when a spec sets
  // none, as here.
  for (int h = 0; h < 10; ++h) {
    st.history.push_back({.revision = st.sync.revision, .deployed_at = t, .id = h, .source = src,
                          .deploy_started_at = t, .initiated_by = {"admin", false}});
  }
  st.conditions = {{"SharedResourceWarning", "ConfigMap/x is part of applications a and b", t}};
  st.reconciled_at = t;
  st.observed_at = t;
  st.source_type = "Helm";
  st.summary = {{"https://service.example.com"}, {"registry.example.com/service:v1.2.3"}};
  OperationState op;
  op.operation.sync = SyncOperation{.revision = st.sync.revision, .prune = true};
  op.operation.initiated_by = {"", true};
  op.phase = "Succeeded";
  op.message = "successfully synced (all tasks run)";
  // Takes over the 300 results gathered in the loop above; `results` must not be read afterwards.
  op.sync_result = SyncOperationResult{.resources = std::move(results),
                                       .revision = st.sync.revision, .source = src};
  op.started_at = t;
  op.finished_at = t;
  st.operation_state = std::move(op);
  return app;
}

// Built on the first call and shared from then on, so all four benchmarks work on the same
// applications.
const std::vector<Application>& Apps() {
  static const std::vector<Application> apps = [] {
    std::vector<Application> v;
    for (int i = 0; i < kDistinct; ++i) v.push_back(MakeApplication(i));
    return v;
  }();
  return apps;
}

// Returns one encoded text per distinct application, in the order of Apps(), so the decoders can
// index it by the same modulo.
template <typename Encode>
std::vector<std::string> EncodeAll(Encode encode) {
  std::vector<std::string> out;
  for (const auto& app : Apps()) out.push_back(encode(app));
  return out;
}

void BM_EncodeJSON(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kApplications; ++i) {
      auto text = codec::ToJSON(Apps()[i % kDistinct]);
      bytes += static_cast<int64_t>(text.size());
      // Keeps the compiler from dropping an encoding whose result is otherwise barely used.
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(bytes);
}

void BM_DecodeJSON(benchmark::State& state) {
  // Encoding happens here, ahead of the loop over `state`, because only that loop is timed. Being
  // static, the texts are made once even if the function is entered again.
  static const auto texts = EncodeAll([](const Application& a) { return codec::ToJSON(a); });
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kApplications; ++i) {
      const auto& text = texts[i % kDistinct];
      auto app = codec::FromJSON<Application>(text);
      // A failed decode marks the benchmark as an error, so its time is not taken for a valid
      // result.
      if (!app) state.SkipWithError("decode failed");
      // Counts the input text, so the rate can be set against that of BM_EncodeJSON, which counts
      // the same text as output.
      bytes += static_cast<int64_t>(text.size());
      benchmark::DoNotOptimize(app);
    }
  }
  state.SetBytesProcessed(bytes);
}

void BM_EncodeProto(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kApplications; ++i) {
      auto wire = codec::ToProto(Apps()[i % kDistinct]);
      // Rates follow the size of each format, so compare JSON with protobuf by time per pass
      // rather than by bytes per second.
      bytes += static_cast<int64_t>(wire.size());
      benchmark::DoNotOptimize(wire);
    }
  }
  state.SetBytesProcessed(bytes);
}

void BM_DecodeProto(benchmark::State& state) {
  // Like the JSON texts, the wire forms are prepared before timing starts.
  static const auto wires = EncodeAll([](const Application& a) { return codec::ToProto(a); });
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kApplications; ++i) {
      const auto& wire = wires[i % kDistinct];
      auto app = codec::FromProto<Application>(wire);
      if (!app) state.SkipWithError("decode failed");
      bytes += static_cast<int64_t>(wire.size());
      benchmark::DoNotOptimize(app);
    }
  }
  state.SetBytesProcessed(bytes);
}

// One iteration already covers 5000 applications, so the count is fixed instead of left to the
// library. The time shown is for the whole pass: 250 ms would mean 0.05 ms per application.
BENCHMARK(BM_EncodeJSON)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeJSON)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncodeProto)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeProto)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vuvedu::application::v1alpha1
