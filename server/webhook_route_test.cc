// The Git webhook as a sender reaches it: curl against the in-process server's "/api/webhook".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/webhookpayloads/payloads.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"

namespace vuvedu::server {
namespace {

using ::testing::HasSubstr;

// Both the Application's source and the payloads' repository; the push has to name the repository
// the Application deploys from to refresh it.
constexpr char kRepo[] = "https://github.com/org/deploy";

// Each test gets its own control plane holding one Application, "web". Settings are written before
// Start, so the server is built with them in place.
class WebhookRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.api().Create(
        {{"apiVersion", "dovivudu.re/v1alpha1"},
         {"kind", "Application"},
         {"metadata", {{"name", "web"}, {"namespace", cp_.ns()}}},
         {"spec",
          {{"project", "default"},
           {"source", {{"repoURL", kRepo}, {"path", "web"}, {"targetRevision", "HEAD"}}},
           {"destination",
            {{"server", "https://kubernetes.default.svc"}, {"namespace", "default"}}}}}});
  }

  // Changes one key and writes the whole object back, so its other keys stay. A Secret's data
  // holds base64 while a ConfigMap's is plain text, hence the two forms of value.
  void SetSetting(const std::string& kind, const std::string& name, const std::string& key,
                  const std::string& value) {
    auto object = cp_.api().Get("v1", kind, cp_.ns(), name);
    object["data"][key] = kind == "Secret" ? base64::Encode(value) : value;
    cp_.api().Update(object);
  }

