// The `settings` group, its persistent flags and the settings manager over an in-memory API.
#include "cmd/vuvedu/commands/admin/settings.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/vuvedu/commands/admin/admin.h"
#include "cmd/vuvedu/commands/admin/rbac.h"
#include "cmd/vuvedu/commands/admin/resource_overrides.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/memory_api.h"
#include "util/base64/base64.h"
#include "util/cli/fatal.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/settings/settings.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

// Used twice, and both uses must agree: setSettingsMeta moves the objects into this namespace, and
// the settings manager is created for it.
constexpr char kSettingsNamespace[] = "default";
// The made-up secret when no secret is given: enough for the settings to be complete.
constexpr char kPlaceholderSecretValue[] = "qolm";

// The object a settings file holds, as the typed config map or secret would read it: a map
// whose `data` is a map of texts (base64 for a secret).
errors::Result<json> ReadSettingsFile(const std::string& path, const char* kind) {
  auto text = io::ReadFile(path);
  if (!text) return errors::Fail(text.error());
  auto doc = yaml::ParseYAML(*text);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "failed to parse {:?}", path));
  // Tested before the general shape check so that an empty file gets a message of its own instead
  // of "does not hold a ConfigMap".
  if (doc->is_null()) return errors::Fail("settings file {:?} holds no object", path);
  if (!doc->is_object()) return errors::Fail("settings file {:?} does not hold a {}", path, kind);
  // A `data:` key with nothing under it parses as null and passes like a missing one.
  if (auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
    if (!data->is_object()) return errors::Fail("{}: data of the {} is not a map", path, kind);
    for (const auto& [key, value] : data->items()) {
      // Values are not converted: one that parsed as a number or a boolean is refused, and the
      // message names its key.
      if (!value.is_string()) {
        return errors::Fail("{}: data key {:?} of the {} is not a text", path, key, kind);
      }
      // The string_view makes this a comparison of text; comparing `kind` with the literal
      // directly would compare pointers. The decoded bytes are thrown away, since only validity
      // matters here and the stored object keeps its base64.
      if (std::string_view(kind) == "Secret" && !base64::Decode(value.get<std::string>())) {
        return errors::Fail("{}: data key {:?} of the secret is not base64", path, key);
      }
    }
  }
  return doc;
}

// Puts an object into the in-memory API as the `kind` it stands for.
errors::Status Store(kube::MemoryApi& api, json object, const char* kind) {
  // Set whatever the source said, so a file that leaves out `apiVersion` or `kind` still works.
  object["apiVersion"] = "v1";
  object["kind"] = kind;
  // Objects read from a cluster carry the cluster's version, which a create refuses.
  if (object["metadata"].is_object()) object["metadata"].erase("resourceVersion");
  json stored = api.Create(object);
  // A refused create does not throw or return an error type: the API answers with an object of
  // kind "Status" whose `message` says why. An accepted one answers with the stored object, whose
  // kind is the one set above.
  if (stored.value("kind", "") == "Status") {
    return errors::Fail("failed to store the {}: {}", kind, stored.value("message", ""));
  }
  return {};
}

}  // namespace

void setSettingsMeta(json& object) {
  // `operator[]` adds a missing key as null, and the reference points into `object`, so the writes
  // below change the caller's object. Metadata that is not a map is replaced by an empty one. The
  // name is left alone and has to come from the source.
  json& metadata = object["metadata"];
  if (!metadata.is_object()) metadata = json::object();
  metadata["namespace"] = kSettingsNamespace;
  json& labels = metadata["labels"];
  if (!labels.is_object()) labels = json::object();
  // Overwrites only this label: a file labelled "something-else" ends up with the service's value,
  // and its other labels stay.
  labels[settings::kPartOfLabel] = settings::kPartOfValue;
}

std::string collectLogs(const std::function<void()>& f) {
  std::ostringstream logs;
  log::SetLevel(log::Level::kDebug);
  // The logger now holds a pointer to a local stream, so it has to be pointed elsewhere before
  // this function returns.
  log::SetOutput(&logs);
  f();
  log::SetLevel(log::Level::kFatal);
  // What is logged later (a fatal line above all) must not vanish into the buffer.
  log::SetOutput(nullptr);
  return logs.str();
}

errors::Result<std::pair<std::shared_ptr<kube::DynamicClient>, std::string>>
settingsOpts::getK8sClient() {
  // The namespace is resolved first, so when both it and the connection settings are bad, the
  // namespace's error is the one reported.
  auto ns = clientConfig->Namespace();
  if (!ns) return errors::Fail(ns.error());
  auto config = clientConfig->ClientConfig();
  if (!config) return errors::Fail(config.error());
  auto client = kube::DynamicClient::New(*config);
  if (!client) return errors::Fail(client.error());
  return std::make_pair(std::move(*client), std::move(*ns));
}

