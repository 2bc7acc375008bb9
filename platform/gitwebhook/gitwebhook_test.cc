/*
 * Sends built webhook requests through the parsers and checks both what they return and which
 * error they give. Bodies and digests come from testhooks, so a signature can be computed over the
 * very bytes sent. The tables pair headers with an expected outcome, and Send joins each row to a
 * parser. One test covers GitHub's two digests, one the order of the checks, one a right and a
 * wrong credential for each sender, and the rest parsing with the check off and the constructors'
 * refusals.
 */
#include "platform/gitwebhook/gitwebhook.h"

#include <gtest/gtest.h>

#include "test/webhookpayloads/payloads.h"

namespace vuvedu::platform::gitwebhook {
namespace {

// The two hashes differ, so a reader that swapped "before" and "after" would fail the comparisons.
// They also serve as the commit ids below.
constexpr char kBefore[] = "6113728f27ae82c7b1a177c8d03f9e96e0adf246";
constexpr char kAfter[] = "0d1a26e67d8f5eaf1f6ba5c57fc3c7d91ac0ad1d";

testhooks::Push SamplePush(std::string url) {
  return {.web_url = std::move(url),
          .ref = "refs/heads/main",
          .before = kBefore,
          .after = kAfter,
          .default_branch = "main",
          .commits = {{.id = kBefore, .added = {"a.yaml"}},
                      {.id = kAfter, .modified = {"b.yaml"}, .removed = {"c.yaml"}}}};
}

// Takes any parser, as the classes share no base. The Request refers to the method, header and
// body without copying them, which holds because Parse finishes before Send returns. The defaults
// are a POST with no size limit.
errors::Result<Payload> Send(const auto& parser, const http::Header& header,
                             const std::string& body, const Events& events,
                             std::string_view method = "POST", std::int64_t limit = 0) {
  return parser.Parse(
      Request{.method = method, .header = header, .body = body, .max_body_bytes = limit}, events);
}

TEST(GitHubParserTest, ChecksTheSignatureOfEitherDigest) {
  auto parser = GitHubParser::New("It's a Secret to Everybody");
  ASSERT_TRUE(parser);
  const std::string body = testhooks::GitHubPush(SamplePush("https://github.com/org/repo"));
  const std::string sha256 = testhooks::HMAC("sha256", "It's a Secret to Everybody", body);
  const std::string sha1 = testhooks::HMAC("sha1", "It's a Secret to Everybody", body);
  // A SHA-256 digest is 32 bytes and a SHA-1 digest 20, at two hex digits a byte. A helper that
  // returned anything else would make the rows below pass or fail for the wrong reason.
  ASSERT_EQ(sha256.size(), 64u);
  ASSERT_EQ(sha1.size(), 40u);
  std::string upper = sha256;
  // Only the digits a to f change. The cast matters because toupper is undefined for a negative
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    http::Header header;
    bool ok;
  };
  // The refused rows each break one thing. "cut short" drops two digits and leaves 62, one byte
  // less than a digest; "not hex" keeps the length of 64 but has no hex digit in it. In the row
  // with both headers the SHA-1 value is right, which shows that a wrong SHA-256 value ends the
  // check.
  const Case cases[] = {
      {"sha256", {{"X-Hub-Signature-256", {"sha256=" + sha256}}}, true},
      {"sha256 in capitals", {{"X-Hub-Signature-256", {"sha256=" + upper}}}, true},
      {"sha1 alone", {{"X-Hub-Signature", {"sha1=" + sha1}}}, true},
      {"a wrong sha256 is not saved by a right sha1",
       {{"X-Hub-Signature-256", {"sha256=" + std::string(64, '0')}},
        {"X-Hub-Signature", {"sha1=" + sha1}}},
       false},
      {"sha1 under the sha256 name", {{"X-Hub-Signature-256", {"sha1=" + sha1}}}, false},
      {"no prefix", {{"X-Hub-Signature-256", {sha256}}}, false},
      {"cut short", {{"X-Hub-Signature-256", {"sha256=" + sha256.substr(2)}}}, false},
      {"not hex", {{"X-Hub-Signature-256", {"sha256=" + std::string(64, 'z')}}}, false},
      {"none", {}, false},
  };
  // Copied, since the table is const and each row still needs the event header.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.header["X-GitHub-Event"] = {"push"};
    auto payload = Send(*parser, c.header, body, {"push", "ping"});
    if (c.ok) {
      ASSERT_TRUE(payload) << payload.error().message();
      auto* push = std::get_if<GitHubPushPayload>(&*payload);
      ASSERT_NE(push, nullptr);
      EXPECT_EQ(push->ref, "refs/heads/main");
      EXPECT_EQ(push->before, kBefore);
      EXPECT_EQ(push->after, kAfter);
      EXPECT_EQ(push->repository.html_url, "https://github.com/org/repo");
      EXPECT_EQ(push->repository.default_branch, "main");
      ASSERT_EQ(push->commits.size(), 2u);
      EXPECT_EQ(push->commits[0].added, std::vector<std::string>{"a.yaml"});
      EXPECT_EQ(push->commits[1].modified, std::vector<std::string>{"b.yaml"});
      EXPECT_EQ(push->commits[1].removed, std::vector<std::string>{"c.yaml"});
    } else {
      ASSERT_FALSE(payload);
      // The kind is compared, not the text, because a missing header and a wrong digest are worded
      // differently.
      EXPECT_TRUE(errors::Is(payload.error(), ErrVerificationFailed()))
          << payload.error().message();
    }
  }
}

