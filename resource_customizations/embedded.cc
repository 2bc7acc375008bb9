#include "resource_customizations/embedded.h"

#include <algorithm>

namespace vuvedu::resource_customizations {

std::span<const File> Files() {
  if (internal::kFileCount == 0) return {};
  return {internal::kFiles, internal::kFileCount};
}

std::optional<std::string_view> ReadFile(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->content;
}

}  // namespace vuvedu::resource_customizations
