/*
 * Exposes the table of embedded scripts as a span and looks up single paths in it.
 */
#include "resource_customizations/embedded.h"

namespace vuvedu::resource_customizations {

std::span<const File> Files() { return {internal::kFiles, internal::kFileCount}; }

std::optional<std::string_view> ReadFile(std::string_view path) {
  return embed::ReadFile(Files(), path);
}

}  // namespace vuvedu::resource_customizations
