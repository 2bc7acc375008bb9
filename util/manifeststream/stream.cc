#include "util/manifeststream/stream.h"

#include <fnmatch.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/gofmt/gofmt.h"
#include "util/gzip/gzip.h"
#include "util/io/io.h"

namespace vuvedu::manifeststream {
namespace {

namespace fs = std::filesystem;
namespace appsvc = ::vuvedu::apiclient::application;

void Octal(char* field, size_t width, uint64_t value) {
  std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// One ustar header block; names longer than 100 bytes use the prefix field.
std::string TarHeader(const std::string& name, uint64_t size) {
  char block[512] = {};
  std::string base = name, prefix;
  if (base.size() > 100) {
    size_t cut = name.rfind('/', 155);
    if (cut != std::string::npos) {
      prefix = name.substr(0, cut);
      base = name.substr(cut + 1);
    }
  }
  std::memcpy(block, base.data(), std::min<size_t>(base.size(), 100));
  Octal(block + 100, 8, 0644);
  Octal(block + 108, 8, 0);
  Octal(block + 116, 8, 0);
  Octal(block + 124, 12, size);
  Octal(block + 136, 12, 0);
  std::memset(block + 148, ' ', 8);
  block[156] = '0';
  std::memcpy(block + 257,
              "ustar\0"
              "00",
              8);
  std::memcpy(block + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  unsigned sum = 0;
  for (unsigned char ch : block) sum += ch;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(block + 148, chk.data(), 6);
  block[154] = '\0';
  return std::string(block, sizeof(block));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

errors::Result<Archive> CompressFiles(const std::string& dir,
                                      const std::vector<std::string>& patterns) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string file_name = it->path().filename().string();
    bool match = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
      return fnmatch(p.c_str(), file_name.c_str(), 0) == 0;
    });
    if (match) files.push_back(it->path());
  }
  if (ec)
    return std::unexpected(errors::Error(gofmt::Sprintf("cannot read %s: %s", dir, ec.message())));
  std::sort(files.begin(), files.end());
  std::string tar;
  for (const auto& path : files) {
    auto read = io::ReadFile(path.string());
    if (!read) return std::unexpected(errors::Error::Wrap("cannot read", read.error()));
    std::string data = std::move(*read);
    tar += TarHeader(fs::relative(path, dir).generic_string(), data.size());
    tar += data;
    tar.append((512 - data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return Archive{gzip::Compress(tar), files.size()};
}

errors::Status SendApplicationManifestQueryWithFiles(const context::Context& ctx,
                                                     const SendFunc& send, std::string_view name,
                                                     std::string_view app_namespace,
                                                     const std::string& dir,
                                                     const std::vector<std::string>& patterns) {
  auto archive = CompressFiles(dir, patterns);
  if (!archive) return errors::Fail(gofmt::Errorf("failed to compress files: %w", archive.error()));
  if (archive->files == 0) return errors::Fail("no files to send");
  appsvc::ApplicationManifestQueryWithFilesWrapper header;
  header.query =
      appsvc::ApplicationManifestQueryWithFiles{.name = std::string(name),
                                                .checksum = Sha256Hex(archive->bytes),
                                                .app_namespace = std::string(app_namespace)};
  if (auto st = send(header); !st) {
    return errors::Fail(gofmt::Errorf("failed to send manifest stream header: %w", st.error()));
  }
  const std::string& bytes = archive->bytes;
  for (size_t off = 0; off < bytes.size(); off += kChunkSize) {
    if (auto err = ctx.Err())
      return errors::Fail(gofmt::Errorf("client stream context error: %w", *err));
    appsvc::ApplicationManifestQueryWithFilesWrapper msg;
    msg.chunk = appsvc::FileChunk{};
    msg.chunk->chunk =
        codec::Bytes(bytes.begin() + off, bytes.begin() + std::min(bytes.size(), off + kChunkSize));
    if (auto st = send(msg); !st) {
      return errors::Fail(gofmt::Errorf("failed to send manifest stream file: %w", st.error()));
    }
  }
  return {};
}

}  // namespace vuvedu::manifeststream
