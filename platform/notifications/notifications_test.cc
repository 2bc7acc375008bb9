/*
 * Drives configuration parsing, template rendering, trigger evaluation and reloading through small
 * in-memory Kubernetes objects. The helper functions build a config map and a secret in the shape
 * ParseConfig and NewAPI take, and TestSettings supplies the variables that templates and
 * conditions see. The parsing and API tests need no server. The factory test runs informers on
 * background threads against a fake API server, so it polls for changes and must cancel the shared
 * context before those threads can be joined.
 */
#include "platform/notifications/notifications.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/informer.h"
#include "platform/kube/status.h"
#include "platform/notifications/services.h"
#include "test/env/eventually.h"
#include "test/fakekube/server.h"

namespace vuvedu::notifications {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The name and namespace have to agree with TestSettings and with the field selector in the
// factory test, otherwise the informer would never deliver this object.
json ConfigMap(json data) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "notes-cm"}, {"namespace", "default"}}},
          {"data", std::move(data)}};
}

// Values go under stringData as plain text, so the tests need no base64 step. ParseConfig resolves
// `$token` from here.
json Secret(json string_data) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", "notes-secret"}, {"namespace", "default"}}},
          {"stringData", std::move(string_data)}};
}

// Variables: the object under "obj", the destination's service, and a "lookup" function bound
// to the one object.
Settings TestSettings() {
  // The outer function runs once for a loaded configuration and returns the inner one, which runs
  // for each object and destination. The factory test counts calls of the outer one to detect
  // reloads.
  return {.config_map_name = "notes-cm",
          .secret_name = "notes-secret",
          .init_get_vars = [](Config&, const json&, const json&) -> errors::Result<VarsFunc> {
            return [](json object, const Destination& dest) {
              Vars vars;
              // The name is read before `object` is moved into the variables on the next step. The
              // lookup function then keeps its own copy of the string, so it stays valid after
              // this lambda returns.
              const std::string name = object["metadata"].value("name", "");
              vars.values["obj"] = std::move(object);
              vars.values["service"] = dest.service;
              vars.values["ns"] = json::object();
              // Answers with the object's name, a slash and its first argument: `ns.Lookup('x')`
              // on guestbook gives "guestbook/x". It needs at least one argument, and that
              // argument must be a string. The key holds the dotted path, while the "ns" value
              // above is only an empty object.
              vars.funcs["ns.Lookup"] = [name](std::span<const json> args) -> errors::Result<json> {
                return name + "/" + args[0].get<std::string>();
              };
              return vars;
            };
          }};
}

// `count` is deliberately a number: a condition that evaluates to it yields 3 and lets the API
// test see how a non-boolean result is reported.
const json kObject = {{"metadata", {{"name", "guestbook"}}},
                      {"status", {{"phase", "Failed"}, {"count", 3}}}};

