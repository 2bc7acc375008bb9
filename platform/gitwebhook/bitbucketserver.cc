/*
 * Turns a Bitbucket Server webhook request into a payload for changed refs or for a diagnostics
 * ping. The event header picks the payload type, after the method, the event, the size and, if a
 * secret is configured, the body's HMAC have been checked. The signature is computed over the body
 * as received, so it is verified before decoding.
 */
#include "platform/gitwebhook/checks.h"

namespace vuvedu::platform::gitwebhook {
namespace {

using internal::Reader;

bool ReadRepository(Reader& r, BitbucketServerRepository* repo) {
  return r.Object([&](std::string_view key) {
    if (key == "slug") return r.String(&repo->slug);
    if (key == "id") return r.Int(&repo->id);
    if (key == "name") return r.String(&repo->name);
    if (key == "project") {
      return r.Object([&](std::string_view field) {
        if (field == "key") return r.String(&repo->project_key);
        return r.Skip();
      });
    }
    if (key == "links") {
      return r.Object([&](std::string_view link) {
        // The clone links are kept as JSON text rather than decoded, and a null becomes an empty
        // string. The text is copied so that the payload does not depend on the view.
        if (link != "clone") return r.Skip();
        std::string_view raw;
        if (!r.Raw(&raw)) return false;
        repo->clone_links_json = raw == "null" ? std::string() : std::string(raw);
        return true;
      });
    }
    return r.Skip();
  });
}

bool ReadChange(Reader& r, BitbucketServerChange* change) {
  return r.Object([&](std::string_view key) {
    if (key == "ref") {
      return r.Object([&](std::string_view field) {
        if (field == "id") return r.String(&change->ref_id);
        if (field == "displayId") return r.String(&change->display_id);
        if (field == "type") return r.String(&change->ref_type);
        return r.Skip();
      });
    }
    if (key == "fromHash") return r.String(&change->from_hash);
    if (key == "toHash") return r.String(&change->to_hash);
    if (key == "type") return r.String(&change->type);
    return r.Skip();
  });
}

bool ReadReferenceChanged(Reader& r, BitbucketServerRepositoryReferenceChangedPayload* payload) {
  return r.Object([&](std::string_view key) {
    if (key == "eventKey") return r.String(&payload->event_key);
    if (key == "repository") return ReadRepository(r, &payload->repository);
    if (key == "changes") {
      // Cleared so that a repeated key does not append to the changes already read.
      payload->changes.clear();
      return r.Array([&] { return ReadChange(r, &payload->changes.emplace_back()); });
    }
    return r.Skip();
  });
}

}  // namespace

// Has no failure of its own: the secret is not sent in a header, just an HMAC made with it, so its
// characters are not restricted. An empty secret turns the signature check off.
errors::Result<BitbucketServerParser> BitbucketServerParser::New(std::string secret) {
  return BitbucketServerParser(std::move(secret));
}

errors::Result<Payload> BitbucketServerParser::Parse(const Request& request,
                                                     const Events& events) const {
  if (auto st = internal::CheckMethod(request); !st) return std::unexpected(st.error());
  auto event = internal::EventHeader(request, "X-Event-Key");
  if (!event) return std::unexpected(event.error());
  // A ping is subject to the caller's list as well, so a caller that wants pings answered must
  // include "diagnostics:ping".
  if (auto st = internal::CheckAccepted(*event, events, {"repo:refs_changed", "diagnostics:ping"});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = internal::CheckSize(request); !st) return std::unexpected(st.error());
  if (!secret_.empty()) {
    std::string signature = http::HeaderGet(request.header, "X-Hub-Signature");
    if (signature.empty()) {
      return std::unexpected(internal::VerificationFailed("missing X-Hub-Signature header"));
    }
    std::string_view hex = signature;
    // The prefix is tested first, so substr(7), which drops the seven characters of "sha256=",
    // cannot start past the end. What remains must be 64 hex digits.
    if (!hex.starts_with("sha256=") ||
        !internal::ValidHMAC(internal::Digest::kSHA256, secret_, request.body, hex.substr(7))) {
      return std::unexpected(internal::VerificationFailed("HMAC verification failed"));
    }
  }
  // Reached after the signature check, so a ping needs a valid signature too. Its content is
  // skipped, but the body must still be one JSON value with nothing after it.
  if (*event == "diagnostics:ping") {
    auto st = internal::Decode(request.body, [](Reader& r) { return r.Skip(); });
    if (!st) return std::unexpected(st.error());
    return BitbucketServerDiagnosticsPingPayload{};
  }
  BitbucketServerRepositoryReferenceChangedPayload payload;
  auto st =
      internal::Decode(request.body, [&](Reader& r) { return ReadReferenceChanged(r, &payload); });
  if (!st) return std::unexpected(st.error());
  return payload;
}

}  // namespace vuvedu::platform::gitwebhook
