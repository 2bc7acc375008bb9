// Rendering a large directory source: 10,000 small manifest files (YAML files of three
// documents, JSON files of one object) and one Jsonnet program producing 1,000 objects. The
// stages are measured apart (walk and read, YAML parse, tracking and compact JSON) and whole.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kube.h"
#include "reposerver/repository/directory.h"
#include "reposerver/repository/generate.h"
#include "util/vorn/tracking.h"

namespace vuvedu::reposerver::repository {
namespace {

constexpr int kFiles = 10000;
constexpr int kJSONEvery = 5;  // one file in five is JSON
constexpr int kDocsPerYAML = 3;

std::string ConfigMapYAML(int i, int doc) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(i) + "-" +
         std::to_string(doc) +
         "\n  labels:\n    app: web\n    tier: front\ndata:\n  key: value\n  count: \"3\"\n";
}

std::string DeploymentJSON(int i) {
  return R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web-)" +
         std::to_string(i) +
         R"("},"spec":{"replicas":2,"template":{"spec":{"containers":[{"name":"web","image":"nginx:1.27"}]}}}})";
}

// The fixture folders, made once per process and removed at exit.
struct Tree {
  std::string root;
  std::string mixed;  // YAML, JSON and the Jsonnet program
  std::string yaml;   // the YAML files alone
  std::string jsonnet;
  int mixed_objects = 0;
  int yaml_objects = 0;

  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vuvedu-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    mixed = root + "/mixed";
    yaml = root + "/yaml";
    jsonnet = root + "/jsonnet";
    for (const auto& d : {mixed, yaml, jsonnet}) std::filesystem::create_directories(d);
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      if (i % kJSONEvery == 0) {
        std::snprintf(name, sizeof name, "/m%05d.json", i);
        std::ofstream(mixed + name) << DeploymentJSON(i);
        mixed_objects += 1;
        continue;
      }
      std::string text;
      for (int d = 0; d < kDocsPerYAML; ++d) text += (d ? "---\n" : "") + ConfigMapYAML(i, d);
      std::snprintf(name, sizeof name, "/m%05d.yaml", i);
      std::ofstream(mixed + name) << text;
      std::ofstream(yaml + name) << text;
      mixed_objects += kDocsPerYAML;
      yaml_objects += kDocsPerYAML;
    }
    const std::string program =
        "[{apiVersion: 'v1', kind: 'ConfigMap', metadata: {name: 'gen-%d' % i, labels: {app: "
        "'web'}}, data: {index: std.toString(i)}} for i in std.range(0, 999)]";
    std::ofstream(mixed + "/zz.jsonnet") << program;
    std::ofstream(jsonnet + "/main.jsonnet") << program;
    mixed_objects += 1000;
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

const Tree& Fixture() {
  static const Tree tree;
  return tree;
}

