// Credentials for OCI registries holding Helm charts.
#pragma once

#include <string>

namespace vuvedu::oci {

struct Creds {
  std::string username;
  std::string password;
  std::string ca_path;
  std::string cert_data;  // PEM client certificate
  std::string key_data;   // PEM client key
  bool insecure_skip_verify = false;
  bool insecure_http_only = false;  // plain HTTP, no TLS at all

  bool operator==(const Creds&) const = default;
};

}  // namespace vuvedu::oci
