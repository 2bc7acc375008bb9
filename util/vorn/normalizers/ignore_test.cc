/*
 * Runs the ignore normaliser on small JSON objects and compares what is left of them. Expected
 * objects are written by hand, except that jq deletions are held against a separate jq run of the
 * same expression and batches against single calls. A patch that fails still gives a successful
 * status, so tests of such failures also read the log, redirected into a string for the length of
 * a test. The last test covers the splitting of override keys alone.
 */
#include "util/vorn/normalizers/ignore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/jq/jq.h"
#include "util/log/log.h"
#include "util/vorn/normalizers/override_key.h"

namespace vuvedu::vorn::normalizers {
namespace {

using nlohmann::json;

// The label key holds a slash so that a pointer has to escape it, and the one-element container
// list lets a removal by index leave an empty array.
json Deployment() {
  return json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"shop","labels":{"a/b":"x"}},
    "spec":{"replicas":3,"template":{"spec":{"containers":[{"name":"c","image":"i"}]}}}})");
}

json ConfigMap() {
  return json::parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg"},"data":{"k":"v"}})");
}

// Captures the default logger at debug level for one test.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput(&out_);
    log::SetLevel(log::Level::kDebug);
  }
  ~LogCapture() {
    // The logger holds the address of out_, so it must be pointed elsewhere here, before the
    // member is destroyed. Stderr and info level are set outright, not restored, so captures
    // cannot be nested.
    log::SetOutput(&std::cerr);
    log::SetLevel(log::Level::kInfo);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Name and namespace stay empty, which matches any object; tests that need them set them on the
// result.
v1alpha1::ResourceIgnoreDifferences Rule(std::string group, std::string kind,
                                         std::vector<std::string> pointers,
                                         std::vector<std::string> jq = {}) {
  v1alpha1::ResourceIgnoreDifferences r;
  r.group = std::move(group);
  r.kind = std::move(kind);
  r.json_pointers = std::move(pointers);
  r.jq_path_expressions = std::move(jq);
  return r;
}

TEST(IgnoreNormalizerTest, RulesSelectAndRemove) {
  struct Case {
    std::string name;
    v1alpha1::ResourceIgnoreDifferences rule;
    json object;
    json want;
  };
  json no_replicas = Deployment();
  no_replicas["spec"].erase("replicas");
  json no_label = Deployment();
  no_label["metadata"]["labels"] = json::object();
  json no_container = Deployment();
  no_container["spec"]["template"]["spec"]["containers"] = json::array();
  json cm_no_data = ConfigMap();
  cm_no_data.erase("data");
  // YAML's `name: 2024` and `namespace: 7` are numbers: they read as no name and no namespace.
  json numbered = Deployment();
  numbered["metadata"]["name"] = 2024;
  numbered["metadata"]["namespace"] = 7;
  json numbered_no_replicas = numbered;
  numbered_no_replicas["spec"].erase("replicas");
  // The rule asks for the string "2024" but the object holds the number 2024, so the rule must not
  // match and replicas stays.
  auto named_2024 = Rule("apps", "Deployment", {"/spec/replicas"});
  named_2024.name = "2024";
  auto named = Rule("apps", "Deployment", {"/spec/replicas"});
  named.name = "other";
  auto in_ns = Rule("apps", "Deployment", {"/spec/replicas"});
  in_ns.namespace_ = "shop";
  // In the escaped pointer ~1 stands for a slash, so a~1b addresses the label a/b. A group of *
  // matches apps, while an empty group does not, which is why that case leaves the Deployment
  // whole.
  std::vector<Case> cases = {
      {"pointer", Rule("apps", "Deployment", {"/spec/replicas"}), Deployment(), no_replicas},
      {"escaped pointer", Rule("apps", "*", {"/metadata/labels/a~1b"}), Deployment(), no_label},
      {"array index", Rule("*", "*", {"/spec/template/spec/containers/0"}), Deployment(),
       no_container},
      {"missing path is left alone", Rule("apps", "Deployment", {"/spec/paused"}), Deployment(),
       Deployment()},
      {"empty group matches only the core group", Rule("", "*", {"/spec/replicas"}), Deployment(),
       Deployment()},
      {"empty group on a core kind", Rule("", "ConfigMap", {"/data"}), ConfigMap(), cm_no_data},
      {"other name", named, Deployment(), Deployment()},
      {"namespace", in_ns, Deployment(), no_replicas},
      {"number for a name", Rule("apps", "Deployment", {"/spec/replicas"}), numbered,
       numbered_no_replicas},
      {"number is no name", named_2024, numbered, numbered},
      {"jq path", Rule("apps", "Deployment", {}, {".spec.replicas"}), Deployment(), no_replicas},
      {"jq several paths", Rule("apps", "Deployment", {}, {".spec.replicas, .metadata.labels"}),
       Deployment(),
       [&] {
         // The comma hands both paths to one del, so a single expression removes replicas and
         // labels together.
         json j = no_replicas;
         j["metadata"].erase("labels");
         return j;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NewIgnoreNormalizer({c.rule}, {}, {});
    ASSERT_TRUE(n) << n.error().message();
    json obj = c.object;
    ASSERT_TRUE((*n)->Normalize(obj));
    EXPECT_EQ(obj, c.want);
  }
}

// A failed patch is no error to the caller: Normalize succeeds and the object stays whole. A jq
// failure leaves a log line, a pointer to an absent path does not.
TEST(IgnoreNormalizerTest, FailedPatchesLeaveTheObjectAndLogOnlyRealFailures) {
  struct Case {
    std::string name;
    v1alpha1::ResourceIgnoreDifferences rule;
    std::string logged;  // empty: nothing logged
  };
  // The second expression closes the wrapping del early: del(.spec.replicas), (.spec) is valid jq
  // with two outputs, the trimmed object and then its spec. Neither may replace the object.
  std::vector<Case> cases = {
      {"missing pointer", Rule("*", "*", {"/spec/nothing/here"}), ""},
      {"several outputs", Rule("*", "*", {}, {".spec.replicas), (.spec"}),
       "JQ patch returned multiple objects"},
      {"jq error", Rule("*", "*", {}, {R"(error("stop"))"}), "JQ patch returned error: stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto n = NewIgnoreNormalizer({c.rule}, {}, {});
    ASSERT_TRUE(n) << n.error().message();
    json obj = Deployment();
    ASSERT_TRUE((*n)->Normalize(obj));
    EXPECT_EQ(obj, Deployment());
    if (c.logged.empty()) {
      EXPECT_EQ(capture.text().find("Failed to apply normalization"), std::string::npos)
          << capture.text();
    } else {
      EXPECT_NE(capture.text().find("Failed to apply normalization: " + c.logged),
                std::string::npos)
          << capture.text();
    }
  }
}

// The first expression never yields a value, since last waits for the end of an endless range;
// only the time-out can end its run.
TEST(IgnoreNormalizerTest, EndlessJqIsCutAtTheTimeOut) {
  LogCapture capture;
  // The second patch still runs after the first timed out.
  auto n = NewIgnoreNormalizer({Rule("*", "*", {}, {"last(range(infinite))", ".spec.replicas"})},
                               {}, {std::chrono::milliseconds(300)});
  ASSERT_TRUE(n) << n.error().message();
  json obj = Deployment();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*n)->Normalize(obj));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(obj["spec"].contains("replicas")) << capture.text();
  EXPECT_NE(capture.text().find("JQ patch execution timed out (300ms)"), std::string::npos)
      << capture.text();
}

TEST(IgnoreNormalizerTest, BatchesGiveWhatSingleObjectsGive) {
  auto rule =
      Rule("*", "*", {"/spec/replicas"}, {".metadata.labels", R"(.data | select(.k == "v"))"});
  // Patch order shows in the result. The jq expression selects .data only while k is still "v"; if
  // the second rule's /data/k ran first, the select would pick nothing and an empty data object
  // would remain.
  auto n = NewIgnoreNormalizer({rule, Rule("", "ConfigMap", {"/data/k"})}, {}, {});
  ASSERT_TRUE(n) << n.error().message();
  // json() is null, which Normalize refuses; in the batch it must fail at index 2 without stopping
  // its neighbours.
  std::vector<json> objects = {Deployment(), ConfigMap(), json(), Deployment()};
  objects[3]["metadata"]["name"] = "api";
  std::vector<json> batch = objects;
  std::vector<json*> pointers;
  // The pointers refer to elements of batch, so it must not be resized before the call is done.
  for (auto& o : batch) pointers.push_back(&o);
  auto statuses = (*n)->NormalizeAll(pointers);
  ASSERT_EQ(statuses.size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    json single = objects[i];
    auto st = (*n)->Normalize(single);
    EXPECT_EQ(bool(st), bool(statuses[i]));
    EXPECT_EQ(batch[i], single);
  }
  EXPECT_FALSE(batch[1].contains("data"));
}

// Deleting the paths an expression selects must give, document by document, exactly what jq's
// own del(<expression>) gives: shifting array indices, paths under a deleted key, missing and
// null values, values read from the whole document, and what only jq can settle.
TEST(IgnoreNormalizerTest, JqDeletionsMatchJqItself) {
  // The shapes differ so that an expression can succeed on one document and fail on another within
  // one batch: the third has a number and a string where containers are expected, the fourth null
  // containers.
  const std::vector<json> docs = {
      Deployment(),
      json::parse(R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"a"},
        "spec":{"template":{"spec":{"containers":[
          {"name":"a","env":[{"name":"MODE","value":"x"},{"name":"B"},{"name":"MODE"}]},
          {"name":"b","env":[{"name":"MODE"}]},{"name":"c"}]}},"i":1,"pick":"b",
          "list":[0,1,2,3,4,5],"n":null,"x":{"y":{"z":1}}}})"),
      json::parse(R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"b"},
        "spec":{"template":5,"list":"text","x":null}})"),
      json::parse(R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"c"},
        "spec":{"template":{"spec":{"containers":null}},"list":[{"a":1},{"a":2}]}})"),
  };
  // Indices refer to the array before any deletion. On the second document [1, 3, 3, 10] turns
  // [0,1,2,3,4,5] into [0,2,4,5]: the repeated 3 counts once and 10 is out of range. The slice
  // [1:3] excludes its end and leaves [0,3,4,5], and [.spec.i] reads i = 1 from the document root.
  // The newline after the jq comment matters, as the comment would otherwise swallow the closing
  // parenthesis of del.
  const std::vector<std::string> expressions = {
      R"(.spec.template.spec.containers[].env[] | select(.name == "MODE"))",
      ".spec.template.spec.containers[]?.env[]?",
      ".spec.template.spec.containers",
      ".spec.missing.deeper",
      ".spec.list[1, 3, 3, 10]",
      ".spec.list[-1]",
      ".spec.list[1:3]",
      ".spec.list[.spec.i]",
      ".spec.x, .spec.x.y, .spec.x.y.z",
      ".spec.x.y.z, .spec.n.q",
      R"jq(.spec.template.spec.containers[] | select(.name == "\(.name | ascii_downcase)"))jq",
      ".spec # a comment )\n| .list",
      ".spec.list[] | select(. == 2 or .a == 2)",
      ".spec.list as $l | .spec.x",
      "paths(type == \"number\")",
      "..",
      ".",
      ".spec.n.a[0]",
      ".spec.x.y.z[0]",
      "getpath([\"spec\", \"x\", \"y\"])",
  };
  jq::Runner runner(1);
  for (const auto& expression : expressions) {
    auto n = NewIgnoreNormalizer({Rule("*", "*", {}, {expression})}, {}, {});
    ASSERT_TRUE(n) << expression << ": " << n.error().message();
    std::vector<json> batch = docs;
    std::vector<json*> pointers;
    for (auto& d : batch) pointers.push_back(&d);
    (void)(*n)->NormalizeAll(pointers);
    for (size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(expression + " on document " + std::to_string(i));
      auto run = runner.Run("del(" + expression + ")", docs[i].dump(), std::chrono::seconds(5));
      ASSERT_TRUE(run) << run.error().message();
      // Without an output, for instance after the jq error from indexing the string "text" with a
      // number, nothing was deleted, so the untouched document is the expected value.
      json want = run->status == jq::RunStatus::kOutput ? json::parse(run->text) : docs[i];
      EXPECT_EQ(batch[i], want);
      json single = docs[i];
      (void)(*n)->Normalize(single);
      EXPECT_EQ(single, want);
    }
  }
}

