// Cryptographic functions: password hashes, derived passwords, private keys, certificates and
// AES encryption.
//
// Certificates and keys travel as PEM texts; a generated certificate is the map
// {"Cert": PEM, "Key": PEM}, which the signing functions take back as their CA.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <memory>

#include "platform/bcrypt/bcrypt.h"
#include "platform/template/funcs.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

#define ARITY(lo, hi) \
  if (auto st_ = Arity(a, lo, hi); !st_) return errors::Fail(st_.error())

namespace {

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

constexpr int kRSABits = 2048;
constexpr int kBcryptCost = 10;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

errors::Result<PKey> GenerateKey(const std::string& type) {
  EVP_PKEY* key = nullptr;
  if (type == "rsa")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kRSABits));
  else if (type == "ecdsa")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (type == "ed25519")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else
    return errors::Fail("unknown private key type {}", Quote(type));
  if (!key) return errors::Fail("failed to generate a {} key", type);
  return PKey(key);
}

errors::Result<std::string> KeyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // RSA and EC keys in their own PEM types, as most tools expect them; others as PKCS #8.
  int id = EVP_PKEY_get_base_id(key);
  int ok = id == EVP_PKEY_RSA || id == EVP_PKEY_EC
               ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                      nullptr)
               : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return errors::Fail("failed to encode the private key");
  return BioText(bio.get());
}

errors::Result<PKey> ParseKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return errors::Fail("error decoding the private key: no PEM private key found");
  return PKey(key);
}

errors::Result<Cert> ParseCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return errors::Fail("error decoding the certificate: no PEM certificate found");
  return Cert(cert);
}

std::string CertPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct CertRequest {
  std::string common_name;
  std::vector<std::string> ips;
  std::vector<std::string> dns_names;
  std::int64_t days = 0;
  bool is_ca = false;
};

// Signs a certificate for `key` with `signer_key`; a null `issuer` makes it self-signed.
errors::Result<json> MakeCert(const CertRequest& req, EVP_PKEY* key, X509* issuer,
                              EVP_PKEY* signer_key) {
  if (req.days <= 0 || req.days > 100 * 366) return errors::Fail("invalid validity {}", req.days);
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return errors::Fail("failed to read random bytes");
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now);
  ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(req.days), 0);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(req.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* authority = issuer ? issuer : cert.get();
  bool ok = true;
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
    for (const auto& ip : req.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    for (const auto& dns : req.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    if (ok && !san.empty()) {
      ok = AddExtension(cert.get(), authority, NID_subject_alt_name, san);
      if (!ok) return errors::Fail("invalid subject alternative names {}", san);
    }
  }
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (!ok || X509_sign(cert.get(), signer_key, md) == 0)
    return errors::Fail("failed to create the certificate");
  auto key_pem = KeyPEM(key);
  if (!key_pem) return errors::Fail(key_pem.error());
  return json{{"Cert", CertPEM(cert.get())}, {"Key", *key_pem}};
}

errors::Result<std::vector<std::string>> TextList(const json& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return errors::Fail("{} must be a list, not {}", what, TypeName(v));
  for (const auto& e : v) out.push_back(Str(e));
  return out;
}

// The key of the certificate functions' "...WithKey" forms, or a new RSA key.
errors::Result<PKey> KeyOrNew(Args a, std::size_t at) {
  if (at < a.size()) return ParseKey(Str(a[at]));
  return GenerateKey("rsa");
}

errors::Result<json> GenCA(Args a, bool with_key) {
  ARITY(with_key ? 3 : 2, with_key ? 3 : 2);
  auto key = KeyOrNew(a, 2);
  if (!key) return errors::Fail(key.error());
  CertRequest req{.common_name = Str(a[0]), .days = ToInt64(a[1]), .is_ca = true};
  return MakeCert(req, key->get(), nullptr, key->get());
}

errors::Result<json> GenSelfSigned(Args a, bool with_key) {
  ARITY(with_key ? 5 : 4, with_key ? 5 : 4);
  auto ips = TextList(a[1], "IP addresses");
  if (!ips) return errors::Fail(ips.error());
  auto dns = TextList(a[2], "alternate DNS names");
  if (!dns) return errors::Fail(dns.error());
  auto key = KeyOrNew(a, 4);
  if (!key) return errors::Fail(key.error());
  CertRequest req{.common_name = Str(a[0]), .ips = *ips, .dns_names = *dns, .days = ToInt64(a[3])};
  return MakeCert(req, key->get(), nullptr, key->get());
}

errors::Result<json> GenSigned(Args a, bool with_key) {
  ARITY(with_key ? 6 : 5, with_key ? 6 : 5);
  auto ips = TextList(a[1], "IP addresses");
  if (!ips) return errors::Fail(ips.error());
  auto dns = TextList(a[2], "alternate DNS names");
  if (!dns) return errors::Fail(dns.error());
  const json& ca = a[4];
  if (!ca.is_object() || !ca.contains("Cert") || !ca.contains("Key"))
    return errors::Fail("the certificate authority must be a map with Cert and Key");
  auto ca_cert = ParseCert(Str(ca["Cert"]));
  if (!ca_cert) return errors::Fail(ca_cert.error());
  auto ca_key = ParseKey(Str(ca["Key"]));
  if (!ca_key) return errors::Fail(ca_key.error());
  auto key = KeyOrNew(a, 5);
  if (!key) return errors::Fail(key.error());
  CertRequest req{.common_name = Str(a[0]), .ips = *ips, .dns_names = *dns, .days = ToInt64(a[3])};
  return MakeCert(req, key->get(), ca_cert->get(), ca_key->get());
}

// A 256-bit key from a password of any length.
std::array<unsigned char, 32> AESKey(const std::string& password) {
  std::array<unsigned char, 32> key{};
  EVP_Digest(password.data(), password.size(), key.data(), nullptr, EVP_sha256(), nullptr);
  return key;
}

// AES-256-GCM: the result is base64 of the 12-byte nonce, the ciphertext and the 16-byte tag,
// so that a wrong password or a changed text is always detected.
constexpr std::size_t kNonce = 12, kTag = 16;

std::string EncodeBase64(const std::string& raw) {
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                             reinterpret_cast<const unsigned char*>(raw.data()),
                             static_cast<int>(raw.size())));
  return b64;
}

