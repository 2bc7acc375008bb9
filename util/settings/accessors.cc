// Single keys of "vuvedu-cm": application, server and tool settings.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "util/log/log.h"
#include "util/settings/parse.h"
#include "util/settings/settings.h"
#include "util/yaml/yaml.h"

namespace vuvedu::settings {

using nlohmann::json;

namespace {

// Turns the text values of one config map into typed settings. Each SettingsManager method here
// calls GetConfigMapByName itself and keeps nothing between calls, so no call order is needed.
// Simple keys go through ValueOr, which supplies the default, and then through a parser where a
// number or bool is wanted; lists and maps are built from YAML or from keys sharing a prefix.
// Failures are returned with the key or setting they concern, except for the webhook size, which
// is logged and replaced by its default. GetKustomizeBinaryPath stands apart: it works on options
// already built, such as those from GetKustomizeSettings.
constexpr int64_t kDefaultMaxPodLogsToRender = 10;
// Already in bytes (52428800), unlike the config key, which counts in units of 1024 * 1024 bytes;
// it must not be multiplied again.
constexpr int64_t kDefaultMaxWebhookPayloadSize = 50LL * 1024 * 1024;

// Handed out as unrendered Go template text. The "{{-" form trims the whitespace before it, so
// moving a line break here changes the resulting message.
constexpr char kDefaultCommitMessageTemplate[] =
    "{{.metadata.drySha | trunc 7}}: {{ .metadata.subject }}\n"
    "{{- if .metadata.body }}\n"
    "\n"
    "{{ .metadata.body }}\n"
    "{{- end }}\n"
    "{{ range $ref := .metadata.references }}\n"
    "{{- if and $ref.commit $ref.commit.author }}\n"
    "Co-authored-by: {{ $ref.commit.author }}\n"
    "{{- end }}\n"
    "{{- end }}\n"
    "{{- if .metadata.author }}\n"
    "Co-authored-by: {{ .metadata.author }}\n"
    "{{- end }}\n";

// An empty value counts as unset, so no key read through here can be set to blank. Callers that
// pass "" as the fallback use an empty result to detect "not set".
std::string ValueOr(const ConfigMap& cm, const std::string& key, const std::string& fallback) {
  auto* v = Find(cm.data, key);
  return v && !v->empty() ? *v : fallback;
}

// Splits at every ","; `strip_blanks` first removes every blank of the text.
std::vector<std::string> SplitCommas(std::string text, bool strip_blanks) {
  // The lambda takes unsigned char because std::isspace is undefined for negative char values,
  // which non-ASCII bytes can be.
  if (strip_blanks) std::erase_if(text, [](unsigned char c) { return std::isspace(c); });
  std::vector<std::string> out;
  size_t start = 0;
  // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
  // Callers that don't want them must skip them.
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

errors::Result<std::string> SettingsManager::GetAppInstanceLabelKey() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "application.instanceLabelKey", "app.kubernetes.io/instance");
}

// The stored text is passed on without a check against known methods; only a missing or empty key
// becomes "annotation".
errors::Result<std::string> SettingsManager::GetTrackingMethod() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "application.resourceTrackingMethod", "annotation");
}

// An empty result means that no ID is configured; it is not an error.
errors::Result<std::string> SettingsManager::GetInstallationID() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "installationID", "");
}

// The default accepts 8 to 32 characters of any kind. The pattern is returned as text and is not
// compiled here.
errors::Result<std::string> SettingsManager::GetPasswordPattern() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "passwordPattern", "^.{8,32}$");
}

errors::Result<bool> SettingsManager::ApplicationFineGrainedRBACInheritanceDisabled() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  constexpr char kKey[] = "server.rbac.disableApplicationFineGrainedRBACInheritance";
  std::string v = ValueOr(*cm, kKey, "");
  // Unset means disabled, so inheritance is on only when the key explicitly parses as false.
  if (v.empty()) return true;
  auto disabled = ParseBool(v);
  if (!disabled) return errors::Fail(InvalidKey(*cm, kKey, disabled.error()));
  return disabled;
}

