/*
 * Turns the notification config map and secret into the variables that templates see, folding two
 * deprecated keys into the current configuration on the way. Both settings functions wrap
 * Initializer, whose function runs at each load: it gets the service, reads the context, applies
 * the legacy keys to the Config and returns a second function that builds the variables for each
 * notification. Legacy values are laid over current ones, so the current settings have to be read
 * first. Bad configuration fails the load, whereas an unreadable project only leaves appProject
 * empty.
 */
#include "util/notification/settings.h"

#include <nlohmann/json.hpp>

#include "platform/jsonmergepatch/jsonmergepatch.h"
#include "platform/notifications/services.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/notification/expression.h"
#include "util/notification/service.h"
#include "util/yaml/yaml.h"

namespace vuvedu::notification {

using nlohmann::json;
using notifications::Config;

namespace {

// Bounds the project lookup made while a notification's variables are built, so a slow API server
// delays a notification by about this long at most.
constexpr std::chrono::seconds kProjectLookupTimeout{5};

// A YAML map of text to text, as a map of text to text: scalars in their text form.
errors::Result<std::map<std::string, std::string>> TextMap(const json& value) {
  std::map<std::string, std::string> out;
  // An empty YAML document parses to null and counts as an empty map, not as an error.
  if (value.is_null()) return out;
  if (!value.is_object()) return errors::Fail("expected a map of texts, not {}", value.type_name());
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_primitive()) {
      // Numbers and booleans take their JSON spelling, so 3 becomes "3" and true becomes "true". A
      // string can't go this way, as dump() would put quotes around it.
      out[it.key()] = it->dump();
    } else {
      return errors::Fail("{}: expected a text, not {}", it.key(), it->type_name());
    }
  }
  return out;
}

// In the texts, empty means "not given" and leaves the current trigger's value alone when merged.
// `enabled` has three states, of which only an explicit true has an effect.
struct LegacyTrigger {
  std::string name, condition, description, template_;
  std::optional<bool> enabled;
};

struct LegacyTemplate {
  std::string name, subject, body;
  json fields = json::object();  // the fields of a current template
};

// The context and subscriptions stay raw JSON because they are applied as merge patches, in which
// an explicit null means "remove"; a typed form would lose that. A null here means the key is
// absent.
struct LegacyConfig {
  std::vector<LegacyTrigger> triggers;
  std::vector<LegacyTemplate> templates;
  json context;
  json subscriptions;
};

// A missing key, a null and an empty string all give "". Callers can't tell them apart and treat
// all three as not given.
errors::Result<std::string> TextOf(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errors::Fail("{}: expected a text, not {}", key, it->type_name());
  return it->get<std::string>();
}

// Checks and reads the whole document before anything is merged, so a malformed trigger or
// template fails without this document having changed the Config.
errors::Result<LegacyConfig> ReadLegacyConfig(const json& doc) {
  LegacyConfig out;
  if (doc.is_null()) return out;
  // Not just for the message: the value() calls below throw on anything but an object.
  if (!doc.is_object()) return errors::Fail("expected a map, not {}", doc.type_name());
  // Gives the list under `key`, or an empty one when it is missing or null. Each item is checked
  // to be a map here, so the loops below can look up fields without checking again.
  auto list = [&](const char* key) -> errors::Result<json> {
    json value = doc.value(key, json());
    if (!value.is_null() && !value.is_array()) return errors::Fail("{}: expected a list", key);
    for (const auto& item : value)
      if (!item.is_object()) return errors::Fail("{}: expected a list of maps", key);
    return value.is_null() ? json::array() : value;
  };
  auto triggers = list("triggers");
  if (!triggers) return std::unexpected(triggers.error());
  for (const auto& item : *triggers) {
    LegacyTrigger t;
    // Pairs each member with its key so that one loop reads all four texts with the same type
    // check and the same error prefix.
    for (auto [field, key] : {std::pair{&t.name, "name"},
                              {&t.condition, "condition"},
                              {&t.description, "description"},
                              {&t.template_, "template"}}) {
      auto text = TextOf(item, key);
      if (!text) return errors::Fail("triggers: {}", text.error().message());
      *field = std::move(*text);
    }
    if (auto it = item.find("enabled"); it != item.end() && !it->is_null()) {
      if (!it->is_boolean()) return errors::Fail("triggers: enabled: expected a boolean");
      t.enabled = it->get<bool>();
    }
    out.triggers.push_back(std::move(t));
  }
  auto templates = list("templates");
  if (!templates) return std::unexpected(templates.error());
  for (const auto& item : *templates) {
    LegacyTemplate t;
    for (auto [field, key] :
         {std::pair{&t.name, "name"}, {&t.subject, "subject"}, {&t.body, "body"}}) {
      auto text = TextOf(item, key);
      if (!text) return errors::Fail("templates: {}", text.error().message());
      *field = std::move(*text);
    }
    // Whatever else the entry holds is kept as it is for the merge. An entry with name, body and
    // webhook leaves only webhook in `fields`; the three texts are applied separately, as they
    // don't sit under these keys in a current template.
    for (auto it = item.begin(); it != item.end(); ++it)
      if (it.key() != "name" && it.key() != "subject" && it.key() != "body")
        t.fields[it.key()] = *it;
    out.templates.push_back(std::move(t));
  }
  out.context = doc.value("context", json());
  out.subscriptions = doc.value("subscriptions", json());
  return out;
}

