// Throw-away TLS material for the fake server: a CA, a server certificate for 127.0.0.1 and
// localhost, and a client certificate (CN "admin", O "system:masters"), all ECDSA P-256.
#pragma once

#include <string>

namespace vuvedu::fakekube {

struct Certs {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};

// Generates fresh material; aborts on an OpenSSL failure (a broken test environment).
Certs GenerateCerts();

}  // namespace vuvedu::fakekube
