/*
 * Binds the generic lookups of embed to the one table of files compiled into the program.
 */
#include "util/assets/assets.h"

namespace vuvedu::assets {

std::span<const File> Files() { return {internal::kFiles, internal::kFileCount}; }

std::optional<std::string_view> ReadFile(std::string_view path) {
  return embed::ReadFile(Files(), path);
}

bool IsDir(std::string_view path) { return embed::IsDir(Files(), path); }

}  // namespace vuvedu::assets