// The number and the status must be read together: an unset key gives 10 and success, a failed
// config map read gives 10 with an error, and a value that does not parse gives 0 with an error.
std::pair<int64_t, errors::Status> SettingsManager::GetMaxPodLogsToRender() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return {kDefaultMaxPodLogsToRender, errors::Fail(cm.error())};
  constexpr char kKey[] = "server.maxPodLogsToRender";
  std::string v = ValueOr(*cm, kKey, "");
  if (v.empty()) return {kDefaultMaxPodLogsToRender, {}};
  auto n = ParseInt64(v);
  if (!n) return {0, errors::Fail(InvalidKey(*cm, kKey, n.error()))};
  return {*n, {}};
}

errors::Result<bool> SettingsManager::RequireOverridePrivilegeForRevisionSync() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  constexpr char kKey[] = "application.sync.requireOverridePrivilegeForRevisionSync";
  std::string v = ValueOr(*cm, kKey, "");
  if (v.empty()) return false;
  auto b = ParseBool(v);
  if (!b) {
    // The new message names the key and the expected words, while the parser's error stays
    // attached as the cause.
    return errors::Fail(
        errors::Error::WithCause(fmt::format("error parsing {} value: {}, expected true or false",
                                             kKey, b.error().message()),
                                 b.error()));
  }
  return *b;
}

errors::Result<bool> SettingsManager::IsImpersonationEnabled() {
  constexpr char kKey[] = "application.sync.impersonation.enabled";
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) {
    return errors::Fail(errors::Wrap(cm.error(), "error checking {} property in configmap", kKey));
  }
  auto* v = Find(cm->data, kKey);
  // Compared with the exact text instead of using ParseBool: "True" or "1" leaves impersonation
  // off and raises no error.
  return v && *v == "true";
}

std::pair<bool, errors::Status> SettingsManager::IsInClusterEnabled() {
  constexpr char kKey[] = "cluster.inClusterEnabled";
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) {
    // The value beside the error is the same as the default, true.
    return {true, errors::Fail(
                      errors::Wrap(cm.error(), "error checking {} property in configmap", kKey))};
  }
  auto* v = Find(cm->data, kKey);
  // The reverse of IsImpersonationEnabled: on unless the value is exactly "false", so a missing,
  // empty or misspelled value keeps the cluster enabled.
  return {!(v && *v == "false"), {}};
}

// Has no way to report an error, so every problem ends in the default. A stored "2" gives 2 * 1024
// * 1024 = 2097152 bytes.
int64_t SettingsManager::GetMaxWebhookPayloadSize() {
  constexpr char kKey[] = "webhook.maxPayloadSizeMB";
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return kDefaultMaxWebhookPayloadSize;
  std::string v = ValueOr(*cm, kKey, "");
  if (v.empty()) return kDefaultMaxWebhookPayloadSize;
  auto n = ParseInt64(v);
  // The bounds are checked before multiplying because signed overflow is undefined. The largest
  // accepted value is 8796093022207; one more would pass INT64_MAX once scaled. Testing !n first
  // keeps *n from being read after a failed parse.
  if (!n || *n > INT64_MAX / (1024 * 1024) || *n < INT64_MIN / (1024 * 1024)) {
    log::Warnf("Failed to parse '%s' key: %v", std::string(kKey),
               n ? std::string("value out of range") : n.error().message());
    return kDefaultMaxWebhookPayloadSize;
  }
  return *n * 1024 * 1024;
}

errors::Result<std::string> SettingsManager::GetSourceHydratorCommitMessageTemplate() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "sourceHydrator.commitMessageTemplate", kDefaultCommitMessageTemplate);
}

// An unset name comes back as "" with success, so callers must handle the empty case;
// GetCommitAuthorEmail does the same.
errors::Result<std::string> SettingsManager::GetCommitAuthorName() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "commit.author.name", "");
}

errors::Result<std::string> SettingsManager::GetCommitAuthorEmail() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return ValueOr(*cm, "commit.author.email", "");
}

