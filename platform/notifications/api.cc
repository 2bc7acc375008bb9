// A loaded configuration, compiled, and the factory that keeps it current.
#include <nlohmann/json.hpp>

#include "platform/kube/informer.h"
#include "platform/kube/status.h"
#include "platform/notifications/notifications.h"
#include "platform/notifications/services.h"

namespace vuvedu::notifications {

using nlohmann::json;

// A text of a template's sections and the template that renders it.
struct SectionText {
  // Place of the text inside the template's sections document, such as /hook/items/0; Render
  // writes the result back to this same place.
  json::json_pointer at;
  tmpl::Template text;
};

// `message` stays empty when the configured template has no message text, and Render then leaves
// the notification's message as it was constructed.
struct CompiledTemplate {
  std::optional<tmpl::Template> message;
  std::vector<SectionText> sections;
};

// NewAPI files each configured template under its name in either `templates` or `template_errors`,
// not both. The program at index i of a trigger belongs to condition i of the same trigger in
// config_, so the two lists must keep the same length and order. The transparent comparator lets
// lookups use a string_view directly.
struct API::Compiled {
  std::map<std::string, std::vector<expr::Program>, std::less<>> triggers;
  std::map<std::string, CompiledTemplate, std::less<>> templates;
  std::map<std::string, errors::Error, std::less<>> template_errors;
};

// Defined here, where Compiled is complete, because a unique_ptr cannot delete a type that is only
// declared.
API::~API() = default;

namespace {

errors::Result<tmpl::Template> ParseText(const std::string& name, const std::string& text) {
  tmpl::Template t(name);
  // The variables hold the application and its project as generic objects, whose integers (a
  // generation, a replica count) are int64s.
  t.Funcs(tmpl::GenericFunctions()).SetDataTyping(tmpl::DataTyping::kObject);
  if (auto st = t.Parse(text); !st) return std::unexpected(st.error());
  return t;
}

// Walks the sections depth first and adds one compiled text per string. {"hook": {"text": "hi",
// "n": 3}} adds a single entry at /hook/text; numbers, booleans and nulls are skipped and reach
// the notification unchanged. After an error `out` may hold the texts compiled so far, which is
// why NewAPI drops the whole template.
errors::Status CompileSections(const std::string& name, const json& value, json::json_pointer at,
                               std::vector<SectionText>& out) {
  if (value.is_string()) {
    // The pointer is appended to the template's name, so the string at /hook/text of "app" is
    // parsed as "app/hook/text".
    auto t = ParseText(name + at.to_string(), value.get<std::string>());
    if (!t) return std::unexpected(t.error());
    out.push_back({std::move(at), std::move(*t)});
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto st = CompileSections(name, *it, at / it.key(), out); !st) return st;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto st = CompileSections(name, value[i], at / i, out); !st) return st;
  }
  return {};
}

}  // namespace

Vars API::GetVars(json object, const Destination& destination) const {
  return vars_(std::move(object), destination);
}

const std::map<std::string, errors::Error, std::less<>>& API::TemplateErrors() const {
  return compiled_->template_errors;
}

errors::Result<Notification> API::Render(std::string_view template_name, const Vars& vars) const {
  // Looked up first so that a template that failed to compile reports its own error instead of
  // "not configured".
  if (auto broken = compiled_->template_errors.find(template_name);
      broken != compiled_->template_errors.end()) {
    return errors::Fail(broken->second);
  }
  auto it = compiled_->templates.find(template_name);
  // This map has the default comparator, so its lookup needs a real std::string.
  auto conf = config_.templates.find(std::string(template_name));
  if (it == compiled_->templates.end() || conf == config_.templates.end())
    return errors::Fail("template {:?} is not configured", template_name);
  Notification out;
  if (it->second.message) {
    auto text = it->second.message->Execute(vars.values, &vars.funcs);
    if (!text) return std::unexpected(text.error());
    out.message = std::move(*text);
  }
  // Starts from a copy of the configured sections, because the configuration is shared by later
  // renderings. Each pointer was taken from this same document, so the assignments below replace
  // existing strings and add no new keys.
  out.sections = conf->second.sections;
  for (const auto& section : it->second.sections) {
    auto text = section.text.Execute(vars.values, &vars.funcs);
    if (!text) return std::unexpected(text.error());
    out.sections[section.at] = std::move(*text);
  }
  return out;
}

