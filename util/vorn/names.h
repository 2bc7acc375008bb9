// Names of applications and application sets as users write them: "namespace/name", or a bare
// name that takes a default namespace.
//
//   auto [name, ns] = vorn::ParseFromQualifiedName("team-a/guestbook", "");  // guestbook, team-a
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vuvedu::vorn {

// Splits at the first "/": the namespace before it, the name after it (which may hold further
// slashes). Without a "/", the whole text is the name and `default_namespace` the namespace.
// Returns {name, namespace}.
std::pair<std::string, std::string> ParseFromQualifiedName(std::string_view qualified_name,
                                                           std::string_view default_namespace);
// The same with "_" as the separator (instance names, as in tracking marks).
std::pair<std::string, std::string> ParseInstanceName(std::string_view instance_name,
                                                      std::string_view default_namespace);
// "namespace_name" when `namespace_` is set and differs from `default_namespace`, else `name`.
std::string AppInstanceName(std::string_view name, std::string_view namespace_,
                            std::string_view default_namespace);

// Kubernetes names: a DNS subdomain (lower-case alphanumeric labels with inner "-", joined by
// ".", at most 253 characters) for pods, applications and projects; a DNS label (one such label
// of at most 63 characters) for namespaces and containers.
bool IsValidPodName(std::string_view name);
bool IsValidAppName(std::string_view name);
bool IsValidProjectName(std::string_view name);
bool IsValidNamespaceName(std::string_view name);
bool IsValidContainerName(std::string_view name);

}  // namespace vuvedu::vorn
