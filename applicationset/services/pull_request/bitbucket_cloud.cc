/*
 * Builds services on a Bitbucket Cloud client and turns the JSON listing of one repository into
 * the generator's pull requests. The factories end in one helper that settles the client and its
 * base address before a service exists. Listing then checks the shape of the answer, decodes its
 * entries into records and moves those into the result. A single malformed entry fails the whole
 * listing, and labels are left empty in the result.
 */
#include "applicationset/services/pull_request/bitbucket_cloud.h"

#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::applicationset::services::pull_request {

namespace scm = ::vuvedu::platform::scm;

namespace {

// Takes the client still wrapped in its result, so the factories can hand it over unchecked; a
// client error is reported before the url is looked at. `what` only names the authentication in
// that error.
errors::Result<std::unique_ptr<BitbucketCloudService>> WithBase(
    errors::Result<std::unique_ptr<scm::BitbucketCloudClient>> client, std::string_view what,
    const std::string& url, const std::string& owner, const std::string& repository_slug) {
  if (!client) {
    return errors::Fail(
        errors::Wrap(client.error(), "error creating BitBucket Cloud client with {}", what));
  }
  const std::string base = url.empty() ? scm::PublicEndpoint(scm::Service::kBitbucketCloud) : url;
  errors::Status st;
  // Parsing comes first, so an address that does not parse never reaches `SetApiBaseURL`. Both
  // failures land in `st` and share the message below.
  if (auto parsed = http::ParseURL(base); !parsed) {
    st = std::unexpected(parsed.error());
  } else {
    st = (*client)->SetApiBaseURL(base);
  }
  // A URL can hold a user name and password, hence the pass through `RedactURL` before it enters
  // the message.
  if (!st) {
    return errors::Fail(errors::Wrap(st.error(), "error parsing base url of {} for {}/{}",
                                     http::RedactURL(url), owner, repository_slug));
  }
  return std::make_unique<BitbucketCloudService>(std::move(*client), owner, repository_slug);
}

// A missing or null member reads as "" and leaves `ok` alone; any other non-string clears it. `ok`
// is never set back to true, so one flag can run through several calls and be tested once: a
// numeric title gives "" and a false `ok`, whatever the later fields hold.
std::string Text(const nlohmann::json& v, jsonread::Path path, bool& ok) {
  const nlohmann::json* x = jsonread::Find(v, path);
  if (x == nullptr || x->is_null()) return "";
  if (!x->is_string()) {
    ok = false;
    return "";
  }
  return x->get<std::string>();
}

// Reads the entries as the record's JSON keys say; a member of the wrong type fails.
errors::Result<std::vector<BitbucketCloudPullRequest>> DecodePullRequests(
    const nlohmann::json& values) {
  std::vector<BitbucketCloudPullRequest> out;
  for (const auto& v : values) {
    bool ok = v.is_object();
    BitbucketCloudPullRequest pr;
    if (ok) {
      // A missing or null id stays 0. A string fails, and so does 3.0, which the JSON library
      // holds as a float and not as an integer.
      const nlohmann::json* id = jsonread::Find(v, "id");
      if (id != nullptr && !id->is_null()) {
        if (id->is_number_integer()) {
          pr.id = id->get<int64_t>();
        } else {
          ok = false;
        }
      }
      pr.title = Text(v, {"title"}, ok);
      pr.source_branch_name = Text(v, {"source", "branch", "name"}, ok);
      pr.source_commit_hash = Text(v, {"source", "commit", "hash"}, ok);
      pr.author_nickname = Text(v, {"author", "nickname"}, ok);
      pr.destination_branch_name = Text(v, {"destination", "branch", "name"}, ok);
    }
    // Returning here drops the entries decoded so far, so the caller gets all of them or an error,
    // never a part.
    if (!ok) {
      return errors::Fail(errors::Wrap(errors::New("an entry does not have the expected types"),
                                       "error unmarshalling json to type "
                                       "'[]BitbucketCloudPullRequest'"));
    }
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace

BitbucketCloudService::BitbucketCloudService(std::unique_ptr<scm::BitbucketCloudClient> client,
                                             std::string owner, std::string repository_slug)
    : client_(std::move(client)),
      owner_(std::move(owner)),
      repository_slug_(std::move(repository_slug)) {}

errors::Result<std::unique_ptr<BitbucketCloudService>> NewBitbucketCloudServiceBasicAuth(
    const std::string& url, const std::string& username, const std::string& password,
    const std::string& owner, const std::string& repository_slug, http::RoundTripperPtr transport) {
  return WithBase(scm::BitbucketCloudClient::NewBasicAuth(username, password, std::move(transport)),
                  "basic auth", url, owner, repository_slug);
}

errors::Result<std::unique_ptr<BitbucketCloudService>> NewBitbucketCloudServiceBearerToken(
    const std::string& url, const std::string& token, const std::string& owner,
    const std::string& repository_slug, http::RoundTripperPtr transport) {
  return WithBase(scm::BitbucketCloudClient::NewOAuthBearerToken(token, std::move(transport)),
                  "oauth bearer token", url, owner, repository_slug);
}

// Goes through the bearer factory with an empty token, so a failure to create the client is
// reported under "oauth bearer token" here as well.
errors::Result<std::unique_ptr<BitbucketCloudService>> NewBitbucketCloudServiceNoAuth(
    const std::string& url, const std::string& owner, const std::string& repository_slug,
    http::RoundTripperPtr transport) {
  return NewBitbucketCloudServiceBearerToken(url, "", owner, repository_slug, std::move(transport));
}

errors::Result<std::vector<PullRequest>> BitbucketCloudService::List(const context::Context&) {
  // The listing runs to its end: it is not tied to the caller's context.
  auto answer = client_->ListPullRequests(context::Background(), owner_, repository_slug_);
  if (!answer) {
    // The missing repository is recognised by the text of the client's error, so this depends on
    // that wording: without the match, it would fall through to the general error and
    // `IsRepositoryNotFoundError` callers would not see it.
    if (answer.error().message().find("404 Not Found") != std::string::npos) {
      return errors::Fail(NewRepositoryNotFoundError(answer.error()));
    }
    return errors::Fail(errors::Wrap(answer.error(), "error listing pull requests for {}/{}",
                                     owner_, repository_slug_));
  }
  // An answer such as `[1]` stops here, while `{"size": 0}` passes and fails on the missing
  // "values" below.
  if (!answer->is_object())
    return errors::Fail("unknown type returned from bitbucket pull requests");
  const nlohmann::json* values = jsonread::Find(*answer, "values");
  if (values == nullptr || !values->is_array()) {
    return errors::Fail("unknown type returned from response values");
  }
  auto decoded = DecodePullRequests(*values);
  if (!decoded) return std::unexpected(decoded.error());
  std::vector<PullRequest> out;
  for (auto& p : *decoded) {
    out.push_back({.number = p.id,
                   .title = std::move(p.title),
                   .branch = std::move(p.source_branch_name),
                   .target_branch = std::move(p.destination_branch_name),
                   .head_sha = std::move(p.source_commit_hash),
                   .labels = {},
                   .author = std::move(p.author_nickname)});
  }
  return out;
}

}  // namespace vuvedu::applicationset::services::pull_request
