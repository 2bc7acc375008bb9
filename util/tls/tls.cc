/*
 * Makes, encodes, parses and describes X.509 certificates and private keys with OpenSSL. A KeyPair
 * carries its certificates as DER strings and its key as PEM text, and no OpenSSL object leaves
 * through the public functions. GenerateX509KeyPair builds a self-signed certificate, encodes it
 * and parses it again, so a generated pair passes the same key check as one given as text. OpenSSL
 * queues its errors per thread, so the code takes or clears them after a failure where a later
 * message could otherwise pick up an old one.
 */
#include "util/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::tls {

using errors::Error;
using errors::Result;

namespace {

// Turns an OpenSSL free function into a deleter type, so the pointers below release their objects
// on every return path.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest queued error and drops the rest. A second call for the same failure would
// give "unknown error", so call it once and keep the text.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

// The BIO only lends its memory, so the text is copied before the caller frees the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? n : 0);
}

bool IsIP(const std::string& host, unsigned char* out, int* len) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) {
    *len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), out) == 1) {
    *len = 16;
    return true;
  }
  return false;
}

Cert ParseDER(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, hence the local one. Malformed
  // input gives a null Cert.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string ToDER(X509* cert) {
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be freed with
  // OPENSSL_free. A failed encoding gives an empty string.
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  std::string der(reinterpret_cast<char*>(buf), n > 0 ? n : 0);
  OPENSSL_free(buf);
  return der;
}

// The PEM block of a certificate, as PEM_write_bio_X509 writes it, from its DER as it stands:
// decoding the certificate first (its public key above all) costs many times the encoding,
// and the settings watch encodes the server's certificate at every settings change.
std::string CertPEM(const std::string& der) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), PEM_STRING_X509, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioText(bio.get());
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate
// stands as both issuer and subject in the context because it is self-signed.
bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An empty curve name selects RSA, with 2,048 bits when no size is given. Otherwise the name is
// mapped to OpenSSL's spelling, "P256" to "P-256", and an unknown name is an error and never falls
// back to RSA.
Result<PKey> MakeKey(const CertOptions& options) {
  EVP_PKEY* key = nullptr;
  if (options.ecdsa_curve.empty()) {
    key = EVP_RSA_gen(options.rsa_bits == 0 ? 2048 : options.rsa_bits);
  } else {
    const char* curve = nullptr;
    if (options.ecdsa_curve == "P224") curve = "P-224";
    if (options.ecdsa_curve == "P256") curve = "P-256";
    if (options.ecdsa_curve == "P384") curve = "P-384";
    if (options.ecdsa_curve == "P521") curve = "P-521";
    if (curve == nullptr) {
      return std::unexpected(
          Error(gofmt::Sprintf("unrecognized elliptic curve: %q", options.ecdsa_curve)));
    }
    key = EVP_EC_gen(curve);
  }
  if (key == nullptr) {
    return std::unexpected(Error("failed to generate private key: " + OpenSSLError()));
  }
  return PKey(key);
}

std::string KeyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The traditional form writes a block named after the key type, such as "EC PRIVATE KEY", and
  // without a cipher it is not encrypted. An empty result tells Generate of the failure and leaves
  // the OpenSSL error queued.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return "";
  }
  return BioText(bio.get());
}

KeyType TypeOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyType::kRSA;
    case EVP_PKEY_EC:
      return KeyType::kECDSA;
    // Other kinds, such as Ed25519, end up here, and EncodeX509KeyPair then gives an empty key
    // text.
    default:
      return KeyType::kNone;
  }
}

