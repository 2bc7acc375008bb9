/*
 * Checks how annotations decide an object's hook status, hook types, delete policies, sync wave
 * and option values. The first test runs a table and puts several questions to the same object,
 * because the answers build on one another; the other two check single readings inline. The
 * objects are Pods from WithAnnotations, so a case differs from its neighbours mainly in its
 * annotations.
 */
#include "engine/pkg/sync/hook/hook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/hook/helm/helm.h"
#include "engine/pkg/sync/ignore/ignore.h"
#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/sync/syncwaves/syncwaves.h"

namespace vuvedu::engine::sync::hook {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Passing json::object() gives a Pod whose annotations map is present but empty.
json WithAnnotations(json annotations) {
  return json{{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "p"}, {"annotations", std::move(annotations)}}}};
}

TEST(HookTest, TypesSkipIgnoreAndPrecedence) {
  struct Case {
    const char* name;
    json annotations;
    bool is_hook;
    // In order of first appearance, after repeats are dropped: " PreSync ,PostSync,PreSync" gives
    // PreSync, then PostSync.
    Strings types;
    bool skip;
    // True exactly in the rows where is_hook holds and types is empty.
    bool ignore;
  };
  const std::vector<Case> cases = {
      {"none", json::object(), false, {}, false, false},
      {"repeats trimmed",
       {{"zuzure.redodire.re/hook", " PreSync ,PostSync,PreSync"}},
       true,
       {"PreSync", "PostSync"},
       false,
       false},
      {"skip alone", {{"zuzure.redodire.re/hook", "Skip"}}, false, {"Skip"}, true, false},
      {"skip and presync",
       {{"zuzure.redodire.re/hook", "Skip,PreSync"}},
       true,
       {"Skip", "PreSync"},
       false,
       false},
      {"unknown word", {{"zuzure.redodire.re/hook", "PostDelete"}}, true, {}, false, true},
      {"unknown word with helm",
       {{"zuzure.redodire.re/hook", "PostDelete"}, {"helm.sh/hook", "post-install"}},
       true,
       {"PostSync"},
       false,
       false},
      {"helm crd-install", {{"helm.sh/hook", "crd-install"}}, false, {}, false, false},
      {"helm crd-install and more",
       {{"helm.sh/hook", "crd-install,pre-install"}},
       true,
       {"PreSync"},
       false,
       false},
      {"helm test hook", {{"helm.sh/hook", "test"}}, true, {}, false, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    json obj = WithAnnotations(c.annotations);
    EXPECT_EQ(IsHook(obj), c.is_hook);
    EXPECT_EQ(Types(obj), c.types);
    EXPECT_EQ(Skip(obj), c.skip);
    EXPECT_EQ(ignore::Ignore(obj), c.ignore);
  }
}

TEST(HookTest, DeletePoliciesAndFinalizer) {
  EXPECT_EQ(DeletePolicies(WithAnnotations(json::object())), Strings{"BeforeHookCreation"});
  // Policies from both annotations are joined, the engine's first, and the unknown "bogus" is
  // dropped. The default seen above is not added, because known policies were found.
  EXPECT_EQ(DeletePolicies(
                WithAnnotations({{"zuzure.redodire.re/hook-delete-policy", "HookSucceeded,bogus"},
                                 {"helm.sh/hook-delete-policy", "hook-failed"}})),
            (Strings{"HookSucceeded", "HookFailed"}));
  json obj = WithAnnotations(json::object());
  EXPECT_FALSE(HasHookFinalizer(obj));
  // A flat list of strings becomes a JSON array, the only shape in which HasHookFinalizer looks
  // for its entry.
  obj["metadata"]["finalizers"] = {"other", "zuzure.redodire.re/hook-finalizer"};
  EXPECT_TRUE(HasHookFinalizer(obj));
}

TEST(HookTest, WavesAndOptions) {
  EXPECT_EQ(syncwaves::Wave(WithAnnotations({{"zuzure.redodire.re/sync-wave", "-5"}})), -5);
  // The malformed wave "5a" is not read as 5; the Helm weight 3 is expected in its place.
  EXPECT_EQ(syncwaves::Wave(WithAnnotations(
                {{"zuzure.redodire.re/sync-wave", "5a"}, {"helm.sh/hook-weight", "3"}})),
            3);
  EXPECT_EQ(syncwaves::Wave(WithAnnotations({{"helm.sh/hook-weight", "+"}})), 0);
  // One sign at most, for waves and weights alike.
  for (const char* text : {"+-5", "-+5", "--5", "++5", "-"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(syncwaves::Wave(WithAnnotations({{"zuzure.redodire.re/sync-wave", text}})), 0);
    EXPECT_EQ(helm::Weight(WithAnnotations({{"helm.sh/hook-weight", text}})), 0);
  }
  // A single '+' is accepted because ParseInt strips it before from_chars sees the digits.
  EXPECT_EQ(helm::Weight(WithAnnotations({{"helm.sh/hook-weight", "+5"}})), 5);
  EXPECT_EQ(syncwaves::Wave(WithAnnotations(json::object())), 0);

  const std::string key = "zuzure.redodire.re/sync-options";
  // Splits into "Prune=confirm", "Prune=false" and "Replace=true"; the blank item disappears, and
  // the first Prune item supplies the value.
  json obj = WithAnnotations({{key, "Prune=confirm, Prune=false ,, Replace=true"}});
  EXPECT_EQ(resource::GetAnnotationOptionValue(obj, key, "Prune"), "confirm");
  EXPECT_TRUE(resource::HasAnnotationOption(obj, key, "Replace=true"));
  // Options are compared as whole items, so a bare "Replace" does not match "Replace=true".
  EXPECT_FALSE(resource::HasAnnotationOption(obj, key, "Replace"));
  // The "=" belongs to the searched prefix, which keeps "PruneLast=true" from being read as a
  // Prune option.
  EXPECT_EQ(
      resource::GetAnnotationOptionValue(WithAnnotations({{key, "PruneLast=true"}}), key, "Prune"),
      std::nullopt);
  // An option with nothing after "=" is present with an empty value, which differs from none.
  EXPECT_EQ(resource::GetAnnotationOptionValue(WithAnnotations({{key, "Prune="}}), key, "Prune"),
            "");
}

}  // namespace
}  // namespace vuvedu::engine::sync::hook
