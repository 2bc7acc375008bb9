/*
 * Packs a file tree into a gzip-compressed tar stream and sends the same bytes to several writers.
 * Tgz walks the source, filters entries with MatchFileName and passes headers and contents to a
 * TarWriter; its output runs through TarGzWriter into the compressor, whose chunks go to the
 * writers. An error at any of these steps ends the walk and is returned. At the end the tar stream
 * has to be closed before the compressor, so that its end marker is compressed too.
 */
#include "util/io/files/tgz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"
#include "util/gzip/writer.h"
#include "util/io/files/tar.h"
#include "util/io/io.h"
#include "util/log/log.h"

namespace vuvedu::io::files {
namespace {

// Compresses the tar stream and hands every filled buffer to all writers.
class TarGzWriter final : public TarSink {
 public:
  // Keeps a reference to `writers`, so the vector must outlive this object. Writers get a chunk in
  // list order, and the first failure keeps it from those after.
  TarGzWriter(const std::vector<WriteFunc>& writers, int level, gzip::Engine engine)
      : gz_(
            [&writers](std::string_view chunk) -> errors::Status {
              for (const auto& w : writers) {
                if (auto st = w(chunk); !st) return st;
              }
              return {};
            },
            level, engine) {}
  errors::Status Write(std::string_view data) override { return gz_.Write(data); }
  errors::Status Finish() { return gz_.Close(); }

