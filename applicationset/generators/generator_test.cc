// The generator frame (Transform, template merge, values, flattening, requeue) and the List,
// Matrix and Merge generators through the registry.
#include "applicationset/generators/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applicationset/generators/merge.h"
#include "applicationset/generators/registry.h"
#include "applicationset/generators/test_appsets.h"
#include "test/env/scoped_env.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;
using testing::AppSet;
using testing::Entry;
using ::testing::HasSubstr;

// Answers its section with fixed sets, or fails.
class Fixed final : public Generator {
 public:
  // A non-empty `error` wins: the sets are then not returned.
  Fixed(std::vector<json> sets, std::string error = "")
      : sets_(std::move(sets)), error_(std::move(error)) {}
  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator*,
                                                   const v1alpha1::ApplicationSet&,
                                                   const kube::DynamicClient*) const override {
    if (!error_.empty()) return errors::Fail(errors::Error(error_));
    return sets_;
  }
  duration::Duration GetRequeueAfter(const v1alpha1::ApplicationSetGenerator&) const override {
    return duration::Duration(0);
  }
  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator&) const override {
    // With no template of its own, Transform starts from an empty one and fills it from the base.
    return nullptr;
  }

 private:
  std::vector<json> sets_;
  std::string error_;
};

// Joins the sets of every result in order, so a test can compare them without regard to the
// section they came from.
std::vector<json> Params(const TransformOutput& out) {
  std::vector<json> all;
  for (const auto& r : out.results) all.insert(all.end(), r.params.begin(), r.params.end());
  return all;
}

TEST(Transform, SectionsSelectorsAndFailures) {
  // The two sets differ so that a selector can pick out one: a.b is c or d, just the first has a
  // list, and the numbers fall on both sides of the change to exponent form (1e+06 against
  // 123456).
  const std::vector<json> sets = {
      json{{"a", {{"b", "c"}}}, {"l", {"x", "y"}}, {"n", 1e6}},
      json{{"a", {{"b", "d"}}}, {"n", 123456.0}},
  };
  // Git carries the same sets but also an error, so if they came through despite the failure the
  // count of results would show it.
  Registry registry{{"List", std::make_shared<Fixed>(sets)},
                    {"Git", std::make_shared<Fixed>(sets, "git broke")}};
  const auto appset = AppSet(true);
  struct Case {
    const char* name;
    const char* entry;
    // Counts results, not sets: one for each generator that succeeded, even if the selector drops
    // sets.
    size_t results;
    std::vector<json> kept;
    std::string error;  // substring; empty: none
  };
  // A selector without a section runs nothing and is no error. For the entry with list and git,
  // List runs first and its result stays beside the failure of Git, the second. The Bogus operator
  // fails while the selector is parsed, before a generator runs, hence no results. Quotes around y
  // and n keep them texts, as YAML 1.1 reads them bare as booleans.
  const Case cases[] = {
      {"selector only", "selector: {matchLabels: {a.b: c}}", 0, {}, ""},
      {"absent selector keeps all", "list: {}", 1, sets, ""},
      {"empty selector keeps all", "list: {}\nselector: {}", 1, sets, ""},
      {"nested key through the flat form",
       "list: {}\nselector: {matchLabels: {a.b: c}}",
       1,
       {sets[0]},
       ""},
      {"list positions", "list: {}\nselector: {matchLabels: {l.1: \"y\"}}", 1, {sets[0]}, ""},
      {"numbers as %v", "list: {}\nselector: {matchLabels: {\"n\": \"1e+06\"}}", 1, {sets[0]}, ""},
      {"short numbers stay whole",
       "list: {}\nselector: {matchLabels: {\"n\": \"123456\"}}",
       1,
       {sets[1]},
       ""},
      {"the first failing, the second kept", "list: {}\ngit: {repoURL: x}", 1, sets, "git broke"},
      {"a bad selector ends at once",
       "list: {}\nselector: {matchExpressions: [{key: a, operator: Bogus}]}",
       0,
       {},
       "error parsing label selector: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Transform(Entry(c.entry), registry, {}, appset, {}, nullptr);
    EXPECT_EQ(out.results.size(), c.results);
    EXPECT_EQ(Params(out), c.kept);  // unflattened, as the generator gave them
    if (c.error.empty()) {
      // The message is streamed when the expectation fails and not otherwise, so error() is not
      // read from a successful status.
      EXPECT_TRUE(out.error) << out.error.error().message();
    } else {
      ASSERT_FALSE(out.error);
      EXPECT_THAT(out.error.error().message(), HasSubstr(c.error));
    }
  }
}

// Follows two fields of the template: the name is set on both sides and the section's own wins,
// the project is set in the base alone and is filled in.
TEST(Transform, TwoSectionsInOrderEachWithItsTemplate) {
  Registry registry = GetGenerators({});
  auto entry = Entry(R"(
list:
  elements: [{name: l}]
  template: {metadata: {name: from-list}}
clusters: {selector: {matchLabels: {none: none}}})");
  v1alpha1::ApplicationSetTemplate base;
  base.metadata.name = "base";
  base.spec.project = "p";
  // The Cluster generator has no client here: it fails, and the List result stays.
  auto out = Transform(entry, registry, base, AppSet(false), {}, nullptr);
  // At least one, because just the List result is under test; it is at index 0 since List precedes
  // Clusters in GetRelevantGenerators.
  ASSERT_GE(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].template_.metadata.name, "from-list");
  EXPECT_EQ(out.results[0].template_.spec.project, "p");
  EXPECT_EQ(out.results[0].params, (std::vector<json>{json{{"name", "l"}}}));
}

