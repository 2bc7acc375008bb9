/*
 * Runs application generation end to end on sets written as YAML, and checks the applications, the
 * reason, the first error and the captured log. AppSet turns the YAML into a set, and Generate
 * runs it with a logger of its own, so no test sees another's lines. Further tests call the
 * template patch, the parameter text and the resource status functions directly. Statuses and
 * results are true on success, so EXPECT_TRUE on an error field means that nothing failed.
 */
#include "applicationset/controllers/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "applicationset/generators/registry.h"
#include "applicationset/status/status.h"
#include "util/yaml/yaml.h"

namespace vuvedu::applicationset::template_ {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Uses EXPECT and not ASSERT because the fatal form needs a function that returns void.
v1alpha1::ApplicationSet AppSet(std::string_view yaml) {
  auto parsed = yaml::ParseYAML(yaml);
  EXPECT_TRUE(parsed) << parsed.error().message();
  auto set = codec::FromJSONValue<v1alpha1::ApplicationSet>(*parsed);
  EXPECT_TRUE(set) << set.error().message();
  // A document of the wrong shape leaves a recorded failure and an empty set, so the caller still
  // gets a value.
  return set ? *set : v1alpha1::ApplicationSet{};
}

struct Run {
  GenerateResult result;
  std::string log;
};

// Passes no Kubernetes client and empty dependencies, so it suits only entries such as list and
// matrix that need neither.
Run Generate(const v1alpha1::ApplicationSet& set, std::size_t log_limit = 0) {
  std::ostringstream captured;
  log::Logger logger;
  logger.SetOutput(&captured);
  logger.SetOutputLimit(log_limit);
  utils::Render render;
  auto result = GenerateApplications(logger.WithField("applicationset", set.metadata.name), set,
                                     generators::GetGenerators({}), render, nullptr);
  // The text is copied out here because the stream and the logger that writes to it end with this
  // call.
  return {std::move(result), captured.str()};
}

// Keeps the order of the applications, so ElementsAre on the result also checks generation order.
std::vector<std::string> Names(const std::vector<v1alpha1::Application>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.metadata.name);
  return out;
}

