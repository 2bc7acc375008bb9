// Notifications: messages about Kubernetes objects (an application that failed to sync, a
// deployment that finished), rendered from templates and sent through configured services when
// the conditions of a trigger hold. A small toolkit: it reads its configuration from a config map
// and a secret, evaluates conditions with platform/expr, renders templates with
// platform/template against variables that the program supplies for each notification, and sends
// through the service kinds of services.h.
//
//   notifications::Settings settings{
//       .config_map_name = "my-notifications-cm",
//       .secret_name = "my-notifications-secret",
//       .init_get_vars = [](notifications::Config& cfg, const json& cm, const json& secret)
//           -> errors::Result<notifications::VarsFunc> {
//         return [](json object, const notifications::Destination& dest) {
//           notifications::Vars vars;
//           vars.values["app"] = std::move(object);
//           return vars;
//         };
//       }};
//   notifications::Factory factory(settings, "ns", secret_informer, config_map_informer);
//   auto api = factory.GetAPI(ctx);                   // NotFound while the config map is missing
//   auto vars = (*api)->GetVars(object, {"hooks", ""});
//   auto fired = (*api)->RunTrigger("on-deployed", vars);
//   auto sent = (*api)->Send(ctx, vars, {"app-deployed"}, {"hooks", ""});
//
// The configuration: data keys of the config map, each value a YAML document.
//
//   service.<kind>          a service named <kind>, of that kind ("webhook", "email", "slack",
//                           "opsgenie" or "grafana"): the options of the kind (services.h)
//   service.<kind>.<name>   a service named <name> of that kind
//   trigger.<name>          a list of conditions, each
//                             when: an expression over the variables that gives a boolean
//                             send: [template names]
//                             description: text
//   template.<name>         message: a text template
//                           <kind>: a section for services of that kind, whose text values are
//                             templates too: email: {subject: ...}; webhook: {<service name>:
//                             {method: POST, path: /x, body: ...}}; other kinds free-form
//   defaultTriggers         [trigger names] for subscriptions that name none
//   subscriptions           a list of {recipients: ["<service>:<recipient>"], triggers: [names],
//                           selector: "label=value,..."}: who is notified by default
//
// Other keys are left to the program (its variable initialiser is handed the whole config map).
// A text option of a service written "$<key>" is replaced by the value of that key of the
// secret (surrounding blanks removed); a key the secret lacks leaves the text as it is.
//
//   service.webhook.hooks: |
//     url: https://hooks.example.com
//     headers: [{name: Authorization, value: $hooks-token}]
//   trigger.on-deployed: |
//     - when: app.status.health.status == 'Healthy'
//       send: [app-deployed]
//   template.app-deployed: |
//     message: "{{ .app.metadata.name }} is up"
//     webhook:
//       hooks: {method: POST, path: /deployed, body: '{"app": "{{ .app.metadata.name }}"}'}
//
// Variables: each notification (one object sent to one destination) gets its own, from the
// function the program's initialiser returns: JSON values (the object, settings, secrets) and
// functions bound to that notification (`Vars::funcs`, keyed "namespace.Name"). Conditions call
// them as "repo.Name(x)", templates as "{{ call .repo.Name x }}"; nothing is compiled per
// notification, so one compiled condition or template serves many notifications at once.
//
// Conditions and templates run under the step and size bounds of platform/expr and
// platform/template: a condition or template that loops or grows without end fails instead of
// holding its caller.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expr/expr.h"
#include "platform/template/template.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class SharedIndexInformer;
}

namespace vuvedu::notifications {

// Functions bound to one notification, by dotted name ("repo.GetAppDetails"). The same type
// serves conditions and templates.
using FuncMap = expr::FuncMap;
using Function = expr::Function;
static_assert(std::is_same_v<expr::FuncMap, tmpl::FuncMap>);

// The variables of one notification: `values` (a JSON object) are the conditions' names and
// the templates' data; `funcs` the functions bound to this notification.
struct Vars {
  nlohmann::json values = nlohmann::json::object();
  FuncMap funcs;
};

// Where a notification goes: a configured service by name and, for services that address
// someone (a channel, an address), the recipient.
struct Destination {
  std::string service;
  std::string recipient;

  // "service:recipient" or "service"; fails for an empty service name.
  static errors::Result<Destination> Parse(std::string_view text);
  // "service:recipient", or "service" without a recipient.
  std::string String() const;
  bool operator==(const Destination&) const = default;
};

// The variables of one notification of `object` to `destination`.
using VarsFunc = std::function<Vars(nlohmann::json object, const Destination& destination)>;

struct Condition {
  std::string when;               // an expression giving a boolean
  std::vector<std::string> send;  // template names
  std::string description;
  bool operator==(const Condition&) const = default;
};

struct Template {
  std::string message;
  // Sections by service kind; their text values are templates.
  nlohmann::json sections = nlohmann::json::object();

