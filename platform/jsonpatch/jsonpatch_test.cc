/*
 * Checks Apply and Validate by running JSON patches and comparing the outcome with expected
 * documents and exact error messages. The first test walks a table of patches over one shared
 * document and also hands each patch to the kubectl program, so it needs a kubectl that can be
 * run. The second test covers pointers at the document's root, and a document that is a bare
 * number, against Apply alone. Patches are parsed anew for each call, and the shared document must
 * come out unchanged.
 */
#include "platform/jsonpatch/jsonpatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/env/temp_dir.h"
#include "util/exec/exec.h"

namespace vuvedu::jsonpatch {
namespace {

using nlohmann::json;

// The keys "a/b" and "m~n" can be reached only through pointer escapes: "~1" stands for "/" and
// "~0" for "~", so patches write them as /spec/m/a~1b and /spec/m/m~0n.
constexpr char kDoc[] = R"({"spec":{"project":"default","list":[1,"two",{"a":null}],
                            "m":{"k":"v","a/b":1,"m~n":2},"path":"web"}})";

// kubectl's own JSON patch applied locally to `doc` (an object of some kind); null when
// kubectl refuses the patch.
json Kubectl(const json& doc, const std::string& patch) {
  testenv::TempDir dir;
  json object = doc;
  // kubectl wants a typed, named object, so these three keys are added before the run and taken
  // out again below. A patch in the table must therefore not touch them, or the comparison with
  // Apply would be off.
  object["apiVersion"] = "example.com/v1";
  object["kind"] = "Thing";
  object["metadata"] = {{"name", "x"}};
  dir.Write("thing.json", object.dump());
  auto out = exec::Run({.program = "kubectl",
                        .args = {"patch", "--local", "-f", dir.Path("thing.json"), "--type", "json",
                                 "-p", patch, "-o", "json"}});
  // Null can stand for failure because a successful run gives back an object.
  if (!out) return nullptr;
  json patched = json::parse(*out);
  patched.erase("apiVersion");
  patched.erase("kind");
  patched.erase("metadata");
  return patched;
}

