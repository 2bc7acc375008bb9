/*
 * Turns a Gogs webhook request into a push payload. Parse runs the checks that need no JSON first,
 * then the HMAC over the raw body, and only then decodes, so a request that fails a check is never
 * read as JSON. Decoding hands one Reader down through nested callbacks, each filling its own
 * record and skipping the members it doesn't know. A false from any callback ends the whole read,
 * and the partly filled payload is dropped.
 */
#include "platform/gitwebhook/checks.h"

namespace vuvedu::platform::gitwebhook {
namespace {

using internal::Reader;

bool ReadRepository(Reader& r, std::optional<GogsRepository>* out) {
  // Object also accepts null, but by then emplace would have made a repository with empty members.
  // Testing first keeps "sent as null" as an empty optional.
  if (r.Null()) {
    out->reset();
    return true;
  }
  // emplace replaces an earlier value, so a repeated "repository" member starts from empty fields
  // instead of mixing the two.
  GogsRepository& repo = out->emplace();
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.Int(&repo.id);
    if (key == "name") return r.String(&repo.name);
    if (key == "full_name") return r.String(&repo.full_name);
    if (key == "html_url") return r.String(&repo.html_url);
    if (key == "clone_url") return r.String(&repo.clone_url);
    if (key == "ssh_url") return r.String(&repo.ssh_url);
    if (key == "default_branch") return r.String(&repo.default_branch);
    return r.Skip();
  });
}

bool ReadCommit(Reader& r, GogsCommit* commit) {
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.String(&commit->id);
    if (key == "message") return r.String(&commit->message);
    if (key == "added") return r.StringList(&commit->added);
    if (key == "removed") return r.StringList(&commit->removed);
    if (key == "modified") return r.StringList(&commit->modified);
    return r.Skip();
  });
}

bool ReadPush(Reader& r, GogsPushPayload* push) {
  return r.Object([&](std::string_view key) {
    if (key == "ref") return r.String(&push->ref);
    if (key == "before") return r.String(&push->before);
    if (key == "after") return r.String(&push->after);
    if (key == "repository") return ReadRepository(r, &push->repository);
    if (key == "commits") {
      // A repeated "commits" member replaces the earlier list rather than adding to it.
      push->commits.clear();
      // The pointer to the new element is used only until ReadCommit returns, because the next
      // emplace_back may move the vector's storage. A null element stays as a commit with empty
      // fields.
      return r.Array([&] { return ReadCommit(r, &push->commits.emplace_back()); });
    }
    return r.Skip();
  });
}

}  // namespace

errors::Result<GogsParser> GogsParser::New(std::string secret) {
  return GogsParser(std::move(secret));
}

errors::Result<Payload> GogsParser::Parse(const Request& request, const Events& events) const {
  if (auto st = internal::CheckMethod(request); !st) return std::unexpected(st.error());
  auto event = internal::EventHeader(request, "X-Gogs-Event");
  if (!event) return std::unexpected(event.error());
  // Whatever passes here is decoded as a push, so another event name in this list would need its
  // own branch below.
  if (auto st = internal::CheckAccepted(*event, events, {"push"}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = internal::CheckSize(request); !st) return std::unexpected(st.error());
  // With an empty secret neither the signature header nor the HMAC is looked at.
  if (!secret_.empty()) {
    std::string signature = http::HeaderGet(request.header, "X-Gogs-Signature");
    if (signature.empty()) {
      return std::unexpected(internal::VerificationFailed("missing X-Gogs-Signature header"));
    }
    // The digest covers the body bytes as received, so they must not be trimmed or re-encoded
    // before this point.
    if (!internal::ValidHMAC(internal::Digest::kSHA256, secret_, request.body, signature)) {
      return std::unexpected(internal::VerificationFailed("HMAC verification failed"));
    }
  }
  GogsPushPayload push;
  auto st = internal::Decode(request.body, [&](Reader& r) { return ReadPush(r, &push); });
  if (!st) return std::unexpected(st.error());
  return push;
}

}  // namespace vuvedu::platform::gitwebhook
