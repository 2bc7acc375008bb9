// Reading the configuration of a config map and a secret.
#include <nlohmann/json.hpp>

#include "platform/notifications/notifications.h"
#include "platform/notifications/services.h"
#include "util/base64/base64.h"
#include "util/yaml/yaml.h"

namespace vuvedu::notifications {

using nlohmann::json;

namespace {

// The prefixes include the dot, so a key such as "services" does not match, and cutting off the
// prefix's length leaves just the name.
constexpr std::string_view kServicePrefix = "service.";
constexpr std::string_view kTriggerPrefix = "trigger.";
constexpr std::string_view kTemplatePrefix = "template.";

errors::Error KeyError(std::string_view key, const errors::Error& cause) {
  return errors::Error::Wrap(std::string(key), cause);
}

// Null gives an empty list, so a missing member and one written without a value read alike. A
// single item that is not text fails the whole list.
errors::Result<std::vector<std::string>> TextList(const json& value, std::string_view what) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return errors::Fail("{}: expected a list of texts", what);
  for (const auto& item : value) {
    if (!item.is_string()) return errors::Fail("{}: expected a list of texts", what);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing or null member reads as empty text. Numbers and booleans are refused, not converted.
errors::Result<std::string> Text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errors::Fail("{}: expected a text", key);
  return it->get<std::string>();
}

// "$key" texts anywhere in the options become the secret's value of that key.
void ReplaceSecretRefs(json& value, const std::map<std::string, std::string>& secret) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Only a text that starts with "$" is a reference: "Bearer $token" stays as written, and a
    // lone "$" names no key.
    if (text.size() < 2 || text[0] != '$') return;
    auto it = secret.find(text.substr(1));
    if (it == secret.end()) return;
    // This views the secret's map, not the option, so the option can be overwritten below while
    // the view is still in use. Trimming turns "abc\n" into "abc", which keeps a trailing line
    // break out of URLs and headers.
    std::string_view v = it->second;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    // The assignment ends the life of the string that text refers to, so text must not be used
    // after it. The new value is not looked up again, even if it starts with "$".
    value = std::string(v);
  } else if (value.is_structured()) {
    // Iterating an object visits its values, so member names are never replaced.
    for (auto& item : value) ReplaceSecretRefs(item, secret);
  }
}

// Null is refused here, unlike in TextList, so a trigger key with an empty document is an error.
// The expressions are kept as text and not checked at this point.
errors::Result<std::vector<Condition>> ParseConditions(const json& value) {
  if (!value.is_array()) return errors::Fail("expected a list of conditions");
  std::vector<Condition> out;
  for (const auto& item : value) {
    if (!item.is_object()) return errors::Fail("expected a list of conditions");
    Condition c;
    auto when = Text(item, "when");
    if (!when) return std::unexpected(when.error());
    auto description = Text(item, "description");
    if (!description) return std::unexpected(description.error());
    // The [] operator on a const JSON object requires the member to exist, hence the contains
    // check. A missing "send" becomes null and then an empty list.
    auto send = TextList(item.contains("send") ? item["send"] : json(), "send");
    if (!send) return std::unexpected(send.error());
    c.when = std::move(*when);
    c.description = std::move(*description);
    c.send = std::move(*send);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Splits at the first colon only, so "slack:a:b" gives service "slack" and recipient "a:b".
// Without a colon the whole text is the service, and ":ops" fails.
errors::Result<Destination> Destination::Parse(std::string_view text) {
  Destination d;
  auto colon = text.find(':');
  d.service = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) d.recipient = std::string(text.substr(colon + 1));
  if (d.service.empty()) return errors::Fail("{:?} names no service", text);
  return d;
}

// An empty recipient drops the colon, so "hooks:" parses and prints back as "hooks".
std::string Destination::String() const {
  return recipient.empty() ? service : service + ":" + recipient;
}

json Template::ToJSON() const {
  json out = sections.is_object() ? sections : json::object();
  // Written after the sections are copied, so a non-empty message replaces a section that happens
  // to be called "message".
  if (!message.empty()) out["message"] = message;
  return out;
}

// Null gives an empty template, and a null message or section counts as absent. Any other value of
// the wrong type fails the whole template.
errors::Result<Template> Template::FromJSON(const json& value) {
  Template t;
  if (value.is_null()) return t;
  if (!value.is_object()) return errors::Fail("expected a map with message and sections");
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "message") {
      if (!it->is_string() && !it->is_null()) return errors::Fail("message: expected a text");
      if (it->is_string()) t.message = it->get<std::string>();
    } else if (it->is_object()) {
      t.sections[it.key()] = *it;
    } else if (!it->is_null()) {
      return errors::Fail("{}: expected a map", it.key());
    }
  }
  return t;
}

json SubscriptionsToJSON(const std::vector<Subscription>& subscriptions) {
  json out = json::array();
  for (const auto& s : subscriptions) {
    json one = json::object();
    // Recipients are written even when empty; triggers and selector are left out then, which reads
    // back as the same empty values.
    one["recipients"] = s.recipients;
    if (!s.triggers.empty()) one["triggers"] = s.triggers;
    if (!s.selector.empty()) one["selector"] = s.selector;
    out.push_back(std::move(one));
  }
  return out;
}

