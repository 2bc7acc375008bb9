/*
 * Builds a random version 4 UUID, appends it to the base folder and creates that path. Failures
 * come back as errors and not as exceptions.
 */
#include "util/io/files/tempdir.h"

#include <sys/stat.h>

#include <filesystem>

#include "util/gofmt/gofmt.h"
#include "util/rand/rand.h"

namespace vuvedu::io::files {

errors::Result<std::string> CreateTempDir(std::string_view base) {
  auto bytes = rand::Bytes(16);
  if (!bytes)
    return errors::Fail(gofmt::Errorf("error creating directory name: %w", bytes.error()));
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string uuid;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes after 4, 6, 8 and 10 bytes give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[static_cast<unsigned char>(b[i]) >> 4];
    uuid += kHex[static_cast<unsigned char>(b[i]) & 0xf];
  }
  std::string root(base);
  if (root.empty()) {
    std::error_code ec;
    // The error_code overload does not throw when the system's folder is unusable; "/tmp" then
    // stands in.
    root = std::filesystem::temp_directory_path(ec).string();
    if (ec) root = "/tmp";
  }
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  std::string dir = root + "/" + uuid;
  std::error_code ec;
  // The umask decides the mode of what this creates, hence the chmod that follows on the last
  // folder.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return errors::Fail(gofmt::Errorf("error creating tempDir: %w",
                                      errors::New("mkdir {}: {}", dir, ec.message())));
  }
  ::chmod(dir.c_str(), 0755);
  return dir;
}

}  // namespace vuvedu::io::files
