/*
 * Unpacks a gzip-compressed tar stream into a folder, checking each entry before it touches the
 * disk. Data is pulled: the tar reader asks GzipSource for exact byte counts, and that calls the
 * caller's read function whenever its compressed input runs out. For each entry Untgz checks the
 * count and the name, makes the parents, clears the place if needed and creates the file, folder
 * or link. Links are judged twice, by their text when they are made and by where they really lead
 * after the last entry, because later entries can change what an earlier link resolves to.
 */
#include "util/io/files/untgz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"
#include "util/io/files/tar.h"
#include "util/io/io.h"

namespace vuvedu::io::files {
namespace {

// 1 MiB. It is handed to the tar reader and also enters the stream's overhead in Untgz, so a
// change here moves both bounds.
constexpr uint64_t kMaxMeta = 1 << 20;

errors::Error SizeLimit(uint64_t limit) {
  return gofmt::Errorf("archive exceeds the size limit of %d bytes", limit);
}

// Inflates the gzip stream that `read` yields, refusing to produce more than `limit` bytes.
class GzipSource final : public TarSource {
 public:
  // `read` is kept by reference and must outlive this object.
  GzipSource(const ReadFunc& read, uint64_t limit, uint64_t reported_limit)
      : read_(read), limit_(limit), reported_limit_(reported_limit) {
    // 15 is zlib's largest window; adding 16 makes it expect a gzip wrapper instead of a zlib one.
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&zs_);
  }

  // Fills `out` with exactly n bytes or fails. Compressed input left over from one call serves the
  // next.
  errors::Status ReadFull(char* out, size_t n) override {
    if (!ok_) return errors::Fail(errors::Error("gzip: cannot initialise the decompressor"));
    // Checked before inflating, so a request that would pass the limit costs no work. The message
    // names the caller's limit, not the larger one applied here.
    if (produced_ + n > limit_) return errors::Fail(SizeLimit(reported_limit_));
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    while (zs_.avail_out > 0) {
      // The gzip stream ended properly but more bytes were wanted. Input that runs out before the
      // stream's end gets the "unexpected EOF" below instead.
      if (ended_) return errors::Fail(io::ErrEOF());
      if (zs_.avail_in == 0) {
        auto more = read_();
        if (!more) return errors::Fail(more.error());
        if (more->empty()) return errors::Fail(errors::Error("gzip: unexpected EOF"));
        // next_in points into in_, so in_ has to live across calls and is replaced only once
        // avail_in is 0.
        in_ = std::move(*more);
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(in_.size());
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return errors::Fail(errors::New("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
      }
    }
    produced_ += n;
    return {};
  }

 private:
  const ReadFunc& read_;
  uint64_t limit_, reported_limit_;
  uint64_t produced_ = 0;
  // Zeroed, because inflateInit2 reads the allocator fields and takes null as zlib's own
  // allocator.
  z_stream zs_{};
  bool ok_ = false, ended_ = false;
  std::string in_;
};

// The elements of a relative entry name, "." elements dropped; nullopt for ".." anywhere.
std::optional<std::vector<std::string>> Elements(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "<=" a trailing slash or an empty name gives one last empty element, which is dropped:
  // "./a//b/" becomes {"a", "b"} and "." becomes an empty list.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view el = name.substr(start, slash - start);
    if (el == "..") return std::nullopt;
    if (!el.empty() && el != ".") out.emplace_back(el);
    start = slash + 1;
  }
  return out;
}

std::string Join(const std::string& dest, const std::vector<std::string>& els, size_t n) {
  std::string out = dest;
  for (size_t i = 0; i < n; ++i) {
    out += '/';
    out += els[i];
  }
  return out;
}

// Makes the parents of an entry, refusing any that is a symbolic link.
errors::Status MakeParents(const std::string& dest, const std::vector<std::string>& els,
                           const std::string& name) {
  // Covers only the proper parents, from the top down: for "a/b/c" it looks at "a", then "a/b".
  // Each folder is thus known not to be a link before a path goes through it; the last element is
  // left to the caller.
  for (size_t i = 1; i < els.size(); ++i) {
    std::string dir = Join(dest, els, i);
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return errors::Fail(
            gofmt::Errorf("illegal entry %q: passes through a symbolic link", name));
      }
      if (!S_ISDIR(st.st_mode)) return errors::Fail(FileError("mkdir", dir, ENOTDIR));
      continue;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::Fail(FileError("mkdir", dir, errno));
    }
  }
  return {};
}

// Removes what stands at `path` unless it is a folder, so that nothing is written through a
// link an earlier entry left there.
errors::Status ClearPlace(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return errors::Fail(FileError("create", path, EISDIR));
  // unlink removes a link itself, not what it points to.
  if (::unlink(path.c_str()) != 0) return errors::Fail(FileError("remove", path, errno));
  return {};
}

errors::Status WriteFile(TarReader& tar, const std::string& path, uint32_t mode) {
  if (auto st = ClearPlace(path); !st) return st;
  // O_EXCL makes the open fail if anything stands at the path again after ClearPlace. A mode
  // without write permission is no obstacle, since it does not bind the descriptor that creates
  // the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode & 0777));
  if (fd < 0) return errors::Fail(FileError("open", path, errno));
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = tar.ReadContents(buf.data(), buf.size());
    if (!n) {
      ::close(fd);
      return errors::Fail(n.error());
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return errors::Fail(FileError("write", path, err));
      }
      off += static_cast<size_t>(w);
    }
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return errors::Fail(FileError("close", path, errno));
  return {};
}

}  // namespace

