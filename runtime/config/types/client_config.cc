/*
 * Converts the client configuration between JSON values and typed records, and answers questions
 * about contexts and feature flags. DecodeClientConfig and EncodeClientConfig are the entry
 * points; nlohmann finds the to_json and from_json pairs by argument type and calls them for
 * nested records and list elements. Readers report a wrong shape by throwing, and
 * DecodeClientConfig catches that at the top, so its callers see only error values. The query
 * methods work on the decoded record in memory and do no file access.
 */
#include "runtime/config/types/client_config.h"

#include <algorithm>

#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::types {
namespace {

using nlohmann::json;

// Field helpers: a key is written only when its value is not empty, and read when present and
// not null. Shape errors raise nlohmann's type_error, which DecodeClientConfig turns into an
// error value.
void PutText(json& j, const char* key, const std::string& value) {
  // Leaving out empty text means that a key given as "" in the input is absent after decoding and
  // encoding again.
  if (!value.empty()) j[key] = value;
}
// Elements that are records go through their own to_json.
template <typename T>
void PutList(json& j, const char* key, const std::vector<T>& value) {
  if (!value.empty()) j[key] = value;
}
void GetText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A value that is not a string makes get throw; an absent or null key leaves `out` as it was, so
  // the record's default stands.
  if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}
// Like GetText, but for types that nlohmann or the readers below can fill, such as lists, maps and
// nested records.
template <typename T>
void GetValue(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
// Leaves `out` unset for an absent or null key, so callers can tell a missing section from one
// that is present but empty.
template <typename T>
void GetOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}
// Needed because find on a value that is not an object just reports nothing found: without this
// check a list or number would pass as a record with no fields. `what` names the offending part in
// the message.
void RequireObject(const json& j, std::string_view what) {
  if (!j.is_object()) {
    throw json::type_error::create(
        302, fmt::format("{} must be a mapping, got {}", what, j.type_name()), &j);
  }
}

}  // namespace

// The key spellings are part of the file format and do not follow one style (`userName`,
// `IDToken`, `refresh_token`), so they must match those in from_json letter for letter.
void to_json(json& j, const GlobalServerAuth& a) {
  j = json::object();
  PutText(j, "issuer", a.issuer);
  PutText(j, "userName", a.user_name);
  PutList(j, "permissions", a.permissions);
  PutText(j, "accessToken", a.access_token);
  PutText(j, "IDToken", a.id_token);
  PutText(j, "refresh_token", a.refresh_token);
  PutText(j, "expiration", a.expiration);
  // Written even when empty, unlike the other fields.
  j["type"] = a.type;
}
void from_json(const json& j, GlobalServerAuth& a) {
  RequireObject(j, "auth");
  GetText(j, "issuer", a.issuer);
  GetText(j, "userName", a.user_name);
  GetValue(j, "permissions", a.permissions);
  GetText(j, "accessToken", a.access_token);
  GetText(j, "IDToken", a.id_token);
  GetText(j, "refresh_token", a.refresh_token);
  // The host writes a timestamp; keep whatever scalar text it holds.
  if (auto it = j.find("expiration"); it != j.end() && !it->is_null()) {
    // Text is taken without quotes and anything else in its JSON form, so a number 1700000000
    // becomes "1700000000". It is written back as text either way.
    a.expiration = it->is_string() ? it->get<std::string>() : it->dump();
  }
  GetText(j, "type", a.type);
}

void to_json(json& j, const GlobalServer& s) {
  j = json::object();
  PutText(j, "endpoint", s.endpoint);
  // Written unconditionally; the auth object holds at least its `type` key.
  j["auth"] = s.auth;
}
void from_json(const json& j, GlobalServer& s) {
  RequireObject(j, "globalOpts");
  GetText(j, "endpoint", s.endpoint);
  // Replaced only when `auth` is present, in which case the value passes through the auth reader
  // and its shape check.
  GetValue(j, "auth", s.auth);
}

void to_json(json& j, const ClusterServer& s) {
  j = json::object();
  PutText(j, "endpoint", s.endpoint);
  PutText(j, "path", s.path);
  PutText(j, "context", s.context);
}
void from_json(const json& j, ClusterServer& s) {
  RequireObject(j, "clusterOpts");
  GetText(j, "endpoint", s.endpoint);
  GetText(j, "path", s.path);
  GetText(j, "context", s.context);
}

