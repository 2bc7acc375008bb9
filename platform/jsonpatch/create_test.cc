/*
 * Checks CreateJSONPatch together with Apply on small literal documents. One test pins the exact
 * operations and their order, one checks only that the patch leads from the original to the
 * modified document, and one applies a patch to a document that another patch has already changed.
 * The expected texts are parsed before they are compared, so the order of operations counts but
 * the order of keys inside one does not. Each case runs under a SCOPED_TRACE, which names it when
 * an expectation fails.
 */
#include "platform/jsonpatch/create.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/jsonpatch/jsonpatch.h"

namespace vuvedu::jsonpatch {
namespace {

using nlohmann::json;

// The document that `patch` leaves of `doc`, through this folder's own Apply.
json Patched(const json& doc, const json& patch) {
  // A patch that does not apply is reported here and yields a null document, so the caller's own
  // comparison normally fails too. EXPECT is used because gtest's ASSERT macros return without a
  // value and do not compile in a function that returns one.
  auto out = Apply(doc, patch);
  EXPECT_TRUE(out.has_value()) << (out ? std::string() : out.error().message());
  return out ? *out : json();
}

// The patch names each change by its own path and tests what the change depends on.
TEST(CreateJSONPatchTest, Operations) {
  struct Case {
    std::string name;
    // `patch` is the whole expected operation list. Removals come before the members that are set,
    // and members follow the sorted key order of nlohmann::json, so "/b" is removed before "/a" is
    // set.
    std::string original, modified, patch;
  };
  const Case cases[] = {
      {"equal", R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})", "[]"},
      {"members set and removed one by one", R"({"a":1,"b":2,"m":{"x":1}})",
       R"({"a":3,"c":"new","m":{"x":2}})",
       R"([{"op":"remove","path":"/b"},{"op":"add","path":"/a","value":3},
           {"op":"add","path":"/c","value":"new"},{"op":"add","path":"/m/x","value":2}])"},
      {"a map created tests its parent", R"({"s":{"repo":"r"}})",
       R"({"s":{"repo":"r","helm":{"parameters":[{"name":"a","value":"1"}]}}})",
       R"([{"op":"test","path":"/s","value":{"repo":"r"}},
           {"op":"add","path":"/s/helm","value":{"parameters":[{"name":"a","value":"1"}]}}])"},
      {"a scalar turned into a list tests its parent", R"({"l":"x"})", R"({"l":["x"]})",
       R"([{"op":"test","path":"","value":{"l":"x"}},{"op":"add","path":"/l","value":["x"]}])"},
      {"items appended at the end", R"({"p":[{"name":"a"}]})",
       R"({"p":[{"name":"a"},{"name":"b"},{"name":"c"}]})",
       R"([{"op":"add","path":"/p/-","value":{"name":"b"}},
           {"op":"add","path":"/p/-","value":{"name":"c"}}])"},
      {"a named item changed member by member", R"({"p":[{"name":"a","value":"1"},{"name":"b"}]})",
       R"({"p":[{"name":"a","value":"2"},{"name":"b"}]})",
       R"([{"op":"test","path":"/p/0/name","value":"a"},
           {"op":"add","path":"/p/0/value","value":"2"}])"},
      {"an unnamed item changed is replaced whole", R"({"s":[{"repo":"a"},{"repo":"b"}]})",
       R"({"s":[{"repo":"a"},{"repo":"c"}]})",
       R"([{"op":"test","path":"/s/1","value":{"repo":"b"}},
           {"op":"replace","path":"/s/1","value":{"repo":"c"}}])"},
      {"items removed from the end back", R"({"p":[{"name":"a"},{"name":"b"},"x",{"name":"c"}]})",
       R"({"p":[{"name":"b"}]})",
       R"([{"op":"test","path":"/p/3/name","value":"c"},{"op":"remove","path":"/p/3"},
           {"op":"test","path":"/p/2","value":"x"},{"op":"remove","path":"/p/2"},
           {"op":"test","path":"/p/0/name","value":"a"},{"op":"remove","path":"/p/0"}])"},
      {"a removal beside a change of a kept item", R"({"p":[{"name":"a","v":1},{"name":"b"}]})",
       R"({"p":[{"name":"a","v":2}]})",
       R"([{"op":"test","path":"/p/1/name","value":"b"},{"op":"remove","path":"/p/1"},
           {"op":"test","path":"/p/0/name","value":"a"},{"op":"add","path":"/p/0/v","value":2}])"},
      {"keys escaped", R"({"a/b":{"c~d":1}})", R"({"a/b":{"c~d":2}})",
       R"([{"op":"add","path":"/a~1b/c~0d","value":2}])"},
      {"another kind at the root is replaced", R"({"a":1})", "[1]",
       R"([{"op":"replace","path":"","value":[1]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json original = json::parse(c.original);
    json modified = json::parse(c.modified);
    json patch = CreateJSONPatch(original, modified);
    // The exact list is compared first, then its effect: a wrong expectation in the table that
    // happens to match the output would still show up when the patch is applied.
    EXPECT_EQ(patch, json::parse(c.patch)) << patch.dump();
    EXPECT_EQ(Patched(original, patch), modified);
  }
  // Under a prefix, on the document that holds the original there.
  json doc = {{"metadata", {{"name", "x"}}}, {"spec", {{"a", 1}}}};
  // The new map "m" makes the receiving map a tested one, so the first operation tests "/spec"
  // against {"a":1}. With the prefix, the paths start at "/spec" and "metadata" is never
  // addressed.
  json patch = CreateJSONPatch(doc["spec"], {{"a", 2}, {"m", {{"k", true}}}}, "/spec");
  EXPECT_EQ(patch[0], (json{{"op", "test"}, {"path", "/spec"}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(Patched(doc, patch),
            (json{{"metadata", {{"name", "x"}}}, {"spec", {{"a", 2}, {"m", {{"k", true}}}}}}));
}

// Whatever the change, the patch applied to the original gives the modified document.
TEST(CreateJSONPatchTest, AppliedToTheOriginalGivesTheModified) {
  // The array pairs reach both ways of comparing lists. From [1,2,3] to [2], the 2 is found as a
  // kept item, so positions 2 and 0 are removed, in that order. From [1,2,3] to [4] nothing is
  // kept, so position 0 is tested and replaced, then 2 and 1 are removed. The keys "" and "~1"
  // exercise pointer tokens that are empty or need escaping: "~1" is written "~01".
  const std::pair<std::string, std::string> cases[] = {
      {R"([1,2,3])", R"([3,2,1])"},
      {R"([1,2,3])", R"([0,1,2,3])"},
      {R"([1,2,3])", R"([2])"},
      {R"([1,2,3])", R"([4])"},
      {R"([1,2,3])", "[]"},
      {"[]", R"([{"name":"a"}])"},
      {R"([{"name":"a","v":1},{"name":"b","v":2}])", R"([{"name":"b","v":3},{"name":"a","v":1}])"},
      {R"([{"name":"a","v":1},{"name":"a","v":2}])", R"([{"name":"a","v":2}])"},
      {R"([{"name":"a","v":1},"s",{"name":"c"}])", R"([{"name":"c","v":5}])"},
      {R"({"a":{"b":{"c":[1,{"d":null}]}}})", R"({"a":{"b":{"c":[1,{"d":0}],"e":{}}}})"},
      {R"({"a":null})", R"({"a":{}})"},
      {R"({"a":{}})", R"({"a":null})"},
      {R"({"a":[]})", R"({"a":{}})"},
      {R"({"":1,"~":{"/":2}})", R"({"":2,"~":{"/":3,"~1":4}})"},
      {R"({"n":1})", R"({"n":1.5})"},
      {"1", "\"x\""},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    json original = json::parse(from);
    json modified = json::parse(to);
    json patch = CreateJSONPatch(original, modified);
    // Only the result is compared, so these cases stay valid if the operations chosen for a change
    // differ, as long as they still lead to `modified`.
    EXPECT_EQ(Patched(original, patch), modified) << patch.dump();
  }
}

// Two writers change the same version: the second one's patch, applied after the first one's,
// keeps both changes, or fails (and that writer makes its change again on the new version) where
// the two changes touch the same map it creates or the same list items.
TEST(CreateJSONPatchTest, ChangesOfTwoWritersMerge) {
  struct Case {
    std::string name;
    // All three are full documents, not patches: `first` and `second` are each what one writer
    // made of `base` without seeing the other's change.
    std::string base, first, second;
    std::optional<std::string> merged;  // none: the second patch fails
  };
  // Positions decide the removal cases. With [a,b,c] as base, the second writer's removal of "c"
  // tests "/p/2/name"; once the first has removed "a", the list has two items and the test finds
  // nothing at 2. Removing "b" from [a,b] still works after "c" was appended, because "b" is still
  // at 1.
  const Case cases[] = {
      {"different members", R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":2})",
       R"({"a":2,"b":2})"},
      {"the same member: the later value", R"({"a":1})", R"({"a":2})", R"({"a":3})", R"({"a":3})"},
      {"two appends", R"({"p":[{"name":"a"}]})", R"({"p":[{"name":"a"},{"name":"b"}]})",
       R"({"p":[{"name":"a"},{"name":"c"}]})", R"({"p":[{"name":"a"},{"name":"b"},{"name":"c"}]})"},
      {"two writers create the same list", R"({"s":{}})", R"({"s":{"p":[{"name":"b"}]}})",
       R"({"s":{"p":[{"name":"c"}]}})", std::nullopt},
      {"a change of an item that another appended after", R"({"p":[{"name":"a","v":1}]})",
       R"({"p":[{"name":"a","v":1},{"name":"b"}]})", R"({"p":[{"name":"a","v":2}]})",
       R"({"p":[{"name":"a","v":2},{"name":"b"}]})"},
      {"different members of one named item", R"({"p":[{"name":"a","v":1,"w":1}]})",
       R"({"p":[{"name":"a","v":2,"w":1}]})", R"({"p":[{"name":"a","v":1,"w":2}]})",
       R"({"p":[{"name":"a","v":2,"w":2}]})"},
      {"removals of different items: the positions moved",
       R"({"p":[{"name":"a"},{"name":"b"},{"name":"c"}]})", R"({"p":[{"name":"b"},{"name":"c"}]})",
       R"({"p":[{"name":"a"},{"name":"b"}]})", std::nullopt},
      {"a removal from the end and an append", R"({"p":[{"name":"a"},{"name":"b"}]})",
       R"({"p":[{"name":"a"},{"name":"b"},{"name":"c"}]})", R"({"p":[{"name":"a"}]})",
       R"({"p":[{"name":"a"},{"name":"c"}]})"},
      {"a change of an unnamed item that another changed", R"({"s":[{"r":"a"}]})",
       R"({"s":[{"r":"a","p":"x"}]})", R"({"s":[{"r":"b"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json base = json::parse(c.base);
    json after_first = Patched(base, CreateJSONPatch(base, json::parse(c.first)));
    // The second patch is computed from `base`, not from `after_first`. That is what makes the
    // writers concurrent; a diff against `after_first` would undo the first change.
    json second = CreateJSONPatch(base, json::parse(c.second));
    if (!c.merged) {
      auto refused = Apply(after_first, second);
      // ASSERT stops the test here, because error() may only be read when there is no value.
      ASSERT_FALSE(refused.has_value()) << second.dump();
      // Either code counts as a refusal: Apply gives kAborted for a failed test and
      // kFailedPrecondition for any other operation that cannot be carried out.
      EXPECT_TRUE(errors::HasCode(refused.error(), errors::Code::kAborted) ||
                  errors::HasCode(refused.error(), errors::Code::kFailedPrecondition))
          << refused.error().message();
      continue;
    }
    EXPECT_EQ(Patched(after_first, second), json::parse(*c.merged)) << second.dump();
  }
}

}  // namespace
}  // namespace vuvedu::jsonpatch
