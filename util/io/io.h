// Reading whole files, closing without failing, an in-memory readable and seekable byte
// stream, and a read-only file system composed of several others.
//
//   auto text = io::ReadFile(path);   // "read /tmp: is a directory", never a thrown exception
//   if (!text) return errors::Fail(text.error());
//
//   auto conn = Dial(...);
//   ...
//   io::Close(*conn);   // a failure is logged as a warning, never returned
//
//   io::ByteReadSeeker stream(data);
//   stream.Seek(0, io::kSeekEnd);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::io {

// The end of a stream (compare with errors::Is).
const errors::Error& ErrEOF();
// An invalid argument, carried by failed seeks.
const errors::Error& ErrInvalid();
// A name no file system of a composition holds.
const errors::Error& ErrNotExist();

// Reads the whole file at `path`. Every failure is an error naming the file and the cause, in
// lower case as the system writes them: "open <path>: no such file or directory" when it cannot
// be opened (wrapping ErrNotExist when it does not exist), "read <path>: is a directory" for a
// directory, "read <path>: <cause>" when a read fails part way. A directory or a failed read is
// never taken for empty content. "-" is not special: use ReadStdin for standard input.
errors::Result<std::string> ReadFile(const std::string& path);

// As ReadFile, but reads no more than `limit` bytes: a longer file (or an endless one, such as
// /dev/zero) fails with "read <path>: longer than <limit> bytes" (wrapping ErrTooLarge) once
// `limit` + 1 bytes are read.
errors::Result<std::string> ReadFileUpTo(const std::string& path, size_t limit);

// Reading stopped at a size limit.
const errors::Error& ErrTooLarge();

// Reads standard input to its end. A closed standard input, or one that is a directory, fails
// with "read standard input: <cause>".
errors::Result<std::string> ReadStdin();

// Reads the open descriptor `fd` to its end; failures read "read <name>: <cause>".
errors::Result<std::string> ReadAll(int fd, std::string_view name);

// The system's lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int err);

// Something that holds a resource until it is closed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Status Close() = 0;
  // How the closer is named in the warning of io::Close.
  virtual std::string Describe() const { return "closer"; }
};

// Closes `closer`; a failure is logged as "failed to close <closer>: <error>" at warning level
// and otherwise dropped. Use it wherever a close failure cannot be acted on.
void Close(Closer& closer);

// A closer whose Close calls `fn`.
std::unique_ptr<Closer> NewCloser(std::function<errors::Status()> fn);

// A shared closer that does nothing, for places that require a closer when nothing is to be
// closed.
Closer& NopCloser();

// Whence values of Seek.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// A readable, seekable stream over a copy of some bytes.
class ByteReadSeeker {
 public:
  explicit ByteReadSeeker(std::string data) : data_(std::move(data)) {}

  // Copies up to buf.size() bytes from the current offset and advances it. At or past the end
  // it fails with ErrEOF.
  errors::Result<size_t> Read(std::span<char> buf);

  // Moves the offset to `offset` counted from the start, the current offset or the end
  // (kSeekStart, kSeekCurrent, kSeekEnd) and returns it. A target below zero or beyond the
  // length, or an unknown whence, fails with "seek : invalid argument" (wrapping ErrInvalid).
  errors::Result<int64_t> Seek(int64_t offset, int whence);

 private:
  std::string data_;
  int64_t offset_ = 0;
};

// Creates a ByteReadSeeker over `data`.
std::unique_ptr<ByteReadSeeker> NewByteReadSeeker(std::string data);

// An open, readable file of a file system.
class File : public Closer {
 public:
  // Reads up to buf.size() bytes; ErrEOF at the end.
  virtual errors::Result<size_t> Read(std::span<char> buf) = 0;
};

// A read-only file system.
class FS {
 public:
  virtual ~FS() = default;
  // Opens `name` (a slash-separated path relative to the file system's root).
  virtual errors::Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// A file system whose Open asks each of `systems` in order and returns the first file that
// opens; when all fail, the last error (ErrNotExist when `systems` is empty).
std::shared_ptr<const FS> NewComposableFS(std::vector<std::shared_ptr<const FS>> systems);

}  // namespace vuvedu::io