void to_json(json& j, const Context& c) {
  j = json::object();
  PutText(j, "name", c.name);
  PutText(j, "contextType", c.context_type);
  if (c.global_opts) j["globalOpts"] = *c.global_opts;
  if (c.cluster_opts) j["clusterOpts"] = *c.cluster_opts;
  // The metadata is a free-form JSON value, so its kind is checked before its size; null or an
  // empty mapping leaves no key behind.
  if (c.additional_metadata.is_object() && !c.additional_metadata.empty()) {
    j["additionalMetadata"] = c.additional_metadata;
  }
}
void from_json(const json& j, Context& c) {
  RequireObject(j, "context");
  GetText(j, "name", c.name);
  GetText(j, "contextType", c.context_type);
  // Both sections are independent of `contextType`: a context may carry either, both or neither,
  // and nothing here compares them.
  GetOptional(j, "globalOpts", c.global_opts);
  GetOptional(j, "clusterOpts", c.cluster_opts);
  if (auto it = j.find("additionalMetadata"); it != j.end() && !it->is_null()) {
    RequireObject(*it, "additionalMetadata");
    // Kept as raw JSON, so nested values of any kind survive unchanged; only the outermost level
    // must be a mapping.
    c.additional_metadata = *it;
  }
}

void to_json(json& j, const ClientOptions& o) {
  j = json::object();
  // An empty map is dropped like a missing one, so after encoding and decoding it comes back as
  // unset.
  if (o.features && !o.features->empty()) j["features"] = *o.features;
  if (o.env && !o.env->empty()) j["env"] = *o.env;
}
void from_json(const json& j, ClientOptions& o) {
  RequireObject(j, "clientOptions");
  GetOptional(j, "features", o.features);
  GetOptional(j, "env", o.env);
}

// Each kind of source sits under its own key, and the kinds are not exclusive: all that are set
// get written.
void to_json(json& j, const PluginDiscovery& d) {
  j = json::object();
  if (d.oci) {
    json v = json::object();
    PutText(v, "name", d.oci->name);
    PutText(v, "image", d.oci->image);
    // Stored even when both texts are empty, so that the presence of the source survives as `{}`.
    j["oci"] = v;
  }
  if (d.rest) {
    json v = json::object();
    PutText(v, "name", d.rest->name);
    PutText(v, "endpoint", d.rest->endpoint);
    PutText(v, "basePath", d.rest->base_path);
    j["rest"] = v;
  }
  if (d.kubernetes) {
    json v = json::object();
    PutText(v, "name", d.kubernetes->name);
    PutText(v, "path", d.kubernetes->path);
    PutText(v, "context", d.kubernetes->context);
    PutText(v, "kubeConfigBytes", d.kubernetes->kube_config_bytes);
    PutText(v, "version", d.kubernetes->version);
    // The key is `k8s` although the field is called `kubernetes`; the reader uses the same short
    // key.
    j["k8s"] = v;
  }
  if (d.local) {
    json v = json::object();
    PutText(v, "name", d.local->name);
    PutText(v, "path", d.local->path);
    j["local"] = v;
  }
}
void from_json(const json& j, PluginDiscovery& d) {
  RequireObject(j, "discoverySources entry");
  if (auto it = j.find("oci"); it != j.end() && !it->is_null()) {
    // The record is created before its fields are read, so an entry such as `oci: {}` counts as
    // present with empty fields.
    d.oci.emplace();
    GetText(*it, "name", d.oci->name);
    GetText(*it, "image", d.oci->image);
  }
  if (auto it = j.find("rest"); it != j.end() && !it->is_null()) {
    d.rest.emplace();
    GetText(*it, "name", d.rest->name);
    GetText(*it, "endpoint", d.rest->endpoint);
    GetText(*it, "basePath", d.rest->base_path);
  }
  if (auto it = j.find("k8s"); it != j.end() && !it->is_null()) {
    d.kubernetes.emplace();
    GetText(*it, "name", d.kubernetes->name);
    GetText(*it, "path", d.kubernetes->path);
    GetText(*it, "context", d.kubernetes->context);
    GetText(*it, "kubeConfigBytes", d.kubernetes->kube_config_bytes);
    GetText(*it, "version", d.kubernetes->version);
  }
  if (auto it = j.find("local"); it != j.end() && !it->is_null()) {
    d.local.emplace();
    GetText(*it, "name", d.local->name);
    GetText(*it, "path", d.local->path);
  }
}

