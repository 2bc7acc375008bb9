/*
 * Turns a GitLab webhook request into a push, tag push or system event payload. Parse compares the
 * token once method, event and size have passed, then picks the decoder by the event header. Push
 * Hook and Tag Push Hook go straight to DecodePush, while a System Hook is first read for its
 * event's name and reaches DecodePush only when that is a push or tag push. Both push kinds are
 * filled by ReadPushEvent and differ in the type returned.
 */
#include "platform/gitwebhook/checks.h"

namespace vuvedu::platform::gitwebhook {
namespace {

using internal::Reader;

bool ReadProject(Reader& r, GitLabProject* project) {
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.Int(&project->id);
    if (key == "name") return r.String(&project->name);
    if (key == "path_with_namespace") return r.String(&project->path_with_namespace);
    if (key == "web_url") return r.String(&project->web_url);
    if (key == "git_http_url") return r.String(&project->git_http_url);
    if (key == "git_ssh_url") return r.String(&project->git_ssh_url);
    if (key == "default_branch") return r.String(&project->default_branch);
    return r.Skip();
  });
}

bool ReadCommit(Reader& r, GitLabCommit* commit) {
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.String(&commit->id);
    if (key == "message") return r.String(&commit->message);
    if (key == "added") return r.StringList(&commit->added);
    if (key == "modified") return r.StringList(&commit->modified);
    if (key == "removed") return r.StringList(&commit->removed);
    return r.Skip();
  });
}

bool ReadPushEvent(Reader& r, GitLabPushEvent* push) {
  return r.Object([&](std::string_view key) {
    if (key == "object_kind") return r.String(&push->object_kind);
    if (key == "event_name") return r.String(&push->event_name);
    if (key == "ref") return r.String(&push->ref);
    if (key == "before") return r.String(&push->before);
    if (key == "after") return r.String(&push->after);
    if (key == "checkout_sha") return r.String(&push->checkout_sha);
    if (key == "total_commits_count") return r.Int(&push->total_commits_count);
    if (key == "project") return ReadProject(r, &push->project);
    if (key == "commits") {
      push->commits.clear();
      return r.Array([&] { return ReadCommit(r, &push->commits.emplace_back()); });
    }
    return r.Skip();
  });
}

// P's address is passed as a GitLabPushEvent pointer, so P has to be that type or derive from it
// publicly. The choice of P is how the caller learns which kind of push arrived.
template <typename P>
errors::Result<Payload> DecodePush(std::string_view body) {
  P push;
  auto st = internal::Decode(body, [&](Reader& r) { return ReadPushEvent(r, &push); });
  if (!st) return std::unexpected(st.error());
  return push;
}

// A system hook names its event in the body; only pushes have a push's shape.
errors::Result<Payload> DecodeSystemHook(std::string_view body) {
  std::string event_name;
  std::string object_kind;
  // This pass reads only the names. A push is then decoded again from the start of the same body,
  // as its other members were skipped here.
  auto st = internal::Decode(body, [&](Reader& r) {
    return r.Object([&](std::string_view key) {
      if (key == "event_name") return r.String(&event_name);
      if (key == "object_kind") return r.String(&object_kind);
      return r.Skip();
    });
  });
  if (!st) return std::unexpected(st.error());
  // "object_kind" counts only when "event_name" is absent or empty: with "event_name"
  // "project_create" and "object_kind" "push", the event is "project_create".
  const std::string& event = event_name.empty() ? object_kind : event_name;
  if (event == "push") return DecodePush<GitLabPushPayload>(body);
  if (event == "tag_push") return DecodePush<GitLabTagPushPayload>(body);
  return GitLabSystemEventPayload{event};
}

}  // namespace

errors::Result<GitLabParser> GitLabParser::New(std::string secret) {
  // Refused here because a request could never present such a token, and Parse would turn every
  // one away.
  if (!internal::FitsInHeader(secret)) {
    return errors::Fail("the GitLab webhook secret holds characters no header can carry");
  }
  return GitLabParser(std::move(secret));
}

errors::Result<Payload> GitLabParser::Parse(const Request& request, const Events& events) const {
  if (auto st = internal::CheckMethod(request); !st) return std::unexpected(st.error());
  auto event = internal::EventHeader(request, "X-Gitlab-Event");
  if (!event) return std::unexpected(event.error());
  if (auto st =
          internal::CheckAccepted(*event, events, {"Push Hook", "Tag Push Hook", "System Hook"});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = internal::CheckSize(request); !st) return std::unexpected(st.error());
  // GitLab sends the token itself, so nothing is computed over the body. A request without the
  // header is compared as empty text, which no secret that gets here equals.
  if (!secret_.empty() &&
      !internal::SameSecret(http::HeaderGet(request.header, "X-Gitlab-Token"), secret_)) {
    return std::unexpected(internal::VerificationFailed("X-Gitlab-Token verification failed"));
  }
  if (*event == "Push Hook") return DecodePush<GitLabPushPayload>(request.body);
  if (*event == "Tag Push Hook") return DecodePush<GitLabTagPushPayload>(request.body);
  // CheckAccepted lets three events through, so what is left is "System Hook".
  return DecodeSystemHook(request.body);
}

}  // namespace vuvedu::platform::gitwebhook
