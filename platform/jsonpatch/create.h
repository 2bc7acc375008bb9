// JSON patches (RFC 6902) that carry one writer's change of a document onto a later version of
// it, keeping what other writers changed meanwhile.
//
//   json ops = jsonpatch::CreateJSONPatch(original, modified, "/spec");
//   auto result = jsonpatch::Apply(document, ops);  // document["spec"] == original:
//                                                   // (*result)["spec"] == modified
//
// A patch that replaced the document whole would undo every change made since `original` was
// read. This one names each change by its own path, so that applied to a newer version it
// changes only what the writer changed:
//
//   original {"a": 1, "l": [{"name": "x"}]}
//   modified {"a": 2, "l": [{"name": "x"}, {"name": "y"}]}
//   patch    [{"op": "add", "path": "/a", "value": 2},
//             {"op": "add", "path": "/l/-", "value": {"name": "y"}}]
//
// Where a change depends on the version it was made on, a `test` op comes first, and the patch
// fails on a version where that no longer holds (the writer then reads again and makes its
// change anew):
// - members of a map are set ("add") and removed one by one; two writers that set the same
//   member end with the later one's value;
// - a map or list that the writer creates where there was none (or where there was a value of
//   another kind) would replace one that another writer created: the map that receives it is
//   tested first, whole;
// - list items are addressed by position: an item changed in place is tested first (by its
//   "name" when it is a map with a non-empty text "name" in both versions, and then changed
//   member by member; otherwise whole, and then replaced), and so is an item removed (by
//   "name", or whole); items added at the end are appended ("/-"), after what others appended.
//   When the writer only removed items (the others stay in order), the removed ones go;
//   otherwise items are compared position by position and the list grows or shrinks at its end.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vuvedu::jsonpatch {

// The operations (a JSON array) that turn `original` into `modified`, with paths under
// `prefix` (a JSON pointer, "" for the document itself), as described above. Equal documents
// give an empty array. Applied to a document whose value at `prefix` equals `original`, the
// patch always applies and gives `modified` there.
nlohmann::json CreateJSONPatch(const nlohmann::json& original, const nlohmann::json& modified,
                               std::string_view prefix = "");

// `key` as one reference token of a JSON pointer ("~" as "~0", "/" as "~1").
std::string EscapeToken(std::string_view key);

}  // namespace vuvedu::jsonpatch
