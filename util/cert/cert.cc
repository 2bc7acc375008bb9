#include "util/cert/cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/io/io.h"

namespace vuvedu::cert {
namespace {

bool HoldsCertificate(const std::string& path) {
  auto read = io::ReadFile(path);
  if (!read) return false;
  const std::string& data = *read;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return found;
}

}  // namespace

std::string GetTLSCertificateDataPath() {
  const char* env = std::getenv("VUVEDU_TLS_DATA_PATH");
  if (env != nullptr && *env != '\0') return env;
  return "/app/config/tls";
}

errors::Result<std::string> GetCertBundlePathForRepository(std::string_view server_name) {
  namespace fs = std::filesystem;
  std::string_view host = server_name.substr(0, server_name.find(':'));
  if (host.empty()) return std::string();
  fs::path dir = fs::path(GetTLSCertificateDataPath()).lexically_normal();
  fs::path file = (dir / fs::path(host)).lexically_normal();
  auto rel = file.lexically_relative(dir);
  if (rel.empty() || rel.native().starts_with("..") || rel == ".") return std::string();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::string();
  if (!HoldsCertificate(file.string())) return std::string();
  return file.string();
}

errors::Result<std::vector<std::string>> ParseTLSCertificatesFromData(std::string_view data) {
  constexpr std::size_t kMaxBlocks = 256;
  constexpr int kMaxLines = 128;
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::vector<std::string> blocks;
  std::string block;
  bool inside = false;
  int lines = 0;
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) break;  // the line reader gives up here, as at the end
    if (!inside) {
      if (line.starts_with("-----BEGIN CERTIFICATE-----")) {
        block.assign(line).push_back('\n');
        lines = 1;
        inside = true;
      }
    } else {
      block.append(line).push_back('\n');
      ++lines;
      if (line.starts_with("-----END CERTIFICATE-----")) {
        blocks.push_back(std::move(block));
        block.clear();
        inside = false;
        if (blocks.size() > kMaxBlocks) return errors::Fail("limit exceeded");
      }
    }
    if (lines > kMaxLines) {
      return errors::Fail("maximum number of lines exceeded during certificate parsing");
    }
  }
  return blocks;
}

errors::Result<std::vector<std::string>> ParseTLSCertificatesFromPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseTLSCertificatesFromData(ss.str());
}

}  // namespace vuvedu::cert
