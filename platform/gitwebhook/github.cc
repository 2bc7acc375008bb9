/*
 * Turns a GitHub webhook request into a push or ping payload. Parse settles method, event, size
 * and signature before it decodes, so with a secret set no JSON is read from a body whose
 * signature did not match. The read functions each map one JSON object onto one struct and call
 * each other for nested objects, all on the same Reader, which Decode supplies. A value of the
 * wrong type makes them return false, and Decode then gives the error.
 */
#include "platform/gitwebhook/checks.h"

namespace vuvedu::platform::gitwebhook {
namespace {

using internal::Reader;

// Members are matched by key, so their order does not matter, and one that is absent leaves its
// field as it was.
bool ReadRepository(Reader& r, GitHubRepository* repo) {
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.Int(&repo->id);
    if (key == "name") return r.String(&repo->name);
    if (key == "full_name") return r.String(&repo->full_name);
    if (key == "html_url") return r.String(&repo->html_url);
    if (key == "clone_url") return r.String(&repo->clone_url);
    if (key == "ssh_url") return r.String(&repo->ssh_url);
    if (key == "default_branch") return r.String(&repo->default_branch);
    // Unlisted members are passed over, so those the struct has no field for do not fail the
    // parse.
    return r.Skip();
  });
}

bool ReadCommit(Reader& r, GitHubCommit* commit) {
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.String(&commit->id);
    if (key == "message") return r.String(&commit->message);
    if (key == "added") return r.StringList(&commit->added);
    if (key == "removed") return r.StringList(&commit->removed);
    if (key == "modified") return r.StringList(&commit->modified);
    return r.Skip();
  });
}

bool ReadPush(Reader& r, GitHubPushPayload* push) {
  return r.Object([&](std::string_view key) {
    if (key == "ref") return r.String(&push->ref);
    if (key == "before") return r.String(&push->before);
    if (key == "after") return r.String(&push->after);
    if (key == "created") return r.Bool(&push->created);
    if (key == "deleted") return r.Bool(&push->deleted);
    if (key == "forced") return r.Bool(&push->forced);
    if (key == "repository") return ReadRepository(r, &push->repository);
    if (key == "commits") {
      // A repeated "commits" member starts the list afresh rather than adding to it.
      push->commits.clear();
      // The new element's address is used only while that element is read; the next emplace_back
      // may move the vector's storage.
      return r.Array([&] { return ReadCommit(r, &push->commits.emplace_back()); });
    }
    return r.Skip();
  });
}

bool ReadPing(Reader& r, GitHubPingPayload* ping) {
  return r.Object([&](std::string_view key) {
    if (key == "zen") return r.String(&ping->zen);
    if (key == "hook_id") return r.Int(&ping->hook_id);
    if (key == "repository") return ReadRepository(r, &ping->repository);
    return r.Skip();
  });
}

errors::Status CheckSignature(const Request& request, std::string_view secret) {
  using internal::Digest;
  std::string sha256 = http::HeaderGet(request.header, "X-Hub-Signature-256");
  if (!sha256.empty()) {
    // A SHA-256 header that is present decides alone: when it is wrong, a matching SHA-1 header is
    // not consulted.
    std::string_view hex = sha256;
    // The prefix test runs first, so substr(7) starts inside or at the end of the text:
    // "sha256=ab" leaves "ab".
    if (!hex.starts_with("sha256=") ||
        !internal::ValidHMAC(Digest::kSHA256, secret, request.body, hex.substr(7))) {
      return std::unexpected(internal::VerificationFailed("HMAC verification failed"));
    }
    return {};
  }
  std::string sha1 = http::HeaderGet(request.header, "X-Hub-Signature");
  if (sha1.empty()) {
    return std::unexpected(internal::VerificationFailed("missing X-Hub-Signature-256 header"));
  }
  std::string_view hex = sha1;
  if (!hex.starts_with("sha1=") ||
      !internal::ValidHMAC(Digest::kSHA1, secret, request.body, hex.substr(5))) {
    return std::unexpected(internal::VerificationFailed("HMAC verification failed"));
  }
  return {};
}

}  // namespace

errors::Result<GitHubParser> GitHubParser::New(std::string secret) {
  return GitHubParser(std::move(secret));
}

errors::Result<Payload> GitHubParser::Parse(const Request& request, const Events& events) const {
  if (auto st = internal::CheckMethod(request); !st) return std::unexpected(st.error());
  auto event = internal::EventHeader(request, "X-GitHub-Event");
  if (!event) return std::unexpected(event.error());
  // After this the event is "push" or "ping", whatever else the caller lists, so what is not a
  // push below is a ping.
  if (auto st = internal::CheckAccepted(*event, events, {"push", "ping"}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = internal::CheckSize(request); !st) return std::unexpected(st.error());
  if (!secret_.empty()) {
    if (auto st = CheckSignature(request, secret_); !st) return std::unexpected(st.error());
  }
  if (*event == "push") {
    GitHubPushPayload push;
    auto st = internal::Decode(request.body, [&](Reader& r) { return ReadPush(r, &push); });
    if (!st) return std::unexpected(st.error());
    return push;
  }
  GitHubPingPayload ping;
  auto st = internal::Decode(request.body, [&](Reader& r) { return ReadPing(r, &ping); });
  if (!st) return std::unexpected(st.error());
  return ping;
}

}  // namespace vuvedu::platform::gitwebhook