// Each patch applied to kDoc: the document it gives, or the error; kubectl, applying the same
// patch, gives the same document or fails too (but for two leniencies of its own).
TEST(ApplyTest, AgreesWithKubectl) {
  struct Case {
    std::string name;
    std::string patch;
    // Emptiness picks the branch in the loop below, so a case that is to succeed must give its
    // whole document, even when the patch changes nothing.
    std::string want;  // the patched document, or empty with `error`
    std::string error;
    // Marks patches whose shape alone is wrong; the other errors depend on the document, which
    // Validate is not given.
    bool malformed = false;  // Validate refuses it too
    // kubectl's patch library applies it all the same, where the RFCs refuse it: it reads an
    // index with a leading zero, takes a missing "value" for null and "replaces" a key that
    // does not exist by adding it.
    bool kubectl_accepts = false;
  };
  // In the move case, taking item 0 leaves ["two",{"a":null}], and copying "v" to index 0 then
  // inserts it in front instead of overwriting "two". The bounds differ by op: with 3 items, add
  // may still use index 3, the place after the last item, so its failing case needs 4, while
  // remove already fails at 3. Operation numbers in the messages count from 1.
  const Case cases[] = {
      {"replace and add a key", R"([{"op":"replace","path":"/spec/path","value":"shop"},
                                    {"op":"add","path":"/spec/new","value":{"x":[]}}])",
       R"({"spec":{"project":"default","list":[1,"two",{"a":null}],
           "m":{"k":"v","a/b":1,"m~n":2},"path":"shop","new":{"x":[]}}})"},
      {"escaped keys, array insert and append",
       R"([{"op":"remove","path":"/spec/m/a~1b"},{"op":"replace","path":"/spec/m/m~0n","value":3},
           {"op":"add","path":"/spec/list/1","value":"one"},
           {"op":"add","path":"/spec/list/-","value":null}])",
       R"({"spec":{"project":"default","list":[1,"one","two",{"a":null},null],
           "m":{"k":"v","m~n":3},"path":"web"}})"},
      {"move, copy and a passing test",
       R"([{"op":"move","from":"/spec/list/0","path":"/spec/m/first"},
           {"op":"copy","from":"/spec/m/k","path":"/spec/list/0"},
           {"op":"test","path":"/spec/list","value":["v","two",{"a":null}]}])",
       R"({"spec":{"project":"default","list":["v","two",{"a":null}],
           "m":{"k":"v","a/b":1,"m~n":2,"first":1},"path":"web"}})"},
      {"numbers test equal by value", R"([{"op":"test","path":"/spec/m/a~1b","value":1.0}])", kDoc},
      {"an empty patch", "[]", kDoc},
      {"remove a missing key", R"([{"op":"remove","path":"/spec/nope"}])", "",
       "operation 1: cannot remove \"/spec/nope\": it does not exist"},
      {"replace a missing key", R"([{"op":"test","path":"/spec/path","value":"web"},
                                    {"op":"replace","path":"/spec/nope","value":1}])",
       "", "operation 2: cannot replace \"/spec/nope\": it does not exist", false, true},
      {"add under a missing key", R"([{"op":"add","path":"/spec/a/b","value":1}])", "",
       "operation 1: cannot add \"/spec/a/b\": \"/spec/a\" does not exist"},
      {"add past the end", R"([{"op":"add","path":"/spec/list/4","value":1}])", "",
       "operation 1: cannot add \"/spec/list/4\": the array at \"/spec/list\" has 3 items"},
      {"remove past the end", R"([{"op":"remove","path":"/spec/list/3"}])", "",
       "operation 1: cannot remove \"/spec/list/3\": the array at \"/spec/list\" has 3 items"},
      {"not an index", R"([{"op":"replace","path":"/spec/list/01","value":1}])", "",
       "operation 1: cannot replace \"/spec/list/01\": \"01\" is not an index of the array at "
       "\"/spec/list\"",
       false, true},
      {"into a string", R"([{"op":"add","path":"/spec/path/x","value":1}])", "",
       "operation 1: cannot add \"/spec/path/x\": \"/spec/path\" is a string, not an object or "
       "an array"},
      {"a failing test", R"([{"op":"test","path":"/spec/project","value":"other"}])", "",
       "operation 1: test of \"/spec/project\" failed: the value there is not the one given"},
      {"move from a missing key", R"([{"op":"move","from":"/spec/nope","path":"/spec/x"}])", "",
       "operation 1: cannot move \"/spec/nope\" to \"/spec/x\": \"/spec/nope\" does not exist"},
      {"move into itself", R"([{"op":"move","from":"/spec/m","path":"/spec/m/k/x"}])", "",
       "operation 1: cannot move \"/spec/m\" to \"/spec/m/k/x\": a value cannot move into itself"},
      {"copy to a missing parent", R"([{"op":"copy","from":"/spec/m","path":"/nope/x"}])", "",
       "operation 1: cannot copy \"/spec/m\" to \"/nope/x\": \"/nope\" does not exist"},
      {"an unknown op", R"([{"op":"frob","path":"/spec"}])", "",
       "operation 1: unknown op \"frob\" (one of add, remove, replace, move, copy, test)", true},
      {"no value", R"([{"op":"add","path":"/spec/x"}])", "", "operation 1 (add): missing \"value\"",
       true, true},
      {"no from", R"([{"op":"copy","path":"/spec/x"}])", "", "operation 1 (copy): missing \"from\"",
       true},
      {"not a pointer", R"([{"op":"remove","path":"spec"}])", "",
       "operation 1 (remove): path \"spec\" is not a JSON pointer: it must be empty or start "
       "with \"/\"",
       true},
      {"a bad escape", R"([{"op":"remove","path":"/spec/m~2"}])", "",
       "operation 1 (remove): path \"/spec/m~2\" is not a JSON pointer: \"~\" must be followed "
       "by 0 or 1",
       true},
      {"no op", R"([{"path":"/spec"}])", "", "operation 1: missing \"op\"", true},
      {"not an object", R"([{"op":"test","path":"/spec/path","value":"web"},"remove"])", "",
       "operation 2: expected an object, got string", true},
      {"not a list", R"({"op":"remove","path":"/spec"})", "",
       "expected a list of operations, got object", true},
  };
  const json doc = json::parse(kDoc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(doc, json::parse(c.patch));
    json oracle = Kubectl(doc, c.patch);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(Validate(json::parse(c.patch)).has_value(), !c.malformed);
      // kubectl must fail along with Apply unless the case is marked: index "01" is refused by
      // Apply, but kubectl gives a document for it, so there the result must not be null.
      EXPECT_EQ(oracle.is_null(), !c.kubectl_accepts) << oracle.dump();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(Validate(json::parse(c.patch)));
    // Parsed values are compared, not text, so key order and white space in the expected document
    // do not matter.
    EXPECT_EQ(*got, json::parse(c.want));
    EXPECT_EQ(oracle, *got);
  }
  // Apply must leave its input alone: were one case to change the document, the later ones would
  // start from the wrong state.
  EXPECT_EQ(doc, json::parse(kDoc));
}

// Pointers at the whole document: "add" and "replace" put a new document in its place, "remove"
// cannot take it away.
TEST(ApplyTest, TheWholeDocument) {
  const json doc = {{"a", 1}};
  auto replaced = Apply(doc, json::parse(R"([{"op":"replace","path":"","value":[1]}])"));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, json::array({1}));
  auto added = Apply(doc, json::parse(R"([{"op":"add","path":"","value":"x"}])"));
  ASSERT_TRUE(added) << added.error().message();
  // Replacing the root may change the document's type, here from an object to a string.
  EXPECT_EQ(*added, "x");
  auto removed = Apply(doc, json::parse(R"([{"op":"remove","path":""}])"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "operation 1: cannot remove \"\": the whole document cannot be removed");
  // The parent of "/a" is the root itself, so the message says "the document" where a deeper
  // parent would be quoted as a pointer.
  auto into = Apply(json(3), json::parse(R"([{"op":"add","path":"/a","value":1}])"));
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().message(),
            "operation 1: cannot add \"/a\": the document is a number, not an object or an array");
}

}  // namespace
}  // namespace vuvedu::jsonpatch
