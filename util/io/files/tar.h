// The tar format (POSIX ustar with extended "x" headers) at the level of headers and contents,
// over a byte sink or source. Tgz and Untgz build on it; they are what callers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::io::files {

enum class TarType : char {
  kFile = '0',
  kHardLink = '1',
  kSymlink = '2',
  kDir = '5',
};

struct TarHeader {
  std::string name;
  TarType type = TarType::kFile;
  std::string link_name;
  uint32_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  int64_t mtime = 0;
  uint64_t size = 0;  // of the contents; 0 for anything but a file
};

// Where a TarWriter puts its bytes.
class TarSink {
 public:
  virtual ~TarSink() = default;
  virtual errors::Status Write(std::string_view data) = 0;
};

// Writes entries: WriteHeader, then exactly `size` bytes through WriteContents, then
// EndContents; Close writes the end-of-archive blocks.
class TarWriter {
 public:
  explicit TarWriter(TarSink& sink) : sink_(sink) {}
  errors::Status WriteHeader(const TarHeader& header);
  errors::Status WriteContents(std::string_view data);
  // Pads the contents to the block size.
  errors::Status EndContents();
  errors::Status Close();

 private:
  TarSink& sink_;
  uint64_t written_ = 0;
};

// Where a TarReader takes its bytes from: fills `out` with exactly `n` bytes, or fails
// (io::ErrEOF when the source ends first).
class TarSource {
 public:
  virtual ~TarSource() = default;
  virtual errors::Status ReadFull(char* out, size_t n) = 0;
};

// Reads entries: Next gives the next header (extended and long-name headers applied) or
// nullopt at the end of the archive; the contents are read with ReadContents until it gives 0.
class TarReader {
 public:
  // Extended headers larger than `max_meta` bytes are refused.
  TarReader(TarSource& source, uint64_t max_meta) : source_(source), max_meta_(max_meta) {}
  errors::Result<std::optional<TarHeader>> Next();
  // Up to `n` bytes of the current entry's contents into `out`; 0 at their end.
  errors::Result<size_t> ReadContents(char* out, size_t n);

 private:
  errors::Status Skip(uint64_t n);
  TarSource& source_;
  uint64_t max_meta_;
  uint64_t left_ = 0;     // contents of the current entry not yet read
  uint64_t padding_ = 0;  // after them
};

// "<op> <path>: <errno text>", the form the archive routines report file-system failures in.
errors::Error FileError(std::string_view op, std::string_view path, int err);

}  // namespace vuvedu::io::files
