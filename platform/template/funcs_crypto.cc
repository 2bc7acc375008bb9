// Cryptographic functions: password hashes, derived passwords, private keys, certificates and
// AES encryption.
//
// Certificates and keys travel as PEM texts; a generated certificate is the library's record
// {Cert, Key}, which the signing functions take back as their CA.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "platform/bcrypt/bcrypt.h"
#include "platform/template/format.h"
#include "platform/template/library.h"

namespace vuvedu::tmpl {

namespace cryptofn {

// Short names for the parameter lists in AddCryptoFunctions.
constexpr Param S = Param::kString, I = Param::kInt, L = Param::kList;

// Makes a unique_ptr deleter out of an OpenSSL free function, with no state stored in the pointer.
// The handles below are thus released on early error returns as well.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

// For the keys that the certificate functions make themselves; genPrivateKey uses the larger size
// below.
constexpr int kCertRSABits = 2048;
constexpr int kKeyRSABits = 4096;
// bcrypt's cost is a power of two, so each step up doubles the work of making and checking a hash.
constexpr int kBcryptCost = 10;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied out here,
// before the caller's BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// DSA needs two stages: first the shared parameters, with a 1024-bit and a 160-bit prime, then a
// key built on them.
errors::Result<PKey> GenerateDSA() {
  PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* params = nullptr;
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) != 1 ||
      EVP_PKEY_paramgen(pctx.get(), &params) != 1)
    return errors::Fail("failed to generate DSA parameters");
  // Takes ownership at once, so the parameters are freed whichever way the key step ends.
  PKey p(params);
  PKeyCtx kctx(EVP_PKEY_CTX_new(p.get(), nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1)
    return errors::Fail("failed to generate a DSA key");
  return PKey(key);
}

// rsa_bits counts for "rsa" only; the other types have one fixed size or curve.
errors::Result<PKey> GenerateKey(std::string_view type, int rsa_bits) {
  EVP_PKEY* key = nullptr;
  if (type == "rsa") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(rsa_bits));
  } else if (type == "ecdsa") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (type == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type == "dsa") {
    return GenerateDSA();
  } else {
    return errors::Fail("Unknown type {}", type);
  }
  if (!key) return errors::Fail("failed to generate a {} key", type);
  return PKey(key);
}

errors::Result<std::string> KeyPEM(EVP_PKEY* key) {
  // The calls below pass no cipher and no pass phrase, so the PEM text holds the key unencrypted
  // and ParseKey can read it back without asking for one.
  Bio bio(BIO_new(BIO_s_mem()));
  // RSA, EC and DSA keys in their own PEM types, Ed25519 in PKCS #8, as the library writes them.
  int id = EVP_PKEY_get_base_id(key);
  int ok = id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_DSA
               ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                      nullptr)
               : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return errors::Fail("failed to encode the private key");
  return BioText(bio.get());
}

errors::Result<PKey> ParseKey(std::string_view pem) {
  // Tells text that is not PEM at all from a PEM block that cannot be read, as the two have
  // different messages.
  if (pem.find("-----BEGIN") == std::string_view::npos)
    return errors::Fail("parsing private key: no PEM data in input");
  // The BIO reads straight from pem without a copy, so the text must outlive it, which holds as
  // the BIO ends with this call.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reads the traditional forms as well as PKCS #8, and so both kinds that KeyPEM writes.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return errors::Fail("parsing private key: unsupported or malformed key");
  return PKey(key);
}

errors::Result<Cert> ParseCert(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Takes the first certificate in the text; whatever follows it is ignored.
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return errors::Fail("unable to decode certificate");
  return Cert(cert);
}

std::string CertPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", so value
// must follow that grammar. False means that the text could not be parsed or the extension not
// added.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed below in either case; -1 puts it behind the
  // extensions already there.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// What a certificate says about its subject. MakeCert reads ips and dns_names only when is_ca is
// false.
struct CertRequest {
  std::string common_name;
  std::vector<std::string> ips;
  std::vector<std::string> dns_names;
  std::int64_t days = 0;
  bool is_ca = false;
};

