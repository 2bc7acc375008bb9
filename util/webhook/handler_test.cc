/*
 * Sends requests to the webhook handler and checks the status, the body, the log lines and the
 * queue length that result. Credentials go into the shared record, and hooks into the settings
 * source, before Build, because the handler makes its parsers once, when it is created, and its
 * workers start right then. Events are handled on worker threads after the answer is given, so
 * tests that look at their effects poll with Eventually, and tests that need a busy worker hold it
 * at a gate.
 */
#include <gmock/gmock.h>

#include <condition_variable>

#include "util/webhook/test_fixture.h"

namespace vuvedu::webhook {
namespace {

using ::testing::HasSubstr;

constexpr char kSha1[] = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
constexpr char kSha2[] = "b1b2c3d4e5f60718293a4b5c6d7e8f9012345678";

// One push to main that changes a single file. The same description is turned into both the GitHub
// and the Gogs bodies.
testhooks::Push GitHubStylePush() {
  return {.web_url = "https://github.com/org/repo",
          .ref = "refs/heads/main",
          .before = kSha1,
          .after = kSha2,
          .commits = {{.id = kSha2, .modified = {"app/values.yaml"}}}};
}

// Blocks every event in the settings source until released: the workers are then busy.
class Gate {
 public:
  // The caller counts itself in before it waits, so WaitBlocked sees it as soon as the mutex is
  // released by the wait. Both kinds of waiter share one condition variable with different
  // conditions, hence notify_all: notify_one could wake the wrong one.
  void Block() {
    std::unique_lock lock(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Counts every entry so far, not the callers inside at the moment, since blocked_ is never
  // lowered.
  void WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ >= n; });
  }
  // The gate does not shut again, so later calls to Block return at once and the worker can drain
  // the rest of the queue.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool open_ = false;
};

class HandlerTest : public WebhookFixture {};

TEST_F(HandlerTest, TheFirstHeaderPresentNamesTheSender) {
  record_->webhook_github_secret = "github-secret";
  record_->webhook_gogs_secret = "gogs-secret";
  // Shared with the hook: the worker may still be leaving it when the test ends.
  auto gate = std::make_shared<Gate>();
  // With the worker held at the gate, the accepted pushes go no further while the cases run, and
  // only the answers are tested.
  source_->SetHook([gate] { gate->Block(); });
  Build(1);
  const std::string gogs = testhooks::GogsPush(GitHubStylePush());
  const std::string bitbucket =
      testhooks::BitbucketPush({.full_name = "team/repo",
                                .html_url = "https://bitbucket.org/team/repo",
                                .api_url = "https://api.bitbucket.org/2.0/repositories/team/repo",
                                .branch = "main",
                                .old_hash = kSha1,
                                .new_hash = kSha2});
  struct Case {
    std::string name;
    http::Header header;
    std::string body;
    int status;
    std::string text;
  };
  // The GitHub case reuses the Gogs body but carries no signature. As a GitHub secret is set, the
  // missing header is what gets it refused, which also shows that the Gogs row was used in the
  // first case.
  const Case cases[] = {
      // Read as GitHub it would lack its signature; read as Bitbucket Server, its event.
      {"Gogs before GitHub",
       {{"X-Gogs-Event", {"push"}},
        {"X-GitHub-Event", {"push"}},
        {"X-Gogs-Signature", {testhooks::HMAC("sha256", "gogs-secret", gogs)}}},
       gogs,
       200,
       ""},
      {"Bitbucket Cloud before Bitbucket Server",
       {{"X-Hook-UUID", {"{uuid}"}}, {"X-Event-Key", {"repo:push"}}},
       bitbucket,
       200,
       ""},
      {"GitHub alone, unsigned",
       {{"X-GitHub-Event", {"push"}}},
       gogs,
       400,
       "Webhook processing failed: missing X-Hub-Signature-256 header\n"},
      {"Bitbucket Server alone",
       {{"X-Event-Key", {"repo:push"}}},
       bitbucket,
       400,
       "Webhook processing failed: event &#34;repo:push&#34; is not accepted here\n"},
      {"none of the six", {{"X-Request-Id", {"1"}}}, gogs, 400, "Unknown webhook event\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Send(c.header, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
  // The handler's destructor joins its workers, so a gate left shut would make the test hang at
  // its end.
  gate->Open();
}

TEST_F(HandlerTest, RefusalsCarryTheirTexts) {
  testenv::LogCapture logs;
  // 3 << 20 is 3145728 bytes, which the refusal text divides by 1048576 and prints as 3 MB.
  Build(1, kQueueCapacity, /*max_bytes=*/3 << 20);
  const std::string ping = testhooks::GitHubPing("https://github.com/org/repo");
  std::string big = ping;
  // Padding with spaces to 3145729 bytes leaves the JSON valid, so the size alone is the reason
  // for the refusal.
  big.resize((3 << 20) + 1, ' ');
  http::Header github{{"X-GitHub-Event", {"push"}}};
  struct Case {
    std::string name;
    http::Header header;
    std::string body;
    std::string method;
    int status;
    std::string text;
  };
  // The last two cases differ only in their method. The GET is refused for the method, not for the
  // event, so the method is checked first, and its status is 405 in place of 400.
  const Case cases[] = {
      {"one byte over the limit", github, big, "POST", 400,
       "Webhook processing failed: The payload is either too large or corrupted. Please check "
       "the payload size (must be under 3 MB) and ensure it is valid JSON\n"},
      {"not JSON", github, "{\"ref\": ", "POST", 400,
       "Webhook processing failed: The payload is either too large or corrupted. Please check "
       "the payload size (must be under 3 MB) and ensure it is valid JSON\n"},
      {"an event not accepted, posted",
       {{"X-GitHub-Event", {"issues"}}},
       ping,
       "POST",
       400,
       "Webhook processing failed: event &#34;issues&#34; is not accepted here\n"},
      {"an event not accepted, fetched",
       {{"X-GitHub-Event", {"issues"}}},
       ping,
       "GET",
       405,
       "Webhook processing failed: method &#34;GET&#34; is not allowed: webhooks are sent with "
       "POST\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Send(c.header, c.body, c.method);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
  // The oversized and the malformed body each log this warning once, with the security field. The
  // two refused events are logged at info level without it.
  EXPECT_EQ(logs.Count("level=warning msg=\"Webhook processing failed: The payload is either too "
                       "large or corrupted."),
            2u);
  EXPECT_EQ(logs.Count("security=3"), 2u) << logs.Text();
  // The quotes are escaped by the log format here and are not HTML entities, unlike in the body.
  EXPECT_TRUE(logs.Contains(
      "level=info msg=\"Webhook processing failed: event \\\"issues\\\" is not accepted here\""));

  // A body within the limit is read; the default limit names 50 MB.
  auto ok = Send({{"X-GitHub-Event", {"ping"}}}, ping);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  Build(1);
  // An unfinished JSON array is enough to bring up the text that names the limit.
  auto refused = Send(github, "[");
  EXPECT_THAT(refused.body, HasSubstr("(must be under 50 MB)"));
}

TEST_F(HandlerTest, AFailedCredentialCheckIsASecurityEvent) {
  record_->webhook_github_secret = "a";
  record_->webhook_gitlab_secret = "b";
  record_->webhook_bitbucket_uuid = "{c}";
  record_->webhook_bitbucket_server_secret = "d";
  record_->webhook_gogs_secret = "e";
  record_->webhook_azure_devops_username = "f";
  record_->webhook_azure_devops_password = "g";
  Build(1);
  const std::string body = testhooks::GitHubPing("https://example.com/org/repo");
  struct Case {
    http::Header header;
    std::string line;
  };
  // Each request carries a wrong credential in the form its sender uses. One GitHub ping body
  // serves all six, because the credential is refused before the shape of the body matters.
  const Case cases[] = {
      {{{"X-Vss-Activityid", {"x"}}, {"Authorization", {"Basic Zjp3cm9uZw=="}}},
       "Azure DevOps webhook basic auth verification failed"},
      {{{"X-Gogs-Event", {"push"}}, {"X-Gogs-Signature", {std::string(64, '0')}}},
       "Gogs webhook HMAC verification failed"},
      {{{"X-GitHub-Event", {"ping"}}, {"X-Hub-Signature-256", {"sha256=" + std::string(64, '0')}}},
       "GitHub webhook HMAC verification failed"},
      {{{"X-Gitlab-Event", {"Push Hook"}}, {"X-Gitlab-Token", {"wrong"}}},
       "GitLab webhook token verification failed"},
      {{{"X-Hook-UUID", {"{wrong}"}}, {"X-Event-Key", {"repo:push"}}},
       "BitBucket webhook UUID verification failed"},
      {{{"X-Event-Key", {"repo:refs_changed"}}, {"X-Hub-Signature", {"sha256=00"}}},
       "BitBucket webhook HMAC verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case keeps a line logged by an earlier one from satisfying the
    // check.
    testenv::LogCapture logs;
    auto response = Send(c.header, body);
    EXPECT_EQ(response.status, 400);
    EXPECT_THAT(response.body, HasSubstr("Webhook processing failed: "));
    EXPECT_TRUE(logs.Contains("level=info msg=\"" + c.line + "\" security=3")) << logs.Text();
  }
}

// A credential no request could present leaves its sender refused, the others served.
TEST_F(HandlerTest, ASenderWhoseParserCannotBeBuiltIsRefused) {
  testenv::LogCapture logs;
  record_->webhook_gitlab_secret = "line\nbreak";
  Build(1);
  EXPECT_TRUE(logs.Contains("level=warning msg=\"Unable to init the GitLab webhook\""))
      << logs.Text();
  // The body does not matter: the missing parser is noticed before anything is parsed.
  auto gitlab = Send({{"X-Gitlab-Event", {"Push Hook"}}}, "{}");
  EXPECT_EQ(gitlab.status, 400);
  EXPECT_EQ(gitlab.body,
            "Webhook processing failed: the GitLab webhook is not set up on this server\n");
  EXPECT_EQ(Send({{"X-GitHub-Event", {"ping"}}}, testhooks::GitHubPing("https://g/o/r")).status,
            200);
}

TEST_F(HandlerTest, AFullQueueRefusesWithoutWaiting) {
  // Shared with the hook: the worker may still be leaving it when the test ends.
  auto gate = std::make_shared<Gate>();
  source_->SetHook([gate] { gate->Block(); });
  // With one worker and room for two, four sends are needed: the first payload is taken by the
  // worker, the next two fill the queue and the fourth is refused.
  auto& handler = Build(1, /*queue_capacity=*/2);
  http::Header header{{"X-GitHub-Event", {"push"}}};
  const std::string body = testhooks::GitHubPush(GitHubStylePush());
  ASSERT_EQ(Send(header, body).status, 200);
  // Without this wait the first payload could still be in the queue, and the third send would be
  // refused instead of the fourth.
  gate->WaitBlocked(1);  // the worker holds the first payload
  EXPECT_EQ(Send(header, body).status, 200);
  EXPECT_EQ(Send(header, body).status, 200);
  EXPECT_EQ(handler.QueueLength(), 2u);
  testenv::LogCapture logs;
  auto refused = Send(header, body);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Queue is full, discarding webhook payload\n");
  EXPECT_TRUE(logs.Contains("level=info msg=\"Queue is full, discarding webhook payload\""));
  gate->Open();
  EXPECT_TRUE(testenv::Eventually([&] { return handler.QueueLength() == 0; }));
}

TEST_F(HandlerTest, WithoutWorkersNothingIsAccepted) {
  auto& handler = Build(0);
  // The second request has no sender header, yet it expects 503 and not 400, because the check for
  // workers comes first.
  for (const auto& [header, body] : std::vector<std::pair<http::Header, std::string>>{
           {{{"X-GitHub-Event", {"push"}}}, testhooks::GitHubPush(GitHubStylePush())},
           {{}, "anything"}}) {
    auto response = Send(header, body);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body,
              "This server runs no webhook workers: webhook payloads sent to it would never be "
              "processed\n");
  }
  EXPECT_EQ(handler.QueueLength(), 0u);
}

TEST_F(HandlerTest, APingIsAcceptedAndIgnored) {
  testenv::LogCapture logs;
  Build(1);
  auto response =
      Send({{"X-GitHub-Event", {"ping"}}}, testhooks::GitHubPing("https://github.com/org/repo"));
  EXPECT_EQ(response.status, 200);
  // The answer is sent before the worker gets to the ping, so the log line has to be waited for.
  EXPECT_TRUE(testenv::Eventually([&] { return logs.Contains("msg=\"Ignoring webhook event\""); }));
}

TEST_F(HandlerTest, AFaultInOneEventIsLoggedAndTheWorkerGoesOn) {
  testenv::LogCapture logs;
  // Atomic because the hook runs on the worker thread.
  std::atomic<int> calls{0};
  source_->SetHook([&] {
    // Only the first call throws; the second event passes through the same hook unharmed.
    if (calls++ == 0) throw std::runtime_error("index out of range");
  });
  Build(1);
  AddApp("web", {{"source", Source("https://github.com/org/repo", "HEAD")}});
  http::Header header{{"X-GitHub-Event", {"push"}}};
  const std::string body = testhooks::GitHubPush(GitHubStylePush());
  ASSERT_EQ(Send(header, body).status, 200);
  ASSERT_EQ(Send(header, body).status, 200);
  // The refresh can only come from the second event, as the first one threw. With a single worker
  // the first event is over by then, so its error line can be checked below without polling.
  ASSERT_TRUE(
      testenv::Eventually([&] { return logs.Contains("refreshing app 'web' from webhook"); }));
  EXPECT_TRUE(logs.Contains(
      "level=error msg=\"panic while processing api-server webhook event: index out of range "))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("component=api-server-webhook"));
  EXPECT_EQ(Annotation("web", kRefreshAnnotation), "normal");
}

}  // namespace
}  // namespace vuvedu::webhook
