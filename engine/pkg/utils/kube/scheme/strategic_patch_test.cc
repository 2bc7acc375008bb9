// Strategic merge patches with the built-in patch metadata, checked against kubectl, which
// applies them with Kubernetes' own code and needs no server for it (`kubectl patch --local`).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/registry.h"

namespace vuvedu::engine::scheme {
namespace {

using nlohmann::json;

// The shell returns non-zero both when the program is not found and when it fails. `--client`
// keeps the check from asking a server.
bool HaveKubectl() { return std::system("kubectl version --client >/dev/null 2>&1") == 0; }

// A private scratch folder, removed at the end.
class Scratch {
 public:
  // mkdtemp replaces the six X's in the buffer it is given, so it needs a writable string and not
  // a literal. It also creates the folder, open to the current user only.
  Scratch() {
    std::string tmpl = (std::filesystem::path(testing::TempDir()) / "smp-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the folder with all it holds, including whatever kubectl wrote below it as its home.
  ~Scratch() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// kubectl's result of applying `patch` to `object`, or its error output with a "!" prefix.
std::string KubectlPatch(const Scratch& dir, const json& object, const json& patch) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before kubectl reads it. Files of an earlier call are overwritten.
  std::ofstream(dir.path() + "/object.json") << object.dump();
  std::ofstream(dir.path() + "/patch.json") << patch.dump();
  // With HOME in the scratch folder, kubectl does not pick up the user's own home settings or
  // leave files there. The patch goes through a file because it holds quotes and `$patch`: the
  // shell does not expand the output of `$(cat ...)` again inside double quotes, so both arrive as
  // written. Error output joins standard output, so a failure's text can be returned.
  std::string command = "cd '" + dir.path() + "' && HOME='" + dir.path() +
                        "' kubectl patch --local -f object.json --type strategic "
                        "-p \"$(cat patch.json)\" -o json 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Failures of every sort begin with "!", which the compact JSON of an object cannot.
  if (!pipe) return "!popen failed";
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // Called after the read loop has reached the end of the output, so kubectl is never cut off
  // while still writing; it also collects the exit status.
  int status = ::pclose(pipe);
  // Covers a process ended by a signal as well as one that returned an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "!" + out;
  // Also catches a run that succeeded but mixed a warning into its output, which is then no longer
  // JSON.
  json parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return "!" + out;
  // Parsing and dumping again takes out kubectl's layout and sorts the keys, so the text can be
  // compared directly with a dump of our result.
  return parsed.dump();
}

// The object most cases start from. Container "a" has lists of different sorts: `env` merges by
// name, `ports` by `containerPort`, and `args` is replaced whole. What is absent counts too: cases
// about lists or maps the object lacks rely on there being no `tolerations`, `affinity` or
// `initContainers`, so adding one here changes what they test.
const json kDeployment = json::parse(R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "d", "finalizers": ["a", "b"], "labels": {"app": "x", "tier": "web"}},
  "spec": {
    "selector": {"matchLabels": {"app": "x"}},
    "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxSurge": 1}},
    "template": {
      "metadata": {"labels": {"app": "x"}},
      "spec": {
        "containers": [
          {"name": "a", "image": "a:1", "args": ["x", "y"],
           "env": [{"name": "E1", "value": "1"}, {"name": "E2", "value": "2"}],
           "ports": [{"containerPort": 80}, {"containerPort": 81}]},
          {"name": "b", "image": "b:1"}],
        "volumes": [{"name": "v", "emptyDir": {}}]}}}})");

// Its ports merge by `port`, not by the name they also have. It has no finalizers, which the case
// of repeated values in a list the object lacks depends on.
const json kService = json::parse(R"({
  "apiVersion": "v1", "kind": "Service", "metadata": {"name": "s"},
  "spec": {"selector": {"app": "x"},
           "ports": [{"name": "http", "port": 80}, {"name": "https", "port": 443}]}})");

// A Deployment whose finalizers repeat values (those of its pod template twice), with lists
// that are replaced whole.
const json kRepeats = json::parse(R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "d", "finalizers": ["f2", "f4", "f2"]},
  "spec": {"template": {
    "metadata": {"finalizers": ["a", "b", "a", "c", "d", "b", "e", "f", "g"]},
    "spec": {
    "containers": [{"name": "proxy", "image": "redis:7"}],
    "tolerations": [{"key": "a", "operator": "Exists"}],
    "dnsConfig": {"options": [{"name": "ndots", "value": "2"}]}}}}})");