errors::Status Untgz(const ReadFunc& read, const std::string& dest, const UntgzLimits& limits) {
  // `dest` may itself be reached through links. Its resolved path is the base for every entry and
  // for the final check on links.
  auto real_dest = app::path::ResolveLinks(dest, app::path::kMaxLinksFollowed);
  if (!real_dest) return errors::Fail(real_dest.error());
  // Headers, padding and extended headers cost at most this much beyond the contents.
  const uint64_t overhead = (limits.max_files + 2) * 2 * 512 + 2 * kMaxMeta;
  // With the default limits the overhead is 100002 * 1024 + 2 * 1048576 = 104499200 bytes. This
  // bound covers everything inflated, while the check on h.size below counts contents alone.
  GzipSource source(read, limits.max_total_size + overhead, limits.max_total_size);
  TarReader tar(source, kMaxMeta);
  uint64_t total = 0, entries = 0;
  std::vector<std::string> links;
  while (true) {
    auto next = tar.Next();
    if (!next) return errors::Fail(next.error());
    if (!*next) break;
    const TarHeader& h = **next;
    if (++entries > limits.max_files) {
      return errors::Fail(
          gofmt::Errorf("archive exceeds the limit of %d entries", limits.max_files));
    }
    // Needs its own test, because Elements drops the empty element before the first slash and
    // would read "/etc" as "etc".
    if (h.name.starts_with('/')) {
      return errors::Fail(gofmt::Errorf("illegal entry %q: absolute name", h.name));
    }
    auto els = Elements(h.name);
    if (!els)
      return errors::Fail(gofmt::Errorf("illegal entry %q: leaves the target folder", h.name));
    if (els->empty()) continue;  // the folder itself
    if (auto st = MakeParents(real_dest->path, *els, h.name); !st) return st;
    const std::string path = Join(real_dest->path, *els, els->size());
    switch (h.type) {
      case TarType::kDir: {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
          // A link or file in the way is removed first; otherwise mkdir would fail with EEXIST,
          // which is accepted below, and a link would pass for the folder.
          if (auto c = ClearPlace(path); !c) return c;
        }
        // The owner's bits are added so that later entries can be created inside a folder stored
        // without them.
        if (::mkdir(path.c_str(), (h.mode & 0777) | 0700) != 0 && errno != EEXIST) {
          return errors::Fail(FileError("mkdir", path, errno));
        }
        break;
      }
      case TarType::kFile:
        // total never exceeds the limit, so the subtraction cannot wrap, whereas total + h.size
        // could. With a limit of 8 and 5 bytes taken, a second file of 5 is refused, as 5 > 3.
        if (h.size > limits.max_total_size - total) {
          return errors::Fail(SizeLimit(limits.max_total_size));
        }
        total += h.size;
        if (auto st = WriteFile(tar, path, h.mode); !st) return st;
        break;
      case TarType::kSymlink: {
        // The target, taken from the link's own folder, must stay inside.
        bool inside = !h.link_name.starts_with('/') && !h.link_name.empty();
        if (inside) {
          // Counts the folders between the target folder and the link. For "d/l" it starts at 1;
          // with the target "../../x" the first ".." brings it to 0 and the second is refused.
          size_t depth = els->size() - 1;
          size_t start = 0;
          std::string_view t = h.link_name;
          while (start <= t.size()) {
            size_t slash = t.find('/', start);
            if (slash == std::string_view::npos) slash = t.size();
            std::string_view el = t.substr(start, slash - start);
            if (el == "..") {
              if (depth == 0) {
                inside = false;
                break;
              }
              --depth;
            } else if (!el.empty() && el != ".") {
              ++depth;
            }
            start = slash + 1;
          }
        }
        if (!inside) {
          return errors::Fail(gofmt::Errorf("illegal link %q: target %q leaves the target folder",
                                            h.name, h.link_name));
        }
        if (auto st = ClearPlace(path); !st) return st;
        if (::symlink(h.link_name.c_str(), path.c_str()) != 0) {
          return errors::Fail(FileError("symlink", path, errno));
        }
        links.push_back(h.name);
        break;
      }
      default:
        return errors::Fail(gofmt::Errorf("unsupported entry %q of type %q", h.name,
                                          std::string(1, static_cast<char>(h.type))));
    }
  }
  // Each link was checked where it stands; a chain of links can still lead out, so every link
  // is followed to its end once all are in place.
  for (const auto& name : links) {
    // Example: "x/a" points to ".." and "b" to "x/a/..". By its text "b" stays inside (depth 1, 2,
    // 1), but on disk "x/a" is the target folder itself, so the last ".." steps out of it.
    auto resolved =
        app::path::ResolveLinks(real_dest->path + "/" + name, app::path::kMaxLinksFollowed);
    if (!resolved || (resolved->path != real_dest->path &&
                      !app::path::Inbound(resolved->path, real_dest->path))) {
      std::string target(4096, '\0');
      std::string link_path = real_dest->path + "/" + name;
      ssize_t n = ::readlink(link_path.c_str(), target.data(), target.size());
      // readlink adds no closing zero byte, so its result sets the length; a failure leaves the
      // text empty.
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      ::unlink(link_path.c_str());
      return errors::Fail(
          gofmt::Errorf("illegal link %q: target %q leaves the target folder", name, target));
    }
  }
  return {};
}

errors::Status UntgzBytes(std::string_view archive, const std::string& dest,
                          const UntgzLimits& limits) {
  bool given = false;
  return Untgz(
      [&]() -> errors::Result<std::string> {
        // The first call hands over the whole archive, and the empty text from then on marks its
        // end.
        if (given) return std::string();
        given = true;
        return std::string(archive);
      },
      dest, limits);
}

}  // namespace vuvedu::io::files