 private:
  gzip::Writer gz_;
};

// Closes the descriptor on every early return. Whoever closes it by hand first sets fd to -1, or
// it would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "/a/b/" gives "b", and "/" stays "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Copies the file's contents after its header; the size in the header is what is written, so a
// file that changes meanwhile is cut or padded to it.
errors::Status CopyContents(TarWriter& tar, const app::path::WalkEntry& entry, Fd& file,
                            uint64_t size, std::string& buf) {
  // Reads no further than `size`, so a file that grew is cut there; one that shrank fails the
  // archive, since its header has already been written. `buf` must not be empty, or a read of 0
  // bytes would look like the end of the file.
  uint64_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ssize_t n = ::read(file.fd, buf.data(), want);
    // A signal interrupted the read before it gave any data, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(FileError("read", entry.path, errno));
    if (n == 0)
      return errors::Fail(errors::New("read {}: file shrank while archiving", entry.path));
    if (auto st = tar.WriteContents(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
      return st;
    }
    left -= static_cast<uint64_t>(n);
  }
  return tar.EndContents();
}

}  // namespace

// Matches the whole name against '*', '?', '[...]' classes and backslash escapes; none of the
// wildcards matches '/'. The second pass indexes the pattern without bounds checks and relies on
// the first having refused unfinished escapes and classes, so a change to the syntax must be made
// in both.
errors::Result<bool> MatchFileName(std::string_view pattern, std::string_view name) {
  auto bad = [] { return errors::Fail(errors::Error("syntax error in pattern")); };
  // Validate the whole pattern first, so a malformed one fails for every name.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return bad();
    } else if (pattern[i] == '[') {
      ++i;
      if (i < pattern.size() && pattern[i] == '^') ++i;
      bool first = true;
      while (true) {
        if (i >= pattern.size()) return bad();
        // A ']' straight after '[' or '[^' does not close the class; it goes on to one(), which
        // refuses it, so an empty class is malformed.
        if (pattern[i] == ']' && !first) break;
        first = false;
        // Steps over one class character, escaped or not. A bare '-' or ']' is refused here, so
        // both need a backslash inside a class.
        auto one = [&]() -> bool {
          if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return false;
          if (pattern[i] == '\\' && ++i >= pattern.size()) return false;
          ++i;
          return true;
        };
        if (!one()) return bad();
        if (i < pattern.size() && pattern[i] == '-') {
          ++i;
          if (!one()) return bad();
        }
      }
    }
  }
  // Backtracking over the last star: linear in practice for file names.
  size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  // Moves `pi` past the whole class whether or not `c` matches.
  auto class_match = [&](size_t& pi, char c) {
    ++pi;  // '['
    bool negate = false;
    if (pattern[pi] == '^') {
      negate = true;
      ++pi;
    }
    bool matched = false, first = true;
    // A range includes both its ends; a single character is treated as a range from itself to
    // itself.
    while (first || pattern[pi] != ']') {
      first = false;
      char lo = pattern[pi] == '\\' ? pattern[++pi] : pattern[pi];
      ++pi;
      char hi = lo;
      if (pattern[pi] == '-') {
        ++pi;
        hi = pattern[pi] == '\\' ? pattern[++pi] : pattern[pi];
        ++pi;
      }
      if (lo <= c && c <= hi) matched = true;
    }
    ++pi;  // ']'
    // The test for '/' stands apart from the negation, or "[^a]" would match a separator.
    return matched != negate && c != '/';
  };
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes nothing; star_p and star_n record where to resume if the rest then
      // fails.
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      size_t next = p;
      bool ok = false;
      char c = name[n];
      if (pattern[p] == '?') {
        ok = c != '/';
        next = p + 1;
      } else if (pattern[p] == '[') {
        ok = class_match(next, c);
      } else {
        char want = pattern[p] == '\\' ? pattern[p + 1] : pattern[p];
        next = p + (pattern[p] == '\\' ? 2 : 1);
        ok = want == c;
      }
      if (ok) {
        p = next;
        ++n;
        continue;
      }
    }
    // A star cannot swallow a separator.
    if (star_p != std::string_view::npos && name[star_n] != '/') {
      // Lets the last star take one more character and tries the rest again. For "*.go" and
      // "a.b.go" the first dot matches but 'b' is not 'g', so the star grows until it holds "a.b"
      // and ".go" fits.
      p = star_p;
      n = ++star_n;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Returns the number of regular files written; folders and links are archived but not counted.
// Without `inclusions` everything is taken, while an empty list leaves out all but folders.
errors::Result<int> Tgz(const std::string& src_path,
                        const std::optional<std::vector<std::string>>& inclusions,
                        const std::optional<std::vector<std::string>>& exclusions,
                        const std::vector<WriteFunc>& writers, int level, gzip::Engine engine) {
  // Reports a missing source before the archive is begun.
  struct stat root_st;
  if (::stat(src_path.c_str(), &root_st) != 0) {
    return errors::Fail(gofmt::Errorf("error inspecting srcPath %q: %w", src_path,
                                      FileError("stat", src_path, errno)));
  }
  TarGzWriter sink(writers, level, engine);
  TarWriter tar(sink);
  int count = 0;
  std::string buf(256 * 1024, '\0');
  // Errors of the callback are returned as they are; those of the walk itself get its prefix.
  std::optional<errors::Error> stop;
  auto fail = [&](errors::Error err) -> errors::Result<app::path::WalkAction> {
    stop = std::move(err);
    return errors::Fail(*stop);
  };
  auto walked = app::path::Walk(
      src_path, [&](const app::path::WalkEntry& entry) -> errors::Result<app::path::WalkAction> {
        std::string base = BaseName(entry.path);
        auto rel = app::path::RelativePath(entry.path, src_path);
        if (!rel) return fail(gofmt::Errorf("relative path error: %w", rel.error()));
        // Inclusions look at the last path element, so "*.txt" finds files at any depth. Folders
        // pass untested, because wanted files may lie below them.
        if (inclusions && !entry.IsDir() && base != ".") {
          bool included = false;
          for (const auto& pattern : *inclusions) {
            auto m = MatchFileName(pattern, base);
            if (!m) {
              return fail(
                  gofmt::Errorf("error verifying inclusion pattern %q: %w", pattern, m.error()));
            }
            if (*m) {
              included = true;
              break;
            }
          }
          if (!included) return app::path::WalkAction::kContinue;
        }
        // Exclusions look at the relative path, and a star stops at '/': "*.log" drops "a.log" but
        // keeps "logs/a.log". An excluded folder takes everything below it along.
        if (exclusions) {
          for (const auto& pattern : *exclusions) {
            auto m = MatchFileName(pattern, *rel);
            if (!m) {
              return fail(
                  gofmt::Errorf("error verifying exclusion pattern %q: %w", pattern, m.error()));
            }
            if (*m) {
              return entry.IsDir() ? app::path::WalkAction::kSkipDir
                                   : app::path::WalkAction::kContinue;
            }
          }
        }
        TarHeader header;
        header.name = *rel;
        if (entry.type == std::filesystem::file_type::directory) {
          header.type = TarType::kDir;
        } else if (entry.type == std::filesystem::file_type::regular) {
          header.type = TarType::kFile;
        } else if (entry.type == std::filesystem::file_type::symlink) {
          header.type = TarType::kSymlink;
          std::string target(4096, '\0');
          ssize_t n = ::readlink(entry.path.c_str(), target.data(), target.size());
          if (n < 0) {
            return fail(gofmt::Errorf("error getting link target: %w",
                                      FileError("readlink", entry.path, errno)));
          }
          // readlink writes no terminator, so its result alone tells where the target ends.
          target.resize(static_cast<size_t>(n));
          header.link_name = std::move(target);
        } else {
          // Sockets, pipes and devices are left out without an error.
          return app::path::WalkAction::kContinue;
        }
        Fd file;
        struct stat st;
        if (header.type == TarType::kFile) {
          // If a link has replaced the file since the walk saw it, O_NOFOLLOW makes the open fail
          // instead of archiving the link's target. Using fstat on the open descriptor ties the
          // header to the very file that is read.
          file.fd = ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
          if (file.fd < 0) {
            return fail(gofmt::Errorf("error opening file %q: %w", base,
                                      FileError("open", entry.path, errno)));
          }
          if (::fstat(file.fd, &st) != 0) {
            return fail(gofmt::Errorf("error creating a tar file header: %w",
                                      FileError("stat", entry.path, errno)));
          }
        } else if (::lstat(entry.path.c_str(), &st) != 0) {
          return fail(gofmt::Errorf("error creating a tar file header: %w",
                                    FileError("lstat", entry.path, errno)));
        }
        header.mode = st.st_mode & 07777;
        header.uid = st.st_uid;
        header.gid = st.st_gid;
        header.mtime = st.st_mtim.tv_sec;
        // A folder or link can report a size of its own, but no contents follow its header, so it
        // must say 0.
        header.size = header.type == TarType::kFile ? static_cast<uint64_t>(st.st_size) : 0;
        if (auto w = tar.WriteHeader(header); !w) {
          return fail(gofmt::Errorf("error writing header: %w", w.error()));
        }
        if (header.type == TarType::kFile) {
          if (auto c = CopyContents(tar, entry, file, header.size, buf); !c) {
            return fail(gofmt::Errorf("error copying tgz file to writers: %w", c.error()));
          }
          ++count;
          // Takes the descriptor out of `file` so that its destructor does not close it again. A
          // failed close is merely logged, as the contents have been read by then.
          int fd = file.fd;
          file.fd = -1;
          if (::close(fd) != 0) {
            log::Errorf("error closing file %q: %v", base, FileError("close", entry.path, errno));
          }
        }
        return app::path::WalkAction::kContinue;
      });
  if (!walked) {
    if (stop) return errors::Fail(*stop);
    return errors::Fail(gofmt::Errorf("error walking in %q: %w", src_path, walked.error()));
  }
  if (auto st = tar.Close(); !st) {
    return errors::Fail(gofmt::Errorf("error copying tgz file to writers: %w", st.error()));
  }
  // Closing the compressor can still produce output, so a writer may fail as late as here.
  if (auto st = sink.Finish(); !st) {
    return errors::Fail(gofmt::Errorf("error copying tgz file to writers: %w", st.error()));
  }
  return count;
}

}  // namespace vuvedu::io::files
