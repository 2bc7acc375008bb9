#include "util/cert/cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

}  // namespace vuvedu::cert
