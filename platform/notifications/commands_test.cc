/*
 * Drives the whole command tree through Execute and compares printed text and error messages
 * exactly. The fixture seeds a fake cluster with a configuration and one object to notify about,
 * and an echo server stands in for the webhook. Each run builds a new command whose callbacks
 * point back at the fixture, so only the two servers, the connection counter and the refusal
 * switch carry over from one run to the next within a test.
 */
#include "platform/notifications/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/cli/command.h"
#include "test/echoserver/echoserver.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/server.h"

namespace vuvedu::notifications {
namespace {

using nlohmann::json;

class ToolsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cms = server_.Client()->Resource(kube::kConfigMaps).Namespace("default");
    // Two conditions and two templates cover the listing rules: "ready" has a two-line message, so
    // its preview must stop at the first line, and "gone" has only an email section, so its
    // preview is blank. The secret named in Run is not created, so reading from the cluster also
    // has to work without one.
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "notes-cm"}}},
               {"data",
                {{"service.webhook.hooks", "url: " + backend_.url()},
                 {"trigger.on-ready",
                  "- when: obj.data.state == 'ready'\n  send: [ready]\n"
                  "- when: obj.data.state == 'gone'\n  send: [gone, ready]"},
                 {"template.ready",
                  "message: |\n  {{ .obj.metadata.name }} is {{ .obj.data.state "
                  "}}\n  (second line)\n"
                  "webhook: {hooks: {path: /ready, body: '{{ .obj.data.state }}'}}"},
                 {"template.gone", "email: {subject: gone}"}}}};
    ASSERT_TRUE(cms.Create({}, cm));
    // The target is itself a config map because Run names configmaps as the resource. Its state
    // "ready" makes the first condition of on-ready true and the second false.
    json target = {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "guestbook"}}},
                   {"data", {{"state", "ready"}}}};
    ASSERT_TRUE(cms.Create({}, target));
  }

  struct Ran {
    errors::Status status;
    std::string out;
  };

  // Executes one command line. The callbacks capture the fixture, so the command must not outlive
  // it; here it ends with the call.
  Ran Run(std::vector<std::string> args) {
    CommandOptions options{
        .name = "notes",
        .cli_name = "tool notes",
        .resource = {"", "v1", "configmaps"},
        .settings = {.config_map_name = "notes-cm",
                     .secret_name = "notes-secret",
                     .init_get_vars = [](Config&, const json&,
                                         const json&) -> errors::Result<VarsFunc> {
                       return [](json object, const Destination&) {
                         Vars vars;
                         // "obj" is the root name for conditions (obj.data.state) and templates
                         // (.obj.data.state) alike, so renaming it means changing both in SetUp.
                         vars.values["obj"] = std::move(object);
                         return vars;
                       };
                     }},
        .add_connection_flags =
            [this](platform::cli::Command&) {
              return Connection{
                  .rest_config = [this]() -> errors::Result<kube::RestConfig> {
                    return server_.RestConfig();
                  },
                  .namespace_ = []() -> errors::Result<std::string> { return "default"; }};
            },
        .on_connection = [this](const Connection&) -> errors::Status {
          // Counted before the refusal, so a refused run counts too.
          ++connected_;
          if (refuse_) return errors::Fail("no cluster today");
          return {};
        }};
    auto cmd = NewToolsCommand(std::move(options));
    std::ostringstream out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    // Braces evaluate their elements from left to right, so Execute has finished writing before
    // out is read. A parenthesised call would not promise that order.
    Ran ran{cmd->Execute(), out.str()};
    return ran;
  }

  fakekube::Server server_;
  testecho::EchoServer backend_;
  int connected_ = 0;
  bool refuse_ = false;
};