  // {"message": ..., "<kind>": section, ...}; "message" only when not empty.
  nlohmann::json ToJSON() const;
  // Reads that form: "message" must be text, every other member an object.
  static errors::Result<Template> FromJSON(const nlohmann::json& value);
  bool operator==(const Template&) const = default;
};

struct Subscription {
  std::vector<std::string> recipients;  // "service:recipient"
  std::vector<std::string> triggers;    // empty: the default triggers
  std::string selector;                 // labels the object must carry; empty: every object
  bool operator==(const Subscription&) const = default;
};
// The list form of the configuration, and back ("subscriptions: ..." errors).
nlohmann::json SubscriptionsToJSON(const std::vector<Subscription>& subscriptions);
errors::Result<std::vector<Subscription>> SubscriptionsFromJSON(const nlohmann::json& value);

class Service;

// What a config map and secret configure. The program's initialiser may change it (merge
// settings of its own in) before it is compiled.
struct Config {
  std::map<std::string, std::shared_ptr<const Service>> services;
  std::map<std::string, std::vector<Condition>> triggers;
  std::map<std::string, Template> templates;
  // Templates whose key does not read ("template.x: ..."), by name: only what uses one of them
  // fails, so that one broken template leaves the others, the triggers and the services usable.
  std::map<std::string, errors::Error> template_errors;
  std::vector<std::string> default_triggers;
  std::vector<Subscription> subscriptions;
};

// The data of a config map or a secret object as text, by key: a secret's "data" decoded from
// base64 (a value that does not decode is left out) and its "stringData" over it; a config
// map's "data". Anything else gives an empty map.
std::map<std::string, std::string> ObjectData(const nlohmann::json& object);

// Reads the configuration of a config map and secret (objects; either may be an empty
// object). Errors name the key: "service.webhook.y: ...", "trigger.x: ...". A template key that
// does not read is no error of the whole: it goes to `template_errors`.
errors::Result<Config> ParseConfig(const nlohmann::json& config_map, const nlohmann::json& secret);

// Given the parsed configuration (which it may change), the config map and the secret, returns
// the variable function of this configuration, or fails (the configuration is then unusable).
// Called each time the configuration is (re)loaded.
using VarsInitializer = std::function<errors::Result<VarsFunc>(
    Config& config, const nlohmann::json& config_map, const nlohmann::json& secret)>;

// What a program hands the toolkit.
struct Settings {
  std::string config_map_name;
  std::string secret_name;
  VarsInitializer init_get_vars;
  // The namespace of the config map and secret when the caller names none.
  std::string default_namespace;
};

// One condition of a trigger as it ran.
struct ConditionResult {
  std::string when;
  std::string description;
  std::vector<std::string> templates;
  bool triggered = false;
  std::string error;  // why the condition could not be evaluated; empty when it could
};

// A rendered template: the message and the sections with their texts filled in.
struct Notification {
  std::string message;
  nlohmann::json sections = nlohmann::json::object();
};

// One loaded configuration, compiled: conditions and templates are parsed once here and only
// read afterwards, so an API may be used from many threads at once.
class API {
 public:
  ~API();
  const Config& GetConfig() const { return config_; }

  // The variables of one notification.
  Vars GetVars(nlohmann::json object, const Destination& destination) const;

  // Renders a template. Errors: `template "x" is not configured`, the template's own (see
  // TemplateErrors), the rendering's.
  errors::Result<Notification> Render(std::string_view template_name, const Vars& vars) const;

  // The templates that cannot be rendered, by name, with why: their key did not read
  // ("template.x: ...") or one of their texts did not compile ("template x: ...").
  const std::map<std::string, errors::Error, std::less<>>& TemplateErrors() const;

  // Evaluates every condition of a trigger; a condition that fails to evaluate, or gives
  // something else than a boolean, is not triggered and carries the reason. Error:
  // `trigger "x" is not configured`.
  errors::Result<std::vector<ConditionResult>> RunTrigger(std::string_view trigger,
                                                          const Vars& vars) const;

  // Renders each template and sends it to `destination`. Errors: `notification service "x" is
  // not configured`, and the first failing render or send (later templates are not sent).
  errors::Status Send(const context::Context& ctx, const Vars& vars,
                      const std::vector<std::string>& templates,
                      const Destination& destination) const;

  struct Compiled;

 private:
  friend errors::Result<std::shared_ptr<const API>> NewAPI(const Settings&, const nlohmann::json&,
                                                           const nlohmann::json&);
  API() = default;
  Config config_;
  VarsFunc vars_;
  std::unique_ptr<Compiled> compiled_;
};

// Reads, initialises and compiles the configuration of a config map and a secret (empty
// objects stand for absent ones). Errors: ParseConfig's, the initialiser's, and those of
// conditions that do not compile ("trigger x, condition 1: ..."). Templates that do not read
// or compile are kept aside (API::TemplateErrors).
errors::Result<std::shared_ptr<const API>> NewAPI(const Settings& settings,
                                                  const nlohmann::json& config_map,
                                                  const nlohmann::json& secret);

// The API of one namespace, kept current from two informers (each over the one object, see
// the program's informer constructors): reloaded when the config map or the secret changed
// since the last call, else the same compiled API again.
class Factory {
 public:
  // `ns` empty: the settings' default namespace. The informers are run by the caller.
  Factory(Settings settings, std::string ns, std::shared_ptr<kube::SharedIndexInformer> secrets,
          std::shared_ptr<kube::SharedIndexInformer> config_maps);
  ~Factory();

  // The current API. Waits (within `ctx`) until both informers have listed. Errors: the
  // Kubernetes NotFound error `configmaps "<name>" not found` while the config map is missing
  // (a missing secret counts as an empty one), "the notification settings were not loaded:
  // <cause>" when `ctx` ends first, and NewAPI's.
  errors::Result<std::shared_ptr<const API>> GetAPI(
      const context::Context& ctx = context::Background());

  const Settings& settings() const { return settings_; }
  const std::string& Namespace() const { return ns_; }

 private:
  Settings settings_;
  std::string ns_;
  std::shared_ptr<kube::SharedIndexInformer> secrets_;
  std::shared_ptr<kube::SharedIndexInformer> config_maps_;
  std::mutex mu_;  // api_, version_
  std::shared_ptr<const API> api_;
  std::string version_;  // resource versions of the config map and secret api_ was built from
};

}  // namespace vuvedu::notifications