// Made to be appended to a text that ends inside "spec:": the leading newline closes that line and
// the two-space indent makes "template" a sibling of "generators". The quotes stop YAML from
// reading the braces as a map. The namespace "elsewhere" should never survive generation.
constexpr char kTemplate[] = R"(
  template:
    metadata: {name: '{{name}}', namespace: elsewhere}
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: '{{name}}'}
      destination: {server: https://kubernetes.default.svc, namespace: ns})";

TEST(GenerateApplications, ReasonsAndTheFirstError) {
  // With no generator entries there is nothing to run, which counts as success: no applications,
  // an empty reason and a good status.
  auto none = Generate(AppSet("metadata: {name: s, namespace: vorncd}"));
  EXPECT_TRUE(none.result.applications.empty());
  EXPECT_EQ(none.result.reason, "");
  EXPECT_TRUE(none.result.error);

  // The matrix has one child and fails, while the list after it still gives its two applications.
  // Having the broken entry first proves that a failure does not end the run.
  auto entry_fails = Generate(AppSet(std::string(R"(
metadata: {name: s, namespace: vorncd}
spec:
  generators:
  - matrix: {generators: [{list: {elements: []}}]}
  - list: {elements: [{name: a}, {name: b}]})") +
                                     kTemplate));
  EXPECT_THAT(Names(entry_fails.result.applications), ElementsAre("a", "b"));
  EXPECT_EQ(entry_fails.result.reason, kApplicationGenerationFromParamsError);
  ASSERT_FALSE(entry_fails.result.error);
  EXPECT_EQ(entry_fails.result.error.error().message(),
            "found less than two generators, Matrix support only two");
  // The total counts applications and not entries: the broken matrix adds none, the list adds two.
  EXPECT_THAT(entry_fails.log, HasSubstr("generated 2 applications"));

  // One set fails to render; its siblings come out, in the set's namespace.
  auto set_fails = Generate(AppSet(std::string(R"(
metadata: {name: s, namespace: vorncd}
spec:
  goTemplate: true
  goTemplateOptions: [missingkey=error]
  generators:
  - list: {elements: [{name: a}, {other: x}, {name: c}]}
  template:
    metadata: {name: '{{ .name }}', namespace: elsewhere}
    spec:
      project: default
      destination: {server: https://kubernetes.default.svc, namespace: ns})")));
  // The middle set has no "name", and missingkey=error turns that into a failure where Go
  // templates would otherwise print a placeholder text.
  EXPECT_THAT(Names(set_fails.result.applications), ElementsAre("a", "c"));
  for (const auto& app : set_fails.result.applications)
    EXPECT_EQ(app.metadata.namespace_, "vorncd");
  EXPECT_EQ(set_fails.result.reason, kRenderTemplateParamsError);
  EXPECT_THAT(set_fails.log, HasSubstr("msg=\"error generating application from params\""));
  // The field lists all three sets of the entry's result, not just the one that failed, and is
  // quoted because it holds spaces.
  EXPECT_THAT(set_fails.log, HasSubstr("params=\"[map[name:a] map[other:x] map[name:c]]\""));

  // A set without entries renders the template as it is, without the resources finalizer.
  auto empty_set = Generate(AppSet(std::string(R"(
metadata: {name: s, namespace: vorncd}
spec:
  generators:
  - list: {elements: [{}]})") + kTemplate));
  ASSERT_EQ(empty_set.result.applications.size(), 1u);
  // The single element is an empty map, so there is nothing to replace and the placeholder stays
  // in the name as plain text.
  EXPECT_EQ(empty_set.result.applications[0].metadata.name, "{{name}}");
  EXPECT_EQ(empty_set.result.applications[0].metadata.namespace_, "vorncd");
  EXPECT_TRUE(empty_set.result.applications[0].metadata.finalizers.empty());
}

// The application starts with one value for each merge rule, and a single patch touches them all,
// so a rule that leaks into another field shows up here.
TEST(ApplyTemplatePatch, MergesAsTheApplicationDeclares) {
  v1alpha1::Application app;
  app.metadata.name = "a";
  app.metadata.labels = {{"keep", "1"}, {"drop", "1"}};
  app.metadata.finalizers = {"first", "second"};
  // This uid differs from the patch's "u2", so both owner references must remain; a plain list
  // replacement would leave one.
  app.metadata.owner_references.push_back(
      {.api_version = "v1", .kind = "K", .name = "o1", .uid = "u1"});
  app.spec.project = "default";
  app.spec.source = v1alpha1::ApplicationSource{.repo_url = "r", .path = "p"};
  app.spec.sources.push_back(v1alpha1::ApplicationSource{.repo_url = "s1"});
  auto patched = ApplyTemplatePatch(app, R"(
metadata:
  labels: {added: "2", drop: null}
  finalizers: [second, third]
  ownerReferences: [{apiVersion: v1, kind: K, name: o2, uid: u2}]
spec:
  project: other
  sources: [{repoURL: s2}]
  syncPolicy: {automated: {prune: true}})");
  ASSERT_TRUE(patched) << patched.error().message();
  // "keep" is not in the patch and stays, "drop" is null there and goes, and "added" is new.
  EXPECT_EQ(patched->metadata.labels,
            (std::map<std::string, std::string>{{"added", "2"}, {"keep", "1"}}));
  // "second" is on both sides and must come out once, with the application's own entries first.
  EXPECT_THAT(patched->metadata.finalizers, ElementsAre("first", "second", "third"));
  ASSERT_EQ(patched->metadata.owner_references.size(), 2u);
  EXPECT_EQ(patched->spec.project, "default");  // a patch never moves the project
  ASSERT_EQ(patched->spec.sources.size(), 1u);  // other lists are replaced
  EXPECT_EQ(patched->spec.sources[0].repo_url, "s2");
  // The patch names "sources" but not "source", so the single source must come through untouched.
  ASSERT_TRUE(patched->spec.source);
  EXPECT_EQ(patched->spec.source->path, "p");
  ASSERT_TRUE(patched->spec.sync_policy && patched->spec.sync_policy->automated);
  EXPECT_TRUE(patched->spec.sync_policy->automated->prune);

  // The bracket never closes, so the text fails at the conversion to JSON, and the message quotes
  // the patch.
  auto not_yaml = ApplyTemplatePatch(app, "spec: [unclosed");
  ASSERT_FALSE(not_yaml);
  EXPECT_THAT(
      not_yaml.error().message(),
      ::testing::StartsWith("error while converting template to json \"spec: [unclosed\": "));
  // This one is valid YAML, but the project is a list where a string belongs, so it gets past the
  // conversion and fails on its shape.
  auto wrong_shape = ApplyTemplatePatch(app, "spec: {project: [1]}");
  ASSERT_FALSE(wrong_shape);
  EXPECT_THAT(wrong_shape.error().message(), ::testing::StartsWith("invalid templatePatch "));
}

TEST(GenerateApplications, RendersTheTemplatePatchPerSet) {
  // The patch is a block scalar, so it stays plain text until rendering. "{{auto}}" has no quotes
  // inside it, so the string "true" becomes a YAML boolean once it is put in.
  auto run = Generate(AppSet(std::string(R"(
metadata: {name: s, namespace: vorncd}
spec:
  generators:
  - list: {elements: [{name: a, auto: "true"}]}
  templatePatch: |
    metadata: {labels: {from: '{{name}}'}}
    spec:
      project: changed
      syncPolicy: {automated: {selfHeal: {{auto}}}})") +
                             kTemplate));
  ASSERT_TRUE(run.result.error) << run.result.error.error().message();
  ASSERT_EQ(run.result.applications.size(), 1u);
  const auto& app = run.result.applications[0];
  EXPECT_EQ(app.metadata.labels.at("from"), "a");
  EXPECT_EQ(app.spec.project, "default");
  ASSERT_TRUE(app.spec.sync_policy && app.spec.sync_policy->automated);
  EXPECT_TRUE(app.spec.sync_policy->automated->self_heal);
  EXPECT_EQ(app.metadata.namespace_, "vorncd");  // neither template nor patch decides it
}

// A Matrix of two 100-element Lists with a broken template fails for each of its 10,000 sets:
// each line shows the sets cut to a few KiB, and the log stops growing at its limit, with the
// count of what it dropped, instead of holding gigabytes.
TEST(GenerateApplications, BoundsTheLogOfManyFailingSets) {
  // The comma after the last element is allowed in a YAML flow list.
  std::string elements;
  for (int i = 0; i < 100; ++i) elements += "{n: '" + std::to_string(i) + "'},";
  auto set = AppSet(R"(
metadata: {name: s, namespace: vorncd}
spec:
  goTemplate: true
  generators:
  - matrix:
      generators:
      - list: {elements: [)" +
                    elements + R"(]}
      - list: {elements: [)" +
                    elements + R"(]}
  template:
    metadata: {name: '{{ .n | nosuchfunction }}'}
    spec: {project: default})");
  constexpr std::size_t kLimit = 1 << 20;
  const auto started = std::chrono::steady_clock::now();
  std::ostringstream captured;
  log::Logger logger;
  logger.SetOutput(&captured);
  logger.SetOutputLimit(kLimit);
  utils::Render render;
  auto result = GenerateApplications(log::Entry(&logger), set, generators::GetGenerators({}),
                                     render, nullptr);
  // Writing out all the sets for every failure would mean 10,000 times 10,000, or 100 million, set
  // texts, so the time limit catches a cut that is made only after the full text is built.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.reason, kRenderTemplateParamsError);
  const std::string log = captured.str();
  EXPECT_LE(log.size(), kLimit);
  // The lower bound shows that the log really filled up; an almost empty one would pass the upper
  // bound as well.
  EXPECT_GT(log.size(), kLimit / 2);
  // Around 256 lines of 4 KiB fill 1 MiB, so well over 9,000 of the 10,000 failures have to be
  // dropped.
  EXPECT_GT(logger.DroppedLines(), 9000u);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Two fields of at most kParamsLogLimit each (params, generator), quoted.
    ASSERT_LT(line.size(), 3 * kParamsLogLimit) << line.substr(0, 200);
    if (line.find("error generating application from params") != std::string::npos) {
      ASSERT_THAT(line, HasSubstr(" more parameter sets)"));
    }
  }
}

TEST(ParamsLogText, CutsWithTheCountOfTheRest) {
  std::vector<json> sets(1000, json{{"key", std::string(20, 'x')}});
  // One set prints as "map[key:", 20 letters and "]", 29 bytes. With the opening bracket and the
  // spaces between, three sets end at byte 90 and the fourth runs past 100, so 1000 - 4 = 996 are
  // left over.
  const std::string text = ParamsLogText(sets, 100);
  EXPECT_TRUE(text.starts_with("[map[key:xxxx")) << text;
  EXPECT_THAT(text, ::testing::EndsWith(" ... (996 more parameter sets)"));
  // A null set prints as Go's nil, and a text under the default limit gets no tail.
  EXPECT_EQ(ParamsLogText({json{{"a", "b"}}, json()}), "[map[a:b] <nil>]");
}

// Follows the statuses through both steps: first a map by name from what the set has stored, then
// that map brought in line with the current applications.
TEST(ResourceStatus, EntriesReplacedAndDropped) {
  v1alpha1::ApplicationSet set;
  set.status.resources = {{.name = "gone", .status = "Synced"},
                          {.kind = "Old", .name = "kept", .status = "OutOfSync"},
                          {.kind = "Later", .name = "kept", .status = "Unknown"}};
  auto map = status::GetResourceStatusMap(set);
  // Three entries share two names, and the later "kept" wins. The size is checked first because
  // operator[] below would add an empty entry for a missing name.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["kept"].kind, "Later");

  v1alpha1::Application app;
  app.api_version = "dovivudu.re/v1alpha1";
  app.kind = "Application";
  app.metadata.name = "kept";
  app.metadata.namespace_ = "vorncd";
  app.status.sync.status = "Synced";
  app.status.health.status = "Healthy";
  // The map is moved in, so only the returned one may be read from here on. "gone" has no
  // application and drops out.
  auto built = status::BuildResourceStatus(std::move(map), {app});
  ASSERT_EQ(built.size(), 1u);
  const auto& kept = built.at("kept");
  // Group and version are the two sides of the slash in the application's API version.
  EXPECT_EQ(kept.group, "dovivudu.re");
  EXPECT_EQ(kept.version, "v1alpha1");
  EXPECT_EQ(kept.kind, "Application");
  EXPECT_EQ(kept.namespace_, "vorncd");
  // The application's "Synced" takes the place of the stored "Unknown".
  EXPECT_EQ(kept.status, "Synced");
  ASSERT_TRUE(kept.health);
  EXPECT_EQ(kept.health->status, "Healthy");
  EXPECT_EQ(kept.health->message, "");
}

}  // namespace
}  // namespace vuvedu::applicationset::template_