// Signs a certificate for `key` with `signer_key`; a null `issuer` makes it self-signed.
errors::Result<Value> MakeCert(const CertRequest& req, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* signer_key) {
  Cert cert(X509_new());
  // The field counts from 0, so 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return errors::Fail("failed to read random bytes");
  // With its top bit set, an ASN.1 integer needs a zero byte in front to stay positive; clearing
  // the bit keeps the serial number within 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is copied into the certificate's own field, so bn can be freed right away.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The validity may be empty or already over (0 or fewer days), as the library allows.
  std::int64_t days = std::clamp<std::int64_t>(req.days, -3'000'000, 3'000'000);
  // Both ends count from the same now, so the validity spans exactly the days asked for. The clamp
  // above keeps the count within the int that ASN1_TIME_adj takes.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now);
  ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(days), 0);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first -1 lets OpenSSL measure the text up to its NUL, the second adds the entry at the end
  // of the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(req.common_name.c_str()), -1,
                             -1, 0);
  // A chain is matched by this name, so it must equal the issuer's subject. For a self-signed
  // certificate it is a copy of its own name, which is why the common name has to be set first.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* authority = issuer ? issuer : cert.get();
  bool ok = true;
  // A CA certificate may sign others (keyCertSign). The other kind may not, and is limited to
  // server and client authentication.
  if (req.is_ca) {
    ok = AddExtension(cert.get(), authority, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), authority, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment,keyCertSign");
  } else {
    ok = AddExtension(cert.get(), authority, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), authority, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment") &&
         AddExtension(cert.get(), authority, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san;
    // All alternative names go into one extension, so they are joined into a single text, "IP:"
    // entries first. The comma depends on whether san holds something already, which keeps the
    // text right when there are no addresses.
    for (const auto& ip : req.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    for (const auto& dns : req.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    if (ok && !san.empty()) {
      ok = AddExtension(cert.get(), authority, NID_subject_alt_name, san);
      // Fails here and not with the general message below, so that the error can show the names
      // that were refused.
      if (!ok) return errors::Fail("invalid subject alternative names {}", san);
    }
  }
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers all fields and extensions set above; a later
  // change would make it invalid. X509_sign returns the signature's size, or 0 on failure.
  if (!ok || X509_sign(cert.get(), signer_key, md) == 0)
    return errors::Fail("failed to create the certificate");
  // The record carries the certificate's own key, not the signer's, so the record of a CA can go
  // straight into GenSigned.
  auto key_pem = KeyPEM(key);
  if (!key_pem) return errors::Fail(key_pem.error());
  return Value::Cert(CertValue{CertPEM(cert.get()), std::move(*key_pem)});
}

// Accepts a bare IPv4 or IPv6 address, without a port or prefix length. buf only gives inet_pton
// room for the larger of the two, 16 bytes.
bool ValidIP(const std::string& ip) {
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// A nil list counts as empty. The first bad element ends the call, so the error names that one;
// ips chooses both the address check and the wording.
errors::Result<std::vector<std::string>> Texts(const Value& v, bool ips) {
  std::vector<std::string> out;
  if (v.IsNilish()) return out;
  for (std::size_t i = 0; i < v.Size(); ++i) {
    Value e = v.At(i).Unboxed();
    if (e.type() != Type::kString)
      return errors::Fail("error processing {}: {} is not a string", ips ? "ip" : "alternate dns", ValueText(e));
    std::string s(e.AsString());
    if (ips && !ValidIP(s)) return errors::Fail("error parsing ip: {}", s);
    out.push_back(std::move(s));
  }
  return out;
}

// The key of the certificate functions' "...WithKey" forms, or a new RSA key.
errors::Result<PKey> KeyOrNew(Args a, std::size_t at) {
  // at is the place of the optional key argument. The "...WithKey" functions register one
  // parameter more, so the number of arguments alone decides whether a key is read or made.
  if (at < a.size()) return ParseKey(a[at].AsString());
  return GenerateKey("rsa", kCertRSABits);
}

Result GenCA(Args a, bool with_key) {
  auto key = KeyOrNew(a, 2);
  if (!key) return errors::Fail(key.error());
  CertRequest req{.common_name = std::string(a[0].AsString()), .days = a[1].AsInt(), .is_ca = true};
  // The same key is certified and signs, and with no issuer given the certificate is its own
  // authority.
  return MakeCert(req, key->get(), nullptr, key->get());
}

Result GenSelfSigned(Args a, bool with_key) {
  (void)with_key;
  // The names are checked before the key is made, so a bad address fails without the slow RSA
  // step.
  auto ips = Texts(a[1], true);
  if (!ips) return errors::Fail(ips.error());
  auto dns = Texts(a[2], false);
  if (!dns) return errors::Fail(dns.error());
  auto key = KeyOrNew(a, 4);
  if (!key) return errors::Fail(key.error());
  CertRequest req{.common_name = std::string(a[0].AsString()), .ips = *ips, .dns_names = *dns,
                  .days = a[3].AsInt()};
  return MakeCert(req, key->get(), nullptr, key->get());
}

Result GenSigned(Args a, bool with_key) {
  (void)with_key;
  auto ips = Texts(a[1], true);
  if (!ips) return errors::Fail(ips.error());
  auto dns = Texts(a[2], false);
  if (!dns) return errors::Fail(dns.error());
  // The CA record may come from genCA or from buildCustomCert; both hold PEM texts, which have to
  // be parsed again before use.
  const CertValue& ca = a[4].cert();
  auto ca_cert = ParseCert(ca.cert);
  if (!ca_cert) return errors::Fail("error parsing ca certificate: {}", ca_cert.error().message());
  auto ca_key = ParseKey(ca.key);
  if (!ca_key) return errors::Fail("error parsing ca key: {}", ca_key.error().message());
  auto key = KeyOrNew(a, 5);
  if (!key) return errors::Fail(key.error());
  CertRequest req{.common_name = std::string(a[0].AsString()), .ips = *ips, .dns_names = *dns,
                  .days = a[3].AsInt()};
  // The new key goes into the certificate, while the CA's key signs it and the CA's subject
  // becomes the issuer.
  return MakeCert(req, key->get(), ca_cert->get(), ca_key->get());
}

std::string B64(std::string_view raw) {
  // Each group of 3 bytes, the last one rounded up, becomes 4 characters, and one more place is
  // for the NUL that EVP_EncodeBlock writes and the resize cuts off: 4 bytes need 4 * 2 + 1 = 9.
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()),
                      static_cast<int>(raw.size()))));
  return b64;
}

