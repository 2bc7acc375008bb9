/*
 * Looks up paths in a sorted table by binary search; an unsorted table would give wrong answers.
 */
#include "util/embed/embed.h"

#include <algorithm>
#include <string>

namespace vuvedu::embed {

std::optional<std::string_view> ReadFile(std::span<const File> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound may land on the next greater path, hence the equality test.
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->content;
}

bool IsDir(std::span<const File> files, std::string_view path) {
  if (path.empty()) return true;
  const std::string prefix = std::string(path) + "/";
  // Paths sharing the prefix are adjacent, so checking the first candidate suffices.
  auto it = std::lower_bound(files.begin(), files.end(), prefix,
                             [](const File& f, const std::string& p) { return f.path < p; });
  return it != files.end() && it->path.starts_with(prefix);
}

}  // namespace vuvedu::embed
