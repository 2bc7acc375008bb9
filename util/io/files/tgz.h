// Gzip-compressed tar archives of a folder, written in one pass to any number of writers (a
// file and a digest at once), and shell file-name patterns.
//
//   Sha256Writer digest;
//   auto count = files::Tgz("/src/app", std::vector<std::string>{"*.yaml", "*.json"},
//                           std::nullopt, {file.Writer(), digest.Writer()});
//   if (!count) return errors::Fail(count.error());
//
// The archive holds the folder itself as ".", then every entry the walk keeps, each folder
// followed by its contents in byte order of the names; symbolic links are stored as links
// (their target text as it stands), never followed. Only regular files carry contents and are
// counted. Devices, pipes and sockets are left out. Names that do not fit a plain header are
// written with a POSIX extended header, so any tar reader restores them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"
#include "util/gzip/writer.h"

namespace vuvedu::io::files {

// Receives the archive's bytes in order. A failure ends the archive.
using WriteFunc = std::function<errors::Status(std::string_view)>;

// The default level; 1 trades size for more speed (both are ISA-L's where it loads, see
// util/gzip/writer.h).
inline constexpr int kDefaultCompression = -1;

// Writes the archive of `src_path` to every writer and returns the number of regular files in
// it. `engine` picks the compressor (see util/gzip/writer.h).
//
// `inclusions`, when given (an empty list counts as given), keeps only entries that are not
// folders whose base name matches one of the patterns; folders always stay. `exclusions` are
// matched against the path relative to `src_path`; an excluded folder is left out whole.
//
// Errors (the count is then 0): "error inspecting srcPath %q: ...", "error walking in %q:
// ...", "relative path error: ...", "error verifying inclusion pattern %q: ...", "error
// verifying exclusion pattern %q: ...", "error getting link target: ...", "error creating a
// tar file header: ...", "error writing header: ...", "error opening file %q: ...", "error
// copying tgz file to writers: ...".
errors::Result<int> Tgz(const std::string& src_path,
                        const std::optional<std::vector<std::string>>& inclusions,
                        const std::optional<std::vector<std::string>>& exclusions,
                        const std::vector<WriteFunc>& writers, int level = kDefaultCompression,
                        gzip::Engine engine = gzip::Engine::kAuto);

// Matches the whole of `name` against a shell file-name pattern: "*" is any run of characters
// other than "/", "?" one such character, "[...]" one character of a class (ranges "a-z", a
// leading "^" negates) and "\" quotes the next character. A malformed pattern fails with
// "syntax error in pattern", whatever the name.
errors::Result<bool> MatchFileName(std::string_view pattern, std::string_view name);

}  // namespace vuvedu::io::files
