/*
 * Resolves the secret and config map keys that a section refers to, both in the application set's
 * own namespace. A null reference returns an empty value before the cluster is asked, so optional
 * references need no separate handling.
 */
#include "applicationset/generators/scm_sections.h"

#include "applicationset/utils/secret_refs.h"

namespace vuvedu::applicationset::generators {

errors::Result<std::string> SectionEnv::SecretRef(const v1alpha1::SecretRef* ref) const {
  if (ref == nullptr) return std::string();
  return utils::GetSecretRef(ctx, *client, ref, appset->metadata.namespace_,
                             config->token_ref_strict_mode);
}

errors::Result<std::optional<std::string>> SectionEnv::ConfigMapData(
    const v1alpha1::ConfigMapKeyRef* ref) const {
  if (ref == nullptr) return std::optional<std::string>();
  return utils::GetConfigMapData(ctx, *client, ref, appset->metadata.namespace_);
}

}  // namespace vuvedu::applicationset::generators