// Merge patches `patch` over `target`; a null patch changes nothing.
json Merged(const json& target, const json& patch) {
  // In a JSON merge patch a null document replaces the whole target with null, so an absent legacy
  // section would wipe the current values without this return.
  if (patch.is_null()) return target;
  return jsonmergepatch::MergePatch(target, patch);
}

// Applies each part directly to `cfg` and `context`, in the order context, subscriptions,
// templates, triggers. There is no rollback: when a later part fails, the earlier ones stay
// merged, so callers must treat the configuration as unusable after an error.
errors::Status MergeLegacyConfig(Config& cfg, std::map<std::string, std::string>& context,
                                 const LegacyConfig& legacy) {
  if (!legacy.context.is_null()) {
    // With the current context {env: dev, url: x} and the legacy {env: prod, url: null, n: 3}, the
    // patch sets env, removes url and adds n, and TextMap turns 3 into "3".
    auto merged = TextMap(Merged(json(context), legacy.context));
    if (!merged) return errors::Fail(gofmt::Errorf("error in merge: %w", merged.error()));
    context = std::move(*merged);
  }
  if (!legacy.subscriptions.is_null()) {
    const json current =
        cfg.subscriptions.empty() ? json() : notifications::SubscriptionsToJSON(cfg.subscriptions);
    // A merge patch that isn't an object replaces its target outright, so legacy subscriptions
    // given as a list take the place of the current ones and aren't added to them.
    auto merged = notifications::SubscriptionsFromJSON(Merged(current, legacy.subscriptions));
    if (!merged) {
      return errors::Fail(
          gofmt::Errorf("error in merge config and legacy subscriptions: %w", merged.error()));
    }
    cfg.subscriptions = std::move(*merged);
  }
  for (const auto& t : legacy.templates) {
    // A template of the same name is patched field by field, keeping the fields the legacy entry
    // doesn't mention. An unknown name starts from the legacy fields alone.
    auto current = cfg.templates.find(t.name);
    auto merged = notifications::Template::FromJSON(
        current != cfg.templates.end() ? Merged(current->second.ToJSON(), t.fields) : t.fields);
    if (!merged) return std::unexpected(merged.error());
    if (!t.subject.empty()) {
      // The subject lives in the email section of a current template. Indexing creates the section
      // when it is missing, and anything that isn't an object is replaced by one before the key is
      // set.
      json& email = merged->sections["email"];
      if (!email.is_object()) email = json::object();
      email["subject"] = t.subject;
    }
    if (!t.body.empty()) merged->message = t.body;
    cfg.templates[t.name] = std::move(*merged);
  }
  for (const auto& t : legacy.triggers) {
    // Only an explicit `enabled: true` makes the trigger a default one. False and absent are alike
    // here and don't remove a name that is already listed.
    if (t.enabled && *t.enabled) cfg.default_triggers.push_back(t.name);
    // Indexing creates the trigger if it is new, and the next line makes sure front() has an
    // element to return.
    auto& conditions = cfg.triggers[t.name];
    if (conditions.empty()) conditions.emplace_back();
    // A legacy trigger has a single condition, so it overrides the first one only. Of two current
    // conditions the second stays as it was, and a legacy template replaces the first one's whole
    // send list.
    auto& first = conditions.front();
    if (!t.condition.empty()) first.when = t.condition;
    if (!t.template_.empty()) first.send = {t.template_};
    if (!t.description.empty()) first.description = t.description;
  }
  return {};
}

