// Certificates and keys: self-signed generation, PEM encoding, pools of trusted authorities,
// and the client-side TLS settings that connections use.
//
//   auto pair = tls::GenerateX509KeyPair({.hosts = {"localhost", "127.0.0.1"},
//                                          .organization = "Vorn CD"});
//   if (!pair) return errors::Fail(pair.error());
//   auto [cert_pem, key_pem] = tls::EncodeX509KeyPairString(*pair);
//
// Certificates are kept as DER bytes and keys as PEM text, so this header needs no OpenSSL.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::tls {

using Time = std::chrono::system_clock::time_point;

// Input of GenerateX509KeyPair.
struct CertOptions {
  // DNS names and IP addresses the certificate covers (required).
  std::vector<std::string> hosts;
  // Subject organization (required).
  std::string organization;
  // Start of validity; now when unset.
  std::optional<Time> valid_from;
  // Length of validity; 365 days when zero.
  std::chrono::seconds valid_for{0};
  bool is_ca = false;
  // RSA key size; 2048 when zero. Ignored when `ecdsa_curve` is set.
  int rsa_bits = 0;
  // "P224", "P256", "P384" or "P521" selects an ECDSA key.
  std::string ecdsa_curve;
};

enum class KeyType { kNone, kRSA, kECDSA };

// A certificate chain (leaf first, DER) with the leaf's private key.
struct KeyPair {
  std::vector<std::string> certificates;
  // The private key in its traditional PEM form ("RSA PRIVATE KEY" or "EC PRIVATE KEY").
  std::string key_pem;
  KeyType key_type = KeyType::kNone;
};

// What tests and printers need to know of a certificate.
struct CertificateInfo {
  std::vector<std::string> organizations;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  Time not_before;
  Time not_after;
  bool is_ca = false;
  KeyType key_type = KeyType::kNone;
  int key_bits = 0;
  std::string curve;  // "P-256" and so on for ECDSA keys
};

// Generates a self-signed certificate and key. Errors: "hosts not supplied",
// "unrecognized elliptic curve: %q", "organization not supplied", wrapped as
// "error generating X509 key pair: %w".
errors::Result<KeyPair> GenerateX509KeyPair(const CertOptions& options);

// The PEM certificate blocks of the chain in order, and the key's PEM block (empty when the
// pair has no usable key).
std::pair<std::string, std::string> EncodeX509KeyPair(const KeyPair& pair);
std::pair<std::string, std::string> EncodeX509KeyPairString(const KeyPair& pair);

// Parses PEM certificate(s) and a PEM key into a pair. Errors name what failed to parse.
errors::Result<KeyPair> ParseX509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// Details of one DER certificate.
errors::Result<CertificateInfo> DescribeCertificate(const std::string& der);

// All certificates of a PEM text, as DER; blocks that do not parse are skipped.
std::vector<std::string> ParsePEMCertificates(std::string_view pem);

// Trusted authorities: the system's store, explicit certificates, or both.
struct CertPool {
  bool system = false;
  std::vector<std::string> certificates;  // DER
  bool empty() const { return !system && certificates.empty(); }
};

// Loads the certificates of each file into a new pool. Missing files are skipped. Errors:
// "could not load TLS certificate: %w", "failure to load TLS certificates from %s: %w",
// "invalid cert data in %s".
errors::Result<CertPool> LoadX509CertPool(const std::vector<std::string>& paths);

// The system's trust store (never fails).
CertPool BestEffortSystemCertPool();

// Client-side TLS settings of a connection.
struct ClientConfig {
  // Skip verification of the server's certificate and name.
  bool insecure_skip_verify = false;
  // Authorities to verify against; the system's store when unset.
  std::optional<CertPool> roots;
  // Name checked against the certificate and sent as SNI; the dialled host when empty.
  std::string server_name;
  // Client certificate presented to the server, PEM; none when empty.
  std::string client_cert_pem;
  std::string client_key_pem;
  // ALPN protocols offered ("h2" for gRPC).
  std::vector<std::string> alpn;
  // When set (DER), the server's leaf certificate must be exactly this one besides passing
  // verification. Honoured by the HTTP transport (util/http).
  std::string pinned_certificate;
};

// The public-key pin of a DER certificate as libcurl takes it: "sha256//" followed by the
// base64 SHA-256 digest of its SubjectPublicKeyInfo. Error: "failed to parse certificate".
errors::Result<std::string> PublicKeyPin(const std::string& der);

}  // namespace vuvedu::tls
