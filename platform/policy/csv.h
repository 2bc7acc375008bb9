// Reading one line of a policy text as a CSV record.
//
//   auto fields = policy::ReadRecord(R"(p, alice, "data, shared", read)");
//   // {"p", "alice", "data, shared", "read"}
//
// Fields are separated by commas. Blanks before a field are dropped (so are blanks before its
// opening quote); blanks after it are kept. A field that starts with a double quote runs to the
// matching closing quote and may hold commas and line feeds; two double quotes inside it stand
// for one. A double quote inside an unquoted field, text between a closing quote and the next
// comma, and an unclosed quote are errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::policy {

// The fields of `line`; an empty line is one empty field. Errors:
//   "csv record {line:?}: quote inside unquoted field N"
//   "csv record {line:?}: text after the closing quote of field N"
//   "csv record {line:?}: no closing quote in field N"
// (fields counted from 1).
errors::Result<std::vector<std::string>> ReadRecord(std::string_view line);

}  // namespace vuvedu::policy