// Adds the services of the old secret format to `cfg`, replacing current ones of the same name.
// Services are stored as they are read, so an error in a later entry leaves the earlier ones in
// place.
errors::Status ApplyLegacyServices(Config& cfg, const std::string& text) {
  auto fail = [](const errors::Error& cause) {
    return errors::Fail(gofmt::Errorf("error unmarshaling legacy services config: %w", cause));
  };
  auto doc = yaml::ParseYAML(text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) return fail(errors::Error("expected a map of services"));
  // Each of these kinds can appear once, and the kind itself serves as the service's name.
  for (const char* kind : {"email", "slack", "grafana", "opsgenie"}) {
    auto it = doc->find(kind);
    if (it == doc->end() || it->is_null()) continue;
    auto service = notifications::NewService(kind, *it);
    if (!service) return fail(service.error());
    cfg.services[kind] = std::move(*service);
  }
  json hooks = doc->value("webhook", json());
  if (hooks.is_null()) return {};
  if (!hooks.is_array()) return fail(errors::Error("webhook: expected a list"));
  // Webhooks come as a list and are registered under their own names: {name: hooks, url: u}
  // becomes cfg.services["hooks"], built from {url: u}. A name is therefore required, and of two
  // entries with the same name the later one wins.
  for (const auto& entry : hooks) {
    if (!entry.is_object()) return fail(errors::Error("webhook: expected a list of maps"));
    auto name = TextOf(entry, "name");
    if (!name) return fail(name.error());
    if (name->empty()) return fail(errors::Error("webhook: every entry needs a name"));
    json options = entry;
    options.erase("name");
    auto service = notifications::NewService("webhook", options);
    if (!service) return fail(service.error());
    cfg.services[*name] = std::move(*service);
  }
  return {};
}

// The configured context: the config map's "context" key with the legacy configuration applied.
errors::Result<std::map<std::string, std::string>> GetContext(Config& cfg, const json& cm,
                                                              const json& secret) {
  std::map<std::string, std::string> context;
  const auto data = notifications::ObjectData(cm);
  if (auto it = data.find("context"); it != data.end()) {
    auto doc = yaml::ParseYAML(it->second);
    if (!doc) return std::unexpected(doc.error());
    auto read = TextMap(*doc);
    if (!read) return std::unexpected(read.error());
    context = std::move(*read);
  }
  // Has to follow the read above, because the legacy context is a patch over the "context" key.
  // The same call also puts legacy services, templates, triggers and subscriptions into `cfg`, so
  // this function changes more than it returns.
  if (auto st = ApplyLegacyConfig(cfg, context, cm, secret); !st)
    return std::unexpected(st.error());
  return context;
}

// The application's project for its templates, or {} when it cannot be read.
json GetAppProjectForTemplate(Service& service, const json& app) {
  if (!app.is_object()) return json::object();
  auto spec = app.find("spec");
  if (spec == app.end() || !spec->is_object()) return json::object();
  // A project that is missing, empty or not a string falls back to "default".
  std::string project = "default";
  if (auto p = spec->find("project");
      p != spec->end() && p->is_string() && !p->get_ref<const std::string&>().empty())
    project = p->get<std::string>();
  auto metadata = app.find("metadata");
  if (metadata == app.end() || !metadata->is_object()) return json::object();
  // The project is looked up in the application's own namespace. Without one there is nowhere to
  // look, so the cluster isn't asked at all.
  auto ns = metadata->find("namespace");
  if (ns == metadata->end() || !ns->is_string() || ns->get_ref<const std::string&>().empty())
    return json::object();
  // Used in the log entry only. The type is tested first because value() with a string default
  // throws when the stored name isn't a string.
  const std::string name = metadata->value("name", json()).is_string()
                               ? metadata->value("name", std::string())
                               : std::string();
  // The function that builds the variables receives no context, so the lookup gets one of its own
  // with a deadline.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kProjectLookupTimeout);
  auto got = service.GetAppProject(ctx, project, ns->get<std::string>());
  cancel();
  // A failed lookup is logged and not passed on: the notification still goes out, with an empty
  // appProject for its template.
  if (!got) {
    log::WithFields({{"app", name}, {"project", project}, {"namespace", ns->get<std::string>()}})
        .Warn(
            gofmt::Sprintf("Failed to get AppProject for notification template: %v", got.error()));
    return json::object();
  }
  return std::move(*got);
}

