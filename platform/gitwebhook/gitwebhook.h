// Parsers of the push notifications that Git hosting services send over HTTP: GitHub, GitLab,
// Bitbucket Cloud, Bitbucket Server, Gogs and Azure DevOps. Each checks the request's
// credential the way its sender signs or authenticates, reads the event kind, and decodes the
// body into that event's payload (payloads.h).
//
//   auto github = gitwebhook::GitHubParser::New(secret);
//   gitwebhook::Request request{.method = r.method, .header = r.header, .body = r.body,
//                               .max_body_bytes = 50 << 20};
//   auto payload = github->Parse(request, {"push", "ping"});
//   if (!payload && errors::Is(payload.error(), gitwebhook::ErrVerificationFailed())) ...
//   if (auto* push = std::get_if<gitwebhook::GitHubPushPayload>(&*payload)) ...
//
// Credentials, by sender (an empty credential turns its check off: every request passes):
//   GitHub            HMAC-SHA256 of the body in "X-Hub-Signature-256" ("sha256=<hex>"); a
//                     request without it is checked against HMAC-SHA1 in "X-Hub-Signature"
//                     ("sha1=<hex>"), which older senders send alone
//   GitLab            the secret token in "X-Gitlab-Token"
//   Bitbucket Cloud   the hook's UUID in "X-Hook-UUID"
//   Bitbucket Server  HMAC-SHA256 in "X-Hub-Signature" ("sha256=<hex>")
//   Gogs              HMAC-SHA256 in "X-Gogs-Signature" ("<hex>")
//   Azure DevOps      basic authentication (user name and password) in "Authorization"
// Every comparison of a signature, token, UUID or password takes the same time whatever the
// bytes compared.
//
// A parse checks, in this order: the method (POST), the event kind (its header, or for Azure
// DevOps the body's "eventType" once decoded) against the accepted ones, the body's size, the
// credential, the decoding. Errors, told apart with errors::Is:
//   ErrInvalidMethod, ErrMissingEventHeader, ErrEventNotAccepted  (texts name what was sent)
//   ErrParsingPayload      "error parsing payload": the body is over the size limit or is not
//                          the event's payload (not JSON, or members of the wrong type)
//   ErrVerificationFailed  the credential is missing or wrong (texts name the header)
//
// Parsers are immutable values: share them between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gitwebhook/payloads.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::gitwebhook {

// The request as a parser reads it; the parser keeps nothing of it.
struct Request {
  std::string_view method;
  const http::Header& header;
  std::string_view body;
  // Bodies longer than this fail with ErrParsingPayload; 0 or less: no limit.
  std::int64_t max_body_bytes = 0;
};

// The event kinds a caller accepts ("push", "Tag Push Hook", "repo:push", ...).
using Events = std::vector<std::string_view>;

const errors::Error& ErrParsingPayload();
const errors::Error& ErrVerificationFailed();
const errors::Error& ErrInvalidMethod();
const errors::Error& ErrMissingEventHeader();
const errors::Error& ErrEventNotAccepted();

// Events "push", "ping".
class GitHubParser {
 public:
  static errors::Result<GitHubParser> New(std::string secret);
  errors::Result<Payload> Parse(const Request& request, const Events& events) const;

 private:
  explicit GitHubParser(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

// Events "Push Hook", "Tag Push Hook", "System Hook". A system hook reads as a push or tag
// push payload when its "event_name" (else "object_kind") is "push" or "tag_push", and as a
// GitLabSystemEventPayload naming the event otherwise.
class GitLabParser {
 public:
  // Error: a token that no header can carry (line breaks, NUL).
  static errors::Result<GitLabParser> New(std::string secret);
  errors::Result<Payload> Parse(const Request& request, const Events& events) const;

 private:
  explicit GitLabParser(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

// Event "repo:push".
class BitbucketParser {
 public:
  // Error: a UUID that no header can carry (line breaks, NUL).
  static errors::Result<BitbucketParser> New(std::string uuid);
  errors::Result<Payload> Parse(const Request& request, const Events& events) const;

 private:
  explicit BitbucketParser(std::string uuid) : uuid_(std::move(uuid)) {}
  std::string uuid_;
};

// Events "repo:refs_changed", "diagnostics:ping".
class BitbucketServerParser {
 public:
  static errors::Result<BitbucketServerParser> New(std::string secret);
  errors::Result<Payload> Parse(const Request& request, const Events& events) const;

 private:
  explicit BitbucketServerParser(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

// Event "push".
class GogsParser {
 public:
  static errors::Result<GogsParser> New(std::string secret);
  errors::Result<Payload> Parse(const Request& request, const Events& events) const;

 private:
  explicit GogsParser(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

// Event "git.push". The check is on when a user name or a password is set.
class AzureDevOpsParser {
 public:
  // Error: a user name holding ":" (basic authentication could not tell it from the password),
  // or credentials that no header can carry.
  static errors::Result<AzureDevOpsParser> New(std::string username, std::string password);
  errors::Result<Payload> Parse(const Request& request, const Events& events) const;

 private:
  AzureDevOpsParser(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  std::string username_;
  std::string password_;
};

}  // namespace vuvedu::platform::gitwebhook