// `count` texts `prefix`0, `prefix`1, ...
json Numbered(const std::string& prefix, int count) {
  // Starts as an array, so a count of 0 gives [] and not null.
  json out = json::array();
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A Deployment with 40 finalizers, the first repeated: past 32 items, the storage of a list
// read from JSON does not double.
const json kLongRepeats = [] {
  json out = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "d", "finalizers": ["a", "a"]}})");
  // Two copies of "a" and 38 numbered values make 40. The cases that use this object add 31 or 32
  // more, giving 71 and 72, one on each side of the point where the list runs out of room.
  for (const json& v : Numbered("v", 38)) out["metadata"]["finalizers"].push_back(v);
  return out;
}();

// A pod with the list fields of current releases.
const json kCurrentPod = json::parse(R"({
  "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
  "spec": {
    "schedulingGates": [{"name": "g1"}, {"name": "g2"}],
    "resourceClaims": [{"name": "gpu", "resourceClaimName": "a"}, {"name": "fpga",
                        "resourceClaimName": "b"}],
    "topologySpreadConstraints": [
      {"maxSkew": 1, "topologyKey": "zone", "whenUnsatisfiable": "DoNotSchedule"},
      {"maxSkew": 1, "topologyKey": "host", "whenUnsatisfiable": "ScheduleAnyway"}],
    "initContainers": [{"name": "proxy", "image": "p", "restartPolicy": "Always"}],
    "containers": [{"name": "a", "image": "a:1",
      "resizePolicy": [{"resourceName": "cpu", "restartPolicy": "NotRequired"},
                       {"resourceName": "memory", "restartPolicy": "RestartContainer"}],
      "resources": {"claims": [{"name": "gpu"}, {"name": "fpga"}]}}],
    "ephemeralContainers": [{"name": "debug", "image": "busybox"}]}})");