TEST_F(ToolsCommand, ShowsTemplatesAndTriggers) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"template", "get"},
       "NAME   PREVIEW\n"
       "gone   \n"
       "ready  {{ .obj.metadata.name }} is {{ .obj.data.state }}\n"},
      {{"template", "get", "-o", "name"}, "gone\nready\n"},
      {{"template", "get", "gone", "-o", "json"},
       "{\n  \"email\": {\n    \"subject\": \"gone\"\n  }\n}\n"},
      {{"trigger", "get"},
       "NAME      TEMPLATE  CONDITION\n"
       "on-ready  ready     obj.data.state == 'ready'\n"},
      {{"trigger", "get", "on-ready", "-o", "yaml"},
       "- description: \"\"\n  send:\n  - ready\n  when: obj.data.state == 'ready'\n"
       "- description: \"\"\n  send:\n  - gone\n  - ready\n  when: obj.data.state == 'gone'\n"},
      {{"trigger", "run", "on-ready", "guestbook"},
       "CONDITION                  RESULT\n"
       "obj.data.state == 'ready'  true\n"
       "obj.data.state == 'gone'   false\n"},
      {{"template", "notify", "ready", "guestbook"},
       "message: |\n  guestbook is ready\n  (second line)\nwebhook:\n  hooks:\n    body: ready\n"
       "    path: /ready\n"},
  };
  for (const auto& c : cases) {
    // The trace uses the first two arguments, so every case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto ran = Run(c.args);
    ASSERT_TRUE(ran.status.has_value()) << ran.status.error().message();
    EXPECT_EQ(ran.out, c.want);
  }
  // The hook must run exactly once per command: seven cases, seven calls.
  EXPECT_EQ(connected_, static_cast<int>(std::size(cases)));
  // The notify case names no recipient and so prints to the console; nothing may reach the
  // webhook.
  EXPECT_EQ(backend_.Count(), 0u);
}

TEST_F(ToolsCommand, SendsThroughTheConfiguredService) {
  auto ran = Run({"template", "notify", "ready", "guestbook", "--recipient", "hooks"});
  ASSERT_TRUE(ran.status.has_value()) << ran.status.error().message();
  // Checked with ASSERT so that Last() is read only after a request has arrived.
  ASSERT_EQ(backend_.Count(), 1u);
  // The path and body come from the template's webhook section under "hooks", which matches the
  // service's name. The body template renders the object's state.
  EXPECT_EQ(backend_.Last()->target, "/ready");
  EXPECT_EQ(backend_.Last()->body, "ready");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } failing[] = {
      {{"template", "notify", "ready", "guestbook", "--recipient", "pager"},
       "failed to notify pager: notification service \"pager\" is not configured"},
      {{"template", "notify", "nope", "guestbook"}, "template \"nope\" is not configured"},
      {{"template", "notify", "ready", "missing"}, "configmaps \"missing\" not found"},
      {{"trigger", "run", "nope", "guestbook"}, "trigger \"nope\" is not configured"},
      {{"template", "get", "nope"}, "template \"nope\" is not configured"},
      {{"trigger", "get", "-o", "table"}, "unknown output format: table"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.want);
    auto bad = Run(c.args);
    ASSERT_FALSE(bad.status.has_value());
    EXPECT_EQ(bad.status.error().message(), c.want);
  }
  // Set last, because every later run in this test would be refused. The same command succeeds in
  // the test above, so the error can only come from the hook.
  refuse_ = true;
  EXPECT_EQ(Run({"template", "get"}).status.error().message(), "no cluster today");
}

// A configuration being written, read from local files instead of the cluster.
TEST_F(ToolsCommand, ReadsTheConfigurationFromFiles) {
  testenv::TempDir dir;
  // The two "$" texts differ on purpose: $url is a whole service option and gets replaced, while
  // $token stands inside a template and must come out unchanged.
  const std::string cm = dir.Write("cm.yaml",
                                   "kind: ConfigMap\ndata:\n  template.local: |\n    message: from "
                                   "{{ .obj.metadata.name }} with $token\n"
                                   "  service.webhook.hooks: |\n    url: $url\n");
  // stringData holds plain text, so the URL needs no base64 here.
  const std::string secret =
      dir.Write("secret.yaml", "kind: Secret\nstringData:\n  url: " + backend_.url() + "/local\n");
  // With an empty secret $url stays as it is written, and listing the templates must still work.
  auto shown = Run({"template", "get", "--config-map", cm, "--secret", ":empty"});
  ASSERT_TRUE(shown.status.has_value()) << shown.status.error().message();
  EXPECT_EQ(shown.out, "NAME   PREVIEW\nlocal  from {{ .obj.metadata.name }} with $token\n");
  // Only the configuration comes from the files; guestbook is still read from the fake cluster.
  auto sent = Run({"template", "notify", "local", "guestbook", "--recipient", "hooks",
                   "--config-map", cm, "--secret", secret});
  ASSERT_TRUE(sent.status.has_value()) << sent.status.error().message();
  // This template has no webhook section, so "/local" can only come from the URL in the secret,
  // and the body is the rendered message.
  EXPECT_EQ(backend_.Last()->target, "/local");
  EXPECT_EQ(backend_.Last()->body, "from guestbook with $token");
}

}  // namespace
}  // namespace vuvedu::notifications
