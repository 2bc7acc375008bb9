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

}  // namespace vuvedu::vorn