TEST(MergeGeneratorTemplate, FillsWhatIsEmpty) {
  auto base = testing::FromYAML<v1alpha1::ApplicationSetTemplate>(R"(
metadata: {name: base, labels: {a: "1", b: "2", c: "3"}, finalizers: [f]}
spec:
  project: p
  source: {repoURL: r, path: base}
  destination: {server: s, namespace: ns})");
  // Each label shows one rule: a is set on both sides and stays x, b is empty here and takes 2
  // from the base, c is missing and gains 3. The source exists on both sides, so its path stays
  // own while repoURL comes from the base.
  auto own = testing::FromYAML<v1alpha1::ApplicationSetTemplate>(R"(
metadata: {name: own, labels: {a: "x", b: ""}}
spec:
  source: {path: own})");
  auto merged = MergeGeneratorTemplate(own, base);
  EXPECT_EQ(merged.metadata.name, "own");
  EXPECT_EQ(merged.metadata.labels,
            (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(merged.metadata.finalizers, std::vector<std::string>{"f"});
  EXPECT_EQ(merged.spec.project, "p");
  ASSERT_TRUE(merged.spec.source);
  EXPECT_EQ(merged.spec.source->path, "own");
  EXPECT_EQ(merged.spec.source->repo_url, "r");
  EXPECT_EQ(merged.spec.destination.server, "s");
  // The name alone: the set's desired state whole.
  auto named = MergeGeneratorTemplate(
      testing::FromYAML<v1alpha1::ApplicationSetTemplate>("metadata: {name: only}"), base);
  EXPECT_EQ(named.metadata.name, "only");
  EXPECT_EQ(named.spec, base.spec);
}

TEST(AppendTemplatedValues, SeesItsOwnParametersAndNoOtherValue) {
  // The map visits a before b, so {{values.a}} would resolve if values were added as they are
  // rendered. It must stay as written, since flat mode leaves a placeholder without a parameter in
  // place.
  const std::map<std::string, std::string> values = {{"a", "{{name}}-a"}, {"b", "{{values.a}}"}};
  json flat = {{"name", "dev"}};
  ASSERT_TRUE(AppendTemplatedValues(values, flat, false, {}));
  EXPECT_EQ(flat, (json{{"name", "dev"}, {"values.a", "dev-a"}, {"values.b", "{{values.a}}"}}));

  json go = {{"name", "dev"}};
  ASSERT_TRUE(AppendTemplatedValues({{"a", "{{ .name }}-a"}}, go, true, {}));
  EXPECT_EQ(go, (json{{"name", "dev"}, {"values", {{"a", "dev-a"}}}}));

  json broken = {{"name", "dev"}};
  // The action is left open, so rendering fails on its syntax; both prefixes of the message are
  // checked, the cause after them is not.
  auto st = AppendTemplatedValues({{"a", "{{ .name"}}, broken, true, {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("failed to replace templated string: failed to replace templated string "
                        "with rendered values: "));
}

TEST(GetDefaultRequeueAfter, ReadsTheEnvironmentWithinItsRange) {
  using namespace std::chrono_literals;
  // 500ms is below the lower bound of 1 second and 9000h above the upper one of 8760h, so both
  // give the default of 3 minutes, as does a text that is no duration; 10m is in range and is
  // used.
  const struct {
    const char* value;
    duration::Duration want;
  } cases[] = {{"500ms", 3min}, {"9000h", 3min}, {"10m", 10min}, {"nonsense", 3min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Set afresh for each case, which relies on the variable being read on every call and not
    // remembered.
    testenv::ScopedEnv env("VUVEDU_APPLICATIONSET_CONTROLLER_REQUEUE_AFTER", c.value);
    EXPECT_EQ(GetDefaultRequeueAfter(), c.want);
  }
}

// --- List, Matrix and Merge through the registry -----------------------------------------------

struct Generated {
  // May hold sets even when `error` is set, as sections that succeeded keep theirs.
  std::vector<json> params;
  std::string error;
};

// Runs the entry through the real registry with an empty base template, no inherited parameters
// and no cluster client, so it suits kinds that need none of them.
Generated Generate(std::string_view entry_yaml, bool go_template) {
  Registry registry = GetGenerators({});
  auto out = Transform(Entry(entry_yaml), registry, {}, AppSet(go_template), {}, nullptr);
  return {Params(out), out.error ? "" : out.error.error().message()};
}

TEST(ListGenerator, BothModes) {
  // In flat mode a number in `elements` is an error, while numbers from elementsYaml pass through:
  // 4 and 5 follow the three sets of `elements`. An element's own `values` map is spread over
  // dotted keys there, so p becomes values.p, and a `values` that is a text is refused. An empty
  // element gives a null set, which Transform passes on untouched because the entry has no
  // selector.
  const struct {
    const char* name;
    const char* entry;
    bool go_template;
    std::vector<json> want;
    std::string error;
  } cases[] = {
      {"flat: a number refused",
       "list: {elements: [{\"n\": 3}]}",
       false,
       {},
       "error parsing value as string"},
      {"text-template: the number kept",
       "list: {elements: [{\"n\": 3}]}",
       true,
       {json{{"n", 3.0}}},
       ""},
      {"flat: values become keys",
       "list: {elements: [{a: x, values: {p: '1', q: '2'}}]}",
       false,
       {json{{"a", "x"}, {"values.p", "1"}, {"values.q", "2"}}},
       ""},
      {"flat: values must be a map",
       "list: {elements: [{values: x}]}",
       false,
       {},
       "error parsing values map"},
      {"flat: an empty element is a null set", "list: {elements: [{}]}", false, {json()}, ""},
      {"elementsYaml after the elements",
       "list:\n  elements: [{a: '1'}, {a: '2'}, {a: '3'}]\n  elementsYaml: '[{b: 4}, {b: 5}]'",
       false,
       {json{{"a", "1"}}, json{{"a", "2"}}, json{{"a", "3"}}, json{{"b", 4.0}}, json{{"b", 5.0}}},
       ""},
      {"elementsYaml that is no list",
       "list: {elementsYaml: 'a: b'}",
       true,
       {},
       "error unmarshling decoded ElementsYaml "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Generate(c.entry, c.go_template);
    EXPECT_EQ(got.params, c.want);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_THAT(got.error, HasSubstr(c.error));
    }
  }
}

TEST(MatrixGenerator, CombinesTwoChildren) {
  // The first child varies slowest: two sets by three give six, all of a = 1 before a = 2. In the
  // rendering case the second child's text follows each set of the first, so {{c}}-web becomes
  // dev-web and then prod-web. Rendering also drops b: null, since maps lose their nulls in it.
  const struct {
    const char* name;
    const char* entry;
    bool go_template;
    // Where both children set a key, flat mode accepts equal values and refuses different ones,
    // whereas text-template mode joins nested maps and keeps the first child's value: y stays 1
    // and z is added.
    std::vector<json> want;
    // One child or three are refused by their count. A child with both list and matrix gives two
    // results from Transform, which ChildParams refuses. A Matrix at the third level is dropped,
    // which leaves its child entry without a relevant generator, hence no parameters.
    std::string error;
  } cases[] = {
      {"order: first child, then second",
       R"(matrix: {generators: [{list: {elements: [{a: '1'}, {a: '2'}]}},
                               {list: {elements: [{b: x}, {b: w}, {b: z}]}}]})",
       false,
       {json{{"a", "1"}, {"b", "x"}}, json{{"a", "1"}, {"b", "w"}}, json{{"a", "1"}, {"b", "z"}},
        json{{"a", "2"}, {"b", "x"}}, json{{"a", "2"}, {"b", "w"}}, json{{"a", "2"}, {"b", "z"}}},
       ""},
      {"flat: a conflict",
       "matrix: {generators: [{list: {elements: [{env: a}]}}, {list: {elements: [{env: b}]}}]}",
       false,
       {},
       "failed to combine string maps with merging params for the matrix generator: found "
       "duplicate key env with different value, a: a ,b: b"},
      {"flat: equal values once",
       "matrix: {generators: [{list: {elements: [{env: a}]}}, {list: {elements: [{env: a}]}}]}",
       false,
       {json{{"env", "a"}}},
       ""},
      {"text-template: nested maps joined, the first winning",
       R"(matrix: {generators: [{list: {elements: [{m: {x: '1', "y": '1'}}]}},
                               {list: {elements: [{m: {"y": '2', z: '2'}}]}}]})",
       true,
       {json{{"m", {{"x", "1"}, {"y", "1"}, {"z", "2"}}}}},
       ""},
      {"the second child rendered with each first set",
       R"(matrix: {generators: [{list: {elements: [{c: dev}, {c: prod}]}},
                               {list: {elements: [{app: '{{c}}-web'}]}}]})",
       false,
       {json{{"c", "dev"}, {"app", "dev-web"}}, json{{"c", "prod"}, {"app", "prod-web"}}},
       ""},
      {"the second child interpolated drops its nulls, as rendering does",
       R"(matrix: {generators: [{list: {elements: [{a: '1'}]}},
                               {list: {elements: [{b: null, c: x}]}}]})",
       false,
       {json{{"a", "1"}, {"c", "x"}}},
       ""},
      {"one child",
       "matrix: {generators: [{list: {elements: [{a: b}]}}]}",
       false,
       {},
       "found less than two generators, Matrix support only two"},
      {"three children",
       "matrix: {generators: [{list: {elements: []}}, {list: {elements: []}}, {list: {}}]}",
       false,
       {},
       "found more than two generators, Matrix support only two"},
      {"a child of two sections",
       R"(matrix: {generators: [
           {list: {elements: [{a: b}]},
            matrix: {generators: [{list: {elements: [{c: d}]}}, {list: {elements: [{e: f}]}}]}},
           {list: {}}]})",
       false,
       {},
       "found more than one generator in matrix.Generators"},
      {"a matrix in a matrix",
       R"(matrix: {generators: [
           {matrix: {generators: [{list: {elements: [{a: '1'}]}}, {list: {elements: [{b: '2'}]}}]}},
           {list: {elements: [{c: '3'}]}}]})",
       false,
       {json{{"a", "1"}, {"b", "2"}, {"c", "3"}}},
       ""},
      {"a third level is dropped",
       R"(matrix: {generators: [
           {matrix: {generators: [{matrix: {generators: [{list: {}}, {list: {}}]}},
                                  {list: {elements: [{b: '2'}]}}]}},
           {list: {elements: [{c: '3'}]}}]})",
       false,
       {},
       "child generator generated no parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Generate(c.entry, c.go_template);
    EXPECT_EQ(got.params, c.want);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_THAT(got.error, HasSubstr(c.error));
    }
  }
}

