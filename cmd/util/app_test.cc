/*
 * Checks how command-line flags change an application spec. Apply registers the flags on a fresh
 * command, parses the arguments, decodes a spec from JSON and lets SetAppSpecOptions edit it in
 * place; the table test then compares the outcome with an expected spec, also given as JSON.
 * Values that end the process are run as death tests. The last test calls SetParameterOverrides
 * directly, without any flags.
 */
#include "cmd/util/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"

namespace vuvedu::cmd::util {
namespace {

// A desired state given and expected as JSON, so cases read like the records users write.
v1alpha1::ApplicationSpec Spec(const std::string& json) {
  return codec::FromJSON<v1alpha1::ApplicationSpec>(json).value();
}

struct Applied {
  v1alpha1::ApplicationSpec spec;
  // What SetAppSpecOptions returned: zero when no flag was given, nonzero otherwise, even if the
  // flag left the spec as it was.
  int visited = 0;
};

// A position of 0 names no particular source; in a list of sources positions count from 1, so 2
// edits the second entry.
Applied Apply(const std::vector<std::string>& args, const std::string& spec_json,
              int position = 0) {
  pcli::Command cmd;
  cmd.use = "set";
  AppOptions opts;
  AddAppFlags(cmd, opts);
  // Parsing fills opts through the registration above, so AddAppFlags has to run first and opts
  // has to stay alive until SetAppSpecOptions has read it.
  auto rest = cmd.Flags().Parse(args);
  EXPECT_TRUE(rest.has_value()) << rest.error().message();
  Applied out{Spec(spec_json)};
  out.visited = SetAppSpecOptions(cmd.Flags(), out.spec, opts, position);
  return out;
}

TEST(SetAppSpecOptionsTest, AppliesOnlyChangedFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Where this spec has neither source nor sources, the expected one gains a source, which stays
    // empty if no flag fills it.
    std::string before;
    std::string after;
  };
  // Skipping of CRDs is already on here, so the row passing an explicit false shows that false is
  // not written over it.
  const std::string helm_src = R"({"source":{"repoURL":"r","helm":{"skipCrds":true}}})";
  // Flags are applied in a fixed order, not as typed. In "plugin before env" the plugin name comes
  // second on the command line but is applied first: it discards the old block with B=2, and A=1
  // is then added to the new one. Likewise --sync-policy auto starts a fresh automated block,
  // dropping prune, before --auto-prune sets it again. Parameters are keyed by name, so a=1 from
  // --helm-set followed by a=2 from --helm-set-string leaves one entry with value 2 and
  // forceString.
  const Case cases[] = {
      {"no flag leaves the application spec alone", {}, helm_src, helm_src},
      {"env only counts", {"--env", "x"}, helm_src, helm_src},
      {"explicit false does not switch a helm option off",
       {"--helm-skip-crds=false"},
       helm_src,
       helm_src},
      {"explicit false adds no helm block",
       {"--helm-skip-crds=false"},
       R"({"source":{"repoURL":"r"}})",
       R"({"source":{"repoURL":"r"}})"},
      {"directory recurse false keeps the block",
       {"--directory-recurse=false"},
       R"({"source":{"repoURL":"r","directory":{"recurse":true}}})",
       R"({"source":{"repoURL":"r","directory":{}}})"},
      {"plugin before env",
       {"--plugin-env", "A=1", "--config-management-plugin", "p"},
       R"({"source":{"repoURL":"r","plugin":{"name":"old","env":[{"name":"B","value":"2"}]}}})",
       R"({"source":{"repoURL":"r","plugin":{"name":"p","env":[{"name":"A","value":"1"}]}}})"},
      {"policy auto drops earlier prune",
       {"--sync-policy", "auto"},
       R"({"syncPolicy":{"automated":{"prune":true}}})",
       R"({"source":{},"syncPolicy":{"automated":{}}})"},
      {"policy auto with auto-prune keeps prune",
       {"--sync-policy", "auto", "--auto-prune"},
       R"({"syncPolicy":{"automated":{"prune":true}}})",
       R"({"source":{},"syncPolicy":{"automated":{"prune":true}}})"},
      {"auto-prune alone adds a disabled automated block",
       {"--auto-prune"},
       R"({})",
       R"({"source":{},"syncPolicy":{"automated":{"prune":true,"enabled":false}}})"},
      {"policy none removes an otherwise empty policy",
       {"--sync-policy", "none"},
       R"({"syncPolicy":{"automated":{"selfHeal":true}}})",
       R"({"source":{}})"},
      {"retry limit writes the default backoff",
       {"--sync-retry-limit", "3"},
       R"({})",
       R"({"source":{},"syncPolicy":{"retry":{"limit":3,"backoff":{"duration":"5s","factor":2,"maxDuration":"3m0s"}}}})"},
      {"retry limit zero keeps an empty policy",
       {"--sync-retry-limit", "0"},
       R"({"syncPolicy":{"retry":{"limit":2}}})",
       R"({"source":{},"syncPolicy":{}})"},
      {"removing the only sync option removes the policy",
       {"--sync-option", "!Prune=false"},
       R"({"syncPolicy":{"syncOptions":["Prune=false"]}})",
       R"({"source":{}})"},
      {"ext var without value",
       {"--jsonnet-ext-var-str", "a"},
       R"({})",
       R"({"source":{"directory":{"jsonnet":{"extVars":[{"name":"a","value":""}]}}}})"},
      {"spec fields and helm values",
       {"--project", "p", "--dest-namespace", "ns", "--revision-history-limit", "3", "--helm-set",
        "a=1", "--helm-set-string", "a=2", "--values", "v.yaml"},
       R"({})",
       R"({"source":{"helm":{"valueFiles":["v.yaml"],"parameters":[{"name":"a","value":"2","forceString":true}]}},"destination":{"namespace":"ns"},"project":"p","revisionHistoryLimit":3})"},
      {"second of several sources",
       {"--repo", "new"},
       R"({"sources":[{"repoURL":"a"},{"repoURL":"b"}]})",
       R"({"sources":[{"repoURL":"a"},{"repoURL":"new"}]})"},
      {"hydrator flags leave the source alone",
       {"--dry-source-repo", "d", "--hydrate-to-branch", "h", "--sync-source-branch", "s"},
       R"({"source":{"repoURL":"r"}})",
       R"({"source":{"repoURL":"r"},"sourceHydrator":{"drySource":{"repoURL":"d"},"syncSource":{"targetBranch":"s"},"hydrateTo":{"targetBranch":"h"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is recognised by its name, so renaming it there without changing this comparison
    // would run it with position 0.
    auto got = Apply(c.args, c.before, c.name == "second of several sources" ? 2 : 0);
    // The expected text is decoded and encoded just like the result, so fields that encoding
    // leaves out or fills in are treated alike on both sides; comparing parsed JSON makes the
    // order of keys irrelevant.
    EXPECT_EQ(nlohmann::json::parse(codec::ToJSON(got.spec)),
              nlohmann::json::parse(codec::ToJSON(Spec(c.after))));
    // Flags without effect on the spec, such as --env x or --helm-skip-crds=false, must still be
    // counted, so a caller can tell "nothing given" from "nothing changed".
    EXPECT_EQ(got.visited == 0, c.args.empty());
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the child
// processes away from threads that other tests may start.
TEST(SetAppSpecOptionsDeathTest, BadValuesEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    // Matched as a regular expression against stderr, hence the escaped brackets around -1.
    std::string message;
  };
  const Case cases[] = {
      {{"--sync-policy", "sometimes"}, "Invalid sync-policy: sometimes"},
      {{"--sync-retry-limit", "-1"}, "Invalid sync-retry-limit \\[-1\\]"},
      {{"--helm-set", "novalue"}, "expected helm parameter of the form"},
      {{"--kustomize-replica", "web"}, "expected parameter of the form: name=count"},
      {{"--plugin-env", "X"}, "expected env entry of the form: param=value but received: X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(Apply(c.args, "{}"), ::testing::ExitedWithCode(1), c.message);
  }
  // A malformed label is reported with status 20, unlike the status 1 of the table above, so it
  // needs a check of its own.
  EXPECT_EXIT(Apply({"--kustomize-common-label", "a=b=c"}, "{}"), ::testing::ExitedWithCode(20),
              "labels should have key=value, but instead got: a=b=c");
}

TEST(SetParameterOverridesTest, OnlyHelmSourcesTakeParameters) {
  v1alpha1::Application app;
  app.spec.source.emplace();
  // The source has no type yet, and the leading key=value entry lets it become a Helm source.
  // "broken" has no equals sign and is passed over, and the second image.tag replaces the first,
  // leaving one parameter with value v3.
  SetParameterOverrides(app, {"image.tag=v2", "broken", "image.tag=v3"}, 0);
  ASSERT_TRUE(app.spec.source->helm);
  ASSERT_EQ(app.spec.source->helm->parameters.size(), 1u);
  EXPECT_EQ(app.spec.source->helm->parameters[0].value, "v3");

  v1alpha1::Application fresh;
  fresh.spec.source.emplace();
  // A lone entry without an equals sign does not turn an untyped source into a Helm one. The call
  // runs in a child process, so fresh is unchanged here when the next step adds a kustomize block.
  EXPECT_EXIT(SetParameterOverrides(fresh, {"name"}, 0), ::testing::ExitedWithCode(1),
              "Parameters can only be set against Helm applications");
  // The kustomize block settles the type of the source, so even the well-formed "a=b" is refused.
  fresh.spec.source->kustomize.emplace().name_prefix = "x";
  EXPECT_EXIT(SetParameterOverrides(fresh, {"a=b"}, 0), ::testing::ExitedWithCode(1),
              "Parameters can only be set against Helm applications");
}

}  // namespace
}  // namespace vuvedu::cmd::util