errors::Result<json> settingsOpts::ReadFromCluster(const context::Context& ctx,
                                                   const kube::GroupVersionResource& resource,
                                                   const std::string& name) {
  // Each call builds a new client, so loading both the config map and the secret resolves the
  // connection flags twice.
  auto client = getK8sClient();
  if (!client) return errors::Fail(client.error());
  // The pair holds the client first and the namespace second. A "not found" from the read goes
  // back to the caller as it is.
  return client->first->Resource(resource).Namespace(client->second).Get(ctx, name);
}

errors::Result<std::shared_ptr<settings::SettingsManager>> settingsOpts::createSettingsManager(
    const context::Context& ctx) {
  // A secret path alone does not satisfy this check, because the config map has no placeholder to
  // fall back on.
  if (vuveduCMPath.empty() && !loadClusterSettings) {
    return errors::Fail(
        "either --vorncd-cm-path must be provided or --load-cluster-settings must be set to "
        "true");
  }
  json cm;
  // A file wins over the cluster when both are chosen. The same holds for the secret below, each
  // on its own: a config map file with `loadClusterSettings` and no secret file combines the local
  // map with the cluster's secret.
  if (!vuveduCMPath.empty()) {
    auto read = ReadSettingsFile(vuveduCMPath, "ConfigMap");
    if (!read) return errors::Fail(read.error());
    cm = std::move(*read);
  } else {
    auto got = ReadFromCluster(ctx, kube::kConfigMaps, settings::kConfigMapName);
    if (!got) return errors::Fail(got.error());
    cm = std::move(*got);
  }
  setSettingsMeta(cm);

  json secret;
  if (!vuveduSecretPath.empty()) {
    auto read = ReadSettingsFile(vuveduSecretPath, "Secret");
    if (!read) return errors::Fail(read.error());
    secret = std::move(*read);
  } else if (loadClusterSettings) {
    auto got = ReadFromCluster(ctx, kube::kSecrets, settings::kSecretName);
    if (!got) return errors::Fail(got.error());
    secret = std::move(*got);
  } else {
    // Encoded because the `data` of a secret holds base64. The same value fills both keys.
    std::string value = base64::Encode(kPlaceholderSecretValue);
    secret = {{"metadata", {{"name", settings::kSecretName}}},
              {"data", {{"admin.password", value}, {"server.secretkey", value}}}};
  }
  setSettingsMeta(secret);

  // Both objects must be stored before the manager builds its caches, since it reads them through
  // this API's client.
  auto api = kube::MemoryApi::New();
  if (auto st = Store(*api, std::move(cm), "ConfigMap"); !st) return errors::Fail(st.error());
  if (auto st = Store(*api, std::move(secret), "Secret"); !st) return errors::Fail(st.error());
  auto manager =
      std::make_shared<settings::SettingsManager>(ctx, api->Client(), kSettingsNamespace);
  // Unlike the failures above, this one is not returned to the caller.
  cli::CheckError(manager->ResyncInformers());
  return manager;
}

std::unique_ptr<pcli::Command> NewSettingsCommand() {
  // The flags below write into the fields of this object when the command line is parsed, long
  // after this function has returned. The subcommands share its ownership, which keeps those
  // fields alive.
  auto opts = std::make_shared<settingsOpts>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "settings";
  cmd->short_description = "Provides set of commands for settings validation and troubleshooting";
  cmd->run = RunGroup;
  opts->clientConfig = cli::AddKubectlFlagsToCmd(*cmd);
  // Persistent flags are inherited by subcommands, so `settings validate --vorncd-cm-path FILE`
  // works although the flag is defined on the group.
  auto& flags = cmd->PersistentFlags();
  flags.StringVar(&opts->vuveduCMPath, "vorncd-cm-path", "", "Path to local vorncd-cm.yaml file");
  flags.StringVar(&opts->vuveduSecretPath, "vorncd-secret-path", "",
                  "Path to local vorncd-secret.yaml file");
  flags.BoolVar(&opts->loadClusterSettings, "load-cluster-settings", false,
                "Indicates that config map and secret should be loaded from cluster unless local "
                "file path is provided");
  cmd->AddCommand(NewValidateSettingsCommand(opts));
  cmd->AddCommand(NewResourceOverridesCommand(opts));
  // Takes no `opts`, so it does not get its settings through createSettingsManager of this object.
  cmd->AddCommand(NewRBACCommand());
  return cmd;
}

}  // namespace vuvedu::commands::admin
