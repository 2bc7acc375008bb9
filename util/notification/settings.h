// The settings this program hands the notifications toolkit: where its configuration lives and
// the variables of each notification, and the legacy configuration keys still read.
//
//   auto settings = notification::GetFactorySettings(service, notification::kSecretName,
//                                                    notification::kConfigMapName, false);
//   notifications::Factory factory(settings, ns, secret_informer, config_map_informer);
//
// The variables of one notification of an application to a destination:
//
//   app         the application object
//   context     "notificationType": the destination's service name, then every entry of the
//               configured context (the config map's "context" key, YAML text to text, with the
//               legacy context merged over it) copied over it
//   secrets     the notifications secret's data (key to text); absent in self-service mode
//   appProject  the application's project object (spec.project, else "default", in the
//               application's namespace; looked up within 5 s), or {} when that fails
//   time, strings, repo   the namespaces of expression.h
//
// Legacy keys, merged into the configuration each time it loads (with a warning):
//   secret "notifiers.yaml"   {email, slack, opsgenie, grafana: options; webhook: [{name, ...}]}
//   config map "config.yaml"  {triggers: [{name, condition, description, template, enabled}],
//                              templates: [{name, subject, body, ...template fields}],
//                              context: {..}, subscriptions: [...]}
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/notifications/notifications.h"

namespace vuvedu::notification {

class Service;

inline constexpr char kSecretName[] = "vuvedu-notifications-secret";
inline constexpr char kConfigMapName[] = "vuvedu-notifications-cm";

// The settings over a template data service: the two names, no default namespace, and a
// variable initialiser that builds the variables above (without "secrets" when `self_service`).
notifications::Settings GetFactorySettings(std::shared_ptr<Service> service,
                                           std::string secret_name, std::string config_map_name,
                                           bool self_service);

// The same for command-line tools, which make their template data service only once their
// Kubernetes configuration is known: `service` is asked each time the configuration loads; when
// it gives none the initialiser fails with "vuveduService is not initialized".
notifications::Settings GetFactorySettingsForCLI(std::function<std::shared_ptr<Service>()> service,
                                                 std::string secret_name,
                                                 std::string config_map_name, bool self_service);

// Merges the legacy keys of `config_map` and `secret` into `config` and `context` (see above).
// Errors: "error unmarshaling legacy services config: ...", "error in unmarshaling legacy
// config: ...", "error in ApplyLegacyConfig merging config map: ..." wrapping "error in merge:
// ...", "error in merge config and legacy subscriptions: ..." or a template's own error.
errors::Status ApplyLegacyConfig(notifications::Config& config,
                                 std::map<std::string, std::string>& context,
                                 const nlohmann::json& config_map, const nlohmann::json& secret);

}  // namespace vuvedu::notification