Result<KeyPair> Generate(const CertOptions& options) {
  // Checked before the costly key generation, while the organization is checked after it; a call
  // lacking both reports the hosts.
  if (options.hosts.empty()) return std::unexpected(Error("hosts not supplied"));
  auto key = MakeKey(options);
  if (!key) return std::unexpected(key.error());

  Time from = options.valid_from.value_or(std::chrono::system_clock::now());
  // A duration of zero means 365 days, or 31,536,000 seconds.
  std::chrono::seconds valid_for =
      options.valid_for.count() == 0 ? std::chrono::hours(24 * 365) : options.valid_for;
  Time until = from + valid_for;

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) {
    return std::unexpected(Error("failed to generate serial number: " + OpenSSLError()));
  }
  if (options.organization.empty()) return std::unexpected(Error("organization not supplied"));

  Cert cert(X509_new());
  // The version field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The 16 random bytes are read as an unsigned number, so the serial is not negative.
  Bn serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(until));
  // This points into the certificate, so adding an entry edits the subject directly and there is
  // nothing to free.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.organization.c_str()),
                             -1, -1, 0);
  // The issuer equals the subject, and the signature below uses the certificate's own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());

  std::string usage = "critical,digitalSignature,keyEncipherment";
  if (options.is_ca) usage += ",keyCertSign";
  std::string san;
  for (const auto& host : options.hosts) {
    unsigned char ip[16];
    int len = 0;
    if (!san.empty()) san += ",";
    san += IsIP(host, ip, &len) ? "IP:" + host : "DNS:" + host;
  }
  bool ok = AddExtension(cert.get(), NID_key_usage, usage) &&
            AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(cert.get(), NID_basic_constraints,
                         options.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExtension(cert.get(), NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  if (!ok || X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
    return std::unexpected(Error("failed to create certificate: " + OpenSSLError()));
  }

  KeyPair pair;
  pair.certificates.push_back(ToDER(cert.get()));
  pair.key_pem = KeyPEM(key->get());
  pair.key_type = TypeOf(key->get());
  if (pair.key_pem.empty()) {
    // An ECDSA key that cannot be encoded ends the process with status 2, while other kinds return
    // an error.
    if (pair.key_type == KeyType::kECDSA) {
      std::fprintf(stderr, "Unable to marshal ECDSA private key: %s\n", OpenSSLError().c_str());
      process::Exit(2);
    }
    return std::unexpected(Error("failed to encode private key"));
  }
  return pair;
}

}  // namespace

Result<KeyPair> GenerateX509KeyPair(const CertOptions& options) {
  auto pair = Generate(options);
  // Only errors from Generate get this prefix; those of the final parse are returned as they are.
  if (!pair) return std::unexpected(Error::Wrap("error generating X509 key pair", pair.error()));
  auto [cert_pem, key_pem] = EncodeX509KeyPairString(*pair);
  return ParseX509KeyPair(cert_pem, key_pem);
}

std::pair<std::string, std::string> EncodeX509KeyPair(const KeyPair& pair) {
  std::string certs;
  // The order is kept, since ParseX509KeyPair takes the first certificate as the one that belongs
  // to the key.
  for (const auto& der : pair.certificates) certs += CertPEM(der);
  std::string key = pair.key_type == KeyType::kNone ? "" : pair.key_pem;
  return {certs, key};
}

std::pair<std::string, std::string> EncodeX509KeyPairString(const KeyPair& pair) {
  return EncodeX509KeyPair(pair);
}

std::vector<std::string> ParsePEMCertificates(std::string_view pem) {
  std::vector<std::string> out;
  // The BIO reads straight from the caller's text without copying it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // Null means the end of the text or a block that does not decode; the certificates read before
    // it are kept. Blocks of other kinds, such as keys, are skipped by the reader.
    if (cert == nullptr) break;
    out.push_back(ToDER(cert));
    X509_free(cert);
  }
  // Reaching the end leaves a "no start line" error in the queue, which a later OpenSSLError call
  // would report as its own.
  ERR_clear_error();
  return out;
}

Result<KeyPair> ParseX509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  pair.certificates = ParsePEMCertificates(cert_pem);
  if (pair.certificates.empty()) {
    return errors::Fail("tls: failed to find any PEM data in certificate input");
  }
  Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return errors::Fail("tls: failed to parse private key: {}", OpenSSLError());
  Cert leaf = ParseDER(pair.certificates.front());
  // Compares the public half of the key with the one in the first certificate; any further ones
  // are not compared with it.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Fail("tls: private key does not match public key");
  }
  // The key text is kept as given, not encoded anew.
  pair.key_pem = std::string(key_pem);
  pair.key_type = TypeOf(key.get());
  return pair;
}

