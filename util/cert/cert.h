// Trust data of repository servers: where the TLS certificates and the SSH known-hosts file
// live, host name checks and patterns, SSH key fingerprints, and certificate pools.
//
//   auto certs = cert::GetCertificateForConnect("git.example.com:8443");  // PEM blocks, maybe none
//   auto path = cert::GetCertBundlePathForRepository("git.example.com");  // "" when none
//   if (cert::MatchHostName("[git.example.com]:2222", "[git.example.com]:*")) ...
//   std::string fp = cert::SSHFingerprintSHA256FromString("ssh-ed25519 AAAA...");
//
// Reading and splitting PEM and known-hosts data is in parse.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/cert/parse.h"
#include "util/errors/errors.h"

namespace vuvedu::cert {

// The TLS certificate data directory: VUVEDU_TLS_DATA_PATH, else "/app/config/tls".
std::string GetTLSCertificateDataPath();
// The known-hosts file: "ssh_known_hosts" in VUVEDU_SSH_DATA_PATH, else in "/app/config/ssh".
std::string GetSSHKnownHostsDataPath();

// A host name of letters, digits, "-" and "_" labels (a trailing dot allowed), or any text
// holding an IPv6 address. With `fqdn` only a name with a trailing dot (no "_") is valid.
bool IsValidHostname(std::string_view name, bool fqdn);
// A host name (as IsValidHostname without a required trailing dot) or an IPv6 address, either
// making up the whole text.
bool IsValidHostnameExact(std::string_view name);

// Whether `name` matches the shell-style `pattern` ("*" and "?" never match "/", "\" makes the
// next character literal, "[" and "]" match themselves). An empty pattern matches every name,
// a malformed one none.
bool MatchHostName(std::string_view name, std::string_view pattern);

// The SHA-256 digest of an SSH public key in wire form, in standard Base64 without padding.
std::string SSHFingerprintSHA256(std::string_view public_key);
// The same of the key of an authorized-keys line ("[options] type base64 [comment]"); empty when
// the line holds no key.
std::string SSHFingerprintSHA256FromString(std::string_view line);

// The name before its first ":" (the whole name when there is none).
std::string ServerNameWithoutPort(std::string_view name);

// The PEM certificates stored for a server (its name without port names the file in the TLS
// data directory). No file: none and no error. Errors: "could not get certificate for host
// <name>" (a name that leads outside the directory), "no certificates found in existing file",
// and read and parse errors.
errors::Result<std::vector<std::string>> GetCertificateForConnect(std::string_view server_name);

// The certificate file of a server when GetCertificateForConnect finds at least one certificate
// in it; otherwise (errors included) the empty path. Never fails.
errors::Result<std::string> GetCertBundlePathForRepository(std::string_view server_name);

// A set of trusted certificates.
struct CertPool {
  std::vector<X509Certificate> certs;
};
// The certificates of every PEM text; texts or blocks that do not parse are skipped.
CertPool GetCertPoolFromPEMData(const std::vector<std::string>& pem_data);

}  // namespace vuvedu::cert
