// JSON Patch (RFC 6902): a list of operations ("add", "remove", "replace", "move", "copy",
// "test") that change a JSON document at JSON pointers (RFC 6901), applied in order and all or
// nothing.
//
//   auto ops = jsonread::Parse(text);
//   if (auto st = jsonpatch::Validate(*ops); !st) ...      // the patch's own form
//   auto patched = jsonpatch::Apply(doc, *ops);            // the document as the patch leaves it
//   if (!patched) ...   // "operation 1: cannot remove \"/spec/nope\": it does not exist"
//
// Errors are written for the person who wrote the patch: they name the operation by its place
// in the list (counting from 1), what it could not do, at which path, and why. Nothing of the
// JSON library's own texts reaches them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "util/errors/errors.h"

namespace vuvedu::jsonpatch {

// Checks that `patch` is a patch document: a list of objects, each with a known "op", a "path"
// that is a JSON pointer, a "value" for "add", "replace" and "test", and a "from" pointer for
// "move" and "copy". Errors: "expected a list of operations, got object",
// "operation 2: unknown op \"frob\" (one of add, remove, replace, move, copy, test)",
// "operation 1 (add): missing \"value\"", "operation 1 (add): path \"spec\" is not a JSON
// pointer: it must be empty or start with \"/\"" and the like.
errors::Status Validate(const nlohmann::json& patch);

// Applies `patch` to a copy of `doc` and returns the copy; `doc` itself never changes. A patch
// that Validate refuses fails with Validate's error. An operation that cannot be carried out
// fails the whole patch: "operation 2: cannot add \"/spec/a/b\": \"/spec/a\" does not exist",
// "operation 1: cannot remove \"/spec/list/5\": the array at \"/spec/list\" has 2 items",
// "operation 3: test of \"/spec/project\" failed: the value there is not the one given".
// A failed "test" carries the code Aborted (the document is not the version the patch was made
// for); every other operation that cannot be carried out carries FailedPrecondition.
errors::Result<nlohmann::json> Apply(const nlohmann::json& doc, const nlohmann::json& patch);

}  // namespace vuvedu::jsonpatch
