/*
 * Builds a small certificate chain in memory: a self-signed CA, then a server and a client
 * certificate signed with the CA's key. The CA has to come first, because its name and key go into
 * the other two. The results leave as PEM text, and GenerateCerts frees the OpenSSL objects once
 * that text is written. A failure to make a key, build an extension or sign aborts the process.
 */
#include "test/fakekube/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

namespace vuvedu::fakekube {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr);
  return key;
}

// Parses `value` in OpenSSL's configuration syntax and appends the extension. Call it before
// signing, since the signature covers the extensions. X509_add_ext stores a copy, so `ext` is
// freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in and signs in one go, so extensions cannot be added afterwards without breaking the
// signature. With `issuer` and `issuer_key` null the result is a self-signed CA. The caller frees
// the result.
X509* NewCert(EVP_PKEY* key, const char* cn, const char* org, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (org) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The name is copied here, so a self-signed certificate needs its subject complete by now.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  }
  Check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and carry no terminator, so they are copied by length before
  // BIO_free.
  std::string out(data, len);
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, len);
  BIO_free(bio);
  return out;
}

}  // namespace

Certs GenerateCerts() {
  Certs certs;
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "fakekube-ca", nullptr, nullptr, nullptr, 1);

  EVP_PKEY* server_key = NewKey();
  // Not made with NewCert, which signs before it returns: the alternative names that clients match
  // against the dialled host must be in place before signing.
  X509* server = X509_new();
  {
    X509_set_version(server, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(server), 2);
    X509_gmtime_adj(X509_getm_notBefore(server), -3600);
    X509_gmtime_adj(X509_getm_notAfter(server), 3600L * 24 * 365);
    X509_set_pubkey(server, server_key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(server), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kubernetes"), -1, -1, 0);
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    AddExt(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:kubernetes");
    AddExt(server, ca, NID_ext_key_usage, "serverAuth");
    Check(X509_sign(server, ca_key, EVP_sha256()) > 0);
  }
  EVP_PKEY* client_key = NewKey();
  X509* client = NewCert(client_key, "admin", "system:masters", ca, ca_key, 3);

  certs.ca_cert = CertPem(ca);
  certs.server_cert = CertPem(server);
  certs.server_key = KeyPem(server_key);
  certs.client_cert = CertPem(client);
  certs.client_key = KeyPem(client_key);
  X509_free(ca);
  X509_free(server);
  X509_free(client);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(client_key);
  return certs;
}

}  // namespace vuvedu::fakekube
