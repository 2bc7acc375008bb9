// Reading repository server trust data: TLS certificates in PEM form and SSH known-hosts
// entries, from text, a stream or a file.
//
//   auto blocks = cert::ParseTLSCertificatesFromStream(std::cin);   // PEM blocks, "\n" endings
//   auto x509 = cert::DecodePEMCertificateToX509((*blocks)[0]);     // DER and subject
//   auto entries = cert::ParseSSHKnownHostsFromPath("known_hosts");
//
// Input lines may end in "\n" or "\r\n"; lines longer than 64 KiB end the reading as if the
// input ended there. At most 256 certificates or entries, and 128 lines per certificate, are
// read; more is an error.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::cert {

// A decoded X.509 certificate: its DER bytes, its subject in RFC 2253 form and the name of its
// public-key algorithm ("RSA", "DSA", "ECDSA", "Ed25519"; empty when unknown).
struct X509Certificate {
  std::string der;
  std::string subject;
  std::string public_key_algorithm;
};

// The first PEM block of `pem` (of any type) parsed as a DER certificate. Errors: "could not
// decode PEM data from input", "could not parse X509 data from input".
errors::Result<X509Certificate> DecodePEMCertificateToX509(std::string_view pem);

// The SHA-256 digest of the DER bytes as 64 lower-case hexadecimal digits.
std::string FingerprintSHA256(const X509Certificate& cert);

// The complete "-----BEGIN CERTIFICATE-----" .. "-----END CERTIFICATE-----" blocks, each line
// ending in "\n". Errors: "limit exceeded" (more than 256 blocks), "maximum number of lines
// exceeded during certificate parsing" (more than 128 lines in a block).
errors::Result<std::vector<std::string>> ParseTLSCertificatesFromStream(std::istream& in);
errors::Result<std::vector<std::string>> ParseTLSCertificatesFromData(std::string_view data);
errors::Result<std::vector<std::string>> ParseTLSCertificatesFromPath(const std::string& path);

// Whether the trimmed line is neither empty nor a comment and holds at least two spaces.
bool IsValidSSHKnownHostsEntry(std::string_view line);

// The lines IsValidSSHKnownHostsEntry accepts, unchanged. Error: "limit exceeded" (more than
// 256 entries).
errors::Result<std::vector<std::string>> ParseSSHKnownHostsFromStream(std::istream& in);
errors::Result<std::vector<std::string>> ParseSSHKnownHostsFromData(std::string_view data);
errors::Result<std::vector<std::string>> ParseSSHKnownHostsFromPath(const std::string& path);

// An entry split at single spaces into host field, key type and the rest (key and comment).
struct KnownHostsTokens {
  std::string hosts;
  std::string key_type;
  std::string key_data;
};
// Error: "error while tokenizing input data" (fewer than three parts).
errors::Result<KnownHostsTokens> TokenizeSSHKnownHostsEntry(std::string_view entry);

// The host names of a known_hosts line (as written) and its public key in SSH wire form.
struct KnownHostsLine {
  std::vector<std::string> hosts;
  std::string public_key;
};
// Errors: "ssh: invalid entry in known_hosts data" (not 3 to 5 fields), "EOF" (no usable
// line), and the key's own parse errors.
errors::Result<KnownHostsLine> KnownHostsLineToPublicKey(std::string_view line);

}  // namespace vuvedu::cert