  void Start(int workers) {
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    opts->disable_auth = true;
    // With 0 the server still serves, but refuses webhook payloads.
    opts->webhook_parallelism = workers;
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    ASSERT_TRUE(serving_.Start(ctx_, *server_));
    ASSERT_TRUE(serving_.Healthy());
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // POSTs `body` (from a file: curl would read "@..." itself) with `headers` to `path`.
  Answer Curl(const std::string& path, const std::string& body,
              const std::vector<std::string>& headers, const std::string& method = "POST") {
    // Each call overwrites the same file, so calls must follow one another.
    const std::string file = dir_.Path("body.json");
    std::ofstream(file, std::ios::binary) << body;
    // -w prints a newline and the status after the body. --data-binary sends the file byte for
    // byte, which a signature over the body depends on.
    std::vector<std::string> args = {
        "-s", "-X", method, "-w", "\n%{http_code}", "--data-binary", "@" + file};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back("http://" + serving_.address() + path);
    auto out = exec::Run({.program = "curl", .args = args});
    // Status 0 is no HTTP status, so a curl that could not run or connect fails the caller's
    // comparison and shows its error as the body.
    if (!out) return {0, out.error().message()};
    // The last newline is the one -w added, so a body keeps its own: "Unknown webhook
    // event\n\n400" splits into status 400 and "Unknown webhook event\n", and "\n200" into 200 and
    // an empty body.
    auto nl = out->rfind('\n');
    return {std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
  }

  // Reads the annotation through kubectl. The dots inside the key are escaped because jsonpath
  // would otherwise take them as steps into nested fields. An absent annotation prints nothing.
  std::string RefreshAnnotation() {
    auto out =
        exec::Run({.program = "kubectl",
                   .args = {"--kubeconfig", cp_.KubeconfigPath(), "get", "applications", "web",
                            "-n", cp_.ns(), "-o",
                            "jsonpath={.metadata.annotations.zuzure\\.redodire\\.re/refresh}"}});
    return out ? *out : out.error().message();
  }

  testcp::ControlPlane cp_;
  testenv::TempDir dir_;
  context::Context ctx_ = context::Background();
  std::unique_ptr<VuveDUServer> server_;
  // Declared after server_ and cp_, so it is destroyed first: its destructor waits for Run to
  // return while the server and control plane still exist.
  testapiserver::Serving serving_;
};

TEST_F(WebhookRouteTest, ASignedPushRefreshesTheApplication) {
  SetSetting("Secret", "vuvedu-secret", "webhook.github.secret", "s3cret");
  Start(/*workers=*/2);
  const std::string body =
      testhooks::GitHubPush({.web_url = kRepo,
                             .ref = "refs/heads/main",
                             .before = "1f0e2d3c4b5a69788796a5b4c3d2e1f001234567",
                             .after = "2f0e2d3c4b5a69788796a5b4c3d2e1f001234567",
                             .commits = {{.id = "2f0e2d3c4b5a69788796a5b4c3d2e1f001234567",
                                          .modified = {"web/a.yaml"}}}});
  // Computed over the exact bytes of body with the secret stored above; any change to body after
  // this line would invalidate it.
  const std::string signature =
      "X-Hub-Signature-256: sha256=" + testhooks::HMAC("sha256", "s3cret", body);

  auto unsigned_push = Curl("/api/webhook", body, {"X-GitHub-Event: push"});
  EXPECT_EQ(unsigned_push.status, 400);
  EXPECT_EQ(unsigned_push.body, "Webhook processing failed: missing X-Hub-Signature-256 header\n");
  // Correctly signed, so the method alone is the reason for the refusal.
  auto fetched = Curl("/api/webhook", body, {"X-GitHub-Event: push", signature}, "PUT");
  EXPECT_EQ(fetched.status, 405);
  // Neither refused request has marked the Application.
  EXPECT_EQ(RefreshAnnotation(), "");

  auto push = Curl("/api/webhook", body, {"X-GitHub-Event: push", signature});
  EXPECT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(push.body, "");
  // The answer does not wait for the refresh, which a worker does afterwards, so the annotation is
  // polled for.
  EXPECT_TRUE(testenv::Eventually([&] { return RefreshAnnotation() == "normal"; }));

  // Without an event header the sender's kind cannot be told, which gives a different 400 from the
  // missing signature.
  auto unknown = Curl("/api/webhook", body, {});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Unknown webhook event\n");
}

TEST_F(WebhookRouteTest, WithoutWorkersTheServerRefusesPayloads) {
  Start(/*workers=*/0);
  auto push = Curl("/api/webhook", testhooks::GitHubPing(kRepo), {"X-GitHub-Event: ping"});
  EXPECT_EQ(push.status, 503);
  EXPECT_THAT(push.body, HasSubstr("runs no webhook workers"));
}

// A payload limit above the API's message size raises the body limit of the webhook's path
// alone.
TEST_F(WebhookRouteTest, AWebhookLimitAboveTheAPIsRaisesThatPathsCap) {
  // Must be set before Start, and stays set until the test ends.
  testenv::ScopedEnv api_size("VUVEDU_GRPC_MAX_SIZE_MB", "1");
  SetSetting("ConfigMap", "vuvedu-cm", "webhook.maxPayloadSizeMB", "2");
  Start(/*workers=*/1);
  std::string body = testhooks::GitHubPing(kRepo);
  body.resize(3 << 19, ' ');  // 1.5 MiB: valid JSON, padded
  // 1.5 MiB lies between the two limits, 1 for the API and 2 for webhooks, so the same body must
  // fail here and pass on the webhook's path.
  auto elsewhere = Curl("/api/v1/session", body, {"Content-Type: application/json"});
  if (elsewhere.status != 413) {
    GTEST_SKIP() << "the API message size of this process was fixed by an earlier server";
  }
  EXPECT_EQ(elsewhere.body, "request body too large\n");
  auto ping = Curl("/api/webhook", body, {"X-GitHub-Event: ping"});
  EXPECT_EQ(ping.status, 200) << ping.body;
  // One byte above 2 MiB, 2097153 in all, so the raised cap is shown to be still a cap.
  body.resize((2 << 20) + 1, ' ');
  auto over = Curl("/api/webhook", body, {"X-GitHub-Event: ping"});
  EXPECT_EQ(over.status, 413);
}

}  // namespace
}  // namespace vuvedu::server