// Runs each patch through kubectl and through our merge and wants the same object. No expected
// results are written down: kubectl's answer, worked out at run time, is the expectation, so the
// outcome also depends on the kubectl installed.
TEST(StrategicMergePatch, MatchesKubectl) {
  // GTEST_SKIP returns from the test, so nothing below runs without kubectl and the test is
  // reported as skipped, not passed.
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  struct Case {
    std::string name;
    // A reference to one of the constants above, which outlive the table. An object built inside a
    // table entry would be gone by the time the loop reads it.
    const json& object;
    // Kept as text and parsed in the loop. List items keep the order written here; keys of a map
    // are sorted by the parse.
    std::string patch;
    // kubectl takes a map's removals from a list of values before or after its merge, from run
    // to run (mostly before, for a patch written with sorted keys): ours is one of its answers.
    bool varies = false;
  };
  // Some results worked out. Deleting container "b" leaves only "a". Retaining just `type` while
  // setting it to Recreate drops `rollingUpdate`, so the strategy ends as {"type":"Recreate"}.
  // Merging finalizers ["b","b","x"] into ["a","b"] leaves a, b and x once each. For the Service,
  // port 443 gains `targetPort` 8443 and keeps its name "https", while port 80 goes. Entries that
  // end in `true` allow for more than one right answer from kubectl.
  std::vector<Case> cases = {
      {"items merge by key; new items go ahead of the others", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"c","image":"c:1"},
           {"name":"a","image":"a:2"}]}}}})"},
      {"items the patch names keep their places among the others", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"z","image":"z"},
           {"name":"b","image":"b:2"},{"name":"0","image":"z"}]}}}})"},
      {"nested merged lists and null deleting a field", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","env":[{"name":"E2",
           "value":"two"},{"name":"E3","value":"3"}],"args":null}]}}}})"},
      {"an atomic list is replaced", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","args":["z"]}]}}}})"},
      {"$patch delete of an item", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"b","$patch":"delete"}]}}}})"},
      {"$patch replace of a list", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"$patch":"replace"},
           {"name":"z","image":"z"}]}}}})"},
      {"$patch replace of a map", kDeployment,
       R"({"metadata":{"labels":{"$patch":"replace","only":"this"}}})"},
      {"$patch delete of a map", kDeployment, R"({"spec":{"strategy":{"$patch":"delete"}}})"},
      {"$retainKeys drops the keys it does not list", kDeployment,
       R"({"spec":{"strategy":{"$retainKeys":["type"],"type":"Recreate"}}})"},
      {"$retainKeys inside a list item", kDeployment,
       R"({"spec":{"template":{"spec":{"volumes":[{"name":"v","$retainKeys":["name",
           "configMap"],"configMap":{"name":"cm"}}]}}}})"},
      {"primitive list: added and deleted values", kDeployment,
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a"],"finalizers":["c"]}})"},
      {"primitive list: duplicates merge", kDeployment,
       R"({"metadata":{"finalizers":["b","b","x"]}})"},
      {"$setElementOrder of a list of maps", kDeployment,
       R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"c"},
           {"name":"b"},{"name":"a"}],"containers":[{"name":"c","image":"c:1"}]}}}})"},
      {"$setElementOrder places items the list had before among the others", kDeployment,
       R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"b"},
           {"name":"c"}],"containers":[{"name":"c","image":"c:1"}]}}}})"},
      {"$setElementOrder of a primitive list", kDeployment,
       R"({"metadata":{"$setElementOrder/finalizers":["c","b"],"finalizers":["c"]}})"},
      {"$setElementOrder without list entries", kDeployment,
       R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"b"},
           {"name":"a"}]}}}})"},
      {"container ports merge by port", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","ports":[{"containerPort":81,
           "name":"m"},{"containerPort":82}]}]}}}})"},
      {"service ports merge by port", kService,
       R"({"spec":{"ports":[{"port":443,"targetPort":8443},{"port":80,"$patch":"delete"}]}})"},
      {"maps merge, null deletes", kService, R"({"spec":{"selector":{"app":null,"b":"c"}}})"},
      // List fields newer than the older document the patch metadata starts from.
      {"scheduling gates merge by name", kCurrentPod,
       R"({"spec":{"schedulingGates":[{"name":"g3"},{"name":"g1","$patch":"delete"}]}})"},
      {"resource claims merge by name", kCurrentPod,
       R"({"spec":{"resourceClaims":[{"name":"gpu","resourceClaimName":"c"},{"name":"x",
           "resourceClaimTemplateName":"t"}]}})"},
      {"resource claims keep only the keys a patch retains", kCurrentPod,
       R"({"spec":{"resourceClaims":[{"name":"gpu","$retainKeys":["name",
           "resourceClaimTemplateName"],"resourceClaimTemplateName":"t"}]}})"},
      {"topology spread constraints merge by topology key", kCurrentPod,
       R"({"spec":{"topologySpreadConstraints":[{"topologyKey":"zone","maxSkew":2},
           {"topologyKey":"rack","maxSkew":1,"whenUnsatisfiable":"DoNotSchedule"}]}})"},
      {"ephemeral containers merge by name", kCurrentPod,
       R"({"spec":{"ephemeralContainers":[{"name":"debug","image":"alpine"},{"name":"d2",
           "image":"x"}]}})"},
      {"a sidecar's restart policy merges into its init container", kCurrentPod,
       R"({"spec":{"initContainers":[{"name":"proxy","restartPolicy":null,"image":"q"}]}})"},
      {"resize policies are replaced whole", kCurrentPod,
       R"({"spec":{"containers":[{"name":"a","resizePolicy":[{"resourceName":"cpu",
           "restartPolicy":"RestartContainer"}]}]}})"},
      {"container resource claims are replaced whole", kCurrentPod,
       R"({"spec":{"containers":[{"name":"a","resources":{"claims":[{"name":"x"}]}}]}})"},
      // A merge key both deleted and named again in one list: the deletions go first, so the
      // item comes back as new, stored as the patch writes it, and items of its key merge.
      {"delete then patch: the item comes back new", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"b","$patch":"delete"},
           {"name":"b","image":"b:2"}]}}}})"},
      {"patch then delete: the item comes back new", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","ports":[
           {"containerPort":7000}]},{"name":"a","$patch":"delete"}]}}}})"},
      {"delete twice between patches of one key: the patches merge", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"log","args":["--only"]},
           {"name":"log","$patch":"delete"},{"name":"log","ports":[{"containerPort":1}],
           "image":null},{"name":"log","$patch":"delete"}]}}}})"},
      {"delete and patch in nested lists: kept, new and lacking", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","env":[{"name":"E1",
           "value":"x","valueFrom":null},{"name":"E1","$patch":"delete"}],"ports":[
           {"containerPort":80,"$patch":"delete"},{"containerPort":80,"name":"web"}]},
           {"name":"n","env":[{"name":"E","$patch":"delete"},{"name":"E","value":"1"}]}],
           "initContainers":[{"name":"i","env":[{"name":"E","$patch":"delete"},
           {"name":"E","value":null}]}]}}}})"},
      // Lists replaced whole: the object's list takes the patch's as written; a list the
      // object lacks drops the directive items, and nulls, of the patch.
      {"a replaced list the object lacks drops directive items", kDeployment,
       R"({"spec":{"template":{"spec":{"tolerations":[{"key":"z","operator":"Exists",
           "value":null},{"$patch":"delete","key":"a"},{"$patch":"replace"}]}}}})"},
      {"a replaced list the object has is stored as written", kRepeats,
       R"({"spec":{"template":{"spec":{"tolerations":[{"key":"z","operator":"Exists",
           "value":null},{"$patch":"delete","key":"a"}]}}}})"},
      {"replaced lists one level down", kRepeats,
       R"({"spec":{"template":{"spec":{"dnsConfig":{"options":[{"name":"a","value":null},
           {"$patch":"delete"}]},"affinity":{"nodeAffinity":{
           "requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[
           {"matchFields":[]},{"$patch":"delete"}]}}}}}}})"},
      // Lists of values merged by value: into a list the object has, each value once; a list
      // the object lacks is the patch's as written.
      {"repeated values in the object", kRepeats, R"({"metadata":{"finalizers":["f6","f1"]}})"},
      {"repeated values in the object and the patch", kRepeats,
       R"({"metadata":{"finalizers":["f8","f8","f4","f2"]}})"},
      {"repeated values in the patch, the object lacks the list", kService,
       R"({"metadata":{"finalizers":["f8","f8","f1"]}})"},
      {"repeated values with deletions", kRepeats,
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["f4"],"finalizers":["f5","f5"]}})"},
      // Where the object's list has room for the added values, the merge takes the repeats out
      // in that list, moving its last item into their places, and orders by the list so left.
      {"an added value takes the place of a repeat", kRepeats,
       R"({"metadata":{"finalizers":["f6"]}})"},
      {"repeats filled by added values and by the list's own last items", kRepeats,
       R"({"spec":{"template":{"metadata":{"finalizers":["x"]}}}})"},
      {"several added values, the last ones in the places of repeats", kRepeats,
       R"({"spec":{"template":{"metadata":{"finalizers":["x","y","z"]}}}})"},
      {"an order of repeated values", kRepeats,
       R"({"metadata":{"$setElementOrder/finalizers":["f2","f6"],"finalizers":["f6"]}})"},
      {"with an order, removals go after the merge", kRepeats,
       R"({"metadata":{"$setElementOrder/finalizers":["f6","f4"],
           "$deleteFromPrimitiveList/finalizers":["f6"],"finalizers":["f6"]}})"},
      {"a list of 40 values has room for 71", kLongRepeats,
       json({{"metadata", {{"finalizers", Numbered("x", 31)}}}}).dump()},
      {"a list of 40 values has no room for 72", kLongRepeats,
       json({{"metadata", {{"finalizers", Numbered("x", 32)}}}}).dump()},
      {"a list that lost values first has room for its old length", kRepeats,
       R"({"spec":{"template":{"metadata":{"$deleteFromPrimitiveList/finalizers":["g"],
           "finalizers":["x"]}}}})",
       true},
      {"a list that lost nothing first has no room", kRepeats,
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["f9"],"finalizers":["f6"]}})", true},
      // Values the object lacks: a new item of a list it has is stored as written, directives
      // and nulls included; a map or list it lacks loses its nulls, and the maps holding
      // "$patch", but keeps the other directives.
      {"directives in a new item", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"log",
           "$deleteFromPrimitiveList/args":["-a"],"args":["-a"],"$setElementOrder/env":[
           {"name":"E"}],"env":[{"name":"E","value":null}],"resources":{"$patch":"replace",
           "limits":{"cpu":null}}}],"volumes":[{"$retainKeys":["name","secret"],"name":"data",
           "secret":{"secretName":"s"}}]}}}})"},
      {"directives in a new item after its deletion", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","$patch":"delete"},
           {"name":"a","$deleteFromPrimitiveList/args":["x"],"args":["x"]}]}}}})"},
      {"directives in new maps at two depths", kDeployment,
       R"({"spec":{"template":{"spec":{"affinity":{"nodeAffinity":{"$retainKeys":["x"],
           "a":null,"b":{"c":null,"$retainKeys":["d"]}},"podAffinity":{"$patch":"delete"},
           "podAntiAffinity":{"$patch":"replace","x":1}},"containers":[{"name":"a",
           "resources":{"$deleteFromPrimitiveList/x":["y"],"limits":{"$retainKeys":["cpu"],
           "cpu":"1","memory":null}}}]}}}})"},
      {"directives in items of a list the object lacks", kDeployment,
       R"({"spec":{"template":{"spec":{"initContainers":[{"name":"i","env":null,
           "$deleteFromPrimitiveList/args":["-a"],"args":["-a","-b"],"$setElementOrder/env":[
           {"name":"b"},{"name":"a"}],"ports":[{"containerPort":1,"name":null}]},
           {"name":"i","image":"x"},{"name":"j","$patch":"delete"}]}}}})"},
      // An item named twice, first stored as written: the deletion items of its lists stay
      // after the other items when the second copy merges into them, placed by their keys.
      {"deletion items of a stored copy, placed by their keys", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"n","env":[{"name":"K",
           "$patch":"delete"},{"name":"A","value":"1"},{"name":"B","value":"2"}],"ports":[
           {"containerPort":9,"$patch":"delete"},{"containerPort":1},{"containerPort":2}]},
           {"name":"n","env":[{"name":"B","value":"3"}],"ports":[{"containerPort":2,
           "name":"x"}]}]}}}})"},
      {"a deletion item of a stored copy merged into and sharing its key", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"n","env":[{"name":"B",
           "$patch":"delete"},{"name":"A"},{"name":"B","value":"2"},{"name":"C"}]},
           {"name":"n","env":[{"name":"B","value":"3"}]},{"name":"n","env":[{"name":"C",
           "value":"c"}]}]}}}})"},
      {"deletion items of a stored copy and an order that names them", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"i","env":[{"name":"B",
           "value":"4"},{"name":"K","$patch":"delete"},{"name":"A","value":"1"}]},{"name":"i",
           "$setElementOrder/env":[{"name":"N"},{"name":"B"},{"name":"K"},{"name":"Z"}],
           "env":[{"name":"N","value":"12"}]}]}}}})"},
      {"other $patch items of a stored copy stand where they stood", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"n","env":[{"name":"K",
           "$patch":"replace"},{"name":"A"},{"name":"B"}]},{"name":"n","env":[{"name":"B",
           "value":"3"}]}]}}}})"},
      {"an ordered list the object lacks keeps its items as written", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"b","$setElementOrder/env":[
           {"name":"y"},{"name":"x"}],"env":[{"name":"y"},{"name":"x","value":null},
           {"name":"q","$patch":"delete"}]}]}}}})"},
  };
  // One folder serves all cases, which is sound because they run one after another and each call
  // writes both files anew.
  Scratch dir;
  for (const auto& c : cases) {
    // Adds the case's name to any failure reported in this round of the loop.
    SCOPED_TRACE(c.name);
    json patch = json::parse(c.patch);
    std::string want = KubectlPatch(dir, c.object, patch);
    // Stops the whole test with kubectl's own message: a patch kubectl refuses is a mistake in the
    // table, not a difference in results. A mismatch at the end of the loop is only an EXPECT, so
    // the later cases still run.
    ASSERT_FALSE(want.starts_with("!")) << want;
    // Looked up by the object's own kind, since the metadata says which of its lists merge, by
    // which key, and which are replaced.
    auto meta = PatchMetaFor(vuvedu::kube::GroupVersionKindOf(c.object));
    ASSERT_TRUE(meta);
    auto got = strategicpatch::StrategicMergePatch(c.object, patch, *meta);
    ASSERT_TRUE(got) << got.error().message();
    // Ours is kubectl's answer in most of its runs: a dozen runs that all differ from it
    // would mean we answer differently.
    for (int run = 1; c.varies && run < 12 && got->dump() != want; ++run) {
      // Asks kubectl again with the same input until its answer equals ours. With the first call
      // above, that makes at most 12 runs; cases not marked as varying get just the one.
      want = KubectlPatch(dir, c.object, patch);
    }
    // Compares text, so the order of list items has to match. Map keys are sorted in both dumps
    // and cannot cause a difference.
    EXPECT_EQ(got->dump(), want);
  }
}