// Malformed rules are refused at build time, not at the first run. The first pointer lacks its
// leading slash; in the second, ~2 is no escape, as only ~0 and ~1 exist.
TEST(IgnoreNormalizerTest, BuildErrors) {
  EXPECT_FALSE(NewIgnoreNormalizer({Rule("*", "*", {"spec/replicas"})}, {}, {}));
  EXPECT_FALSE(NewIgnoreNormalizer({Rule("*", "*", {"/spec/~2"})}, {}, {}));
  auto jq = NewIgnoreNormalizer({Rule("*", "*", {}, {".spec[["})}, {}, {});
  ASSERT_FALSE(jq);
  EXPECT_NE(jq.error().message().find("compile error"), std::string::npos);
  // A default-constructed json is null. It is rejected even with no rules, so the check does not
  // depend on a match.
  json nothing;
  auto n = NewIgnoreNormalizer({}, {}, {});
  ASSERT_TRUE(n);
  auto st = (*n)->Normalize(nothing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid argument: unstructured is nil");
}

TEST(IgnoreNormalizerTest, OverridesAddRules) {
  // A kind alone means the core group, so "ConfigMap" reaches an object of apiVersion v1. The last
  // entry sets only managers and brings neither pointer nor expression.
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  overrides["apps/Deployment"].ignore_differences.json_pointers = {"/spec/replicas"};
  overrides["ConfigMap"].ignore_differences.jq_path_expressions = {".data"};
  overrides["a/b/c"].ignore_differences.json_pointers = {"/metadata"};
  overrides["*/*"].ignore_differences.managed_fields_managers = {"kube-controller-manager"};
  // The warning about the bad key is written while the normaliser is built, so the capture has to
  // begin before that.
  LogCapture capture;
  auto n = NewIgnoreNormalizer({}, overrides, {});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_NE(capture.text().find("override key must be <group>/<kind> or <kind>, got: 'a/b/c' "),
            std::string::npos)
      << capture.text();
  json d = Deployment();
  ASSERT_TRUE((*n)->Normalize(d));
  EXPECT_FALSE(d["spec"].contains("replicas"));
  EXPECT_TRUE(d.contains("metadata"));  // the bad key's rule matches no real resource
  json cm = ConfigMap();
  ASSERT_TRUE((*n)->Normalize(cm));
  EXPECT_FALSE(cm.contains("data"));
}

// Splitting does no matching, so * comes through as plain text. The space that ends the error text
// is part of the message.
TEST(OverrideKeyTest, Splits) {
  EXPECT_EQ(*GetGroupKindForOverrideKey("apps/Deployment"),
            (std::pair<std::string, std::string>{"apps", "Deployment"}));
  EXPECT_EQ(*GetGroupKindForOverrideKey("ConfigMap"),
            (std::pair<std::string, std::string>{"", "ConfigMap"}));
  EXPECT_EQ(*GetGroupKindForOverrideKey("*/*"), (std::pair<std::string, std::string>{"*", "*"}));
  auto bad = GetGroupKindForOverrideKey("a/b/c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "override key must be <group>/<kind> or <kind>, got: 'a/b/c' ");
}

}  // namespace
}  // namespace vuvedu::vorn::normalizers
