/*
 * Turns a provider's published keys into OpenSSL public keys and checks signed tokens against
 * them. KeySet::Parse builds each key with RSAKey or ECKey, which both end in FromParams, and
 * returns a set that is only read afterwards. VerifyIDToken splits and decodes the token, settles
 * the algorithm, and tries the fitting keys with VerifySignature. Only after one of them succeeds
 * are the claims copied out and issuer, audience and expiry checked, in that order; the first
 * failure ends the call with an error.
 */
#include "util/oidc/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cmath>

#include "util/base64/base64.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::oidc {

using errors::Result;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// JOSE uses base64url without padding for the parts of a token as well as for the numbers in a
// key, so both go through here.
std::optional<std::string> DecodeSegment(std::string_view text) {
  return base64::Decode(text, {.padded = false, .url_alphabet = true});
}

// The digest, padding and, for ECDSA, the size of one signature half of an algorithm.
struct Algorithm {
  const EVP_MD* (*digest)();
  enum Family { kRSA, kPSS, kEC } family;
  // `ec_half` and `curve` are set for the kEC family only.
  int ec_half = 0;
  const char* curve = nullptr;
};

// Names are matched exactly. "none" and the HMAC names such as "HS256" are not in the list, so a
// token cannot ask for no signature or for a public key to serve as a shared secret.
std::optional<Algorithm> FindAlgorithm(std::string_view name) {
  if (name == "RS256") return Algorithm{EVP_sha256, Algorithm::kRSA};
  if (name == "RS384") return Algorithm{EVP_sha384, Algorithm::kRSA};
  if (name == "RS512") return Algorithm{EVP_sha512, Algorithm::kRSA};
  if (name == "PS256") return Algorithm{EVP_sha256, Algorithm::kPSS};
  if (name == "PS384") return Algorithm{EVP_sha384, Algorithm::kPSS};
  if (name == "PS512") return Algorithm{EVP_sha512, Algorithm::kPSS};
  if (name == "ES256") return Algorithm{EVP_sha256, Algorithm::kEC, 32, "P-256"};
  if (name == "ES384") return Algorithm{EVP_sha384, Algorithm::kEC, 48, "P-384"};
  // 512 is the size of the digest, 521 that of the curve: 521 bits need 66 bytes.
  if (name == "ES512") return Algorithm{EVP_sha512, Algorithm::kEC, 66, "P-521"};
  return std::nullopt;
}

// The OpenSSL group name of a JWK curve.
const char* GroupName(std::string_view crv) {
  if (crv == "P-256") return "prime256v1";
  if (crv == "P-384") return "secp384r1";
  if (crv == "P-521") return "secp521r1";
  return nullptr;
}

int CurveBytes(std::string_view crv) {
  if (crv == "P-256") return 32;
  if (crv == "P-384") return 48;
  // ECKey calls this only after GroupName has accepted the curve, so what remains is P-521.
  return 66;
}

// `bld` stays the caller's to free. The context and the parameters are released on success and
// failure alike, and the OpenSSL free functions accept null, so a step that failed early needs no
// case of its own.
Result<Pkey> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return errors::Fail("the key's parameters do not form a public key");
  }
  return Pkey(pkey);
}

