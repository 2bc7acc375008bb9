/*
 * Derives keys with scrypt and seals values with AES-GCM through OpenSSL. Encrypt and Decrypt
 * share one layout, nonce then cipher text then tag, so changing a size or the order makes values
 * sealed earlier unreadable. CipherFor checks the key length before any data is handled.
 */
#include "util/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace vuvedu::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL reads as many key bytes as the cipher needs, whatever the view holds, so a key of
// another length must stop here.
errors::Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return errors::Fail("crypto/aes: invalid key size {}", key.size());
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

errors::Result<std::string> KeyFromPassphrase(std::string_view passphrase) {
  // The salt comes from the passphrase itself, so the same passphrase gives the same key with
  // nothing stored beside it.
  unsigned char salt[SHA256_DIGEST_LENGTH];
  SHA256(U(passphrase), passphrase.size(), salt);
  std::string key(32, '\0');
  // scrypt needs about 128 * N * r = 128 * 16384 * 8 bytes, 16 MiB, which is under the 64 MiB
  // limit given here.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), salt, sizeof salt, 16384, 8, 1,
                     64 * 1024 * 1024, U(key), key.size()) != 1) {
    return errors::Fail("scrypt key derivation failed");
  }
  return key;
}

errors::Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return errors::Fail(cipher.error());
  std::string out(kNonceSize + data.size() + kTagSize, '\0');
  if (RAND_bytes(U(out), kNonceSize) != 1) return errors::Fail("failed to read random nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // 12 bytes is the default GCM nonce length, so none is set. The tag can be fetched only after
  // the final call, which adds no bytes in GCM.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out) + kNonceSize, &len, U(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          U(out) + kNonceSize + data.size()) != 1) {
    return errors::Fail("failed to encrypt data");
  }
  return out;
}

errors::Result<std::string> Decrypt(std::string_view data, std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return errors::Fail(cipher.error());
  // 0 to 11 bytes fail here and 12 to 27 below; 28 is a sealed empty value. Shorter data would
  // make the length of sealed wrap.
  if (data.size() < kNonceSize) return errors::Fail("data length is less than nonce size");
  if (data.size() < kNonceSize + kTagSize) {
    return errors::Fail("cipher: message authentication failed");
  }
  std::string_view nonce = data.substr(0, kNonceSize);
  std::string_view sealed = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));
  std::string out(sealed.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1) {
    return errors::Fail("failed to decrypt data");
  }
  // The final call compares the tags; until it succeeds, out holds unverified text and must not be
  // returned.
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) != 1) {
    return errors::Fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace vuvedu::crypto
