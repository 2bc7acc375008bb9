/*
 * Picks a directory for temporary files, creates them under random names and deletes them. Callers
 * get a path, not an open descriptor, and must delete the file themselves.
 */
#include "engine/pkg/utils/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "util/io/io.h"

namespace vuvedu::engine::io {

const std::string& TempDir() {
  static const std::string dir = [] {
    struct stat st {};
    return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? std::string("/dev/shm")
                                                               : std::string();
  }();
  return dir;
}

errors::Result<std::string> CreateTempFile(const std::string& dir) {
  std::string base = dir.empty() ? TempDir() : dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base + "/" + std::to_string(rng() % 10'000'000'000ULL);
    // O_EXCL makes the open fail with EEXIST when the name exists, so an existing file is never
    // reused.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    err = errno;
    // Only a taken name is worth another try; a missing directory, for example, would fail again
    // under any name.
    if (err != EEXIST) break;
  }
  return errors::Fail("open {}: {}", base, vuvedu::io::ErrnoText(err));
}

void DeleteFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace vuvedu::engine::io