// One config map holds every form of key at once, then single malformed keys are tried one by one,
// and last a mix of readable and unreadable templates.
TEST(Config, ReadsEveryKindOfKey) {
  // `service.webhook.hooks` carries a kind and a name, while `service.slack` has only a kind,
  // which then doubles as the name. The `context` key is not one the parser interprets and must
  // not make it fail.
  auto cfg =
      ParseConfig(ConfigMap({{"service.webhook.hooks",
                              "url: https://hooks.example.com\n"
                              "headers: [{name: X-Token, value: $token}]"},
                             {"service.slack", "token: $missing"},
                             {"trigger.on-failed",
                              "- when: obj.status.phase == 'Failed'\n"
                              "  send: [failed, other]\n"
                              "  description: it failed\n"
                              "- when: 'true'"},
                             {"template.failed",
                              "message: '{{ .obj.metadata.name }} failed'\n"
                              "email: {subject: failure}"},
                             {"defaultTriggers", "[on-failed]"},
                             {"subscriptions", "- recipients: [hooks]\n  selector: team=web"},
                             {"context", "whatever: is left to the program"}}),
                  Secret({{"token", " s3cret \n"}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_EQ(cfg->services.size(), 2u);
  EXPECT_EQ(cfg->services.at("hooks")->Kind(), "webhook");
  // The secret holds " s3cret \n", so this also pins that surrounding white space is trimmed
  // before the value replaces `$token`.
  EXPECT_EQ(cfg->services.at("hooks")->Options()["headers"][0]["value"], "s3cret");
  EXPECT_EQ(cfg->services.at("slack")->Kind(), "slack");
  // A reference without a matching secret key stays as written rather than turning into an empty
  // text or an error.
  EXPECT_EQ(cfg->services.at("slack")->Options()["token"], "$missing");
  ASSERT_EQ(cfg->triggers.at("on-failed").size(), 2u);
  EXPECT_EQ(cfg->triggers.at("on-failed")[0],
            (Condition{"obj.status.phase == 'Failed'", {"failed", "other"}, "it failed"}));
  EXPECT_EQ(cfg->templates.at("failed").message, "{{ .obj.metadata.name }} failed");
  // Whatever stands beside `message` in a template is kept as sections, keyed by its own name.
  EXPECT_EQ(cfg->templates.at("failed").sections,
            json::parse(R"({"email":{"subject":"failure"}})"));
  EXPECT_EQ(cfg->default_triggers, std::vector<std::string>{"on-failed"});
  // The middle list stays empty because the YAML gives only recipients and a selector.
  EXPECT_EQ(cfg->subscriptions, (std::vector<Subscription>{{{"hooks"}, {}, "team=web"}}));
  // Templates and subscriptions read back from their JSON forms.
  EXPECT_EQ(*Template::FromJSON(cfg->templates.at("failed").ToJSON()), cfg->templates.at("failed"));
  EXPECT_EQ(*SubscriptionsFromJSON(SubscriptionsToJSON(cfg->subscriptions)), cfg->subscriptions);

  // Each entry breaks one key, and `want` begins with that key so that the error is shown to name
  // the place to correct. The text is searched for, not compared whole, so a longer message still
  // passes.
  struct Case {
    json data;
    std::string want;
  } bad[] = {
      {{{"service.webhook.hooks", "headers: []"}},
       "service.webhook.hooks: webhook: url is required"},
      {{{"service.pager", "{}"}}, "service.pager: unknown service kind \"pager\""},
      {{{"trigger.x", "when: true"}}, "trigger.x: expected a list of conditions"},
      {{{"subscriptions", "{a: 1}"}}, "subscriptions: expected a list"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.data.dump());
    auto got = ParseConfig(ConfigMap(c.data), json::object());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }

  // A template that does not read is kept aside with why; the rest of the configuration stands.
  auto broken = ParseConfig(ConfigMap({{"template.shape", "message: [1]"},
                                       {"template.yaml", "message: 'a"},
                                       {"template.fine", "message: hi"}}),
                            json::object());
  ASSERT_TRUE(broken.has_value()) << broken.error().message();
  EXPECT_EQ(broken->templates.size(), 1u);
  EXPECT_EQ(broken->templates.at("fine").message, "hi");
  ASSERT_EQ(broken->template_errors.size(), 2u);
  EXPECT_EQ(broken->template_errors.at("shape").message(),
            "template.shape: message: expected a text");
  // Only the prefix is pinned here, since the rest is the YAML parser's own wording.
  EXPECT_TRUE(broken->template_errors.at("yaml").message().starts_with("template.yaml: "))
      << broken->template_errors.at("yaml").message();
}

// Rendering and triggers work from the same Vars, so a function registered in `funcs` must be
// callable from both the template syntax and the condition syntax.
TEST(API, RendersAndRunsTriggersWithTheNotificationsOwnFunctions) {
  // The four conditions cover the four outcomes in order: true, false without an error, a result
  // that is not a boolean, and a name that does not exist. The numeric `retries` checks that
  // values other than texts pass through rendering unchanged.
  auto api = NewAPI(
      TestSettings(),
      ConfigMap({{"trigger.on-failed",
                  "- when: obj.status.phase == 'Failed'\n  send: [failed]\n"
                  "- when: ns.Lookup('x') == 'guestbook/x' && false\n"
                  "- when: obj.status.count\n"
                  "- when: missing.field"},
                 {"template.failed",
                  "message: '{{ .obj.metadata.name }} via {{ .service }}: {{ call .ns.Lookup "
                  "\"y\" }}'\n"
                  "email: {subject: '{{ .obj.status.phase | lower }}'}\n"
                  "webhook: {hooks: {path: '/{{ .obj.metadata.name }}', retries: 3}}"}}),
      json::object());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  // The service becomes "hooks" and the recipient stays empty. `{{ .service }}` in the template
  // reads the first.
  Vars vars = (*api)->GetVars(kObject, {"hooks", ""});
  auto note = (*api)->Render("failed", vars);
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_EQ(note->message, "guestbook via hooks: guestbook/y");
  // Texts are rendered at any depth of the sections, here down to webhook.hooks.path, while 3
  // remains a number.
  EXPECT_EQ(
      note->sections,
      json::parse(
          R"({"email":{"subject":"failed"},"webhook":{"hooks":{"path":"/guestbook","retries":3}}})"));
  EXPECT_EQ((*api)->Render("nope", vars).error().message(), "template \"nope\" is not configured");

  auto results = (*api)->RunTrigger("on-failed", vars);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 4u);
  EXPECT_TRUE((*results)[0].triggered);
  EXPECT_EQ((*results)[0].templates, std::vector<std::string>{"failed"});
  EXPECT_FALSE((*results)[1].triggered);
  // An empty error is what tells a condition that was evaluated and did not hold from one that
  // could not be evaluated.
  EXPECT_EQ((*results)[1].error, "");
  // Results are not coerced: 3 counts as an error, not as true. The failure stays in its own
  // entry, so the other conditions still get their results.
  EXPECT_EQ((*results)[2].error, "the condition gives 3, not a boolean");
  EXPECT_EQ((*results)[3].error, "unknown name missing (1:1)");
  EXPECT_EQ((*api)->RunTrigger("nope", vars).error().message(),
            "trigger \"nope\" is not configured");

  // A condition that does not compile makes the configuration unusable.
  auto bad = NewAPI(TestSettings(), ConfigMap({{"trigger.t", "- when: \"'a' +\""}}),
                    json::object());
  ASSERT_FALSE(bad.has_value());
  // Conditions are numbered from 1 in the message, although the results of RunTrigger are indexed
  // from 0.
  EXPECT_NE(bad.error().message().find("trigger t, condition 1: unexpected end"),
            std::string::npos)
      << bad.error().message();

  // A template that does not read or compile fails only where it is used, naming itself.
  auto partly = NewAPI(TestSettings(),
                       ConfigMap({{"template.message", "message: '{{ nope }}'"},
                                  {"template.section", "email: {subject: '{{ .a'}"},
                                  {"template.shape", "message: [1]"},
                                  {"template.fine", "message: '{{ .obj.metadata.name }}'"},
                                  {"trigger.on-any", "- when: 'true'\n  send: [fine, message]"}}),
                       json::object());
  ASSERT_TRUE(partly.has_value()) << partly.error().message();
  Vars some = (*partly)->GetVars(kObject, {"hooks", ""});
  EXPECT_EQ((*partly)->Render("fine", some)->message, "guestbook");
  // The trigger fires although `message`, one of the templates it names, does not compile.
  // Evaluating conditions does not depend on the state of the templates.
  EXPECT_TRUE((*partly)->RunTrigger("on-any", some).value()[0].triggered);
  // The prefixes differ by stage: "template.shape:" comes from reading the config map, "template
  // message:" from compiling a template that was read. For a section the path down to the field,
  // section/email/subject, is part of the error.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"message", "template message: template: message:1: function \"nope\""},
           {"section", "template section: template: section/email/subject"},
           {"shape", "template.shape: message: expected a text"}}) {
    SCOPED_TRACE(name);
    auto rendered = (*partly)->Render(name, some);
    ASSERT_FALSE(rendered.has_value());
    EXPECT_TRUE(rendered.error().message().starts_with(want)) << rendered.error().message();
    ASSERT_TRUE((*partly)->TemplateErrors().contains(name));
    // Render must return the very error that TemplateErrors lists, so both ways of finding out
    // agree.
    EXPECT_EQ((*partly)->TemplateErrors().at(name).message(), rendered.error().message());
  }
  EXPECT_EQ((*partly)->TemplateErrors().size(), 3u);
}