// Patches we create, applied by kubectl, must give the object they were made for.
TEST(StrategicMergePatch, CreatedPatchesApplyInKubectl) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  // Builds a target object with a plain JSON merge patch, not with the strategic merge under test.
  // Its rules are simpler: null removes a key and any list is replaced whole, so finalizers
  // ["c","b"] become exactly that list.
  auto edit = [](const std::string& patch) {
    json out = kDeployment;
    out.merge_patch(json::parse(patch));
    return out;
  };
  // Swaps the container list and leaves the rest of the Deployment as it is, so any other
  // difference in a result comes from the patch.
  auto containers = [](const std::string& list) {
    json out = kDeployment;
    out["spec"]["template"]["spec"]["containers"] = json::parse(list);
    return out;
  };
  struct Case {
    std::string name;
    json original, modified;
    // Entries with two objects leave this out, and a default json value is null; the loop picks
    // two-way or three-way by that.
    json current;  // for three-way patches; null for two-way
    json want;     // for three-way patches
  };
  // The first target goes from containers a, b to c, a:2. Its patch has to add "c" ahead of "a",
  // delete "b", and inside "a" remove `args`, the variable E1 and port 80. In the volume case "v"
  // moves from `emptyDir` to `configMap`; merging by name alone would leave it with both sources,
  // so the old one has to be dropped. The three-way entry changes the image to a:2 and drops E2,
  // while the current object has gained a label that neither original nor modified knows.
  std::vector<Case> cases = {
      {"items changed, added, removed and reordered", kDeployment,
       containers(R"([{"name": "c", "image": "c:1"}, {"name": "a", "image": "a:2",
           "env": [{"name": "E2", "value": "2"}], "ports": [{"containerPort": 81}]}])")},
      {"primitive list values removed, added and reordered", kDeployment,
       edit(R"({"metadata": {"finalizers": ["c", "b"]}})")},
      {"maps and scalars", kDeployment,
       edit(R"({"metadata": {"labels": {"tier": null, "new": "x"}}, "spec": {"strategy":
           {"type": "Recreate", "rollingUpdate": null}}})")},
      {"volume sources swapped (retainKeys)", kDeployment,
       edit(R"({"spec": {"template": {"spec": {"volumes": [{"name": "v",
           "configMap": {"name": "cm"}}]}}}})")},
      {"three-way: what only current has stays, what the config dropped goes", kDeployment,
       containers(R"([{"name": "a", "image": "a:2", "args": ["x", "y"],
           "env": [{"name": "E1", "value": "1"}], "ports": [{"containerPort": 80},
           {"containerPort": 81}]}, {"name": "b", "image": "b:1"}])"),
       edit(R"({"metadata": {"labels": {"injected": "yes"}}})"), json()},
  };
  // Relies on the three-way case being the last entry. A case added after it would get this `want`
  // instead, and the three-way case would be left with a null one.
  cases.back().want = cases.back().modified;
  // The label is only in the current object. It is neither wanted nor dropped by the
  // configuration, so it must still be there after the patch.
  cases.back().want["metadata"]["labels"]["injected"] = "yes";
  Scratch dir;
  // Fetched once, since every case here is a Deployment.
  auto meta = PatchMetaFor({"apps", "v1", "Deployment"});
  ASSERT_TRUE(meta);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool three_way = !c.current.is_null();
    auto patch = three_way ? strategicpatch::CreateThreeWayMergePatch(c.original, c.modified,
                                                                      c.current, *meta, true)
                           : strategicpatch::CreateTwoWayMergePatch(c.original, c.modified, *meta);
    ASSERT_TRUE(patch) << patch.error().message();
    // A three-way patch is meant for the object as it stands now; a two-way patch for the original
    // it was computed from.
    const json& base = three_way ? c.current : c.original;
    const json& want = three_way ? c.want : c.modified;
    std::string applied = KubectlPatch(dir, base, *patch);
    // A kubectl failure shows up here too, as text starting with "!" that cannot equal the
    // expected dump. The patch is printed because the fault may lie in its making rather than in
    // its use.
    EXPECT_EQ(applied, want.dump()) << "patch: " << patch->dump();
    // The same patch through our own merge. If kubectl's check passes and this one fails, the
    // merge is at fault and not the patch.
    auto ours = strategicpatch::StrategicMergePatch(base, *patch, *meta);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(ours->dump(), want.dump());
  }
  // Equal objects give an empty patch, not null and not an error; callers can tell from "{}" that
  // there is nothing to change.
  auto none = strategicpatch::CreateTwoWayMergePatch(kDeployment, kDeployment, *meta);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "{}");
}

}  // namespace
}  // namespace vuvedu::engine::scheme