// Fails only for an unknown trigger. A condition that cannot be evaluated is reported in its own
// result, and the conditions after it still run.
errors::Result<std::vector<ConditionResult>> API::RunTrigger(std::string_view trigger,
                                                             const Vars& vars) const {
  auto it = compiled_->triggers.find(trigger);
  auto conf = config_.triggers.find(std::string(trigger));
  if (it == compiled_->triggers.end() || conf == config_.triggers.end())
    return errors::Fail("trigger {:?} is not configured", trigger);
  std::vector<ConditionResult> out;
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    const Condition& c = conf->second[i];
    ConditionResult r{.when = c.when, .description = c.description, .templates = c.send};
    auto value = it->second[i].Run(vars.values, {}, &vars.funcs);
    if (!value) {
      r.error = value.error().message();
    } else if (!value->is_boolean()) {
      // A number or string is not read as true or false: a condition giving 1 is an error, and
      // `triggered` is not assigned.
      r.error = fmt::format("the condition gives {}, not a boolean", value->dump());
    } else {
      r.triggered = value->get<bool>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

errors::Status API::Send(const context::Context& ctx, const Vars& vars,
                         const std::vector<std::string>& templates,
                         const Destination& destination) const {
  auto service = config_.services.find(destination.service);
  if (service == config_.services.end())
    return errors::Fail("notification service {:?} is not configured", destination.service);
  // Templates are rendered and sent one at a time, so when the second fails the first has already
  // gone out.
  for (const auto& name : templates) {
    auto notification = Render(name, vars);
    if (!notification) return std::unexpected(notification.error());
    if (auto st = service->second->Send(ctx, *notification, destination); !st) return st;
  }
  return {};
}

errors::Result<std::shared_ptr<const API>> NewAPI(const Settings& settings, const json& config_map,
                                                  const json& secret) {
  auto cfg = ParseConfig(config_map, secret);
  if (!cfg) return std::unexpected(cfg.error());
  if (!settings.init_get_vars) return errors::Fail("the settings give no variable initialiser");
  // Runs before anything is compiled, since the initialiser can add templates to the configuration
  // it is given.
  auto vars = settings.init_get_vars(*cfg, config_map, secret);
  if (!vars) return std::unexpected(vars.error());

  std::shared_ptr<API> api(new API());
  api->config_ = std::move(*cfg);
  api->vars_ = std::move(*vars);
  api->compiled_ = std::make_unique<API::Compiled>();
  for (const auto& [name, conditions] : api->config_.triggers) {
    // Creates the entry even for a trigger without conditions, so RunTrigger returns an empty list
    // for it rather than "not configured".
    auto& programs = api->compiled_->triggers[name];
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      // One condition that does not compile rejects the whole configuration, whereas a bad
      // template only makes that template unusable. Conditions are counted from 1 in the error.
      auto program = expr::Compile(conditions[i].when);
      if (!program)
        return errors::Fail("trigger {}, condition {}: {}", name, i + 1, program.error().message());
      programs.push_back(std::move(*program));
    }
  }
  auto& broken = api->compiled_->template_errors;
  for (const auto& [name, error] : api->config_.template_errors) broken.emplace(name, error);
  for (const auto& [name, t] : api->config_.templates) {
    // A key that did not read stays broken even when the initialiser supplied a template of
    // that name: the user's own template is what needs mending.
    if (broken.contains(name)) continue;
    CompiledTemplate compiled;
    errors::Status st;
    if (!t.message.empty()) {
      auto message = ParseText(name, t.message);
      if (message) {
        compiled.message = std::move(*message);
      } else {
        st = std::unexpected(message.error());
      }
    }
    // Skipped when the message failed, so the error kept for the template is the first one met.
    if (st) st = CompileSections(name, t.sections, json::json_pointer(), compiled.sections);
    if (!st) {
      broken.emplace(name, errors::Error::Wrap("template " + name, st.error()));
      continue;
    }
    api->compiled_->templates.emplace(name, std::move(compiled));
  }
  return std::shared_ptr<const API>(std::move(api));
}

// `settings_` is read here because the parameter has been moved from; the class must therefore
// declare settings_ before ns_.
Factory::Factory(Settings settings, std::string ns,
                 std::shared_ptr<kube::SharedIndexInformer> secrets,
                 std::shared_ptr<kube::SharedIndexInformer> config_maps)
    : settings_(std::move(settings)),
      ns_(ns.empty() ? settings_.default_namespace : std::move(ns)),
      secrets_(std::move(secrets)),
      config_maps_(std::move(config_maps)) {}

Factory::~Factory() = default;

errors::Result<std::shared_ptr<const API>> Factory::GetAPI(const context::Context& ctx) {
  if (!kube::WaitForCacheSync(ctx, {config_maps_.get(), secrets_.get()})) {
    auto cause = ctx.Err();
    return errors::Fail(errors::Wrap(cause ? *cause : errors::Error("the informers stopped"),
                                     "the notification settings were not loaded"));
  }
  // Index keys are "namespace/name", or the bare name when there is no namespace.
  const std::string prefix = ns_.empty() ? "" : ns_ + "/";
  kube::Object cm = config_maps_->GetIndexer()->GetByKey(prefix + settings_.config_map_name);
  if (!cm) return errors::Fail(kube::NewNotFound("configmaps", settings_.config_map_name));
  kube::Object secret = secrets_->GetIndexer()->GetByKey(prefix + settings_.secret_name);
  // Joins the resource version and the UID, so an object deleted and created again counts as
  // changed. A missing secret gives "-": "12@a/-" becomes "12@a/7@b" once the secret appears,
  // which forces a rebuild.
  auto version = [](const kube::Object& o) {
    return o ? kube::ResourceVersionOf(*o) + "@" + kube::UIDOf(*o) : std::string("-");
  };
  const std::string current = version(cm) + "/" + version(secret);

  // Held during the rebuild too, so callers that see the same new version compile it once and
  // share the result.
  std::lock_guard lock(mu_);
  if (api_ && version_ == current) return api_;
  static const json kEmpty = json::object();
  auto api = NewAPI(settings_, *cm, secret ? *secret : kEmpty);
  // A failed build leaves api_ and version_ untouched, so the next call with the same objects
  // tries again and returns the error again, not the older API.
  if (!api) return std::unexpected(api.error());
  // Callers still holding the previous API keep it alive through their own shared_ptr.
  api_ = std::move(*api);
  version_ = current;
  return api_;
}

}  // namespace vuvedu::notifications