Result<CertificateInfo> DescribeCertificate(const std::string& der) {
  Cert cert = ParseDER(der);
  if (!cert) return errors::Fail("x509: malformed certificate");
  CertificateInfo info;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Each search resumes after the index found last, starting from -1, and a negative result ends
  // it. A subject with two organizations therefore yields both, in order.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_organizationName, i)) >= 0;) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // The length is passed along because the data need not end in a zero byte.
    info.organizations.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    ASN1_STRING_length(s));
  }
  // Null when the certificate has no alternative names; the loop condition and the free call below
  // both allow for that.
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    // Names of other kinds, such as e-mail addresses and URIs, are left out.
    if (gn->type == GEN_DNS) {
      info.dns_names.emplace_back(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
          ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      char buf[INET6_ADDRSTRLEN];
      int len = ASN1_STRING_length(gn->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), buf,
                sizeof(buf));
      info.ip_addresses.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(sans);
  auto to_time = [](const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // The broken-down time is in UTC, so timegm is used; mktime would shift it by the local time
    // zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  info.not_before = to_time(X509_get0_notBefore(cert.get()));
  info.not_after = to_time(X509_get0_notAfter(cert.get()));
  // X509_check_ca returns different positive numbers for different kinds of CA evidence, so the
  // test is for more than 0 and not for 1.
  info.is_ca = X509_check_ca(cert.get()) > 0;
  // A borrowed pointer that lives as long as the certificate and must not be freed.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  info.key_type = TypeOf(key);
  info.key_bits = EVP_PKEY_get_bits(key);
  if (info.key_type == KeyType::kECDSA) {
    char curve[64];
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof(curve), &len) == 1) {
      // OpenSSL names the group "prime256v1", say, which is turned into "P-256". A curve without a
      // NIST name, such as secp256k1, keeps OpenSSL's name.
      int nid = OBJ_sn2nid(curve);
      const char* nist = nid == NID_undef ? nullptr : EC_curve_nid2nist(nid);
      info.curve = nist ? nist : curve;
    }
  }
  return info;
}

Result<CertPool> LoadX509CertPool(const std::vector<std::string>& paths) {
  CertPool pool;
  for (const auto& path : paths) {
    log::Infof("Loading CA information from %s and appending it to cert pool", path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file is skipped, while any other failure, or a file without a certificate, ends
      // the load and drops what was gathered so far.
      if (errno == ENOENT) continue;
      return std::unexpected(Error(gofmt::Sprintf("could not load TLS certificate: stat %s: %s",
                                                  path, std::strerror(errno))));
    }
    auto text = io::ReadFile(path);
    if (!text) {
      return std::unexpected(Error::Wrap(
          gofmt::Sprintf("failure to load TLS certificates from %s", path), text.error()));
    }
    auto certs = ParsePEMCertificates(*text);
    if (certs.empty())
      return std::unexpected(Error(gofmt::Sprintf("invalid cert data in %s", path)));
    pool.certificates.insert(pool.certificates.end(), certs.begin(), certs.end());
  }
  return pool;
}

// Loads nothing here: the flag alone stands for the system's certificates.
CertPool BestEffortSystemCertPool() { return CertPool{.system = true, .certificates = {}}; }

}  // namespace vuvedu::tls

namespace vuvedu::tls {

// Hashes only the encoded public key, so a renewed certificate with the same key keeps its pin.
errors::Result<std::string> PublicKeyPin(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return errors::Fail("failed to parse certificate");
  unsigned char* spki = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &spki);
  // The encoded key is a copy of its own, so the certificate can go before the length is checked.
  X509_free(cert);
  if (len <= 0) return errors::Fail("failed to parse certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(spki, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  // Base64 turns every 3 bytes begun into 4 characters: 32 bytes give 4 * 11 = 44. The extra byte
  // is for the zero that EVP_EncodeBlock appends, which the resize cuts off again.
  std::string encoded(4 * ((digest_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                          static_cast<int>(digest_len));
  encoded.resize(static_cast<size_t>(n));
  return "sha256//" + encoded;
}

}  // namespace vuvedu::tls
