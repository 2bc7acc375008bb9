// The regular-expression match function of the engine.
//
//   options.functions["regexMatch"] = policy::RegexMatch();
//   // regexMatch(r.obj, p.obj): the rule value is an RE2 expression searched in the request's
//
// The expression is searched anywhere in the value (not anchored): "team-a" matches
// "team-a-prod" and "x/team-a". Write "^team-a$" to match the whole value only.
#pragma once

#include <string_view>

#include "platform/policy/engine.h"

namespace vuvedu::policy {

// True when the second value, read as an RE2 expression, matches somewhere in the first. An
// expression that does not compile fails the call with "invalid regular expression %q: <why>".
Function RegexMatch();

// True when `expression` can only match a whole value: it begins with "^" or "\A" and ends
// with an unescaped "$" or with "\z".
bool IsAnchored(std::string_view expression);

}  // namespace vuvedu::policy
