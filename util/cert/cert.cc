#include "util/cert/cert.h"

#include <cstdlib>
#include <filesystem>

#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/security/security.h"

namespace vuvedu::cert {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

std::string GetTLSCertificateDataPath() { return EnvOr("VUVEDU_TLS_DATA_PATH", "/app/config/tls"); }

std::string GetSSHKnownHostsDataPath() {
  return (std::filesystem::path(EnvOr("VUVEDU_SSH_DATA_PATH", "/app/config/ssh")) /
          "ssh_known_hosts")
      .string();
}

std::string ServerNameWithoutPort(std::string_view name) {
  return std::string(name.substr(0, name.find(':')));
}

errors::Result<std::vector<std::string>> GetCertificateForConnect(std::string_view server_name) {
  namespace fs = std::filesystem;
  const std::string dir = GetTLSCertificateDataPath();
  std::error_code ec;
  fs::path joined = fs::path(dir) / ServerNameWithoutPort(server_name);
  fs::path abs = fs::absolute(joined, ec);
  if (ec) return errors::Fail(errors::Error(ec.message()));
  auto abs_dir = fs::absolute(dir, ec);
  if (ec) return errors::Fail(errors::Error(ec.message()));
  // Confined on whole path elements: "../tls-other/x" must not pass as a text prefix would.
  auto confined = security::EnforceToCurrentRoot(abs_dir.string(), abs.string());
  if (!confined) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("could not get certificate for host %s", server_name)));
  }
  auto blocks = ParseTLSCertificatesFromPath(*confined);
  if (!blocks) {
    if (errors::Is(blocks.error(), io::ErrNotExist())) return std::vector<std::string>{};
    return errors::Fail(blocks.error());
  }
  if (blocks->empty()) return errors::Fail("no certificates found in existing file");
  return blocks;
}

errors::Result<std::string> GetCertBundlePathForRepository(std::string_view server_name) {
  auto certs = GetCertificateForConnect(server_name);
  if (!certs || certs->empty()) return std::string();
  return (std::filesystem::path(GetTLSCertificateDataPath()) / ServerNameWithoutPort(server_name))
      .string();
}

CertPool GetCertPoolFromPEMData(const std::vector<std::string>& pem_data) {
  CertPool pool;
  for (const auto& text : pem_data) {
    auto blocks = ParseTLSCertificatesFromData(text);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      auto cert = DecodePEMCertificateToX509(block);
      if (cert) pool.certs.push_back(std::move(*cert));
    }
  }
  return pool;
}

}  // namespace vuvedu::cert