void to_json(json& j, const CoreCliOptions& o) {
  j = json::object();
  PutList(j, "discoverySources", o.discovery_sources);
  PutText(j, "cliId", o.cli_id);
  // Telemetry follows the presence rule of the discovery sources: a set but empty record is
  // written as an empty object.
  if (o.telemetry) {
    json t = json::object();
    PutText(t, "source", o.telemetry->source);
    j["telemetry"] = t;
  }
}
void from_json(const json& j, CoreCliOptions& o) {
  RequireObject(j, "cli");
  // An element that is not a mapping raises an error from the PluginDiscovery reader, which fails
  // the whole configuration.
  GetValue(j, "discoverySources", o.discovery_sources);
  GetText(j, "cliId", o.cli_id);
  if (auto it = j.find("telemetry"); it != j.end() && !it->is_null()) {
    o.telemetry.emplace();
    GetText(*it, "source", o.telemetry->source);
  }
}

void to_json(json& j, const Cert& c) {
  j = json::object();
  PutText(j, "host", c.host);
  PutText(j, "caCertData", c.ca_cert_data);
  // This flag and `skipCertVerify` are held as text, not as booleans, so "false" is not empty and
  // is written.
  PutText(j, "insecure", c.insecure);
  PutText(j, "skipCertVerify", c.skip_cert_verify);
}
void from_json(const json& j, Cert& c) {
  RequireObject(j, "cert");
  GetText(j, "host", c.host);
  GetText(j, "caCertData", c.ca_cert_data);
  // Must be a JSON string; a bare boolean raises a type error here.
  GetText(j, "insecure", c.insecure);
  GetText(j, "skipCertVerify", c.skip_cert_verify);
}

const std::vector<ContextType>& KnownContextTypes() {
  // The order matters to callers: GetAllActiveContextsMap and the list built from it follow it.
  static const std::vector<ContextType> kTypes = {std::string(kContextTypeK8s),
                                                  std::string(kContextTypeQuorvane)};
  return kTypes;
}

// Returns a copy of the first match, so changing the result does not change the configuration, and
// a later context of the same name cannot be reached this way.
errors::Result<Context> ClientConfig::GetContext(std::string_view name) const {
  for (const auto& ctx : known_contexts) {
    if (ctx.name == name) return ctx;
  }
  return errors::Fail(errors::Error(gofmt::Sprintf("could not find context %q", name)));
}

bool ClientConfig::HasContext(std::string_view name) const { return GetContext(name).has_value(); }

// Works in two steps, from type to name in `current_context` and from name to record. With
// `quorvane: ns-ctx` it returns the first context called ns-ctx; the name alone decides the second
// step.
errors::Result<Context> ClientConfig::GetActiveContext(std::string_view type) const {
  auto it = current_context.find(std::string(type));
  // An empty name counts as no current context, and gives the same error as a missing entry.
  if (it == current_context.end() || it->second.empty()) {
    return errors::Fail(errors::Error(gofmt::Sprintf("no current context set for type %q", type)));
  }
  auto ctx = GetContext(it->second);
  if (!ctx) return errors::Fail("unable to get current context: {}", ctx.error().message());
  return ctx;
}

std::vector<std::pair<ContextType, Context>> ClientConfig::GetAllActiveContextsMap() const {
  std::vector<std::pair<ContextType, Context>> out;
  for (const auto& type : KnownContextTypes()) {
    // A type without a current context, or whose name matches no context, is left out without an
    // error. With `quorvane: ns-ctx` and `kubernetes: missing`, only the quorvane pair is
    // returned.
    if (auto ctx = GetActiveContext(type)) out.emplace_back(type, std::move(*ctx));
  }
  return out;
}

std::vector<std::string> ClientConfig::GetAllActiveContextsList() const {
  std::vector<std::string> names;
  for (auto& [type, ctx] : GetAllActiveContextsMap()) names.push_back(ctx.name);
  return names;
}

errors::Status ClientConfig::SetActiveContext(std::string_view type, std::string_view name) {
  current_context[std::string(type)] = std::string(name);
  auto ctx = GetContext(name);
  if (!ctx) return errors::Fail(ctx.error());
  return {};
}