errors::Result<std::string> DecodeBase64(const std::string& b64, std::string_view what);

errors::Result<std::string> EncryptAES(const std::string& password, const std::string& text) {
  if (text.size() > kMaxGenerated) return errors::Fail("text too long to encrypt");
  auto key = AESKey(password);
  std::string out(kNonce + text.size() + kTag, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonce) != 1) return errors::Fail("failed to read random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonce, &n,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonce + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, nonce + kNonce + n + m) != 1)
    return errors::Fail("encryption failed");
  return EncodeBase64(out);
}

errors::Result<std::string> DecryptAES(const std::string& password, const std::string& b64) {
  auto raw = DecodeBase64(b64, "encrypted text");
  if (!raw) return errors::Fail(raw.error());
  if (raw->size() < kNonce + kTag) return errors::Fail("the encrypted text is too short");
  auto key = AESKey(password);
  auto* nonce = reinterpret_cast<unsigned char*>(raw->data());
  std::size_t size = raw->size() - kNonce - kTag;
  std::string out(size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &n, nonce + kNonce, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, nonce + kNonce + size) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &m) != 1)
    return errors::Fail("decryption failed: wrong password or damaged text");
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

errors::Result<std::string> DecodeBase64(const std::string& b64, std::string_view what) {
  std::string raw(3 * (b64.size() / 4) + 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
  if (len < 0 || b64.size() % 4 != 0) return errors::Fail("unable to decode the base64 {}", what);
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --len;
  raw.resize(static_cast<std::size_t>(len));
  return raw;
}

// derivePassword, as template.h describes it.
struct PasswordType {
  std::string_view name;
  std::vector<std::string_view> layouts;
};

const std::vector<PasswordType>& PasswordTypes() {
  static const std::vector<PasswordType> kTypes = {
      {"maximum", {"ULDSXXXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXXXSDLU", "XXXXXXXXULDSXXXXXXXX"}},
      {"long", {"ULLLDLLLSLLLDD", "LLLDULLLSLLLDD", "ULLSLLLDLLLDDL"}},
      {"medium", {"ULLDLLSD", "LLDSULLD"}},
      {"short", {"ULDD", "LLDS"}},
      {"basic", {"AAAAAAAA"}},
      {"pin", {"DDDD"}},
  };
  return kTypes;
}

std::string_view PasswordClass(char letter) {
  switch (letter) {
    case 'L':
      return "abcdefghijkmnopqrstuvwxyz";
    case 'U':
      return "ABCDEFGHJKLMNPQRSTUVWXYZ";
    case 'D':
      return "0123456789";
    case 'S':
      return "!#$%&*+-=?@^_~";
    case 'A':
      return "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0123456789";
    default:  // 'X'
      return "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0123456789!#$%&*+-=?@^_~";
  }
}

void AppendBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string LengthPrefixed(std::string_view label, std::string_view text) {
  std::string out(label);
  AppendBE32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

constexpr std::uint64_t kScryptN = 32768, kScryptR = 8, kScryptP = 2;
constexpr std::size_t kScryptMaxMem = 64u << 20;

errors::Result<std::string> DerivePassword(std::int64_t counter, std::string_view type,
                                           const std::string& password, const std::string& user,
                                           const std::string& site) {
  const PasswordType* found = nullptr;
  for (const auto& t : PasswordTypes())
    if (t.name == type) found = &t;
  if (!found)
    return errors::Fail("unknown password type {}: want maximum, long, medium, short, basic or pin",
                        Quote(std::string(type)));
  if (counter < 0 || counter > UINT32_MAX)
    return errors::Fail("invalid counter {}: want 0 to {}", counter, UINT32_MAX);
  if (user.size() > UINT32_MAX || site.size() > UINT32_MAX)
    return errors::Fail("user or site name too long");

  std::string salt = LengthPrefixed("vuvedu.derivePassword.key", user);
  unsigned char key[64];
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), kScryptN,
                     kScryptR, kScryptP, kScryptMaxMem, key, sizeof key) != 1)
    return errors::Fail("failed to derive the password key");

  std::string message = LengthPrefixed("vuvedu.derivePassword.site", site);
  AppendBE32(message, static_cast<std::uint32_t>(counter));
  unsigned char seed[EVP_MAX_MD_SIZE];
  unsigned int seed_len = 0;
  bool ok =
      HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), seed, &seed_len) != nullptr;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok || seed_len != 32) return errors::Fail("failed to derive the password seed");

  std::string_view layout = found->layouts[seed[0] % found->layouts.size()];
  std::string out;
  out.reserve(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::string_view chars = PasswordClass(layout[i]);
    out += chars[seed[i + 1] % chars.size()];
  }
  OPENSSL_cleanse(seed, sizeof seed);
  return out;
}

}  // namespace

