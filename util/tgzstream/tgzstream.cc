/*
 * Packs a folder into a temporary compressed archive and sends that archive in chunks.
 * CompressFiles makes a folder and a file, then has files::Tgz feed two sinks, a buffered file
 * writer and a running SHA-256, so the checksum needs no second read. From then on an ArchiveFile
 * owns the descriptor, the file and the folder, until CloseAndDelete or its destructor removes
 * them. SendFile keeps its own offset and passes one full buffer after another to the caller's
 * function.
 */
#include "util/tgzstream/tgzstream.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/gofmt/gofmt.h"
#include "util/io/files/tempdir.h"
#include "util/io/files/tgz.h"
#include "util/io/io.h"
#include "util/log/log.h"

namespace vuvedu::tgzstream {
namespace {

// The error number is an argument because errno may change before the text is built.
errors::Error PathErr(std::string_view op, std::string_view path, int err) {
  return errors::New("{} {}: {}", op, path, io::ErrnoText(err));
}

// Trailing slashes are dropped first: "/src/app//" gives "app". An empty path gives "." and "/"
// stays "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// A running digest: Update may be called many times, Hex once at the end, because it finalises the
// context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, the high half first, so the 32 bytes of SHA-256 become 64
    // characters.
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Collects the archive into large writes to the file.
class FileWriter {
 public:
  FileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) { buf_.reserve(kSize); }
  errors::Status Write(std::string_view d) {
    // What is held goes out before a piece that would not fit, which keeps the bytes in order:
    // 1,000,000 held and 100,000 new exceed 1,048,576.
    if (buf_.size() + d.size() > kSize) {
      if (auto st = Flush(); !st) return st;
    }
    // The buffer is empty here, since any held bytes plus a piece this large would have been
    // flushed above. The piece can therefore go straight to the file.
    if (d.size() >= kSize) return WriteAll(d);
    buf_.append(d);
    return {};
  }
  // Needed once after the last Write, or the tail stays in memory; no destructor does it.
  errors::Status Flush() {
    auto st = WriteAll(buf_);
    buf_.clear();
    return st;
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  errors::Status WriteAll(std::string_view d) {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest.
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(PathErr("write", name_, errno));
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  int fd_;
  std::string name_;
  std::string buf_;
};

}  // namespace

// The file goes before the folder, because rmdir removes only an empty one. The checks skip what
// CloseAndDelete has already dealt with.
ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) ::unlink(name_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

errors::Result<size_t> ArchiveFile::ReadAt(char* out, size_t n, uint64_t offset) const {
  while (true) {
    // A short count is handed on as it is; SendFile repeats the call to fill its buffer.
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errors::Fail(PathErr("read", name_, errno));
    return static_cast<size_t>(got);
  }
}

errors::Result<uint64_t> ArchiveFile::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errors::Fail(PathErr("stat", name_, errno));
  return static_cast<uint64_t>(st.st_size);
}

void CloseAndDelete(std::unique_ptr<ArchiveFile>& file) {
  if (!file) return;
  if (file->fd_ >= 0 && ::close(file->fd_) != 0) {
    log::Warnf("error closing file %q: %s", file->name_, io::ErrnoText(errno));
  }
  // Set even when close failed, so that the destructor doesn't close the same number again.
  file->fd_ = -1;
  if (::unlink(file->name_.c_str()) != 0 && errno != ENOENT) {
    log::Warnf("error removing file %q: %s", file->name_, io::ErrnoText(errno));
  }
  // The folder was made for this file alone.
  if (!file->dir_.empty() && ::rmdir(file->dir_.c_str()) != 0 && errno != ENOENT) {
    log::Warnf("error removing file %q: %s", file->dir_, io::ErrnoText(errno));
  }
  // Empty names tell the destructor, which reset runs, that nothing is left to remove.
  file->name_.clear();
  file->dir_.clear();
  file.reset();
}

errors::Result<CompressedFiles> CompressFiles(
    const std::string& src_path, const std::optional<std::vector<std::string>>& inclusions,
    const std::optional<std::vector<std::string>>& exclusions) {
  auto dir = io::files::CreateTempDir("");
  if (!dir) {
    return errors::Fail(
        gofmt::Errorf("error creating tempDir for compressing files: %w", dir.error()));
  }
  // mkostemp replaces the six X characters in place, so pattern holds the real file name after the
  // call.
  std::string pattern = *dir + "/" + BaseName(src_path) + "XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // Built before rmdir, which could overwrite errno.
    auto err = PathErr("open", pattern, errno);
    ::rmdir(dir->c_str());
    return errors::Fail(gofmt::Errorf("error creating app temp tgz file: %w", err));
  }
  CompressedFiles out;
  // The ArchiveFile owns fd from here; the writer below only borrows it.
  out.file = std::make_unique<ArchiveFile>(fd, pattern, *dir);
  Sha256 digest;
  FileWriter writer(fd, pattern);
  auto count = io::files::Tgz(src_path, inclusions, exclusions,
                              {[&](std::string_view d) { return writer.Write(d); },
                               [&](std::string_view d) -> errors::Status {
                                 digest.Update(d);
                                 return {};
                               }});
  if (count) {
    // A failed flush takes the place of the count, so both kinds of failure share the clean-up
    // below.
    if (auto st = writer.Flush(); !st) count = errors::Fail(st.error());
  }
  if (!count) {
    CloseAndDelete(out.file);
    return errors::Fail(gofmt::Errorf("error creating app tgz file: %w", count.error()));
  }
  out.count = *count;
  out.checksum = digest.Hex();
  return out;
}

errors::Status SendFile(const context::Context& ctx, const ArchiveFile& file, int64_t chunk_size,
                        const std::function<errors::Status(std::string_view)>& send) {
  if (chunk_size <= 0) chunk_size = kDefaultChunkSize;
  std::string buf(static_cast<size_t>(chunk_size), '\0');
  uint64_t offset = 0;
  while (true) {
    if (auto err = ctx.Err()) {
      return errors::Fail(gofmt::Errorf("client stream context error: %w", *err));
    }
    // Fill the whole buffer so that every chunk but the last is full.
    size_t have = 0;
    // Only a read of 0 bytes marks the end. With chunks of 1,024, an archive of 2,500 bytes goes
    // out as 1,024, 1,024 and 452, and the end is seen while the third is filled.
    bool end = false;
    while (have < buf.size()) {
      auto n = file.ReadAt(buf.data() + have, buf.size() - have, offset + have);
      if (!n) return errors::Fail(gofmt::Errorf("buffer reader error: %w", n.error()));
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    // An archive of exactly 2,048 bytes finds the end at the start of a third round, and no empty
    // chunk is sent.
    if (have > 0) {
      if (auto st = send(std::string_view(buf.data(), have)); !st) {
        return errors::Fail(gofmt::Errorf("error sending stream: %w", st.error()));
      }
      offset += have;
    }
    if (end) return {};
  }
}

}  // namespace vuvedu::tgzstream
