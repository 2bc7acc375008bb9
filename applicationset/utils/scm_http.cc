/*
 * Prepares the connection settings that hosting-service clients start from. GetTlsConfig gathers
 * PEM text from its argument and then from the file, and sets custom roots after the whole text
 * has been parsed, so each early return leaves `roots` unset. The other two functions work on
 * their arguments alone and keep no state.
 */
#include "applicationset/utils/scm_http.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/scm/scm.h"
#include "util/io/io.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::utils {

tls::ClientConfig GetTlsConfig(const std::string& scm_root_ca_path, bool insecure,
                               std::string_view ca_data) {
  tls::ClientConfig config;
  // Set ahead of the early returns, so a failed file read still keeps the caller's choice.
  config.insecure_skip_verify = insecure;
  std::string pem(ca_data);
  if (!scm_root_ca_path.empty()) {
    struct stat info {};
    if (::stat(scm_root_ca_path.c_str(), &info) != 0) {
      log::Errorf("scmRootCAPath '%s' specified does not exist: %s", scm_root_ca_path,
                  "stat " + scm_root_ca_path + ": " + io::ErrnoText(errno));
      return config;
    }
    auto file = io::ReadFile(scm_root_ca_path);
    if (!file) {
      log::Errorf("error reading certificate from file '%s', proceeding without custom rootCA : %s",
                  scm_root_ca_path, file.error().message());
      return config;
    }
    pem += *file;
  }
  if (!pem.empty()) {
    auto certificates = tls::ParsePEMCertificates(pem);
    if (certificates.empty()) {
      log::Error("failed to append certificates from PEM: proceeding without custom rootCA");
    } else {
      // An empty list doesn't get here: a pool without certificates or system roots would have
      // nothing to trust.
      config.roots = tls::CertPool{.system = false, .certificates = std::move(certificates)};
    }
  }
  return config;
}

http::RoundTripperPtr GetOptionalHTTPClient(std::initializer_list<http::RoundTripperPtr> clients) {
  // The size is tested first because begin() of an empty list must not be dereferenced. A null
  // first entry leads to the default, whatever follows it.
  if (clients.size() > 0 && *clients.begin()) return *clients.begin();
  return platform::scm::DefaultTransport();
}

std::string NormalizeBitbucketBasePath(std::string_view base_path) {
  if (base_path.ends_with("/rest/")) return std::string(base_path.substr(0, base_path.size() - 1));
  if (base_path.ends_with("/rest")) return std::string(base_path);
  return std::string(base_path) + "/rest";
}

}  // namespace vuvedu::applicationset::utils
