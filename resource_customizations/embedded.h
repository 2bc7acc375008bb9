// The built-in resource customisation scripts, compiled into the program from this folder.
//
// Paths are relative to the folder and use "/" on every platform:
//   <group>/<kind>/health.lua                        health of the kind (the kind alone for the
//   <kind>/health.lua                                core group)
//   <group>/<kind>/actions/discovery.lua             the actions an object offers
//   <group>/<kind>/actions/<action>/action.lua       what one action does
// A group or kind directory whose name contains "_" is a pattern in which "_" stands for "*"
// ("_.example.io/_" covers every kind of every group ending in ".example.io").
//
//   if (auto script = resource_customizations::ReadFile("apps/Deployment/health.lua")) ...
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "util/embed/embed.h"

namespace vuvedu::resource_customizations {

using File = embed::File;

// Every file, sorted by path in ascending byte order.
std::span<const File> Files();

// The content of the file at `path`, or std::nullopt when there is none.
std::optional<std::string_view> ReadFile(std::string_view path);

namespace internal {
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace internal

}  // namespace vuvedu::resource_customizations