std::optional<std::map<std::string, std::string>> ClientConfig::GetEnvConfigurations() const {
  if (!client_options) return std::nullopt;
  // Unset as well when the options exist but hold no `env`, so callers need to test the result
  // only once.
  return client_options->env;
}

errors::Result<std::map<std::string, FeatureMap>> ClientConfig::GetAllFeatureFlags() const {
  // The error stands for a missing section; a features map that is present but empty is returned
  // as a success.
  if (!client_options || !client_options->features) return errors::Fail("not found");
  return *client_options->features;
}

bool ClientConfig::IsFeatureFlagSet(std::string_view plugin, std::string_view feature) const {
  if (!client_options || !client_options->features) return false;
  auto p = client_options->features->find(std::string(plugin));
  if (p == client_options->features->end()) return false;
  auto f = p->second.find(std::string(feature));
  // A flag whose text is empty counts as not set, which makes IsConfigFeatureActivated answer
  // false for it and not report a parse error.
  return f != p->second.end() && !f->second.empty();
}

// Cuts the path at each dot. For "features.vuvedu.good" the dots are at 8 and 15, so the pieces
// start at 0, 9 and 16 and the result is the pair vuvedu, good.
errors::Result<std::pair<std::string, std::string>> SplitFeaturePath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // Without a further dot the length is npos, which takes the rest of the text. Empty pieces are
    // kept, so an empty path yields one piece and fails the count below.
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Exactly three pieces are required, so a plugin or feature name cannot itself contain a dot.
  if (parts.size() != 3) {
    return errors::Fail(
        "unable to parse feature name config parameter into three parts [{}]  (was expecting "
        "features.<plugin>.<feature>)",
        path);
  }
  if (parts[0] != "features") {
    return errors::Fail(
        "unsupported feature config path parameter [{}] (was expecting "
        "'features.<plugin>.<feature>')",
        parts[0]);
  }
  return std::make_pair(parts[1], parts[2]);
}

errors::Result<bool> ClientConfig::IsConfigFeatureActivated(std::string_view path) const {
  auto split = SplitFeaturePath(path);
  if (!split) return errors::Fail(split.error());
  if (!IsFeatureFlagSet(split->first, split->second)) return false;
  // The check above has shown that the options, the plugin and the feature all exist, so neither
  // the dereference nor the at calls can fail. Keep it ahead of this line.
  const std::string& text = client_options->features->at(split->first).at(split->second);
  // These are the spellings Go's strconv.ParseBool accepts, compared with case: "True" works,
  // while "tRUE" and "yes" are errors.
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return errors::Fail(
      "error converting {} entry '{}' to boolean value: strconv.ParseBool: parsing {}: invalid "
      "syntax",
      path, text, gofmt::Quote(text));
}

// Builds the record section by section, with absent sections keeping their defaults. Any shape
// error abandons the partly filled record, so a caller gets a whole configuration or an error.
errors::Result<ClientConfig> DecodeClientConfig(const json& value) {
  ClientConfig config;
  // Null is what an empty or comment-only file amounts to, and it must be accepted before the
  // mapping check, which would refuse it.
  if (value.is_null()) return config;
  try {
    RequireObject(value, "configuration");
    GetValue(value, "contexts", config.known_contexts);
    GetValue(value, "currentContext", config.current_context);
    GetOptional(value, "clientOptions", config.client_options);
    GetOptional(value, "cli", config.core_cli_options);
    GetValue(value, "certs", config.certs);
  } catch (const json::exception& e) {
    return errors::Fail("{}", jsonread::LibraryMessage(e.what()));
  }
  return config;
}

// Mirrors the decoder's keys, and an empty configuration gives `{}`. Only fields of the record are
// written, so top-level keys that the decoder does not read are lost when a file is decoded and
// encoded again.
json EncodeClientConfig(const ClientConfig& config) {
  json j = json::object();
  PutList(j, "contexts", config.known_contexts);
  if (!config.current_context.empty()) j["currentContext"] = config.current_context;
  if (config.client_options) j["clientOptions"] = *config.client_options;
  if (config.core_cli_options) j["cli"] = *config.core_cli_options;
  PutList(j, "certs", config.certs);
  return j;
}

}  // namespace vuvedu::types