errors::Result<std::string> UnB64(std::string_view b64) {
  // The library's decoder and its errors live with b64dec; text here is plain base64.
  static constexpr std::string_view kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  for (char c : b64)
    if (c != '\n' && c != '\r') clean += c;
  // Checked by hand to name the offending byte, which EVP_DecodeBlock does not report. Positions
  // count without the line breaks dropped above.
  for (std::size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    if (kAlpha.find(c) != std::string_view::npos) continue;
    // Padding is let through only in the last two places of a text made of full groups of four.
    if (c == '=' && i >= clean.size() - 2 && clean.size() % 4 == 0 && i % 4 >= 2) continue;
    return errors::Fail("illegal base64 data at input byte {}", i);
  }
  // Points to the start of the unfinished last group: 6 characters give byte 4.
  if (clean.size() % 4 != 0) return errors::Fail("illegal base64 data at input byte {}", clean.size() / 4 * 4);
  std::string raw(3 * (clean.size() / 4) + 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
  if (len < 0) return errors::Fail("illegal base64 data at input byte 0");
  // EVP_DecodeBlock counts padding as decoded bytes, so one is taken off for each '=': "QQ=="
  // decodes to 3 bytes, of which 1 is kept.
  for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) --len;
  raw.resize(static_cast<std::size_t>(len));
  return raw;
}

// AES-256 in CBC mode: the key is the password's bytes, cut or filled with zeros to 32; the
// result is base64 of a random 16-byte IV and the PKCS #7-padded ciphertext.
std::array<unsigned char, 32> AESKey(std::string_view password) {
  std::array<unsigned char, 32> key{};
  std::copy_n(password.begin(), std::min<std::size_t>(password.size(), key.size()), key.begin());
  return key;
}

