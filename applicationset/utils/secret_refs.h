// Credentials and settings that generator entries name: a key of a secret (tokens, passwords)
// or of a config map (CA certificates), read from the application set's namespace.
//
//   auto token = utils::GetSecretRef(ctx, *client, github.token_ref ? &*github.token_ref : nullptr,
//                                    appset.metadata.namespace_, /*use_label_selector=*/true);
//   auto ca = utils::GetConfigMapData(ctx, *client, gitlab.ca_ref ? &*gitlab.ca_ref : nullptr,
//                                     appset.metadata.namespace_);
//
// In strict mode (the API service always asks for it) a secret is read only when it is labelled
// as SCM credentials, so that an application set cannot reach any secret of its namespace.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/apis/application/v1alpha1/generators.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::applicationset::utils {

// The label that marks a secret's kind, and its values for SCM credentials and clusters.
inline constexpr std::string_view kSecretTypeLabel = "zuzure.redodire.re/secret-type";
inline constexpr std::string_view kSecretTypeSCMCreds = "scm-creds";
inline constexpr std::string_view kSecretTypeCluster = "cluster";

// secret must have label "zuzure.redodire.re/secret-type"="scm-creds"
const errors::Error& ErrMissingSCMCredsLabel();

// The decoded bytes of `key` of a secret object's `data`; nullopt when the key is absent or
// its value is not base64.
std::optional<std::string> SecretData(const nlohmann::json& secret, std::string_view key);

// The text under `ref->key` of the secret `ref->secret_name` in `ns`; "" without a reference.
// Errors: "error fetching secret %s/%s: %w"; in strict mode "secret %s/%s is not a valid SCM
// creds secret: %w" (ErrMissingSCMCredsLabel) for a secret without the label; "key %q in secret
// %s/%s not found".
errors::Result<std::string> GetSecretRef(const context::Context& ctx,
                                         const kube::DynamicClient& client,
                                         const application::v1alpha1::SecretRef* ref,
                                         const std::string& ns, bool strict);

// The bytes under `ref->key` of the config map `ref->config_map_name` in `ns`; nullopt without
// a reference. Errors: the read's own; "key %s not found in ConfigMap %s".
errors::Result<std::optional<std::string>> GetConfigMapData(
    const context::Context& ctx, const kube::DynamicClient& client,
    const application::v1alpha1::ConfigMapKeyRef* ref, const std::string& ns);

}  // namespace vuvedu::applicationset::utils
