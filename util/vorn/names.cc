/*
 * Splits and joins names that carry a namespace, and checks names against the Kubernetes DNS
 * forms. Both parsers share one splitter and differ only in the separator, and the exported
 * validators are thin wrappers over a label check and a subdomain check.
 */
#include "util/vorn/names.h"

namespace vuvedu::vorn {
namespace {

// Only a missing separator brings in the default: "/app" split at '/' gives the name "app" with an
// empty namespace.
std::pair<std::string, std::string> SplitAt(std::string_view text, char separator,
                                            std::string_view default_namespace) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return {std::string(text), std::string(default_namespace)};
  return {std::string(text.substr(at + 1)), std::string(text.substr(0, at))};
}

// Upper-case letters are left out, so names containing them fail both checks below.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsDNSLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

// Walks the labels between dots. "a..b" and "a." both fail because they produce an empty label.
// Only the total length is limited here, so a single label may exceed 63 characters.
bool IsDNSSubdomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::pair<std::string, std::string> ParseFromQualifiedName(std::string_view qualified_name,
                                                           std::string_view default_namespace) {
  return SplitAt(qualified_name, '/', default_namespace);
}

std::pair<std::string, std::string> ParseInstanceName(std::string_view instance_name,
                                                      std::string_view default_namespace) {
  return SplitAt(instance_name, '_', default_namespace);
}

// ParseInstanceName with the same default reverses this as long as neither part contains "_":
// "team-a" and "web" give "team-a_web". An empty namespace comes back as the default.
std::string AppInstanceName(std::string_view name, std::string_view namespace_,
                            std::string_view default_namespace) {
  if (!namespace_.empty() && namespace_ != default_namespace) {
    return std::string(namespace_) + "_" + std::string(name);
  }
  return std::string(name);
}

bool IsValidPodName(std::string_view name) { return IsDNSSubdomain(name); }
bool IsValidAppName(std::string_view name) { return IsDNSSubdomain(name); }
bool IsValidProjectName(std::string_view name) { return IsDNSSubdomain(name); }
bool IsValidNamespaceName(std::string_view name) { return IsDNSLabel(name); }
bool IsValidContainerName(std::string_view name) { return IsDNSLabel(name); }

}  // namespace vuvedu::vorn
