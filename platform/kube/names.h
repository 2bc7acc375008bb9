// Checks of the names that go into request paths, made before any path is built, so that a
// name such as "." or ".." can never turn a request for one object into a request for its
// collection or its parent.
//
//   if (auto st = kube::ValidateObjectName(name); !st) return st;      // "web-1", not "Web/1"
//   if (auto st = kube::ValidateNamespaceName(ns); !st) return st;     // "team-a"
#pragma once

#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::kube {

// A name that may stand as one segment of a request path: not "." or "..", and without "/" or
// "%". Error: `invalid resource name "..": may not be '..'`.
errors::Status ValidatePathSegmentName(std::string_view name);

// An object name: a lowercase RFC 1123 subdomain (at most 253 characters of a-z, 0-9, "-" and
// ".", starting and ending with a letter or digit). Error: `invalid name "Web": a lowercase
// RFC 1123 subdomain must consist of ...`.
errors::Status ValidateObjectName(std::string_view name);

// A namespace name: a lowercase RFC 1123 label (at most 63 characters of a-z, 0-9 and "-",
// starting and ending with a letter or digit). Error: `invalid namespace "a.b": a lowercase
// RFC 1123 label must consist of ...`.
errors::Status ValidateNamespaceName(std::string_view name);

}  // namespace vuvedu::kube
