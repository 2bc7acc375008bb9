/*
 * Runs the settings of settings.h through the notifications toolkit and checks what templates,
 * triggers and configuration see. A test builds a config map and a secret as JSON, loads them with
 * Load over a FakeService, asks the resulting API for the variables of an application, and
 * compares those variables or the calls the fake recorded. The legacy tests call ApplyLegacyConfig
 * directly on a hand-made Config, so that each merge rule shows without a full load. The last test
 * shares one loaded API between threads to check that per-application state stays apart.
 */
#include "util/notification/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/notifications/services.h"
#include "test/env/log_capture.h"
#include "util/base64/base64.h"
#include "util/notification/fake_service_test.h"

namespace vuvedu::notification {
namespace {

using nlohmann::json;
using notifications::Condition;

// `data` goes in as plain text, as a config map holds it; compare Secret below, which has to
// encode its values.
json ConfigMap(json data) {
  return {{"kind", "ConfigMap"}, {"metadata", {{"name", kConfigMapName}}}, {"data", data}};
}

json Secret(const std::map<std::string, std::string>& data) {
  // Starts from an explicit object because a default json is null, which an empty `data` would
  // leave in place. The values are base64 as in a Kubernetes secret; the variables test expects
  // the plain "s3cret" back, so loading has to decode them.
  json encoded = json::object();
  for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
  return {{"kind", "Secret"}, {"metadata", {{"name", kSecretName}}}, {"data", encoded}};
}

json App(json metadata, json spec) {
  return {{"metadata", std::move(metadata)}, {"spec", std::move(spec)}};
}

// Its project and namespace are what the lookup tests expect to see in project_calls: {"web",
// "vorncd"}.
const json kApp = App({{"name", "guestbook"}, {"namespace", "vorncd"}},
                      {{"project", "web"}, {"source", {{"repoURL", "https://r/x.git"}}}});

// Keeps the fake next to the API made from it, so that a test can change its answers after loading
// and read the recorded calls afterwards.
struct Loaded {
  std::shared_ptr<const notifications::API> api;
  std::shared_ptr<FakeService> service;
};

// A failed load is reported as a test failure but does not stop the test: `api` is then null, and
// the error text is read only in that case.
Loaded Load(const json& cm, const json& secret = json::object(), bool self_service = false) {
  auto service = std::make_shared<FakeService>();
  auto api = notifications::NewAPI(
      GetFactorySettings(service, kSecretName, kConfigMapName, self_service), cm, secret);
  EXPECT_TRUE(api.has_value()) << api.error().message();
  return {api ? *api : nullptr, service};
}

// The destination is {"hooks", "x"}, so "hooks" is the default notificationType. A configured
// entry of the same name replaces it, since the configured context is copied over the default. In
// "legacy wins", env goes from prod to staging, team stays because the legacy context lacks it,
// and region is added. The YAML number 3 comes back as the text "3".
TEST(Variables, Context) {
  struct Case {
    std::string name;
    json data;
    json want;
  } cases[] = {
      {"none", json::object(), {{"notificationType", "hooks"}}},
      {"context key",
       {{"context", "vuveduUrl: https://cd.example.com\nretries: 3"}},
       {{"notificationType", "hooks"}, {"vuveduUrl", "https://cd.example.com"}, {"retries", "3"}}},
      {"notificationType entry",
       {{"context", "notificationType: fixed"}},
       {{"notificationType", "fixed"}}},
      {"legacy wins",
       {{"context", "env: prod\nteam: web"},
        {"config.yaml", "context:\n  env: staging\n  region: eu"}},
       {{"notificationType", "hooks"}, {"env", "staging"}, {"team", "web"}, {"region", "eu"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Load(ConfigMap(c.data));
    ASSERT_TRUE(loaded.api);
    auto vars = loaded.api->GetVars(kApp, {"hooks", "x"});
    EXPECT_EQ(vars.values["context"], c.want);
  }
  // A context that is not a map of texts makes the configuration unusable.
  auto bad = notifications::NewAPI(
      GetFactorySettings(std::make_shared<FakeService>(), kSecretName, kConfigMapName, false),
      ConfigMap({{"context", "a: [1]"}}), json::object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "a: expected a text, not array");
}

TEST(Variables, SecretsProjectAndNamespaces) {
  const json secret = Secret({{"token", "s3cret"}});
  auto with = Load(ConfigMap(json::object()), secret);
  auto vars = with.api->GetVars(kApp, {"hooks", ""});
  EXPECT_EQ(vars.values["secrets"], json({{"token", "s3cret"}}));
  EXPECT_EQ(vars.values["app"], kApp);
  EXPECT_EQ(vars.values["appProject"], json({{"metadata", {{"name", "p"}}}}));
  // Exactly one lookup is expected, with the project first and the namespace second.
  EXPECT_EQ(with.service->project_calls,
            (std::vector<std::vector<std::string>>{{"web", "vorncd"}}));
  for (const char* ns : {"time", "strings", "repo"}) EXPECT_TRUE(vars.values.contains(ns)) << ns;

  auto self = Load(ConfigMap(json::object()), secret, /*self_service=*/true);
  EXPECT_FALSE(self.api->GetVars(kApp, {"hooks", ""}).values.contains("secrets"));

  // The project for templates: "default" without spec.project, no lookup without a namespace,
  // and a failed lookup logged and answered with {}.
  struct Case {
    // An application as the toolkit would pass it, possibly lacking parts. The third case has a
    // namespace but no spec object at all and expects no lookup, while the first has an empty spec
    // and expects project "default".
    json app;
    bool found;
    std::vector<std::vector<std::string>> calls;
  } cases[] = {
      {App({{"name", "a"}, {"namespace", "apps"}}, json::object()), true, {{"default", "apps"}}},
      {App({{"name", "a"}}, {{"project", "web"}}), true, {}},
      {json{{"metadata", {{"namespace", "apps"}}}}, true, {}},
      {kApp, false, {{"web", "vorncd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app.dump());
    auto loaded = Load(ConfigMap(json::object()));
    // Must come after Load and before GetVars: the fake without a project is what makes the lookup
    // fail.
    if (!c.found) loaded.service->project.reset();
    // Created before GetVars so that the warning of a failed lookup falls into the capture.
    testenv::LogCapture logs;
    auto v = loaded.api->GetVars(c.app, {"hooks", ""});
    // {} is expected both when no lookup was made and when the lookup failed; the two differ in
    // the recorded calls and in the warning count checked below.
    EXPECT_EQ(v.values["appProject"],
              c.calls.empty() || !c.found ? json::object() : json({{"metadata", {{"name", "p"}}}}));
    EXPECT_EQ(loaded.service->project_calls, c.calls);
    EXPECT_EQ(logs.Count("Failed to get AppProject for notification template"), c.found ? 0u : 1u);
  }
}

TEST(Settings, ForTheCommandLineAskForTheServiceLate) {
  std::shared_ptr<Service> service;
  // The lambda captures `service` by reference, so assigning the variable later changes what the
  // same settings object finds on its next load.
  auto settings =
      GetFactorySettingsForCLI([&] { return service; }, kSecretName, kConfigMapName, false);
  EXPECT_EQ(settings.config_map_name, kConfigMapName);
  EXPECT_EQ(settings.secret_name, kSecretName);
  EXPECT_EQ(settings.default_namespace, "");
  auto early = notifications::NewAPI(settings, ConfigMap(json::object()), json::object());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "vuveduService is not initialized");
  service = std::make_shared<FakeService>();
  EXPECT_TRUE(notifications::NewAPI(settings, ConfigMap(json::object()), json::object()));
}

TEST(LegacyConfig, MergesTriggersTemplatesServicesAndSubscriptions) {
  notifications::Config cfg;
  // Two conditions, because the legacy trigger of the same name is to change the first one alone
  // and leave the second as it is.
  cfg.triggers["on-sync"] = {Condition{"a == 1", {"old"}, "first"},
                             Condition{"b == 2", {"kept"}, "second"}};
  cfg.templates["current"] = *notifications::Template::FromJSON(
      json::parse(R"({"message": "current message", "slack": {"attachments": "x"},
                      "email": {"subject": "current subject"}})"));
  cfg.default_triggers = {"existing"};
  auto hook = notifications::NewService("webhook", {{"url", "https://configured"}});
  // A webhook under the name of a kind. The legacy keys hold both a slack service and a webhook
  // called slack, so three candidates compete for this one entry.
  cfg.services["slack"] = *hook;

  const std::string config_yaml = R"(
triggers:
  - name: on-sync
    enabled: true
    condition: app.status.sync.status == 'Synced'
    template: synced
  - name: fresh
    description: a new one
templates:
  - name: current
    body: legacy body
  - name: fresh-template
    subject: Deployed
    body: '{{ .app.metadata.name }} is up'
    slack: {blocks: b}
)";
  const std::string notifiers_yaml = R"(
email: {host: smtp.example.com}
slack: {token: t}
webhook:
  - name: slack
    url: https://hooks.example.com
  - name: other
    url: https://other.example.com
)";
  std::map<std::string, std::string> context;
  testenv::LogCapture logs;
  auto st = ApplyLegacyConfig(cfg, context, ConfigMap({{"config.yaml", config_yaml}}),
                              Secret({{"notifiers.yaml", notifiers_yaml}}));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(logs.Count("Key 'notifiers.yaml' in Secret is deprecated"), 1u);
  EXPECT_EQ(logs.Count("Key 'config.yaml' in ConfigMap is deprecated"), 1u);

  // on-sync is appended because its legacy entry says enabled: true; fresh has no enabled key and
  // stays out. The entry already configured keeps its place in front.
  EXPECT_EQ(cfg.default_triggers, (std::vector<std::string>{"existing", "on-sync"}));
  // The legacy entry has no description, so the configured "first" survives while condition and
  // template are replaced.
  EXPECT_EQ(cfg.triggers["on-sync"],
            (std::vector<Condition>{{"app.status.sync.status == 'Synced'", {"synced"}, "first"},
                                    {"b == 2", {"kept"}, "second"}}));
  // A trigger that exists only in the legacy key gets a single condition, and its missing
  // condition and template become an empty text and an empty list.
  EXPECT_EQ(cfg.triggers["fresh"], (std::vector<Condition>{{"", {}, "a new one"}}));

  // Only the message changes, from "current message" to "legacy body". The fields the legacy
  // template does not set, slack and email, are kept.
  EXPECT_EQ(cfg.templates["current"].ToJSON(), json::parse(R"({"message": "legacy body",
      "slack": {"attachments": "x"}, "email": {"subject": "current subject"}})"));
  // A legacy body becomes the message and a legacy subject becomes the email subject.
  EXPECT_EQ(cfg.templates["fresh-template"].ToJSON(),
            json::parse(R"({"message": "{{ .app.metadata.name }} is up",
                            "email": {"subject": "Deployed"}, "slack": {"blocks": "b"}})"));

  // The webhook named like a kind replaces the service of that kind.
  EXPECT_EQ(cfg.services["email"]->Kind(), "email");
  EXPECT_EQ(cfg.services["slack"]->Kind(), "webhook");
  // The kind alone would not show the replacement, since the service configured at the start was a
  // webhook too; the URL tells the two apart.
  EXPECT_EQ(cfg.services["slack"]->Options()["url"], "https://hooks.example.com");
  EXPECT_EQ(cfg.services["other"]->Kind(), "webhook");

  // Subscriptions: legacy ones replace the configured list, and apply when none is configured.
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    notifications::Config c;
    if (configured) c.subscriptions = {{{"slack:ops"}, {"on-sync"}, ""}};
    std::map<std::string, std::string> ctx;
    ASSERT_TRUE(ApplyLegacyConfig(
        c, ctx,
        ConfigMap({{"config.yaml", "subscriptions:\n- recipients: [hooks]\n  triggers: [fresh]"}}),
        json::object()));
    EXPECT_EQ(c.subscriptions,
              (std::vector<notifications::Subscription>{{{"hooks"}, {"fresh"}, ""}}));
  }

  struct Case {
    json cm;
    json secret;
    // The start of the expected message. A YAML syntax error ends in the parser's own words, so
    // the "email: [" case gives just the prefix.
    std::string want;
  } failing[] = {
      {json::object(), Secret({{"notifiers.yaml", "webhook: {a: 1}"}}),
       "error unmarshaling legacy services config: webhook: expected a list"},
      {json::object(), Secret({{"notifiers.yaml", "email: ["}}),
       "error unmarshaling legacy services config: "},
      {ConfigMap({{"config.yaml", "triggers: {}"}}), json::object(),
       "error in unmarshaling legacy config: triggers: expected a list"},
      {ConfigMap({{"config.yaml", "context: [a]"}}), json::object(),
       "error in ApplyLegacyConfig merging config map: error in merge: expected a map of texts"},
      {ConfigMap({{"config.yaml", "subscriptions: {a: 1}"}}), json::object(),
       "error in ApplyLegacyConfig merging config map: error in merge config and legacy "
       "subscriptions: subscriptions: expected a list"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.want);
    notifications::Config fresh;
    std::map<std::string, std::string> ctx;
    auto got = ApplyLegacyConfig(fresh, ctx, c.cm, c.secret);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
  }
}

// One compiled template serves notifications of two applications at once, each rendering
// with the "repo" functions bound to its own application.
TEST(Variables, EachNotificationHasItsOwnRepo) {
  auto loaded =
      Load(ConfigMap({{"template.t",
                       "message: '{{ .app.metadata.name }}: {{ (call .repo.GetCommitMetadata "
                       "\"sha\").Author }} {{ call .repo.FullNameByRepoURL "
                       ".app.spec.source.repoURL }}'"},
                      {"trigger.t",
                       "- when: repo.FullNameByRepoURL(app.spec.source.repoURL) == "
                       "app.metadata.name + '/repo'"}}));
  ASSERT_TRUE(loaded.api);
  // Set before the threads start, as they all read it through the shared fake.
  loaded.service->commit.author = "someone";
  // One slot per thread, sized up front, so the threads write to separate elements and need no
  // lock.
  std::vector<std::string> got(8);
  std::vector<int> fired(8);  // not vector<bool>: its elements share words
  {
    // The jthreads join when this vector leaves the inner block, so the checks after it read
    // finished results.
    std::vector<std::jthread> runs;
    for (int i = 0; i < 8; ++i) {
      runs.emplace_back([&, i] {
        const std::string name = "app" + std::to_string(i);
        auto app = App({{"name", name}, {"namespace", "vorncd"}},
                       {{"project", "web"},
                        {"source", {{"repoURL", "https://git.example.com/" + name + "/repo"}}}});
        auto vars = loaded.api->GetVars(app, {"hooks", ""});
        auto note = loaded.api->Render("t", vars);
        // A render error is stored in place of the message, so a failed comparison below shows the
        // reason.
        got[i] = note ? note->message : note.error().message();
        auto results = loaded.api->RunTrigger("t", vars);
        fired[i] = results && (*results)[0].triggered;
      });
    }
  }
  for (int i = 0; i < 8; ++i) {
    const std::string name = "app" + std::to_string(i);
    EXPECT_EQ(got[i], name + ": someone " + name + "/repo");
    EXPECT_TRUE(fired[i]) << name;
  }
  // Sets, because the order in which the threads reach the fake is not fixed; what counts is that
  // every application's own URL was asked and no other.
  std::set<std::string> asked, want;
  for (const auto& call : loaded.service->commit_calls) asked.insert(call[0]);
  for (int i = 0; i < 8; ++i)
    want.insert("https://git.example.com/app" + std::to_string(i) + "/repo");
  EXPECT_EQ(asked, want);
}

}  // namespace
}  // namespace vuvedu::notification
