// Small checks the server side shares when deciding who may see what and which file may be
// touched.
//
//   if (!security::IsNamespaceEnabled(app_ns, server_ns, settings.enabled_namespaces))
//     return Fail(security::NamespaceNotPermittedError(app_ns));
//   auto path = security::EnforceToCurrentRoot("/repo/app", requested);   // confined or error
//   std::string object = security::RBACName(server_ns, project, app_ns, app_name);
//
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::security {

// True for the server's own namespace, or when an entry of `enabled` matches (glob patterns,
// or "/regexp/" entries). An empty list enables the server namespace alone.
bool IsNamespaceEnabled(std::string_view ns, std::string_view server_namespace,
                        const std::vector<std::string>& enabled);

// "namespace '<ns>' is not permitted".
errors::Error NamespaceNotPermittedError(std::string_view ns);

// Whether a compact JWT, read WITHOUT any verification, carries an "aud" claim (a string or a
// list of strings, an empty list included). Only for choosing how to verify the token next.
// Errors: "failed to determine whether token had an audience claim: " around "malformed jwt: "
// (too few parts, bad base64url payload) or "failed to unmarshal claims: " (not JSON, an "aud"
// that is neither a string nor a list of strings).
errors::Result<bool> UnverifiedHasAudClaim(std::string_view token);

// Confines `requested` (absolute) to `root` (absolute): both are cleaned lexically (no file is
// looked at, links are not resolved) and the requested path's directory must be the root or
// lie under it on whole path elements ("/repo/application" is not under "/repo/app"). Returns
// the cleaned requested path, or "requested path <requested> should be on or under current
// directory <cleaned root>".
errors::Result<std::string> EnforceToCurrentRoot(std::string_view root, std::string_view requested);
// The test of EnforceToCurrentRoot on paths already cleaned: `dir` is `root` or lies under it on
// whole path elements (every path lies under "/").
bool IsRequestedDirUnderCurrentRoot(std::string_view root, std::string_view dir);

// The RBAC object name of a namespaced application: "project/namespace/name" when the default
// namespace and `ns` are set and differ, else "project/name".
std::string RBACName(std::string_view default_namespace, std::string_view project,
                     std::string_view ns, std::string_view name);

// Lexical clean of a slash-separated path: repeated separators collapse, "." goes, ".." removes
// the element before it (never above the root of an absolute path), no trailing separator.
// "" cleans to ".".
std::string CleanPath(std::string_view path);

}  // namespace vuvedu::security