errors::Result<std::vector<GlobalProjectSettings>> SettingsManager::GetGlobalProjectsSettings() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving vorncd-cm"));
  std::vector<GlobalProjectSettings> out;
  std::string v = ValueOr(*cm, "globalProjects", "");
  if (v.empty()) return out;
  // Wraps twice: InvalidKey ties the problem to the config map and key, and the outer text says
  // what was being read.
  auto fail = [&](errors::Error e) {
    return errors::Fail(errors::Wrap(InvalidKey(*cm, "globalProjects", std::move(e)),
                                     "error unmarshalling global project settings"));
  };
  auto parsed = yaml::ParseYAML(v);
  if (!parsed) return fail(parsed.error());
  // A YAML null is treated like a missing key: an empty list, no error.
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return fail(errors::Error("expected a list"));
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail(errors::Error("expected a map"));
    GlobalProjectSettings g;
    // A missing or non-string projectName leaves the name empty and the entry is still returned,
    // whereas a labelSelector of the wrong type fails the whole list.
    if (auto it = item.find("projectName"); it != item.end() && it->is_string()) {
      g.project_name = it->get<std::string>();
    }
    if (auto it = item.find("labelSelector"); it != item.end() && !it->is_null()) {
      if (!it->is_object()) return fail(errors::Error("labelSelector: expected a map"));
      // Kept as JSON text; an absent or null selector leaves the field at its initial value.
      g.label_selector_json = it->dump();
    }
    out.push_back(std::move(g));
  }
  return out;
}

// --- Tools and interface ------------------------------------------------------------------

errors::Result<std::map<std::string, bool>> SettingsManager::GetEnabledSourceTypes() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "failed to get vorn-cd config map"));
  // All types start enabled and the keys below can only overwrite three of them. "Plugin" has no
  // key, so it stays true.
  std::map<std::string, bool> types = {
      {"Kustomize", true}, {"Helm", true}, {"Directory", true}, {"Plugin", true}};
  for (auto [key, type] : {std::pair{"kustomize.enable", "Kustomize"},
                           {"helm.enable", "Helm"},
                           {"jsonnet.enable", "Directory"}}) {
    // An empty value keeps the type enabled, but any other text than exactly "true" disables it,
    // "True" included. Note that "jsonnet.enable" controls "Directory".
    if (auto* v = Find(cm->data, key); v && !v->empty()) types[type] = *v == "true";
  }
  return types;
}

errors::Result<application::v1alpha1::HelmOptions> SettingsManager::GetHelmSettings() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "failed to get vorn-cd config map"));
  application::v1alpha1::HelmOptions options;
  // Find is used instead of ValueOr because missing and empty differ here: a missing key allows
  // https and http, an empty one allows no scheme at all.
  auto* v = Find(cm->data, "helm.valuesFileSchemes");
  if (!v) {
    options.values_file_schemes = {"https", "http"};
    return options;
  }
  // Parts are trimmed and blank ones dropped: " https , s3,," gives "https" and "s3".
  for (auto& part : SplitCommas(*v, false)) {
    size_t b = part.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    size_t e = part.find_last_not_of(" \t\r\n");
    options.values_file_schemes.push_back(part.substr(b, e - b + 1));
  }
  return options;
}

errors::Result<application::v1alpha1::KustomizeOptions> SettingsManager::GetKustomizeSettings() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving vorncd-cm"));
  application::v1alpha1::KustomizeOptions options;
  if (auto* v = Find(cm->data, "kustomize.buildOptions")) options.build_options = *v;
  std::map<std::string, std::string> paths;  // version -> path
  std::map<std::string, std::string> build_options;
  // One pass collects paths and build options separately, because a version's options and its path
  // are different keys and are joined by name only afterwards.
  for (const auto& [key, value] : cm->data) {
    for (std::string_view prefix : {"kustomize.version", "kustomize.path"}) {
      if (!key.starts_with(prefix)) continue;
      // The name follows the prefix and one separator character; a bare prefix names nothing.
      if (key.size() <= prefix.size() + 1) break;
      // The key is cut, not split at dots, so dots in the name survive: "kustomize.version.v4.5.7"
      // gives "v4.5.7".
      std::string name = key.substr(prefix.size() + 1);
      // Both prefixes share one set of names, so "kustomize.version.v1" together with
      // "kustomize.path.v1" is an error; otherwise the later key would silently replace the path.
      if (paths.contains(name)) {
        return errors::Fail(errors::Wrap(errors::New("found duplicate kustomize version: {}", name),
                                         "failed to add kustomize version from {:?}", key));
      }
      paths[name] = value;
      break;
    }
    constexpr std::string_view kBuild = "kustomize.buildOptions";
    // The size check leaves out the bare "kustomize.buildOptions", which was read above as the
    // general options.
    if (key.starts_with(kBuild) && key.size() > kBuild.size() + 1) {
      build_options[key.substr(kBuild.size() + 1)] = value;
    }
  }
  // Paths decide which versions exist: build options for a name without a path are ignored.
  // Versions come out in text order of their names.
  for (const auto& [name, path] : paths) {
    application::v1alpha1::KustomizeVersion version{.name = name, .path = path};
    if (auto it = build_options.find(name); it != build_options.end()) {
      version.build_options = it->second;
    }
    options.versions.push_back(std::move(version));
  }
  return options;
}

