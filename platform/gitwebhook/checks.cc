/*
 * Holds the checks the webhook parsers share and the sentinel errors that tell their failures
 * apart. A check builds its own message and attaches a sentinel as the kind, or returns the
 * sentinel itself, so callers can test the kind whatever the text says. The credential checks
 * answer with a plain bool and leave the error to the parser.
 */
#include "platform/gitwebhook/checks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace vuvedu::platform::gitwebhook {

// Like the sentinels below, this is created on first use and not destroyed, so the reference stays
// valid even while other static objects are torn down at exit.
const errors::Error& ErrParsingPayload() {
  static const auto* err = new errors::Error(errors::Error::Sentinel("error parsing payload"));
  return *err;
}
const errors::Error& ErrVerificationFailed() {
  static const auto* err =
      new errors::Error(errors::Error::Sentinel("webhook credential verification failed"));
  return *err;
}
const errors::Error& ErrInvalidMethod() {
  static const auto* err = new errors::Error(errors::Error::Sentinel("invalid HTTP method"));
  return *err;
}
const errors::Error& ErrMissingEventHeader() {
  static const auto* err = new errors::Error(errors::Error::Sentinel("missing event header"));
  return *err;
}
const errors::Error& ErrEventNotAccepted() {
  static const auto* err = new errors::Error(errors::Error::Sentinel("event not accepted"));
  return *err;
}

namespace internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

errors::Status CheckMethod(const Request& request) {
  if (request.method == "POST") return {};
  return std::unexpected(
      errors::New("method {:?} is not allowed: webhooks are sent with POST", request.method)
          .AsKind(ErrInvalidMethod()));
}

errors::Result<std::string> EventHeader(const Request& request, std::string_view name) {
  std::string value = http::HeaderGet(request.header, name);
  if (value.empty()) {
    return std::unexpected(errors::New("missing {} header", name).AsKind(ErrMissingEventHeader()));
  }
  return value;
}

// Both lists must hold the event: being accepted by the caller does not help if the parser cannot
// decode it, and an empty accepted list refuses everything.
errors::Status CheckAccepted(std::string_view event, const Events& accepted, const Events& known) {
  auto in = [&](const Events& list) {
    return std::find(list.begin(), list.end(), event) != list.end();
  };
  if (in(accepted) && in(known)) return {};
  return std::unexpected(
      errors::New("event {:?} is not accepted here", event).AsKind(ErrEventNotAccepted()));
}

errors::Status CheckSize(const Request& request) {
  // A limit of zero or less means no limit, and testing that first keeps the cast from turning a
  // negative number into a huge one. A body of exactly the limit passes.
  if (request.max_body_bytes > 0 &&
      request.body.size() > static_cast<std::uint64_t>(request.max_body_bytes)) {
    return std::unexpected(ErrParsingPayload());
  }
  return {};
}

bool ValidHMAC(Digest digest, std::string_view secret, std::string_view body,
               std::string_view hex) {
  const EVP_MD* md = digest == Digest::kSHA1 ? EVP_sha1() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
           &len) == nullptr) {
    return false;
  }
  // Two digits a byte, so SHA-256's 32 bytes need 64 digits. This also keeps the loop's indexes
  // within hex.
  if (hex.size() != 2 * static_cast<std::size_t>(len)) return false;
  unsigned char given[EVP_MAX_MD_SIZE];
  bool bad_hex = false;
  for (unsigned int i = 0; i < len; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    // Noted instead of returning, so the loop runs to its end. The flag is needed because -1 & 0xF
    // is 15, which would make an invalid digit count as "f".
    bad_hex |= hi < 0 || lo < 0;
    given[i] = static_cast<unsigned char>(((hi & 0xF) << 4) | (lo & 0xF));
  }
  return CRYPTO_memcmp(given, mac, len) == 0 && !bad_hex;
}

// Two empty values are equal. The Azure DevOps parser relies on this when just one of user name
// and password is configured.
bool SameSecret(std::string_view given, std::string_view want) {
  // Digests first: equal lengths, so the comparison reveals neither where nor whether the
  // lengths differ.
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned char b[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(want.data(), want.size(), b, &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return CRYPTO_memcmp(a, b, la) == 0;
}

bool FitsInHeader(std::string_view value) {
  // The length 3 is given explicitly because a view made from the bare literal would stop at the
  // NUL and leave it out of the search.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

errors::Error VerificationFailed(std::string text) {
  return errors::Error(std::move(text)).AsKind(ErrVerificationFailed());
}

}  // namespace internal
}  // namespace vuvedu::platform::gitwebhook