// Method, event and size checks come before the credential and the decoding, for every sender.
TEST(ParserTest, RefusesWhatIsNoAcceptedEvent) {
  // The parser has a secret and no row carries a signature, so an error other than
  // ErrVerificationFailed proves that its check ran before the signature's.
  auto github = GitHubParser::New("secret");
  auto gitlab = GitLabParser::New("token");
  ASSERT_TRUE(github && gitlab);
  const std::string ping = testhooks::GitHubPing("https://github.com/org/repo");
  struct Case {
    std::string name;
    http::Header header;
    std::string method;
    std::string body;
    std::int64_t limit;
    const errors::Error* want;
    std::string text;
  };
  // One byte over its row's limit of 100. The request is unsigned too, so ErrParsingPayload shows
  // that the size was checked before the signature.
  const std::string big(101, ' ');
  // The rows follow the order of the checks: each passes those that stop the rows above it and
  // fails at the next.
  const Case cases[] = {
      {"GET",
       {{"X-GitHub-Event", {"push"}}},
       "GET",
       ping,
       0,
       &ErrInvalidMethod(),
       "method \"GET\" is not allowed: webhooks are sent with POST"},
      {"no event", {}, "POST", ping, 0, &ErrMissingEventHeader(), "missing X-GitHub-Event header"},
      {"issues",
       {{"X-GitHub-Event", {"issues"}}},
       "POST",
       ping,
       0,
       &ErrEventNotAccepted(),
       "event \"issues\" is not accepted here"},
      {"over the limit",
       {{"X-GitHub-Event", {"ping"}}},
       "POST",
       big,
       100,
       &ErrParsingPayload(),
       "error parsing payload"},
      {"unsigned",
       {{"X-GitHub-Event", {"ping"}}},
       "POST",
       ping,
       0,
       &ErrVerificationFailed(),
       "missing X-Hub-Signature-256 header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = Send(*github, c.header, c.body, {"push", "ping"}, c.method, c.limit);
    ASSERT_FALSE(payload);
    EXPECT_TRUE(errors::Is(payload.error(), *c.want)) << payload.error().message();
    EXPECT_EQ(payload.error().message(), c.text);
  }
  // An event the caller accepts but the parser does not know.
  auto unknown = Send(*gitlab, {{"X-Gitlab-Event", {"Issue Hook"}}}, "{}", {"Issue Hook"});
  // The request has no token, yet the error is the event's, so GitLab's event check comes before
  // its credential too.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrEventNotAccepted()));
}

// Each row sends its body twice, under good and bad headers that differ in the credential only, so
// a refusal can have no other cause.
TEST(ParserTest, EachSenderReadsItsPayloadAndChecksItsCredential) {
  const auto push = SamplePush("https://example.com/org/repo");
  const std::string bitbucket_body =
      testhooks::BitbucketPush({.full_name = "team/repo",
                                .html_url = "https://bitbucket.org/team/repo",
                                .api_url = "https://api.bitbucket.org/2.0/repositories/team/repo",
                                .branch = "main",
                                .old_hash = kBefore,
                                .new_hash = kAfter});
  const std::string server_body = testhooks::BitbucketServerRefsChanged(
      {{"ssh", "ssh://git@bitbucket.example.com:7999/prj/repo.git"},
       {"http", "https://bitbucket.example.com/scm/prj/repo.git"}},
      "refs/heads/main", kBefore, kAfter);
  const std::string gogs_body = testhooks::GogsPush(push);
  const std::string azure_body =
      testhooks::AzureDevOpsPush({.web_url = "https://dev.azure.com/org/project/_git/repo",
                                  .ref = "refs/heads/main",
                                  .before = kBefore,
                                  .after = kAfter,
                                  .default_branch = "refs/heads/main"});
  auto gitlab = GitLabParser::New("glt-token");
  auto bitbucket = BitbucketParser::New("{82ad7e5e-9a36-4b0e-a2ba-ad2b2d3ecf4a}");
  auto server = BitbucketServerParser::New("server-secret");
  auto gogs = GogsParser::New("gogs-secret");
  auto azure = AzureDevOpsParser::New("hook", "p4ss");
  // Must come before the table's lambdas run, as they dereference these parsers. They hold
  // references, so the parsers have to outlive the cases.
  ASSERT_TRUE(gitlab && bitbucket && server && gogs && azure);
  // "hook:p4ss" and "hook:wrong" in base64.
  const std::string good_basic = "Basic aG9vazpwNHNz";
  const std::string bad_basic = "Basic aG9vazp3cm9uZw==";

  struct Case {
    std::string name;
    std::function<errors::Result<Payload>(const http::Header&)> send;
    http::Header good;
    http::Header bad;
    // Returns void because the ASSERT macros leave their function with a plain return. Such a
    // failure ends the check but not the loop over the cases.
    std::function<void(const Payload&)> check;
  };
  const std::vector<Case> cases = {
      {"GitLab push",
       [&](const http::Header& h) {
         // The bad token has the right length and differs in its last letter only.
         return Send(*gitlab, h, testhooks::GitLabPush(push), {"Push Hook"});
       },
       {{"X-Gitlab-Event", {"Push Hook"}}, {"X-Gitlab-Token", {"glt-token"}}},
       {{"X-Gitlab-Event", {"Push Hook"}}, {"X-Gitlab-Token", {"glt-tokem"}}},
       [](const Payload& p) {
         auto* got = std::get_if<GitLabPushPayload>(&p);
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->project.web_url, "https://example.com/org/repo");
         EXPECT_EQ(got->project.default_branch, "main");
         EXPECT_EQ(got->commits.size(), 2u);
       }},
      {"GitLab tag push",
       [&](const http::Header& h) {
         return Send(*gitlab, h, testhooks::GitLabPush(push, /*tag=*/true), {"Tag Push Hook"});
       },
       {{"X-Gitlab-Event", {"Tag Push Hook"}}, {"X-Gitlab-Token", {"glt-token"}}},
       {{"X-Gitlab-Event", {"Tag Push Hook"}}},
       [](const Payload& p) { EXPECT_NE(std::get_if<GitLabTagPushPayload>(&p), nullptr); }},
      {"GitLab system hook push",
       [&](const http::Header& h) {
         // The body, not the header, tells that this is a push, so the payload type is the same as
         // for a Push Hook. The bad request's token is present but empty.
         return Send(*gitlab, h, testhooks::GitLabPush(push, false, /*system=*/true),
                     {"System Hook"});
       },
       {{"X-Gitlab-Event", {"System Hook"}}, {"X-Gitlab-Token", {"glt-token"}}},
       {{"X-Gitlab-Event", {"System Hook"}}, {"X-Gitlab-Token", {""}}},
       [](const Payload& p) {
         auto* got = std::get_if<GitLabPushPayload>(&p);
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->after, kAfter);
       }},
      {"GitLab system hook tag push",
       [&](const http::Header& h) {
         // The bad token is the right one with a space after it, so the comparison must not trim.
         return Send(*gitlab, h, testhooks::GitLabPush(push, true, true), {"System Hook"});
       },
       {{"X-Gitlab-Event", {"System Hook"}}, {"X-Gitlab-Token", {"glt-token"}}},
       {{"X-Gitlab-Event", {"System Hook"}}, {"X-Gitlab-Token", {"glt-token "}}},
       [](const Payload& p) { EXPECT_NE(std::get_if<GitLabTagPushPayload>(&p), nullptr); }},
      {"GitLab system hook of another event",
       [&](const http::Header& h) {
         return Send(*gitlab, h, testhooks::GitLabSystemEvent("project_create"), {"System Hook"});
       },
       {{"X-Gitlab-Event", {"System Hook"}}, {"X-Gitlab-Token", {"glt-token"}}},
       {{"X-Gitlab-Event", {"System Hook"}}},
       [](const Payload& p) {
         auto* got = std::get_if<GitLabSystemEventPayload>(&p);
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->event_name, "project_create");
       }},
      {"Bitbucket Cloud",
       [&](const http::Header& h) { return Send(*bitbucket, h, bitbucket_body, {"repo:push"}); },
       {{"X-Event-Key", {"repo:push"}},
        {"X-Hook-UUID", {"{82ad7e5e-9a36-4b0e-a2ba-ad2b2d3ecf4a}"}}},
       {{"X-Event-Key", {"repo:push"}},
        {"X-Hook-UUID", {"{82ad7e5e-9a36-4b0e-a2ba-ad2b2d3ecf4b}"}}},
       [](const Payload& p) {
         // The bad UUID differs from the hook's in its last hex digit, b for a.
         auto* got = std::get_if<BitbucketPushPayload>(&p);
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->repository.full_name, "team/repo");
         EXPECT_EQ(got->repository.name, "repo");
         EXPECT_EQ(got->repository.html_href, "https://bitbucket.org/team/repo");
         EXPECT_EQ(got->repository.self_href,
                   "https://api.bitbucket.org/2.0/repositories/team/repo");
         ASSERT_EQ(got->changes.size(), 1u);
         ASSERT_TRUE(got->changes[0].new_ && got->changes[0].old);
         EXPECT_EQ(got->changes[0].new_->name, "main");
         EXPECT_EQ(got->changes[0].new_->target_hash, kAfter);
         EXPECT_EQ(got->changes[0].old->target_hash, kBefore);
       }},
      {"Bitbucket Server",
       [&](const http::Header& h) {
         // The bad signature is well formed and covers the same body but was made with another
         // secret.
         return Send(*server, h, server_body, {"repo:refs_changed", "diagnostics:ping"});
       },
       {{"X-Event-Key", {"repo:refs_changed"}},
        {"X-Hub-Signature", {"sha256=" + testhooks::HMAC("sha256", "server-secret", server_body)}}},
       {{"X-Event-Key", {"repo:refs_changed"}},
        {"X-Hub-Signature", {"sha256=" + testhooks::HMAC("sha256", "other", server_body)}}},
       [](const Payload& p) {
         auto* got = std::get_if<BitbucketServerRepositoryReferenceChangedPayload>(&p);
         ASSERT_NE(got, nullptr);
         // The links are kept as JSON text, so their order and spacing count. The two raw strings
         // join into one literal.
         EXPECT_EQ(got->repository.clone_links_json,
                   R"([{"href":"ssh://git@bitbucket.example.com:7999/prj/repo.git","name":"ssh"},)"
                   R"({"href":"https://bitbucket.example.com/scm/prj/repo.git","name":"http"}])");
         ASSERT_EQ(got->changes.size(), 1u);
         EXPECT_EQ(got->changes[0].ref_id, "refs/heads/main");
         EXPECT_EQ(got->changes[0].to_hash, kAfter);
       }},
      {"Bitbucket Server ping",
       [&](const http::Header& h) {
         // The body is built again for the signature, which matches only because the helper
         // returns the same text each time.
         return Send(*server, h, testhooks::BitbucketServerPing(),
                     {"repo:refs_changed", "diagnostics:ping"});
       },
       {{"X-Event-Key", {"diagnostics:ping"}},
        {"X-Hub-Signature",
         {"sha256=" +
          testhooks::HMAC("sha256", "server-secret", testhooks::BitbucketServerPing())}}},
       {{"X-Event-Key", {"diagnostics:ping"}}},
       [](const Payload& p) {
         EXPECT_NE(std::get_if<BitbucketServerDiagnosticsPingPayload>(&p), nullptr);
       }},
      {"Gogs",
       [&](const http::Header& h) { return Send(*gogs, h, gogs_body, {"push"}); },
       {{"X-Gogs-Event", {"push"}},
        {"X-Gogs-Signature", {testhooks::HMAC("sha256", "gogs-secret", gogs_body)}}},
       {{"X-Gogs-Event", {"push"}},
        {"X-Gogs-Signature", {testhooks::HMAC("sha256", "gogs-secret", gogs_body + " ")}}},
       [](const Payload& p) {
         // The bad signature uses the right secret over the body plus one space, so a single added
         // byte must change the outcome. Gogs puts bare hex digits in its header, without a
         // prefix.
         auto* got = std::get_if<GogsPushPayload>(&p);
         ASSERT_NE(got, nullptr);
         ASSERT_TRUE(got->repository);
         EXPECT_EQ(got->repository->html_url, "https://example.com/org/repo");
       }},
      {"Azure DevOps",
       [&](const http::Header& h) { return Send(*azure, h, azure_body, {"git.push"}); },
       {{"X-Vss-Activityid", {"a"}}, {"Authorization", {good_basic}}},
       {{"X-Vss-Activityid", {"a"}}, {"Authorization", {bad_basic}}},
       [](const Payload& p) {
         auto* got = std::get_if<AzureDevOpsGitPushPayload>(&p);
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->repository.remote_url, "https://dev.azure.com/org/project/_git/repo");
         EXPECT_EQ(got->repository.default_branch, "refs/heads/main");
         ASSERT_EQ(got->ref_updates.size(), 1u);
         EXPECT_EQ(got->ref_updates[0].new_object_id, kAfter);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = c.send(c.good);
    ASSERT_TRUE(good) << good.error().message();
    c.check(*good);
    auto bad = c.send(c.bad);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), ErrVerificationFailed())) << bad.error().message();
  }
}

