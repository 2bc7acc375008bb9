// The temporary archive of a folder (gzip-compressed tar, with its SHA-256 checksum and file
// count) and the one routine that streams it in chunks. The manifests-with-files streams and
// the plugin stream both send through SendFile.
//
//   auto tgz = tgzstream::CompressFiles("/src/app", std::vector<std::string>{"*.yaml"}, {});
//   if (!tgz) return errors::Fail(tgz.error());
//   ... tgz->checksum, tgz->count ...
//   auto st = tgzstream::SendFile(ctx, *tgz->file, 1024, [&](std::string_view chunk) {
//     return stream.Send(ChunkMessage(chunk));
//   });
//   tgzstream::CloseAndDelete(tgz->file);   // the file and the folder made for it
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::tgzstream {

// An open archive file in a folder of its own. Reads never move a shared position, so one
// archive can be streamed several times, one stream after the other.
class ArchiveFile {
 public:
  ArchiveFile(int fd, std::string name, std::string dir)
      : fd_(fd), name_(std::move(name)), dir_(std::move(dir)) {}
  // Closes and deletes whatever is still open.
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  const std::string& Name() const { return name_; }
  // Up to `n` bytes from `offset`; 0 at the end.
  errors::Result<size_t> ReadAt(char* out, size_t n, uint64_t offset) const;
  errors::Result<uint64_t> Size() const;

 private:
  friend void CloseAndDelete(std::unique_ptr<ArchiveFile>& file);
  int fd_;
  std::string name_;
  std::string dir_;
};

struct CompressedFiles {
  std::unique_ptr<ArchiveFile> file;
  int count = 0;         // regular files archived
  std::string checksum;  // SHA-256 of the archive, lower-case hexadecimal
};

// Archives `src_path` (see files::Tgz for the patterns) into a new file, named after the
// folder's base name with a random ending, in a fresh folder under the system's temporary
// folder; the checksum is computed while writing. Errors: "error creating tempDir for
// compressing files: ...", "error creating app temp tgz file: ...", "error creating app tgz
// file: ..." (nothing is left behind on failure).
errors::Result<CompressedFiles> CompressFiles(
    const std::string& src_path, const std::optional<std::vector<std::string>>& inclusions,
    const std::optional<std::vector<std::string>>& exclusions);

// Closes the archive and removes it together with the folder made for it; does nothing for a
// null file. Failures are logged as warnings ("error closing file %q: %s", "error removing file
// %q: %s"), never returned.
void CloseAndDelete(std::unique_ptr<ArchiveFile>& file);

// The chunk size used when a caller gives none that can carry data.
inline constexpr int64_t kDefaultChunkSize = 1024;

// Streams the whole archive from its start through `send`, every chunk `chunk_size` bytes but
// the last (a size of 0 or less means kDefaultChunkSize). One buffer serves every chunk: `send`
// must not keep the view. Before each read an ended `ctx` stops it. Errors: "client stream
// context error: ...", "error sending stream: ...", "buffer reader error: ...".
errors::Status SendFile(const context::Context& ctx, const ArchiveFile& file, int64_t chunk_size,
                        const std::function<errors::Status(std::string_view)>& send);

}  // namespace vuvedu::tgzstream
