// What every parser checks before it decodes: the method, the event kind, the body's size and
// the credential.
#pragma once

#include <string>
#include <string_view>

#include "platform/gitwebhook/gitwebhook.h"
#include "platform/gitwebhook/reader.h"

namespace vuvedu::platform::gitwebhook::internal {

// ErrInvalidMethod unless the method is POST.
errors::Status CheckMethod(const Request& request);
// The event header's value; ErrMissingEventHeader when it is absent or empty.
errors::Result<std::string> EventHeader(const Request& request, std::string_view name);
// ErrEventNotAccepted unless `event` is one of the caller's `accepted` events and one the
// parser `known`s.
errors::Status CheckAccepted(std::string_view event, const Events& accepted, const Events& known);
// ErrParsingPayload when the body is over the limit.
errors::Status CheckSize(const Request& request);

enum class Digest { kSHA1, kSHA256 };
// Whether `hex` (either case) is the HMAC of `body` under `secret`, compared in constant time.
bool ValidHMAC(Digest digest, std::string_view secret, std::string_view body, std::string_view hex);
// Equality of a presented credential and the configured one, in time that does not depend on
// where they differ.
bool SameSecret(std::string_view given, std::string_view want);
// Whether a credential could travel in a header (no line breaks, no NUL).
bool FitsInHeader(std::string_view value);

// A credential error: `text`, told apart by ErrVerificationFailed.
errors::Error VerificationFailed(std::string text);

// Decodes the body with `read` (a Reader walk that fills the payload); ErrParsingPayload when
// the walk fails or text follows the value.
template <typename F>
errors::Status Decode(std::string_view body, F&& read) {
  Reader r(body);
  if (!read(r) || !r.End()) return std::unexpected(ErrParsingPayload());
  return {};
}

}  // namespace vuvedu::platform::gitwebhook::internal
