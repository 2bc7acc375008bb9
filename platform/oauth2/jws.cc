// RS256 signatures of compact JSON Web Tokens.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/oauth2/oauth2.h"
#include "util/base64/base64.h"

namespace vuvedu::platform::oauth2 {

// Parses the key once, so that a bad one is reported here and not at the first signature. Until
// the signer is made, each failing path has to free what it holds.
errors::Result<std::shared_ptr<const RSASigner>> RSASigner::New(std::string_view private_key_pem) {
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (bio == nullptr) return errors::Fail("cannot read private key: out of memory");
  // A null passphrase callback with an empty passphrase: an encrypted key fails instead of
  // prompting on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  if (key == nullptr) return errors::Fail("private key is not a PEM-encoded RSA key");
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return errors::Fail("private key is not an RSA key");
  }
  // From here the signer owns the key, and its destructor frees it.
  return std::shared_ptr<const RSASigner>(new RSASigner(key));
}

RSASigner::~RSASigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Makes a digest context for each call and only reads the key. The header is taken as given, so
// the caller has to name RS256 in it to match the SHA-256 used here.
errors::Result<std::string> RSASigner::Sign(std::string_view header_json,
                                            std::string_view claims_json) const {
  std::string signing_input =
      base64::EncodeRawURL(header_json) + "." + base64::EncodeRawURL(claims_json);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return errors::Fail("cannot sign token: out of memory");
  std::string signature;
  size_t size = 0;
  // With a null output buffer the second call only reports the largest size a signature can take,
  // 256 bytes for a 2048-bit key.
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(signing_input.data()),
                        signing_input.size()) == 1;
    // `size` now holds the length really written, so any excess is cut off before encoding.
    signature.resize(size);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return errors::Fail("cannot sign token with the RSA key");
  // The signature covers the encoded text, so that same string is reused, not encoded anew.
  return signing_input + "." + base64::EncodeRawURL(signature);
}

}  // namespace vuvedu::platform::oauth2