// An explicit binary_path wins over any version the source asks for. An empty result means that no
// particular binary was chosen, and null options are allowed and give the same.
errors::Result<std::string> GetKustomizeBinaryPath(
    const application::v1alpha1::KustomizeOptions* options,
    const application::v1alpha1::ApplicationSource& source) {
  if (options == nullptr) return std::string();
  if (!options->binary_path.empty()) {
    log::Warn("kustomizeOptions.binaryPath is deprecated, use KustomizeOptions.versions instead");
    return options->binary_path;
  }
  if (source.kustomize && !source.kustomize->version.empty()) {
    for (const auto& v : options->versions) {
      if (v.name == source.kustomize->version) return v.path;
    }
    // A version that was asked for but is not listed fails instead of falling back to the empty
    // path, so a build can't quietly use another version.
    return errors::Fail("kustomize version {} is not registered", source.kustomize->version);
  }
  return std::string();
}

errors::Result<Help> SettingsManager::GetHelp() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving config map"));
  Help help;
  auto* url = Find(cm->data, "help.chatUrl");
  // The chat text is looked at only when a URL exists; a text without a URL is ignored. A present
  // but empty text is kept and does not become "Chat now!".
  if (url) {
    help.chat_url = *url;
    auto* text = Find(cm->data, "help.chatText");
    help.chat_text = text ? *text : "Chat now!";
  }
  constexpr std::string_view kDownload = "help.download.";
  // The map is ordered, so keys with the prefix are adjacent and the loop can stop at the first
  // other key. "help.download.linux-amd64" is stored under "linux-amd64".
  for (auto it = cm->data.lower_bound(std::string(kDownload));
       it != cm->data.end() && it->first.starts_with(kDownload); ++it) {
    help.binary_urls[it->first.substr(kDownload.size())] = it->second;
  }
  return help;
}

errors::Result<GoogleAnalytics> SettingsManager::GetGoogleAnalytics() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving config map"));
  GoogleAnalytics ga;
  if (auto* v = Find(cm->data, "ga.trackingid")) ga.tracking_id = *v;
  auto* anonymize = Find(cm->data, "ga.anonymizeusers");
  // Users are anonymized unless the value is exactly "false", so a typing mistake errs towards
  // anonymizing.
  ga.anonymize_users = !(anonymize && *anonymize == "false");
  return ga;
}

// The caller chooses the config map key, so one parser serves every list of links. A missing key
// or YAML null gives no links, while one malformed entry fails the whole list.
errors::Result<std::vector<DeepLink>> SettingsManager::GetDeepLinks(const std::string& key) {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving vorncd-cm"));
  std::vector<DeepLink> links;
  auto* v = Find(cm->data, key);
  if (!v) return links;
  auto fail = [&](errors::Error e) {
    errors::Error cause = InvalidKey(*cm, key, std::move(e));
    return errors::Fail(
        errors::Error::WithCause("error unmarshalling deep links " + cause.message(), cause));
  };
  auto parsed = yaml::ParseYAML(*v);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return links;
  if (!parsed->is_array()) return fail(errors::Error("expected a list of links"));
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail(errors::Error("expected a map"));
    DeepLink link;
    // Absent and null both give nullopt. Values that are not strings are turned into JSON text, so
    // an unquoted `if: true` becomes "true".
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = item.find(k);
      if (it == item.end() || it->is_null()) return std::nullopt;
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    link.url = text("url").value_or("");
    link.title = text("title").value_or("");
    link.description = text("description");
    // "icon.class" is a single key containing a dot, not a field nested under "icon".
    link.icon_class = text("icon.class");
    link.condition = text("if");
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace vuvedu::settings
