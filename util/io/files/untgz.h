// Unpacking a gzip-compressed tar archive that came from elsewhere into a folder, within
// bounds: a receiver never trusts what it is sent.
//
//   files::UntgzLimits limits{.max_total_size = 200 << 20, .max_files = 50000};
//   auto st = files::Untgz(read_chunk, "/tmp/app-1234", limits);
//   if (!st) return errors::Fail(st.error());   // names the limit or the entry at fault
//
// Refused, with the whole unpacking stopped: contents that add up to more than
// `max_total_size` bytes, more than `max_files` entries, an entry whose name is absolute or
// has a ".." element, an entry that would be written through a symbolic link, a symbolic link
// whose target is absolute or leads out of the folder, hard links and special files. Files and
// folders are created with their permission bits masked to 0777 (no set-id bits). What was
// unpacked before a refusal stays; the caller removes the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::io::files {

struct UntgzLimits {
  // Bytes of file contents in all.
  uint64_t max_total_size = 1ull << 30;
  // Entries of any kind (files, folders, links).
  uint64_t max_files = 100000;
};

// Gives the next bytes of the compressed archive: some bytes, an empty text at its end, or an
// error.
using ReadFunc = std::function<errors::Result<std::string>()>;

// Unpacks the archive read through `read` into `dest`, which must exist.
// Errors: "archive exceeds the size limit of %d bytes", "archive exceeds the limit of %d
// entries", "illegal entry %q: absolute name", "illegal entry %q: leaves the target folder",
// "illegal entry %q: passes through a symbolic link", "illegal link %q: target %q leaves the
// target folder", "unsupported entry %q of type %q", and the errors of gzip, tar and the file
// system.
errors::Status Untgz(const ReadFunc& read, const std::string& dest, const UntgzLimits& limits);

// The same for an archive held in memory.
errors::Status UntgzBytes(std::string_view archive, const std::string& dest,
                          const UntgzLimits& limits);

}  // namespace vuvedu::io::files