TEST(MergeGenerator, JoinsOnMergeKeys) {
  // The first child supplies the base sets. Server a is overridden to v = 2, b has no match and
  // stays as it was, and c exists in the second child alone and is dropped.
  const struct {
    const char* name;
    const char* entry;
    bool go_template;
    // In text-template mode the later child wins inside nested maps, the reverse of Matrix: x
    // stays 1 and y becomes 2.
    std::vector<json> want;
    // Missing merge keys are reported after the children have run, so a child that fails hides
    // that error: the text names generator 2 of 2. In the duplicate case both sets have server = a
    // and neither has the second key, which counts as null; the message lists the key names
    // sorted, not in the order of mergeKeys.
    std::string error;
  } cases[] = {
      {"overrides, a missing override, an extra set dropped",
       R"(merge:
           mergeKeys: [server]
           generators:
           - list: {elements: [{server: a, v: '1'}, {server: b, v: '1'}]}
           - list: {elements: [{server: a, v: '2'}, {server: c, v: '3'}]})",
       false,
       {json{{"server", "a"}, {"v", "2"}}, json{{"server", "b"}, {"v", "1"}}},
       ""},
      {"text-template: deep, the later child winning",
       R"(merge:
           mergeKeys: [server]
           generators:
           - list: {elements: [{server: a, m: {x: '1', "y": '1'}}]}
           - list: {elements: [{server: a, m: {"y": '2'}}]})",
       true,
       {json{{"server", "a"}, {"m", {{"x", "1"}, {"y", "2"}}}}},
       ""},
      {"no merge keys, after every child ran",
       R"(merge: {generators: [{list: {elements: [{a: b}]}}, {list: {elementsYaml: 'x: y'}}]})",
       false,
       {},
       "error getting param sets from generators: error getting params from generator 2 of 2: "},
      {"no merge keys",
       R"(merge: {generators: [{list: {elements: [{a: b}]}}, {list: {}}]})",
       false,
       {},
       "error getting param sets by merge key: no merge keys were specified, Merge requires at "
       "least one"},
      {"duplicate keys",
       R"(merge:
           mergeKeys: [server, absent]
           generators:
           - list: {elements: [{server: a}, {server: a}]}
           - list: {elements: []})",
       false,
       {},
       "the parameters from a generator were not unique by the given mergeKeys, Merge requires "
       "all param sets to be unique. Duplicate key was {\"absent\":null,\"server\":\"a\"}"},
      {"one child",
       "merge: {mergeKeys: [a], generators: [{list: {}}]}",
       false,
       {},
       "found less than two generators, Merge requires two or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Generate(c.entry, c.go_template);
    EXPECT_EQ(got.params, c.want);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_THAT(got.error, HasSubstr(c.error));
    }
  }
}

