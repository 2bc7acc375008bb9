/*
 * Runs the namespace modifier over a table of cases that pair a policy with a missing or an
 * existing namespace. Each round works on a fresh copy of the object, then compares both the
 * decision and the resulting metadata.
 */
#include "controller/managed_namespace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::controller {
namespace {

using nlohmann::json;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

TEST(SyncNamespaceTest, ManagedMetadataIsStampedOnTheNamespace) {
  const json created = {{"apiVersion", "v1"},
                        {"kind", "Namespace"},
                        {"metadata", {{"name", "shop"}, {"labels", {{"from", "engine"}}}}}};
  const json live = created;
  v1alpha1::SyncPolicy plain;
  v1alpha1::SyncPolicy managed;
  // Empty labels should remove the object's "from" label, and the sync-options entry collides with
  // the stamped one, so the case shows that "ServerSideApply=true" replaces "Prune=false".
  managed.managed_namespace_metadata = v1alpha1::ManagedNamespaceMetadata{
      .labels = {},
      .annotations = {{"a", "1"}, {"zuzure.redodire.re/sync-options", "Prune=false"}}};
  struct Case {
    std::string name;
    const v1alpha1::SyncPolicy* policy;
    json managed_object;
    const json* live;
    bool want;
    json want_metadata;  // null: unchanged
  };
  const std::vector<Case> cases = {
      {"no object", &managed, nullptr, nullptr, false, nullptr},
      {"no policy, missing namespace", nullptr, created, nullptr, true, nullptr},
      {"no metadata, missing namespace", &plain, created, nullptr, true, nullptr},
      {"no metadata, existing namespace", &plain, created, &live, false, nullptr},
      {"managed, existing namespace",
       &managed,
       created,
       &live,
       true,
       {{"name", "shop"},
        {"annotations",
         {{"a", "1"}, {"zuzure.redodire.re/sync-options", "ServerSideApply=true"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json object = c.managed_object;
    auto sync = syncNamespace(c.policy)(object, c.live);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(sync);
    EXPECT_EQ(*sync, c.want);
    // Null objects are tested first because operator[] would turn a null value into an object, and
    // on the const case data it would throw.
    EXPECT_EQ(object.is_null() ? json() : object["metadata"],
              c.want_metadata.is_null()
                  ? (c.managed_object.is_null() ? json() : c.managed_object["metadata"])
                  : c.want_metadata);
  }
  // The metadata's own annotations are not changed.
  EXPECT_EQ(managed.managed_namespace_metadata->annotations.at("zuzure.redodire.re/sync-options"),
            "Prune=false");
}

}  // namespace
}  // namespace vuvedu::controller