void AddCryptoFunctions(FuncMap& f) {
  f["derivePassword"] = [](Args a) -> errors::Result<json> {
    ARITY(5, 5);
    auto out = DerivePassword(ToInt64(a[0]), Str(a[1]), Str(a[2]), Str(a[3]), Str(a[4]));
    if (!out) return errors::Fail(out.error());
    return *out;
  };
  f["bcrypt"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto hash = bcrypt::Hash(Str(a[0]), kBcryptCost);
    if (!hash) return errors::Fail(hash.error());
    return *hash;
  };
  f["htpasswd"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::string user = Str(a[0]);
    if (user.find(':') != std::string::npos)
      return errors::Fail("invalid user name {}: it must not contain \":\"", Quote(user));
    auto hash = bcrypt::Hash(Str(a[1]), kBcryptCost);
    if (!hash) return errors::Fail(hash.error());
    return user + ":" + *hash;
  };
  f["genPrivateKey"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto key = GenerateKey(Str(a[0]));
    if (!key) return errors::Fail(key.error());
    auto pem = KeyPEM(key->get());
    if (!pem) return errors::Fail(pem.error());
    return *pem;
  };
  f["genCA"] = [](Args a) { return GenCA(a, false); };
  f["genCAWithKey"] = [](Args a) { return GenCA(a, true); };
  f["genSelfSignedCert"] = [](Args a) { return GenSelfSigned(a, false); };
  f["genSelfSignedCertWithKey"] = [](Args a) { return GenSelfSigned(a, true); };
  f["genSignedCert"] = [](Args a) { return GenSigned(a, false); };
  f["genSignedCertWithKey"] = [](Args a) { return GenSigned(a, true); };
  f["buildCustomCert"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto cert = DecodeBase64(Str(a[0]), "certificate");
    if (!cert) return errors::Fail(cert.error());
    auto key = DecodeBase64(Str(a[1]), "private key");
    if (!key) return errors::Fail(key.error());
    if (auto c = ParseCert(*cert); !c) return errors::Fail(c.error());
    if (auto k = ParseKey(*key); !k) return errors::Fail(k.error());
    return json{{"Cert", *cert}, {"Key", *key}};
  };
  f["encryptAES"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto out = EncryptAES(Str(a[0]), Str(a[1]));
    if (!out) return errors::Fail(out.error());
    return *out;
  };
  f["decryptAES"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto out = DecryptAES(Str(a[0]), Str(a[1]));
    if (!out) return errors::Fail(out.error());
    return *out;
  };
}

#undef ARITY

}  // namespace vuvedu::tmpl