errors::Result<std::string> EncryptAES(std::string_view password, std::string_view text) {
  // Empty text gives an empty result without an IV, which DecryptAES turns back into empty text.
  if (text.empty()) return std::string();
  // Tested first, so a text that is too large fails before the buffers are allocated.
  if (auto st = CheckSize(text.size() * 2, "encryptAES"); !st) return errors::Fail(st.error());
  auto key = AESKey(password);
  // Rounds up to full blocks and adds a whole one when the text already fills its last block: 5
  // bytes become 16, and 16 become 32. There is thus at least one byte of padding to tell its
  // length.
  std::size_t padded = (text.size() / 16 + 1) * 16;
  std::string out(16 + padded, '\0');
  // The IV is written straight into the first 16 bytes of the output, so it travels with the
  // ciphertext. As it is random, equal texts give different results.
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(iv, 16) != 1) return errors::Fail("failed to read random bytes");
  std::string plain(text);
  // Each added byte holds the number of bytes added: 5 bytes of text are followed by 11 bytes of
  // value 11.
  plain.append(padded - text.size(), static_cast<char>(padded - text.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // OpenSSL's own padding is off because plain is padded already. With full blocks only, the
  // update call writes the whole output and no final call is needed.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), iv + 16, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return errors::Fail("encryption failed");
  return B64(out);
}

errors::Result<std::string> DecryptAES(std::string_view password, std::string_view b64) {
  auto raw = UnB64(b64);
  if (!raw) return errors::Fail(raw.error());
  if (raw->empty()) return std::string();
  // Each length test guards a step below: 16 bytes for the IV, full blocks for CBC, and at least
  // one block so that a last byte exists to be read.
  if (raw->size() < 16)
    return errors::Fail("runtime error: slice bounds out of range [:16] with capacity {}",
                        raw->size());
  std::size_t size = raw->size() - 16;
  if (size % 16 != 0) return errors::Fail("crypto/cipher: input not full blocks");
  if (size == 0) return errors::Fail("runtime error: index out of range [-1]");
  auto key = AESKey(password);
  std::string out(size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  auto* iv = reinterpret_cast<unsigned char*>(raw->data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, iv + 16,
                        static_cast<int>(size)) != 1)
    return errors::Fail("decryption failed");
  // The last byte tells the padding, unchecked, as the library reads it.
  auto pad = static_cast<unsigned char>(out.back());
  // The byte can be as large as 255 and so exceed the text. The signed casts let the message show
  // a bound below zero, such as 16 - 200 = -184.
  if (pad > out.size())
    return errors::Fail("runtime error: slice bounds out of range [:{}]",
                        static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(pad));
  out.resize(out.size() - pad);
  return out;
}

// derivePassword: the Master Password algorithm (version 3).
constexpr std::string_view kScope = "com.lyndir.masterpassword";

// A layout has one letter for each character of the password, and the letter names a set in
// CharClass.
struct PasswordTemplate {
  std::string_view name;
  std::vector<std::string_view> layouts;
};

// The order of the layouts is part of the algorithm, because DerivePassword picks one by its
// index: moving, adding or removing one changes the passwords people get for the same input.
const std::vector<PasswordTemplate>& Templates() {
  static const std::vector<PasswordTemplate> kTemplates = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv",
        "CvccCvcvCvcvno", "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc",
        "CvcvCvcvnoCvcc", "CvcvCvcvCvccno", "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno",
        "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno", "CvccnoCvcvCvcc", "CvccCvcvnoCvcc",
        "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return kTemplates;
}

// The order and number of characters matter as much as which ones there are, since they are picked
// by index modulo the length. No set is empty, so that modulo has no zero divisor.
std::string_view CharClass(char c) {
  switch (c) {
    case 'V':
      return "AEIOU";
    case 'C':
      return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v':
      return "aeiou";
    case 'c':
      return "bcdfghjklmnpqrstvwxyz";
    case 'A':
      return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n':
      return "0123456789";
    case 'o':
      return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
    default:
      return " ";
  }
}

// Writes the most significant byte first whatever the machine's own order: 258 becomes the bytes
// 0, 0, 1, 2.
void AppendBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The same inputs give the same password, so none has to be stored. scrypt turns password and user
// into a key, HMAC under that key turns site and counter into a seed, and the seed's bytes choose
// the layout and then each character.
errors::Result<std::string> DerivePassword(std::uint32_t counter, std::string_view type,
                                           std::string_view password, std::string_view user,
                                           std::string_view site) {
  const PasswordTemplate* found = nullptr;
  for (const auto& t : Templates())
    if (t.name == type) found = &t;
  // An unknown type is not a failure: the message itself is returned as the function's text.
  if (!found) return "cannot find password template " + std::string(type);
  std::string salt(kScope);
  // The length counts bytes, not characters, so an "ü" in UTF-8 adds two.
  AppendBE32(salt, static_cast<std::uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // 32768, 8 and 2 are scrypt's N, r and p. They need about 128 * N * r = 32 MiB, so the memory
  // limit of 64 MiB (64u << 20) has to grow if they do.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768, 8, 2,
                     64u << 20, key, sizeof key) != 1)
    return errors::Fail("failed to derive the password key");
  std::string message(kScope);
  AppendBE32(message, static_cast<std::uint32_t>(site.size()));
  message += site;
  // A higher counter changes the message, and so gives a new password for the same site and user.
  AppendBE32(message, counter);
  unsigned char seed[EVP_MAX_MD_SIZE];
  unsigned int seed_len = 0;
  bool ok = HMAC(EVP_sha256(), key, sizeof key,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), seed,
                 &seed_len) != nullptr;
  // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return errors::Fail("failed to derive the password seed");
  // Byte 0 chooses the layout and the characters start from byte 1. A SHA-256 result has 32 bytes,
  // so a layout may have at most 31 letters.
  std::string_view layout = found->layouts[seed[0] % found->layouts.size()];
  std::string out;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::string_view chars = CharClass(layout[i]);
    // A seed byte of 13 and the ten digits give index 3, the character "3".
    out += chars[seed[i + 1] % chars.size()];
  }
  OPENSSL_cleanse(seed, sizeof seed);
  return out;
}

