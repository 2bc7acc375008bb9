// Costs of the structured-merge path on built-in types: loading the compiled-in schema, reading
// a large Deployment as a typed value, its field set, and applies over many objects.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/diff/internal/fieldmanager/fieldmanager.h"
#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::engine::fieldmanager {
namespace {

using nlohmann::json;

// The VmRSS line is a label, blanks, a number and a unit; substr(6) drops the label, and stol
// skips the blanks and stops at the unit. Without that file or line the result is 0, and so is the
// difference of two readings.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A Deployment that sets about 300 fields: labels, annotations and containers with env,
// ports and resources.
json LargeDeployment(int index) {
  // The index changes the name and the image tag and nothing else, so two neighbouring indexes
  // differ in metadata.name and in the image of all six containers.
  json d = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}};
  d["metadata"]["name"] = "web-" + std::to_string(index);
  d["metadata"]["namespace"] = "default";
  for (int i = 0; i < 20; ++i) {
    d["metadata"]["labels"]["label-" + std::to_string(i)] = "v";
    d["metadata"]["annotations"]["note-" + std::to_string(i)] = "v";
  }
  d["spec"]["replicas"] = 3;
  d["spec"]["selector"]["matchLabels"]["app"] = "web";
  d["spec"]["template"]["metadata"]["labels"]["app"] = "web";
  json containers = json::array();
  for (int c = 0; c < 6; ++c) {
    json container = {{"name", "c" + std::to_string(c)},
                      {"image", "registry/image:" + std::to_string(index)},
                      {"args", {"--a", "--b"}}};
    for (int e = 0; e < 10; ++e) {
      container["env"].push_back({{"name", "ENV_" + std::to_string(e)}, {"value", "x"}});
    }
    container["ports"] = {{{"containerPort", 8080 + c}, {"name", "http"}},
                          {{"containerPort", 9090 + c}, {"protocol", "UDP"}}};
    container["resources"] = {{"limits", {{"cpu", "1"}, {"memory", "64Mi"}}},
                              {"requests", {{"cpu", "100m"}, {"memory", "32Mi"}}}};
    containers.push_back(std::move(container));
  }
  d["spec"]["template"]["spec"]["containers"] = std::move(containers);
  return d;
}

void BM_LoadBuiltInSchema(benchmark::State& state) {
  long before = ResidentKiB();
  // Declared outside the loop so that the last parser is still alive when the memory and the
  // counts are read. Each assignment releases the parser of the iteration before.
  std::shared_ptr<const smd::openapi::GvkParser> keep;
  for (auto _ : state) {
    auto doc = std::make_shared<json>(json::parse(scheme::OpenAPIDocument()));
    auto models = *smd::openapi::Models::FromDocument(doc);
    keep = *smd::openapi::GvkParser::New(smd::openapi::MakeUniqueModels(models).models);
    benchmark::DoNotOptimize(keep);
  }
  state.counters["rss_KiB_one_parser"] = static_cast<double>(ResidentKiB() - before);
  state.counters["types"] = static_cast<double>(keep->schema()->types().size());
  state.counters["kinds"] = static_cast<double>(keep->gvks().size());
}
BENCHMARK(BM_LoadBuiltInSchema)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ObjectToTyped(benchmark::State& state) {
  // Built ahead of the loop, so getting the parser is not part of the measured time.
  TypeConverter types(scheme::StaticParser());
  json d = LargeDeployment(0);
  for (auto _ : state) {
    auto typed = types.ObjectToTyped(d);
    benchmark::DoNotOptimize(typed);
  }
  // One more conversion after the loop yields the size of the field set, the number to set the
  // time against.
  state.counters["fields"] = static_cast<double>(types.ObjectToTyped(d)->ToFieldSet().Size());
}
BENCHMARK(BM_ObjectToTyped)->Unit(benchmark::kMicrosecond);

void BM_ToFieldSet(benchmark::State& state) {
  TypeConverter types(scheme::StaticParser());
  auto typed = *types.ObjectToTyped(LargeDeployment(0));
  for (auto _ : state) {
    auto set = typed.ToFieldSet();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ToFieldSet)->Unit(benchmark::kMicrosecond);

void BM_FieldsV1RoundTrip(benchmark::State& state) {
  TypeConverter types(scheme::StaticParser());
  auto set = types.ObjectToTyped(LargeDeployment(0))->ToFieldSet();
  for (auto _ : state) {
    // Both directions are timed together: the set is written as FieldsV1 text and the text is
    // parsed back into a set.
    auto back = FieldsToSet(*SetToFields(set));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_FieldsV1RoundTrip)->Unit(benchmark::kMicrosecond);

// Each object: live as the previous apply left it (with its managers), a config that changes the
// image and drops a label; the apply merges, checks conflicts and removes the dropped field.
void BM_Apply1000Objects(benchmark::State& state) {
  TypeConverter types(scheme::StaticParser());
  smd::merge::Updater updater;
  // Has the shape that BuildManagerIdentifier gives an Apply entry, which carries no apiVersion.
  // The timed Apply gets the same string, and so finds this manager's earlier set in the map.
  const std::string id = R"({"manager":"vuvedu","operation":"Apply"})";
  struct Object {
    smd::typed::TypedValue live, config;
    smd::fieldpath::ManagedFields managers;
  };
  std::vector<Object> objects;
  for (int i = 0; i < 1000; ++i) {
    json live = LargeDeployment(i);
    auto typed_live = *types.ObjectToTyped(live);
    smd::fieldpath::ManagedFields managers;
    // The set is taken from live, which still has label-3. This earlier ownership is what lets the
    // apply remove the label once the config drops it.
    managers[id] = {typed_live.ToFieldSet(), "apps/v1", true};
    managers[R"({"manager":"hpa","operation":"Update","apiVersion":"apps/v1"})"] = {
        smd::fieldpath::Set(), "apps/v1", false};
    managers.rbegin()->second.set.Insert({"f:spec", "f:replicas"});
    // For i = 0, live has image tag 0 and the config tag 1, along with the name web-1.
    json config = LargeDeployment(i + 1);
    config["metadata"]["labels"].erase("label-3");
    objects.push_back({typed_live, *types.ObjectToTyped(config), std::move(managers)});
  }
  for (auto _ : state) {
    for (const Object& o : objects) {
      // The inputs are const and the result is thrown away, so each pass applies the same configs
      // to the same live values.
      auto out = updater.Apply(o.live, o.config, "apps/v1", o.managers, id, true);
      benchmark::DoNotOptimize(out);
    }
  }
  // Ten passes in 0.2 s give 1000 * 10 / 0.2 = 50000 objects per second.
  state.counters["objects_per_s"] =
      benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Apply1000Objects)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::engine::fieldmanager
