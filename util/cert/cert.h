// Where the trusted TLS certificates of repository servers live.
//
//   auto path = cert::GetCertBundlePathForRepository("git.example.com:8443");
//   if (path && !path->empty()) ...   // hand the bundle to Git or Helm as their CA file
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::cert {

// The TLS certificate data directory: VUVEDU_TLS_DATA_PATH, else "/app/config/tls".
std::string GetTLSCertificateDataPath();

// The certificate-bundle file for a server: the data directory joined with the server name up
// to its first ":". Returned only when the file lies inside the directory and holds at least
// one certificate; otherwise (no file, no certificate, a read error, a name leading outside
// the directory) the empty path, without error.
errors::Result<std::string> GetCertBundlePathForRepository(std::string_view server_name);

}  // namespace vuvedu::cert