Value Str(std::string s) { return Value::String(std::move(s)); }

}  // namespace cryptofn

// Registers each function with its parameter types. The lambdas read their arguments by position
// and make no check of their own, so a list and the indexes used on it must change together.
void AddCryptoFunctions(FuncMap& f) {
  using namespace cryptofn;
  AddNative(f, "derivePassword", {Param::kUint32, S, S, S, S}, [](Args a) -> Result {
    auto out = DerivePassword(static_cast<std::uint32_t>(a[0].AsInt()), a[1].AsString(),
                              a[2].AsString(), a[3].AsString(), a[4].AsString());
    if (!out) return errors::Fail(out.error());
    return Str(std::move(*out));
  });
  AddNative(f, "bcrypt", {S}, [](Args a) -> Result {
    auto hash = bcrypt::Hash(std::string(a[0].AsString()), kBcryptCost);
    if (!hash) return errors::Fail(hash.error());
    return Str(std::move(*hash));
  });
  AddNative(f, "htpasswd", {S, S}, [](Args a) -> Result {
    std::string user(a[0].AsString());
    // In an htpasswd line the user name ends at the first colon, so a name with one in it cannot
    // be written. The answer is a text in the output, not an error.
    if (user.find(':') != std::string::npos) return Str("invalid username: " + user);
    auto hash = bcrypt::Hash(std::string(a[1].AsString()), kBcryptCost);
    if (!hash) return errors::Fail(hash.error());
    return Str(user + ":" + *hash);
  });
  AddNative(f, "genPrivateKey", {S}, [](Args a) -> Result {
    auto key = GenerateKey(a[0].AsString(), kKeyRSABits);
    // A bad key type comes back as text in the template's output, while a key that cannot be
    // encoded stops it with an error.
    if (!key) return Str(key.error().message());
    auto pem = KeyPEM(key->get());
    if (!pem) return errors::Fail(pem.error());
    return Str(std::move(*pem));
  });
  AddNative(f, "genCA", {S, I}, [](Args a) { return GenCA(a, false); });
  // The added S at the end is the key that KeyOrNew looks for at position 2.
  AddNative(f, "genCAWithKey", {S, I, S}, [](Args a) { return GenCA(a, true); });
  AddNative(f, "genSelfSignedCert", {S, L, L, I}, [](Args a) { return GenSelfSigned(a, false); });
  AddNative(f, "genSelfSignedCertWithKey", {S, L, L, I, S},
            [](Args a) { return GenSelfSigned(a, true); });
  AddNative(f, "genSignedCert", {S, L, L, I, Param::kCert},
            [](Args a) { return GenSigned(a, false); });
  // The CA record sits at position 4, which moves the optional key to position 5.
  AddNative(f, "genSignedCertWithKey", {S, L, L, I, Param::kCert, S},
            [](Args a) { return GenSigned(a, true); });
  AddNative(f, "buildCustomCert", {S, S}, [](Args a) -> Result {
    // The arguments are base64 around PEM texts, so they are decoded once here and then parsed as
    // PEM.
    auto cert = UnB64(a[0].AsString());
    if (!cert) return errors::Fail("unable to decode base64 certificate");
    auto key = UnB64(a[1].AsString());
    if (!key) return errors::Fail("unable to decode base64 private key");
    // Parsed only as a check: the results are dropped, and the record keeps the decoded texts as
    // they came.
    if (auto c = ParseCert(*cert); !c) return errors::Fail(c.error());
    if (auto k = ParseKey(*key); !k) return errors::Fail("unable to decode private key");
    return Value::Cert(CertValue{std::move(*cert), std::move(*key)});
  });
  AddNative(f, "encryptAES", {S, S}, [](Args a) -> Result {
    auto out = EncryptAES(a[0].AsString(), a[1].AsString());
    if (!out) return errors::Fail(out.error());
    return Str(std::move(*out));
  });
  AddNative(f, "decryptAES", {S, S}, [](Args a) -> Result {
    auto out = DecryptAES(a[0].AsString(), a[1].AsString());
    if (!out) return errors::Fail(out.error());
    return Str(std::move(*out));
  });
}

}  // namespace vuvedu::tmpl
