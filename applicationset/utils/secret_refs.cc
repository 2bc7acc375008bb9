/*
 * Resolves references to keys of secrets and config maps by reading the object through the dynamic
 * client and picking one entry of its `data`. GetSecretRef fetches the secret, checks its label in
 * strict mode and leaves lookup and decoding to SecretData. In both readers a null reference is a
 * success that makes no request.
 */
#include "applicationset/utils/secret_refs.h"

#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "util/base64/base64.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::applicationset::utils {

const errors::Error& ErrMissingSCMCredsLabel() {
  // Built on the first call and shared by reference from then on; initialisation of a local static
  // is thread-safe.
  static const errors::Error kErr(
      gofmt::Sprintf("secret must have label %q=%q", kSecretTypeLabel, kSecretTypeSCMCreds));
  return kErr;
}

std::optional<std::string> SecretData(const nlohmann::json& secret, std::string_view key) {
  const nlohmann::json* data = jsonread::Find(secret, "data");
  if (!data || !data->is_object()) return std::nullopt;
  auto value = data->find(std::string(key));
  if (value == data->end() || !value->is_string()) return std::nullopt;
  return base64::Decode(value->get_ref<const std::string&>());
}

errors::Result<std::string> GetSecretRef(const context::Context& ctx,
                                         const kube::DynamicClient& client,
                                         const application::v1alpha1::SecretRef* ref,
                                         const std::string& ns, bool strict) {
  if (ref == nullptr) return std::string();
  auto secret = client.Resource(kube::kSecrets).Namespace(ns).Get(ctx, ref->secret_name);
  if (!secret) {
    return errors::Fail(
        gofmt::Errorf("error fetching secret %s/%s: %w", ns, ref->secret_name, secret.error()));
  }
  // Checked before the key is looked up, so an unlabelled secret gives the label error whether or
  // not it holds the key.
  if (strict) {
    const nlohmann::json& labels =
        jsonread::Object(jsonread::Object(*secret, "metadata"), "labels");
    if (jsonread::StringView(labels, kSecretTypeLabel) != kSecretTypeSCMCreds) {
      return errors::Fail(gofmt::Errorf("secret %s/%s is not a valid SCM creds secret: %w", ns,
                                        ref->secret_name, ErrMissingSCMCredsLabel()));
    }
  }
  auto value = SecretData(*secret, ref->key);
  // A value that is not a string or not base64 also ends here, reported as a key that was not
  // found.
  if (!value) {
    return errors::Fail(
        gofmt::Errorf("key %q in secret %s/%s not found", ref->key, ns, ref->secret_name));
  }
  return std::move(*value);
}

errors::Result<std::optional<std::string>> GetConfigMapData(
    const context::Context& ctx, const kube::DynamicClient& client,
    const application::v1alpha1::ConfigMapKeyRef* ref, const std::string& ns) {
  if (ref == nullptr) return std::optional<std::string>();
  auto map = client.Resource(kube::kConfigMaps).Namespace(ns).Get(ctx, ref->config_map_name);
  if (!map) return errors::Fail(map.error());
  const nlohmann::json& data = jsonread::Object(*map, "data");
  auto value = data.find(ref->key);
  if (value == data.end() || !value->is_string()) {
    return errors::Fail(
        gofmt::Errorf("key %s not found in ConfigMap %s", ref->key, ref->config_map_name));
  }
  // Config map `data` holds plain text, so unlike a secret's value this one is returned without
  // decoding.
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace vuvedu::applicationset::utils