Result<Pkey> RSAKey(const json& jwk) {
  auto n = DecodeSegment(jsonread::String(jwk, "n"));
  auto e = DecodeSegment(jsonread::String(jwk, "e"));
  // Both numbers are big-endian bytes. The common exponent "AQAB" decodes to 01 00 01, which is
  // 65537.
  if (!n || !e || n->empty() || e->empty()) return errors::Fail("bad or missing \"n\" or \"e\"");
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                           static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                           static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  // The builder keeps only references to the two numbers until FromParams converts it, so they may
  // be freed only after this call.
  auto key = FromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

Result<Pkey> ECKey(const json& jwk) {
  const std::string crv = jsonread::String(jwk, "crv");
  const char* group = GroupName(crv);
  if (group == nullptr) return errors::Fail("unsupported curve {:?}", crv);
  auto x = DecodeSegment(jsonread::String(jwk, "x"));
  auto y = DecodeSegment(jsonread::String(jwk, "y"));
  const size_t size = static_cast<size_t>(CurveBytes(crv));
  // Coordinates have a fixed width with leading zeros kept: 32 bytes each for P-256. A shorter one
  // is refused, since the point below has no separators and its halves are told apart by length
  // alone.
  if (!x || !y || x->size() != size || y->size() != size) {
    return errors::Fail("bad or missing \"x\" or \"y\"");
  }
  // The byte 04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for
  // P-256. The string has to live until FromParams has run.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  auto key = FromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// A JOSE ECDSA signature (r and s, each `half` bytes) in the DER form OpenSSL verifies.
std::optional<std::string> ECSignatureToDER(std::string_view raw, int half) {
  // ES256 needs exactly 64 bytes and ES512 132. A signature already in DER form does not pass as
  // raw halves unless its length happens to match.
  if (raw.size() != static_cast<size_t>(2 * half)) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), half, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, half, nullptr);
  // `sig` takes ownership of `r` and `s` here, so ECDSA_SIG_free below releases them too.
  ECDSA_SIG_set0(sig, r, s);
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is then ours to free with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool VerifySignature(EVP_PKEY* key, const Algorithm& alg, std::string_view input,
                     std::string_view signature) {
  // Declared outside the branch because `signature` may come to point into it and is used until
  // the end.
  std::string der;
  if (alg.family == Algorithm::kEC) {
    auto converted = ECSignatureToDER(signature, alg.ec_half);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Owned by `md` and freed along with it.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, &pctx, alg.digest(), nullptr, key) == 1;
  // OpenSSL takes PKCS #1 v1.5 padding for RSA keys by default, so only PSS has to be set. The
  // salt must be as long as the digest, 32 bytes for PS256.
  if (ok && alg.family == Algorithm::kPSS) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Only 1 means a valid signature; 0 (no match) and negative values (errors) both end as false.
  ok = ok && EVP_DigestVerify(
                 md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::string AudienceText(const std::vector<std::string>& audience) {
  std::string out = "[";
  for (size_t i = 0; i < audience.size(); ++i) out += (i ? " " : "") + audience[i];
  return out + "]";
}

// Claims may carry fractions of a second, which are rounded down: 1700000000.9 becomes 1700000000.
Clock::time_point SecondsToTime(double seconds) {
  return Clock::time_point(std::chrono::seconds(static_cast<int64_t>(std::floor(seconds))));
}

}  // namespace

struct KeySet::Key {
  std::string id;
  std::string type;  // "RSA" or "EC"
  std::string curve;
  Pkey pkey;
};

// Defined here, where Key is complete, because destroying the vector of unique_ptr<Key> needs its
// full type.
KeySet::~KeySet() = default;

const errors::Error& ErrTokenExpired() {
  // One object for the whole process, so that errors marked with it can be recognised by
  // errors::Is.
  static const errors::Error err = errors::Error::Sentinel("oidc: token is expired");
  return err;
}

Result<std::shared_ptr<const KeySet>> KeySet::Parse(std::string_view jwks) {
  auto doc = jsonread::Parse(jwks);
  if (!doc || !doc->is_object() || !jsonread::Find(*doc, "keys") ||
      !jsonread::Find(*doc, "keys")->is_array()) {
    return errors::Fail("failed to decode keys: {}",
                        doc ? "the body is not a key set" : doc.error().message());
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<KeySet> set(new KeySet());
  for (const json& jwk : jsonread::Array(*doc, "keys")) {
    const std::string use = jsonread::String(jwk, "use");
    // A key without "use" is taken; one marked for another purpose, such as "enc", is passed over.
    if (!use.empty() && use != "sig") continue;
    auto key = std::make_unique<Key>();
    key->id = jsonread::String(jwk, "kid");
    key->type = jsonread::String(jwk, "kty");
    Result<Pkey> pkey = errors::Fail("unsupported key type");
    if (key->type == "RSA") {
      pkey = RSAKey(jwk);
    } else if (key->type == "EC") {
      key->curve = jsonread::String(jwk, "crv");
      pkey = ECKey(jwk);
    } else {
      continue;
    }
    // One unreadable key fails the whole set. This includes an EC key on an unsupported curve,
    // whereas a key of an unknown type is merely skipped above.
    if (!pkey) {
      return std::unexpected(gofmt::Errorf("failed to read key %q: %v", key->id, pkey.error()));
    }
    key->pkey = std::move(*pkey);
    set->keys_.push_back(std::move(key));
  }
  return std::shared_ptr<const KeySet>(std::move(set));
}

Result<IDToken> VerifyIDToken(std::string_view token, const KeySet& keys,
                              const VerifyOptions& options) {
  auto malformed = [](std::string_view why) {
    return errors::Fail("oidc: malformed jwt: {}", why);
  };
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "h.p.s" passes, "h.p" and "h.p.s.x" do not.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return malformed("the token does not have three parts");
  }
  auto header_bytes = DecodeSegment(token.substr(0, first));
  auto payload_bytes = DecodeSegment(token.substr(first + 1, second - first - 1));
  auto signature = DecodeSegment(token.substr(second + 1));
  if (!header_bytes || !payload_bytes || !signature) return malformed("bad base64 encoding");
  auto header = jsonread::Parse(*header_bytes);
  auto payload = jsonread::Parse(*payload_bytes);
  if (!header || !header->is_object()) return malformed("the header is not a JSON object");
  if (!payload || !payload->is_object()) return malformed("the payload is not a JSON object");

  const std::string alg_name = jsonread::String(*header, "alg");
  const std::vector<std::string> allowed =
      options.algorithms.empty() ? std::vector<std::string>{"RS256"} : options.algorithms;
  auto alg = FindAlgorithm(alg_name);
  // The header only proposes an algorithm. It has to be one known here and also one the options
  // allow, which is RS256 alone when they name none.
  if (!alg || std::ranges::find(allowed, alg_name) == allowed.end()) {
    return std::unexpected(gofmt::Errorf(
        "oidc: token is signed with %q, which the provider does not sign with", alg_name));
  }
  const std::string kid = jsonread::String(*header, "kid");
  // The signature covers the encoded text as received, dot included: for "h.p.s" that is "h.p".
  // Decoding and encoding again could change those bytes.
  const std::string_view input = token.substr(0, second);
  const std::string wanted_type = alg->family == Algorithm::kEC ? "EC" : "RSA";
  bool candidate = false;
  bool verified = false;
  for (const auto& key : keys.keys_) {
    // Without a "kid" each key of the right type is tried. With one, the search still goes on
    // after a failure, since several keys may share an id.
    if (key->type != wanted_type || (!kid.empty() && key->id != kid)) continue;
    if (alg->family == Algorithm::kEC && key->curve != alg->curve) continue;
    // Remembers whether any key fitted at all, which decides between the two error texts below.
    candidate = true;
    if (VerifySignature(key->pkey.get(), *alg, input, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    return std::unexpected(gofmt::Errorf(
        "failed to verify signature: %s",
        candidate ? std::string("no key of the provider verifies the signature")
                  : gofmt::Sprintf("the provider has no %s key with id %q", wanted_type, kid)));
  }

  IDToken out;
  out.issuer = jsonread::String(*payload, "iss");
  out.subject = jsonread::String(*payload, "sub");
  out.nonce = jsonread::String(*payload, "nonce");
  out.access_token_hash = jsonread::String(*payload, "at_hash");
  // "aud" may be a single string or an array. Both end up in the same list, and array elements
  // that are not strings are dropped.
  if (const json* aud = jsonread::Find(*payload, "aud")) {
    if (aud->is_string()) {
      out.audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (a.is_string()) out.audience.push_back(a.get<std::string>());
      }
    }
  }
  // An "exp" that is absent or not a number leaves `expiry` at the epoch, which the check at the
  // end treats as a missing claim.
  if (const json* exp = jsonread::Find(*payload, "exp"); exp && exp->is_number()) {
    out.expiry = SecondsToTime(exp->get<double>());
  }
  if (const json* iat = jsonread::Find(*payload, "iat"); iat && iat->is_number()) {
    out.issued_at = SecondsToTime(iat->get<double>());
  }
  // Moves the payload away, so every read from it has to come before this line.
  out.claims = std::move(*payload);

  // An exact comparison: a trailing slash on one side alone is a mismatch.
  if (out.issuer != options.issuer) {
    return std::unexpected(
        gofmt::Errorf("oidc: token is issued by %q, not by %q", out.issuer, options.issuer));
  }
  if (!options.skip_client_id_check) {
    // Without this test an empty client id would match a token whose audience holds an empty
    // string.
    if (options.client_id.empty()) {
      return errors::Fail("oidc: no client id to check the token's audience against");
    }
    if (std::ranges::find(out.audience, options.client_id) == out.audience.end()) {
      return std::unexpected(gofmt::Errorf("oidc: token audience %s does not hold %q",
                                           AudienceText(out.audience), options.client_id));
    }
  }
  const auto now = options.now == Clock::time_point{} ? Clock::now() : options.now;
  // The token is already expired at the very second of "exp": with `exp` 100, a time of 99 passes
  // and 100 does not. No leeway is given for clocks that differ.
  if (out.expiry == Clock::time_point{} || now >= out.expiry) {
    return std::unexpected(
        errors::Error(out.expiry == Clock::time_point{}
                          ? std::string("oidc: token is expired: it has no \"exp\" claim")
                          : gofmt::Sprintf("oidc: token is expired (it expired at %v)", out.expiry))
            .AsKind(ErrTokenExpired()));
  }
  return out;
}

}  // namespace vuvedu::oidc
