/*
 * Runs a table of contexts through NewAndCheckHQZContext and compares either the exact error text
 * or the scope, kube config path and name of the result. Ctx supplies the parts that stay the
 * same, so a case differs just in type, metadata and requested scope. After the table, one
 * namespace context goes through NewPluginContext, and a cast to its concrete type gives access to
 * the fields the base does not show.
 */
#include "pkg/utils/plugin_context.h"

#include <gtest/gtest.h>

namespace vuvedu::utils {
namespace {

using nlohmann::json;

types::Context Ctx(const char* type, json metadata) {
  types::Context ctx;
  ctx.name = "c1";
  ctx.context_type = type;
  ctx.cluster_opts = types::ClusterServer{"https://qmv.example", "/k/config", "c1"};
  ctx.additional_metadata = std::move(metadata);
  return ctx;
}

TEST(PluginContextTest, ScopesAndMetadataErrors) {
  struct Case {
    const char* name;
    const char* type;
    json metadata;
    std::string_view scope;
    const char* error;  // null: success
  };
  const json ns_meta = {
      {"namespaceName", "ns1"}, {"projectName", "p1"}, {"parentContextName", "tenant"}};
  const json primary_meta = {{"relatedContexts", json::array({"c1"})}, {"tenantName", "t"}};
  // The case with both parentContextName and an empty relatedContexts expects the namespace error,
  // which pins down that the parent key decides the kind of context.
  const Case cases[] = {
      {"namespace", "quorvane", ns_meta, kScopeNamespace, nullptr},
      {"primary", "quorvane", primary_meta, kScopePrimary, nullptr},
      {"wrong type", "kubernetes", ns_meta, kScopeNamespace,
       "context type error,current context type is: kubernetes. should be quorvane"},
      {"wrong scope", "quorvane", ns_meta, kScopePrimary, "not a HQZ primary context"},
      {"parent wins over related",
       "quorvane",
       {{"parentContextName", "t"}, {"relatedContexts", json::array()}},
       kScopeNamespace,
       "can not get namespaceName from context"},
      {"number",
       "quorvane",
       {{"parentContextName", "t"}, {"namespaceName", 5}},
       kScopeNamespace,
       "namespaceName must be a string, got int"},
      {"related not a list",
       "quorvane",
       {{"relatedContexts", "x"}},
       kScopePrimary,
       "relatedContexts must be []interface{}, got string"},
      {"neither", "quorvane", json::object(), kScopePrimary,
       "not a HQZ primary context or a namespace context"},
  };
  for (const auto& c : cases) {
    // The cases share the same assertion lines, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    auto ctx = NewAndCheckHQZContext(Ctx(c.type, c.metadata), c.scope);
    if (c.error != nullptr) {
      // A fatal assertion leaves the whole test, so the cases after it do not run; going on would
      // read an error that a success does not have.
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ((*ctx)->ScopeType(), c.scope);
    EXPECT_EQ((*ctx)->Base().kube_config_path, "/k/config");
    EXPECT_EQ((*ctx)->Base().name, "c1");
  }
  auto ns = NewPluginContext(Ctx("quorvane", ns_meta));
  auto* typed = dynamic_cast<NamespacePluginContext*>(ns->get());
  // Stops here on a failed cast, since the checks below dereference the pointer.
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->namespace_, "ns1");
  EXPECT_EQ(typed->project, "p1");
  EXPECT_EQ(typed->parent_context, "tenant");
}

}  // namespace
}  // namespace vuvedu::utils
