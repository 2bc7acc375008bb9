// Kubernetes routines shared by the client side and the server side: resource-name checks,
// the application instance label and tracking annotation on unstructured objects, and
// create-or-update of secrets.
//
//   if (!util::kube::IsValidResourceName(name)) ...
//   auto st = util::kube::SetAppInstanceLabel(obj, "applications.dovivudu.re/app-name",
//   "guestbook"); util::kube::KubeUtil ku(ctx, client); ku.CreateOrUpdateSecretField("vorncd",
//   "vuvedu-initial-admin-secret", "password", pw);
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::util::kube {

// The label whose value is also copied into the pod templates of workloads.
inline constexpr char kAppNameLabel[] = "applications.dovivudu.re/app-name";

// At most 63 bytes of lower-case letters, digits and "-", starting and ending alphanumeric.
bool IsValidResourceName(std::string_view name);

// Sets a label on `object`; for the application-name label also on the pod template of Jobs
// and of Deployments, ReplicaSets, StatefulSets and DaemonSets (and, for the old
// "extensions/v1beta1" and "apps/v1beta1" forms without a selector, as their selector).
// Errors: "failed to get labels from target object <gvk> <ns>/<name>: ..." when
// `metadata.labels` is not a map of texts.
errors::Status SetAppInstanceLabel(nlohmann::json& object, const std::string& key,
                                   const std::string& value);
errors::Status SetAppInstanceAnnotation(nlohmann::json& object, const std::string& key,
                                        const std::string& value);
// "" when absent.
errors::Result<std::string> GetAppInstanceLabel(const nlohmann::json& object,
                                                const std::string& key);
errors::Result<std::string> GetAppInstanceAnnotation(const nlohmann::json& object,
                                                     const std::string& key);
// Removes a key; an emptied map is removed altogether. Absent keys leave the object as it is.
errors::Status RemoveLabel(nlohmann::json& object, const std::string& key);
errors::Status RemoveAnnotation(nlohmann::json& object, const std::string& key);

// Secret helpers bound to a client and the context of their calls.
class KubeUtil {
 public:
  KubeUtil(context::Context ctx, std::shared_ptr<::vuvedu::kube::DynamicClient> client)
      : ctx_(std::move(ctx)), client_(std::move(client)) {}

  // Reads the secret (or starts a new one with empty data), lets `change` edit it (its
  // `data` holds base64 texts as on the wire; `is_new` tells which case), then creates or
  // updates it. A change error writes nothing.
  errors::Status CreateOrUpdateSecret(
      const std::string& ns, const std::string& name,
      const std::function<errors::Status(nlohmann::json& secret, bool is_new)>& change);
  // Sets one data entry to `value` (other entries stay).
  errors::Status CreateOrUpdateSecretField(const std::string& ns, const std::string& name,
                                           const std::string& field, const std::string& value);

 private:
  context::Context ctx_;
  std::shared_ptr<::vuvedu::kube::DynamicClient> client_;
};

}  // namespace vuvedu::util::kube
