/*
 * Turns a Bitbucket push webhook request into a payload. The event kind comes from a header, so an
 * unwanted event is refused before the body is looked at; the size and the hook's UUID are checked
 * next, and then the body is decoded. The reader functions follow the nesting of the JSON and
 * flatten inner objects, such as links and target, into plain fields.
 */
#include "platform/gitwebhook/checks.h"

namespace vuvedu::platform::gitwebhook {
namespace {

using internal::Reader;

// {"href": "..."} of a links entry.
bool ReadHref(Reader& r, std::string* href) {
  return r.Object([&](std::string_view key) {
    if (key == "href") return r.String(href);
    return r.Skip();
  });
}

bool ReadRepository(Reader& r, BitbucketRepository* repo) {
  return r.Object([&](std::string_view key) {
    if (key == "name") return r.String(&repo->name);
    if (key == "full_name") return r.String(&repo->full_name);
    if (key == "uuid") return r.String(&repo->uuid);
    if (key == "links") {
      return r.Object([&](std::string_view link) {
        if (link == "self") return ReadHref(r, &repo->self_href);
        if (link == "html") return ReadHref(r, &repo->html_href);
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

// Keeps a JSON null apart from a ref whose fields are empty: null leaves the optional without a
// value. The null test has to come first, because emplace would give the optional a value in
// either case.
bool ReadRef(Reader& r, std::optional<BitbucketRef>* out) {
  if (r.Null()) {
    out->reset();
    return true;
  }
  // Replaces a ref read earlier, so a repeated key starts from fresh fields.
  BitbucketRef& ref = out->emplace();
  return r.Object([&](std::string_view key) {
    if (key == "type") return r.String(&ref.type);
    if (key == "name") return r.String(&ref.name);
    if (key == "target") {
      return r.Object([&](std::string_view field) {
        if (field == "hash") return r.String(&ref.target_hash);
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

bool ReadChange(Reader& r, BitbucketChange* change) {
  return r.Object([&](std::string_view key) {
    if (key == "new") return ReadRef(r, &change->new_);
    if (key == "old") return ReadRef(r, &change->old);
    if (key == "created") return r.Bool(&change->created);
    if (key == "closed") return r.Bool(&change->closed);
    if (key == "forced") return r.Bool(&change->forced);
    return r.Skip();
  });
}

bool ReadPush(Reader& r, BitbucketPushPayload* push) {
  return r.Object([&](std::string_view key) {
    if (key == "repository") return ReadRepository(r, &push->repository);
    if (key == "push") {
      return r.Object([&](std::string_view field) {
        if (field == "changes") {
          // A repeated key starts the list again instead of extending it.
          push->changes.clear();
          return r.Array([&] { return ReadChange(r, &push->changes.emplace_back()); });
        }
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

}  // namespace

// Refuses a UUID that no header could match. An empty one passes and makes Parse skip the UUID
// check.
errors::Result<BitbucketParser> BitbucketParser::New(std::string uuid) {
  if (!internal::FitsInHeader(uuid)) {
    return errors::Fail("the Bitbucket webhook UUID holds characters no header can carry");
  }
  return BitbucketParser(std::move(uuid));
}

errors::Result<Payload> BitbucketParser::Parse(const Request& request, const Events& events) const {
  if (auto st = internal::CheckMethod(request); !st) return std::unexpected(st.error());
  auto event = internal::EventHeader(request, "X-Event-Key");
  if (!event) return std::unexpected(event.error());
  // The caller's list must name "repo:push" too; an empty list refuses the request.
  if (auto st = internal::CheckAccepted(*event, events, {"repo:push"}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = internal::CheckSize(request); !st) return std::unexpected(st.error());
  // This compares a header with the configured value and does not cover the body, unlike an HMAC.
  // A missing header is refused in the same way as a wrong one.
  if (!uuid_.empty() &&
      !internal::SameSecret(http::HeaderGet(request.header, "X-Hook-UUID"), uuid_)) {
    return std::unexpected(internal::VerificationFailed("X-Hook-UUID verification failed"));
  }
  BitbucketPushPayload push;
  auto st = internal::Decode(request.body, [&](Reader& r) { return ReadPush(r, &push); });
  if (!st) return std::unexpected(st.error());
  return push;
}

}  // namespace vuvedu::platform::gitwebhook
