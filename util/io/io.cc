/*
 * Reads files and descriptors whole into strings, closes things with a logged warning, and
 * supplies an in-memory stream and a layered file system. The readers that take a path go through
 * OpenAndRead, which owns the descriptor, and then ReadUpTo; ReadAll and ReadStdin enter at
 * ReadUpTo and leave the descriptor open for the caller. Failures travel as error values whose
 * kinds, such as ErrTooLarge and ErrNotExist, can be tested with errors::Is.
 */
#include "util/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::io {

const errors::Error& ErrEOF() {
  // Built on the first call, so code that runs before main in another source file can use it too.
  static const errors::Error err = errors::Error::Sentinel("EOF");
  return err;
}

const errors::Error& ErrInvalid() {
  static const errors::Error err = errors::Error::Sentinel("invalid argument");
  return err;
}

const errors::Error& ErrNotExist() {
  static const errors::Error err = errors::Error::Sentinel("file does not exist");
  return err;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "I/O error" and the like keep their capitals; only a leading capitalised word is lowered.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

namespace {

errors::Result<std::string> ReadUpTo(int fd, std::string_view name, size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return errors::Fail(errors::Error(fmt::format("read {}: {}", name, ErrnoText(errno))));
  }
  // Opening a directory read-only succeeds, so it is refused here with the text of EISDIR.
  if (S_ISDIR(info.st_mode)) {
    return errors::Fail(errors::Error(fmt::format("read {}: {}", name, ErrnoText(EISDIR))));
  }
  std::string out;
  // The size is just a hint for the reservation: the file may grow or shrink meanwhile, so the
  // loop still reads to the end.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(info.st_size), limit));
  }
  char buf[64 * 1024];
  while (true) {
    size_t want = sizeof(buf);
    // Asks for one byte past the limit, to tell a file of exactly the limit from a longer one.
    // With limit 3, a 3-byte file gives 3 bytes, then a request for 1 returns 0 and ends the loop;
    // a 4-byte file gives 4 and fails. The unlimited value is left out because adding 1 would wrap
    // to 0.
    if (limit != std::numeric_limits<size_t>::max()) want = std::min(want, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error(fmt::format("read {}: {}", name, ErrnoText(errno))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      return errors::Fail(errors::Error(fmt::format("read {}: longer than {} bytes", name, limit))
                              .AsKind(ErrTooLarge()));
    }
  }
  return out;
}

errors::Result<std::string> OpenAndRead(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the formatting below may change errno.
    int err = errno;
    std::string text = fmt::format("open {}: {}", path, ErrnoText(err));
    if (err == ENOENT) return errors::Fail(errors::Error(text).AsKind(ErrNotExist()));
    return errors::Fail(errors::Error(text));
  }
  auto content = ReadUpTo(fd, path, limit);
  ::close(fd);
  return content;
}

}  // namespace

const errors::Error& ErrTooLarge() {
  static const errors::Error err = errors::Error::Sentinel("too large");
  return err;
}

errors::Result<std::string> ReadAll(int fd, std::string_view name) {
  return ReadUpTo(fd, name, std::numeric_limits<size_t>::max());
}

errors::Result<std::string> ReadFile(const std::string& path) {
  return OpenAndRead(path, std::numeric_limits<size_t>::max());
}

errors::Result<std::string> ReadFileUpTo(const std::string& path, size_t limit) {
  return OpenAndRead(path, limit);
}

errors::Result<std::string> ReadStdin() { return ReadAll(STDIN_FILENO, "standard input"); }

void Close(Closer& closer) {
  if (auto st = closer.Close(); !st) {
    log::Warn(gofmt::Sprintf("failed to close %v: %v", closer.Describe(), st.error()));
  }
}

namespace {

class FuncCloser : public Closer {
 public:
  explicit FuncCloser(std::function<errors::Status()> fn) : fn_(std::move(fn)) {}
  // An empty function closes with success, which is what NopCloser relies on.
  errors::Status Close() override { return fn_ ? fn_() : errors::Status(); }

 private:
  std::function<errors::Status()> fn_;
};

class ComposableFS : public FS {
 public:
  explicit ComposableFS(std::vector<std::shared_ptr<const FS>> systems)
      : systems_(std::move(systems)) {}

  errors::Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    // Stands as the result when the list is empty; otherwise a failing system overwrites it.
    errors::Error last = errors::Error::Wrap(gofmt::Sprintf("open %s", name), ErrNotExist());
    for (const auto& fs : systems_) {
      // A failure of whatever kind moves on to the next system, so an earlier cause is lost once a
      // later system fails.
      auto f = fs->Open(name);
      if (f) return f;
      last = f.error();
    }
    return errors::Fail(std::move(last));
  }

 private:
  std::vector<std::shared_ptr<const FS>> systems_;
};

}  // namespace

std::unique_ptr<Closer> NewCloser(std::function<errors::Status()> fn) {
  return std::make_unique<FuncCloser>(std::move(fn));
}

Closer& NopCloser() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static FuncCloser* nop = new FuncCloser(nullptr);
  return *nop;
}

errors::Result<size_t> ByteReadSeeker::Read(std::span<char> buf) {
  // Checked before the copy size, so an empty buffer gets ErrEOF at the end, but a count of 0
  // before it.
  if (offset_ >= static_cast<int64_t>(data_.size())) return errors::Fail(ErrEOF());
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset_));
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> ByteReadSeeker::Seek(int64_t offset, int whence) {
  const int64_t size = static_cast<int64_t>(data_.size());
  int64_t base = 0;
  switch (whence) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = offset_; break;
    case kSeekEnd: base = size; break;
    default: return errors::Fail(errors::Error::Wrap("seek ", ErrInvalid()));
  }
  // Compare before adding so that extreme offsets cannot overflow.
  if (offset < -base || offset > size - base) {
    return errors::Fail(errors::Error::Wrap("seek ", ErrInvalid()));
  }
  // The offset stays between 0 and the length, so neither -base nor size - base above can
  // overflow. At offset 10 of 10 bytes, -3 from the current offset gives 7.
  offset_ = base + offset;
  return offset_;
}

std::unique_ptr<ByteReadSeeker> NewByteReadSeeker(std::string data) {
  return std::make_unique<ByteReadSeeker>(std::move(data));
}

std::shared_ptr<const FS> NewComposableFS(std::vector<std::shared_ptr<const FS>> systems) {
  return std::make_shared<ComposableFS>(std::move(systems));
}

}  // namespace vuvedu::io