errors::Result<repoapi::ManifestResponse> Render(const std::string& dir) {
  repoapi::ManifestRequest req{
      .repo = v1alpha1::Repository{.repo = "https://git.example.com/apps"},
      .app_label_key = "app.kubernetes.io/instance",
      .app_name = "bench",
      .namespace_ = "web",
      .application_source = v1alpha1::ApplicationSource{.path = "x"},
      .tracking_method = "annotation+label",
  };
  return GenerateManifests(context::Background(), dir, Fixture().root, "abcdef0123456789", req,
                           true, std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
}

void Rate(benchmark::State& state, int objects) {
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(objects) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The whole generation of the YAML files alone: the figure the target is set for.
void BM_GenerateYAML(benchmark::State& state) {
  const Tree& t = Fixture();
  for (auto _ : state) {
    auto res = Render(t.yaml);
    if (!res || static_cast<int>(res->manifests.size()) != t.yaml_objects) {
      state.SkipWithError("unexpected result");
      return;
    }
    benchmark::DoNotOptimize(res);
  }
  Rate(state, t.yaml_objects);
}
BENCHMARK(BM_GenerateYAML)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole generation of YAML, JSON and Jsonnet together.
void BM_GenerateMixed(benchmark::State& state) {
  const Tree& t = Fixture();
  for (auto _ : state) {
    auto res = Render(t.mixed);
    if (!res || static_cast<int>(res->manifests.size()) != t.mixed_objects) {
      state.SkipWithError(res ? "unexpected count" : res.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(res);
  }
  Rate(state, t.mixed_objects);
}
BENCHMARK(BM_GenerateMixed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Jsonnet program alone (evaluation and decoding of its 1,000 objects).
void BM_Jsonnet1000(benchmark::State& state) {
  const Tree& t = Fixture();
  for (auto _ : state) {
    auto res = Render(t.jsonnet);
    if (!res || res->manifests.size() != 1000) {
      state.SkipWithError("unexpected result");
      return;
    }
    benchmark::DoNotOptimize(res);
  }
  Rate(state, 1000);
}
BENCHMARK(BM_Jsonnet1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Jsonnet program's cost split: the evaluator's fixed cost (an empty program), and the
// same 1,000 objects built with string concatenation instead of std.format ("%").
errors::Result<std::vector<nlohmann::json>> EvaluateProgram(const std::string& program) {
  const Tree& t = Fixture();
  std::string dir = t.root + "/program";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/p.jsonnet") << program;
  return FindManifests(log::WithField("application", "bench"), dir, t.root, {}, {}, {}, 0);
}

void BM_JsonnetEmptyProgram(benchmark::State& state) {
  for (auto _ : state) {
    auto objs = EvaluateProgram("[]");
    if (!objs) state.SkipWithError(objs.error().message().c_str());
    benchmark::DoNotOptimize(objs);
  }
}
BENCHMARK(BM_JsonnetEmptyProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jsonnet1000Concatenated(benchmark::State& state) {
  const std::string program =
      "[{apiVersion: 'v1', kind: 'ConfigMap', metadata: {name: 'gen-' + i, labels: {app: "
      "'web'}}, data: {index: '' + i}} for i in std.range(0, 999)]";
  for (auto _ : state) {
    auto objs = EvaluateProgram(program);
    if (!objs || objs->size() != 1000) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(objs);
  }
  Rate(state, 1000);
}
BENCHMARK(BM_Jsonnet1000Concatenated)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stage: walking the folder and reading every candidate file.
void BM_StageWalkAndRead(benchmark::State& state) {
  const Tree& t = Fixture();
  for (auto _ : state) {
    auto found = GetPotentiallyValidManifests(log::WithField("application", "bench"), t.yaml,
                                              t.root, false, "", "", 0);
    benchmark::DoNotOptimize(found);
  }
  Rate(state, Fixture().yaml_objects);
}
BENCHMARK(BM_StageWalkAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stage: splitting and parsing the YAML texts into objects.
void BM_StageParseYAML(benchmark::State& state) {
  const Tree& t = Fixture();
  auto found = GetPotentiallyValidManifests(log::WithField("application", "bench"), t.yaml, t.root,
                                            false, "", "", 0);
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& m : *found) n += engine::kube::SplitYAML(m.content).objects.size();
    benchmark::DoNotOptimize(n);
  }
  Rate(state, t.yaml_objects);
}
BENCHMARK(BM_StageParseYAML)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stage: marking each object with its tracking and writing it as compact JSON.
void BM_StageTrackAndWrite(benchmark::State& state) {
  const Tree& t = Fixture();
  std::vector<nlohmann::json> objects;
  for (int i = 0; i < t.yaml_objects; ++i) {
    objects.push_back(engine::kube::SplitYAML(ConfigMapYAML(i, 0)).objects.at(0));
  }
  auto tracking = vorn::NewResourceTracking();
  for (auto _ : state) {
    size_t bytes = 0;
    for (auto obj : objects) {
      (void)tracking->SetAppInstance(obj, "app.kubernetes.io/instance", "bench", "web",
                                     "annotation+label", "");
      bytes += obj.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  Rate(state, t.yaml_objects);
}
BENCHMARK(BM_StageTrackAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::reposerver::repository
