#include "util/vorn/names.h"

namespace vuvedu::vorn {

std::pair<std::string, std::string> ParseFromQualifiedName(std::string_view qualified_name,
                                                           std::string_view default_namespace) {
  auto slash = qualified_name.find('/');
  if (slash == std::string_view::npos) {
    return {std::string(qualified_name), std::string(default_namespace)};
  }
  return {std::string(qualified_name.substr(slash + 1)),
          std::string(qualified_name.substr(0, slash))};
}

}  // namespace vuvedu::vorn
