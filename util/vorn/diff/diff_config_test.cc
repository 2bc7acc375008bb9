/*
 * Tests the builder's validation, reads of cached diffs through a finished configuration, and the
 * merging of ignore rules. Validation runs as a table of builder steps with the expected error.
 * The cache test keeps one in-memory cache and looks at it through two configurations, one with
 * caching on and one with it off. The merging test checks the contents and the order of the
 * combined lists.
 */
#include "util/vorn/diff/diff_config.h"

#include <gtest/gtest.h>

#include "util/cache/appstate/appstate.h"
#include "util/cache/inmemory.h"
#include "util/vorn/diff/ignore_diff_config.h"

namespace vuvedu::vorn::diff {
namespace {

using namespace std::chrono_literals;

// Validate merely asks whether a runner is present, so the result of Run plays no part in these
// tests.
class FakeDryRunner : public engine::diff::ServerSideDryRunner {
 public:
  errors::Result<std::string> Run(const context::Context&, const nlohmann::json&,
                                  const std::string&) const override {
    return std::string("{}");
  }
};

TEST(DiffConfigBuilderTest, Validation) {
  auto state = cache::appstate::NewCache(cache::NewCache(cache::NewInMemoryCache(0s)), 1h);
  const std::string prefix = "diffConfig validation error: ";
  struct Case {
    std::string name;
    // Receives the builder by reference; the With methods change it in place, so the returned
    // reference can be dropped.
    std::function<void(DiffConfigBuilder&)> build;
    std::string error;  // empty: valid
  };
  // A {} passed for an optional parameter is the null optional, so these cases rely on
  // WithDiffSettings storing it as empty. Where neither cache nor no-cache is chosen, the AppName
  // error is expected because it is checked before StateCache.
  std::vector<Case> cases = {
      {"fresh builder", [](DiffConfigBuilder&) {}, "ResourceIgnoreDifferences can not be nil"},
      {"null settings become empty",
       [](DiffConfigBuilder& b) { b.WithDiffSettings(std::nullopt, std::nullopt, false, {}).WithNoCache(); },
       ""},
      {"cache without name",
       [&](DiffConfigBuilder& b) { b.WithDiffSettings({}, {}, false, {}).WithCache(state, ""); },
       "AppName must be set when retrieving from cache"},
      {"cache without state",
       [](DiffConfigBuilder& b) { b.WithDiffSettings({}, {}, false, {}).WithCache(nullptr, "app"); },
       "StateCache must be set when retrieving from cache"},
      {"neither cache nor no-cache",
       [](DiffConfigBuilder& b) { b.WithDiffSettings({}, {}, false, {}); },
       "AppName must be set when retrieving from cache"},
      {"no-cache wins",
       [](DiffConfigBuilder& b) { b.WithDiffSettings({}, {}, false, {}).WithCache(nullptr, "").WithNoCache(); },
       ""},
      {"server-side without dry runner",
       [](DiffConfigBuilder& b) {
         // WithNoCache gets past the cache checks, which come first and would otherwise hide the
         // dry runner error.
         b.WithDiffSettings({}, {}, false, {}).WithNoCache().WithServerSideDiff(true);
       },
       "serverSideDryRunner must be set when using server side diff"},
      {"server-side with dry runner",
       [](DiffConfigBuilder& b) {
         b.WithDiffSettings({}, {}, false, {})
             .WithNoCache()
             .WithServerSideDiff(true)
             .WithServerSideDryRunner(std::make_shared<FakeDryRunner>());
       },
       ""},
      {"cache with both", [&](DiffConfigBuilder& b) { b.WithDiffSettings({}, {}, false, {}).WithCache(state, "app"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder per case matters: the settings live in a record that stays with the builder,
    // so reuse would carry one case's flags into the next.
    auto builder = NewDiffConfigBuilder();
    c.build(builder);
    auto config = builder.Build();
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
      EXPECT_TRUE((*config)->IgnoreMutationWebhook());
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), prefix + c.error);
    }
  }
}

TEST(DiffConfigTest, DiffFromCache) {
  auto state = cache::appstate::NewCache(cache::NewCache(cache::NewInMemoryCache(0s)), 1h);
  // The builder is a temporary and is gone after this statement; the configuration keeps the
  // shared record alive.
  auto config = NewDiffConfigBuilder().WithDiffSettings({}, {}, false, {}).WithCache(state, "app").Build();
  ASSERT_TRUE(config);
  EXPECT_FALSE((*config)->DiffFromCache("app").first);  // a miss
  std::vector<v1alpha1::ResourceDiff> stored(1);
  stored[0].kind = "ConfigMap";
  stored[0].name = "x";
  // Written through the same cache object that `config` holds, so the next read finds the entry
  // without a rebuild.
  ASSERT_TRUE(state->SetAppManagedResources("app", &stored));
  auto [found, list] = (*config)->DiffFromCache("app");
  ASSERT_TRUE(found && list);
  EXPECT_EQ(list->size(), 1u);
  // The entry now exists, so this result comes from the empty name and not from an empty cache.
  EXPECT_FALSE((*config)->DiffFromCache("").first);
  // The filled cache is handed over as well, which shows that the flag blocks the read.
  auto no_cache = NewDiffConfigBuilder().WithDiffSettings({}, {}, false, {}).WithCache(state, "app").WithNoCache().Build();
  ASSERT_TRUE(no_cache);
  EXPECT_FALSE((*no_cache)->DiffFromCache("app").first);
}

TEST(IgnoreDiffConfigTest, MergesOverridesAndApplicationRules) {
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  // "/spec/replicas" also appears in the first rule below, to check that a duplicate is kept once.
  overrides["apps/Deployment"].ignore_differences.json_pointers = {"/spec/replicas", "/a"};
  overrides["apps/Deployment"].ignore_differences.managed_fields_managers = {"hpa"};
  overrides["*/*"].ignore_differences.jq_path_expressions = {".status"};
  // Present in the map but under another key, so it adds nothing to the Deployment lookup.
  overrides["ConfigMap"] = {};
  std::vector<v1alpha1::ResourceIgnoreDifferences> rules(3);
  rules[0].group = "apps";
  rules[0].kind = "*";
  rules[0].json_pointers = {"/spec/replicas", "/b"};
  rules[1].group = "apps";
  rules[1].kind = "Deployment";
  // Group and kind fit the resource looked up, but the name "other" is not "web", so "/c" must be
  // missing from the result.
  rules[1].name = "other";
  rules[1].json_pointers = {"/c"};
  rules[2].kind = "Secret";
  rules[2].json_pointers = {"/data"};

  IgnoreDiffConfig config(rules, overrides);
  auto [found, merged] = config.HasIgnoreDifference("apps", "Deployment", "web", "shop");
  ASSERT_TRUE(found);
  // The exact override gives "/spec/replicas" and "/a" first; the rule for kind "*" then adds just
  // "/b", as its other pointer is already there.
  EXPECT_EQ(merged->json_pointers, (std::vector<std::string>{"/spec/replicas", "/a", "/b"}));
  EXPECT_EQ(merged->jq_path_expressions, (std::vector<std::string>{".status"}));
  EXPECT_EQ(merged->managed_fields_managers, (std::vector<std::string>{"hpa"}));

  // The empty group of a rule matches only the core group.
  const std::vector<v1alpha1::ResourceIgnoreDifferences> no_rules;
  const std::map<std::string, v1alpha1::ResourceOverride> no_overrides;
  IgnoreDiffConfig only_rules(rules, no_overrides);
  // The Secret rule leaves its name and namespace empty, so "s" in "ns" matches without being
  // listed.
  EXPECT_TRUE(only_rules.HasIgnoreDifference("", "Secret", "s", "ns").first);
  EXPECT_FALSE(only_rules.HasIgnoreDifference("example.com", "Secret", "s", "ns").first);
  // An override with empty lists still counts as found.
  std::map<std::string, v1alpha1::ResourceOverride> empty_override{{"ConfigMap", {}}};
  // For the core group the override key is the bare kind, "ConfigMap", with no slash.
  IgnoreDiffConfig bare(no_rules, empty_override);
  auto [cm_found, cm] = bare.HasIgnoreDifference("", "ConfigMap", "c", "ns");
  EXPECT_TRUE(cm_found);
  EXPECT_EQ(*cm, IgnoreDifference{});
  EXPECT_FALSE(bare.HasIgnoreDifference("", "Service", "c", "ns").first);
}

}  // namespace
}  // namespace vuvedu::vorn::diff