// The initialiser of both settings: `service` gives the template data service of this load.
notifications::VarsInitializer Initializer(
    std::function<errors::Result<std::shared_ptr<Service>>()> service, bool self_service) {
  return [service = std::move(service), self_service](
             Config& cfg, const json& cm,
             const json& secret) -> errors::Result<notifications::VarsFunc> {
    // Asked at each load and not once when the settings are made, so a service that becomes
    // available later can still be used.
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    auto context = GetContext(cfg, cm, secret);
    if (!context) return std::unexpected(context.error());
    // The returned function outlives this call, so it shares ownership of the context. The map is
    // const, so notifications can read the same one without copying it first.
    auto shared_context =
        std::make_shared<const std::map<std::string, std::string>>(std::move(*context));
    std::shared_ptr<const json> secrets;
    // For self-service the pointer stays null and `vars` gets no "secrets" key at all, which keeps
    // the secret's data out of those templates.
    if (!self_service) secrets = std::make_shared<const json>(notifications::ObjectData(secret));
    return [svc = *svc, shared_context, secrets](json app, const notifications::Destination& dest) {
      json vars = json::object();
      json context = {{"notificationType", dest.service}};
      // Runs after notificationType is set, so a configured context entry of that name overrides
      // the destination's service.
      for (const auto& [key, value] : *shared_context) context[key] = value;
      // The project is read from `app` before the next line moves it away; in the other order the
      // lookup would find no spec and give {}.
      json project = GetAppProjectForTemplate(*svc, app);
      vars["app"] = std::move(app);
      vars["context"] = std::move(context);
      if (secrets) vars["secrets"] = *secrets;
      vars["appProject"] = std::move(project);
      // Refers to the application inside `vars`, because `app` itself has been moved from. Moving
      // a json object hands over its storage, so the reference still names the same element after
      // the move in the next line.
      const json& bound = vars["app"];
      return Spawn(bound, svc, std::move(vars));
    };
  };
}

}  // namespace

notifications::Settings GetFactorySettings(std::shared_ptr<Service> service,
                                           std::string secret_name, std::string config_map_name,
                                           bool self_service) {
  // Every load gets the same service instance, which the lambda keeps alive for as long as the
  // settings exist.
  return {.config_map_name = std::move(config_map_name),
          .secret_name = std::move(secret_name),
          .init_get_vars = Initializer(
              [service]() -> errors::Result<std::shared_ptr<Service>> { return service; },
              self_service),
          .default_namespace = ""};
}

notifications::Settings GetFactorySettingsForCLI(std::function<std::shared_ptr<Service>()> service,
                                                 std::string secret_name,
                                                 std::string config_map_name, bool self_service) {
  return {.config_map_name = std::move(config_map_name),
          .secret_name = std::move(secret_name),
          .init_get_vars = Initializer(
              [service = std::move(service)]() -> errors::Result<std::shared_ptr<Service>> {
                // Calling an empty std::function would throw, so an unset provider is treated like
                // one that returns null. Both fail the load with an error and not the making of
                // the settings.
                auto svc = service ? service() : nullptr;
                if (!svc) return errors::Fail("vuveduService is not initialized");
                return svc;
              },
              self_service),
          .default_namespace = ""};
}

// Applies the secret's notifiers.yaml and then the config map's config.yaml, each only when
// present and not empty. Everything lands on top of what `config` and `context` already hold, so
// they must contain the current settings before the call. On failure they may be partly changed.
errors::Status ApplyLegacyConfig(Config& config, std::map<std::string, std::string>& context,
                                 const json& config_map, const json& secret) {
  const auto secret_data = notifications::ObjectData(secret);
  if (auto it = secret_data.find("notifiers.yaml");
      it != secret_data.end() && !it->second.empty()) {
    log::Warn("Key 'notifiers.yaml' in Secret is deprecated, please migrate to new settings");
    // Returned unchanged, as ApplyLegacyServices already puts its own prefix on every error.
    if (auto st = ApplyLegacyServices(config, it->second); !st) return st;
  }
  const auto data = notifications::ObjectData(config_map);
  if (auto it = data.find("config.yaml"); it != data.end() && !it->second.empty()) {
    log::Warn("Key 'config.yaml' in ConfigMap is deprecated, please migrate to new settings");
    auto doc = yaml::ParseYAML(it->second);
    if (!doc)
      return errors::Fail(gofmt::Errorf("error in unmarshaling legacy config: %w", doc.error()));
    // Reading and merging are separate steps with separate error prefixes, so a message tells
    // whether the document was malformed or didn't fit the current configuration.
    auto legacy = ReadLegacyConfig(*doc);
    if (!legacy) {
      return errors::Fail(gofmt::Errorf("error in unmarshaling legacy config: %w", legacy.error()));
    }
    if (auto st = MergeLegacyConfig(config, context, *legacy); !st) {
      return errors::Fail(
          gofmt::Errorf("error in ApplyLegacyConfig merging config map: %w", st.error()));
    }
  }
  return {};
}

}  // namespace vuvedu::notification