// The kinds that come later fail clearly instead of yielding nothing; hosting services stay
// refused while providers are off.
TEST(GetGenerators, KindsNotBuiltYetFailClearly) {
  GeneratorDeps deps;
  auto off = GetGenerators(deps);
  const struct {
    const char* entry;
    const Registry* registry;
    const char* error;
  } cases[] = {
      {"scmProvider: {github: {organization: x}}", &off, "scm providers are disabled"},
      {"pullRequest: {github: {owner: x, repo: r}}", &off,
       "failed to select pull request service provider: scm providers are disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto out = Transform(Entry(c.entry), *c.registry, {}, AppSet(false), {}, nullptr);
    ASSERT_FALSE(out.error);
    // Compared in full: the pull request generator puts its own prefix before the same cause, the
    // other does not.
    EXPECT_EQ(out.error.error().message(), c.error);
  }
}

TEST(CombinedRequeue, TheSmallestIntervalOfTheChildren) {
  Registry registry = GetGenerators({});
  // Three children are more than a Matrix accepts when it generates, yet each is asked for its
  // interval, as no parameters are generated here.
  auto entry = Entry(R"(
matrix:
  generators:
  - list: {elements: []}
  - git: {repoURL: x}
  - plugin: {configMapRef: {name: p}})");
  auto it = registry.find("Matrix");
  // Differs from the built-in default of 3 minutes, so the result shows that the variable was
  // read.
  testenv::ScopedEnv env("VUVEDU_APPLICATIONSET_CONTROLLER_REQUEUE_AFTER", "10m");
  // Plugin asks for 30 minutes, Git for the default: the smaller wins; List asks for none.
  EXPECT_EQ(GetGenerators({}).at("Matrix")->GetRequeueAfter(entry), std::chrono::minutes(10));
  // The zeros of both lists are passed over and the starting zero is returned, which means never.
  EXPECT_EQ(it->second->GetRequeueAfter(Entry("matrix: {generators: [{list: {}}, {list: {}}]}")),
            duration::Duration(0));
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