TEST(ParserTest, WithoutACredentialEveryRequestPassesAndBodiesMustDecode) {
  auto github = GitHubParser::New("");
  auto gogs = GogsParser::New("");
  auto azure = AzureDevOpsParser::New("", "");
  ASSERT_TRUE(github && gogs && azure);
  http::Header push{{"X-GitHub-Event", {"push"}}};
  // A ping body under the push event parses: the header picks the reader, and ReadPush skips the
  // members it does not know and asks for none, so fields the body lacks keep their defaults.
  EXPECT_TRUE(Send(*github, push, testhooks::GitHubPing("https://github.com/o/r"), {"push"}));
  // Gogs without a repository: the payload says so.
  auto bare = Send(*gogs, {{"X-Gogs-Event", {"push"}}},
                   testhooks::GogsPush(SamplePush("https://g/o/r"), false), {"push"});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(std::get<GogsPushPayload>(*bare).repository);
  // In turn: empty, cut off, no JSON, a number for a string, an object for an array, a string for
  // an array of strings, and a second value after a complete one.
  for (std::string body : {"", "{", "not json", R"({"ref": 5})", R"({"commits": {}})",
                           R"({"commits": [{"added": "a.yaml"}]})", "{} {}"}) {
    SCOPED_TRACE(body);
    auto payload = Send(*github, push, body, {"push"});
    ASSERT_FALSE(payload);
    EXPECT_TRUE(errors::Is(payload.error(), ErrParsingPayload()));
    EXPECT_EQ(payload.error().message(), "error parsing payload");
  }
  // Azure DevOps names its event in the body.
  auto build = Send(*azure, {{"X-Vss-Activityid", {"a"}}}, R"({"eventType": "build.complete"})",
                    {"git.push"});
  // With the check off, the body is decoded and only then is its event refused, so the error is
  // the event's and not a parsing one.
  ASSERT_FALSE(build);
  EXPECT_TRUE(errors::Is(build.error(), ErrEventNotAccepted()));
}

TEST(ParserTest, CredentialsNoHeaderCanCarryAreRefusedAtConstruction) {
  EXPECT_FALSE(GitLabParser::New("a\nb"));
  // The length is given because the literal alone would end at the NUL and yield "a".
  EXPECT_FALSE(BitbucketParser::New(std::string("a\0b", 3)));
  // A colon ends the user name in basic authentication, so "user:name" would be read as "user"
  // with a password of "name:p".
  EXPECT_FALSE(AzureDevOpsParser::New("user:name", "p"));
  EXPECT_FALSE(AzureDevOpsParser::New("user", "p\r"));
  // A colon in the password is accepted, as the first one splits: "user:pa:ss" is "user" and
  // "pa:ss".
  EXPECT_TRUE(AzureDevOpsParser::New("user", "pa:ss"));
}

}  // namespace
}  // namespace vuvedu::platform::gitwebhook