errors::Result<std::vector<Subscription>> SubscriptionsFromJSON(const json& value) {
  std::vector<Subscription> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return errors::Fail("subscriptions: expected a list");
  for (const auto& item : value) {
    if (!item.is_object()) return errors::Fail("subscriptions: expected a list of maps");
    Subscription s;
    auto recipients = TextList(item.value("recipients", json()), "subscriptions: recipients");
    if (!recipients) return std::unexpected(recipients.error());
    auto triggers = TextList(item.value("triggers", json()), "subscriptions: triggers");
    if (!triggers) return std::unexpected(triggers.error());
    auto selector = Text(item, "selector");
    // Text names only the key in its error, so the prefix is added here; the TextList calls above
    // pass it in as part of the name.
    if (!selector) return errors::Fail("subscriptions: {}", selector.error().message());
    s.recipients = std::move(*recipients);
    s.triggers = std::move(*triggers);
    s.selector = std::move(*selector);
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::string> ObjectData(const json& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  // The kind alone decides whether data is decoded. An object without kind "Secret" has its data
  // taken as plain text.
  const bool secret = object.value("kind", "") == "Secret";
  if (auto data = object.find("data"); data != object.end() && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it) {
      if (!it->is_string()) continue;
      if (!secret) {
        out[it.key()] = it->get<std::string>();
      } else if (auto bytes = base64::Decode(it->get_ref<const std::string&>())) {
        out[it.key()] = std::move(*bytes);
      }
    }
  }
  // Runs after data so that its plain values win for a key present in both. A config map's
  // stringData is ignored.
  if (auto data = object.find("stringData"); secret && data != object.end() && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it)
      if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

// Keys are visited in sorted order, so with several broken keys the first in that order is
// reported. Apart from templates, a bad key ends the reading and no partial configuration is
// returned.
errors::Result<Config> ParseConfig(const json& config_map, const json& secret) {
  Config cfg;
  const auto data = ObjectData(config_map);
  const auto secret_data = ObjectData(secret);
  for (const auto& [key, text] : data) {
    // Parsing waits until a branch asks for it, so keys that match no branch may hold text that is
    // not YAML.
    auto doc = [&]() -> errors::Result<json> {
      auto parsed = yaml::ParseYAML(text);
      if (!parsed) return std::unexpected(KeyError(key, parsed.error()));
      return parsed;
    };
    if (key.starts_with(kServicePrefix)) {
      std::string rest = key.substr(kServicePrefix.size());
      // Only the first dot separates: "service.webhook.a.b" is kind "webhook" with name "a.b", and
      // "service.webhook" uses "webhook" for both. "service.webhook." leaves the name empty and
      // fails.
      auto dot = rest.find('.');
      std::string kind = rest.substr(0, dot);
      std::string name = dot == std::string::npos ? kind : rest.substr(dot + 1);
      if (kind.empty() || name.empty()) return errors::Fail("{}: names no service", key);
      auto options = doc();
      if (!options) return std::unexpected(options.error());
      // Must come before NewService, which otherwise would get the "$key" texts instead of the
      // values. Triggers and templates do not pass through here, so a "$" in them is kept.
      ReplaceSecretRefs(*options, secret_data);
      auto service = NewService(kind, *options);
      if (!service) return std::unexpected(KeyError(key, service.error()));
      // Two keys can give the same name, and the later one in key order wins: "service.webhook"
      // replaces the service from "service.slack.webhook".
      cfg.services[name] = std::move(*service);
    } else if (key.starts_with(kTriggerPrefix)) {
      auto value = doc();
      if (!value) return std::unexpected(value.error());
      auto conditions = ParseConditions(*value);
      if (!conditions) return std::unexpected(KeyError(key, conditions.error()));
      cfg.triggers[key.substr(kTriggerPrefix.size())] = std::move(*conditions);
    } else if (key.starts_with(kTemplatePrefix)) {
      const std::string name = key.substr(kTemplatePrefix.size());
      auto value = doc();
      if (!value) {
        // Kept aside instead of returned, so the other keys are still read. This error already
        // carries the key from doc, while the one from FromJSON below does not and is wrapped.
        cfg.template_errors.insert_or_assign(name, value.error());
        continue;
      }
      auto t = Template::FromJSON(*value);
      if (!t) {
        cfg.template_errors.insert_or_assign(name, KeyError(key, t.error()));
        continue;
      }
      cfg.templates[name] = std::move(*t);
    } else if (key == "defaultTriggers") {
      auto value = doc();
      if (!value) return std::unexpected(value.error());
      // The key is passed as the list's name, so errors carry it without KeyError.
      auto names = TextList(*value, key);
      if (!names) return std::unexpected(names.error());
      cfg.default_triggers = std::move(*names);
    } else if (key == "subscriptions") {
      auto value = doc();
      if (!value) return std::unexpected(value.error());
      auto subs = SubscriptionsFromJSON(*value);
      // SubscriptionsFromJSON already starts its messages with "subscriptions", so wrapping here
      // would repeat the key.
      if (!subs) return std::unexpected(subs.error());
      cfg.subscriptions = std::move(*subs);
    }
  }
  return cfg;
}

}  // namespace vuvedu::notifications