// One reload per change of the config map: the same compiled API until then, a new one after
// it, and NotFound while the config map is missing.
TEST(Factory, ReloadsWhenTheConfigMapChanges) {
  fakekube::Server server;
  auto client = server.Client();
  const context::Context bg;
  // Watches a single object, picked by name on the server side. The inner lambda copies `name`
  // because the informer calls it after this function has returned, when the reference would no
  // longer be valid.
  auto informer = [&](const kube::GroupVersionResource& r, const std::string& name) {
    return std::make_shared<kube::SharedIndexInformer>(
        kube::NewListWatch(
            client->Resource(r).Namespace("default"),
            [name](kube::ListOptions& o) { o.field_selector = "metadata.name=" + name; }),
        0ns);
  };
  auto secrets = informer(kube::kSecrets, "notes-secret");
  auto config_maps = informer(kube::kConfigMaps, "notes-cm");
  int initialised = 0;
  Settings settings = TestSettings();
  // The original function is copied out before the member is replaced; calling it through
  // `settings` would make the wrapper call itself. The wrapper refers to `init` and `initialised`
  // by reference, so both have to outlive the factories.
  auto init = settings.init_get_vars;
  settings.init_get_vars = [&](Config& c, const json& cm, const json& s) {
    ++initialised;
    return init(c, cm, s);
  };
  settings.default_namespace = "default";
  Factory in_default(settings, "", secrets, config_maps);
  // An empty namespace argument falls back to `default_namespace`.
  EXPECT_EQ(in_default.Namespace(), "default");

  auto [ctx, cancel] = context::WithCancel(bg);
  // Each thread holds its own copy of the context. The threads are declared after the informers
  // and so are joined before those are destroyed.
  std::jthread a([&, ctx = ctx] { secrets->Run(ctx); });
  std::jthread b([&, ctx = ctx] { config_maps->Run(ctx); });

  auto missing = in_default.GetAPI();
  ASSERT_FALSE(missing.has_value());
  // The error has to be recognisable as NotFound by kind, not just by its wording, so that callers
  // can tell a missing config map from a broken one.
  EXPECT_TRUE(kube::IsNotFound(missing.error())) << missing.error().message();
  EXPECT_EQ(missing.error().message(), "configmaps \"notes-cm\" not found");

  auto cms = client->Resource(kube::kConfigMaps).Namespace("default");
  ASSERT_TRUE(cms.Create(bg, ConfigMap({{"trigger.one", "- when: 'true'"}})));
  // Folds success and failure into one text, so that polling can wait for "one;" while earlier
  // rounds still give the not-found message.
  auto trigger_names = [&]() -> std::string {
    auto api = in_default.GetAPI();
    if (!api) return api.error().message();
    std::string names;
    for (const auto& [name, _] : (*api)->GetConfig().triggers) names += name + ";";
    return names;
  };
  // Create returns before the watch has necessarily delivered the object, hence the polling.
  ASSERT_TRUE(testenv::Eventually([&] { return trigger_names() == "one;"; }));
  auto first = in_default.GetAPI();
  // Comparing addresses proves that nothing was recompiled in between. `first` keeps its API
  // alive, so a new one could not appear at the same address.
  EXPECT_EQ(first->get(), in_default.GetAPI()->get());
  // Taken as a baseline, so the check below does not depend on how many initialisations came
  // before.
  const int after_first = initialised;

  auto cm = *cms.Get(bg, "notes-cm");
  cm["data"]["trigger.two"] = "- when: 'false'";
  ASSERT_TRUE(cms.Update(bg, cm));
  ASSERT_TRUE(testenv::Eventually([&] { return trigger_names() == "one;two;"; }));
  // Polling may have called GetAPI many times since the update, yet just one of those calls may
  // have rebuilt the API.
  EXPECT_EQ(initialised, after_first + 1);

  // A context that ends before the informers list fails the call instead of holding it.
  auto idle = informer(kube::kConfigMaps, "notes-cm");
  // `idle` is never run, so it never lists, and the call can end only through its context.
  Factory never(settings, "default", idle, idle);
  auto [short_ctx, stop] = context::WithTimeout(bg, 50ms);
  auto late = never.GetAPI(short_ctx);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message().find("the notification settings were not loaded"),
            std::string::npos);
  // Ends both Run calls. Without it the threads would block when they are joined at the end of the
  // scope.
  cancel();
}

// A text without a colon is all service, with an empty recipient. With a colon the service part
// must not be empty, so ":x" is refused.
TEST(Destination, ParsesServiceAndRecipient) {
  EXPECT_EQ(*Destination::Parse("slack:#ops"), (Destination{"slack", "#ops"}));
  EXPECT_EQ(*Destination::Parse("hooks"), (Destination{"hooks", ""}));
  EXPECT_EQ(Destination::Parse("slack:#ops")->String(), "slack:#ops");
  EXPECT_FALSE(Destination::Parse(":x").has_value());
}

}  // namespace
}  // namespace vuvedu::notifications
