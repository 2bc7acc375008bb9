// What the backup commands (`admin export` and `admin import`) share: the clients of the
// service's resources in the control-plane namespace, the checks that tell the service's own
// secrets and config maps from the others, the comparison of a stored object with a live one,
// and the namespaces outside the control plane where applications may live.
//
//   auto clients = admin::newVuveDUClientsets(rest_config, ns);        // ends on failure (20)
//   auto secrets = clients.secrets.List(ctx);
//   for (auto& secret : (*secrets)["items"])
//     if (admin::isVuveDUSecret(secret)) ...                           // part of the backup
//   auto live = clients.configMaps.Get(ctx, name);
//   if (live && admin::specsEqual(stored, *live)) ...                   // nothing to import
//   auto extra = admin::getAdditionalNamespaces(ctx, clients.configMaps);
//
// Objects are untyped Kubernetes objects (JSON). Where these routines read a member, a member
// holding null counts as absent, as it does when the object is decoded.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/dynamic.h"
#include "util/context/context.h"

namespace vuvedu::commands::admin {

// Five dynamic clients bound to one namespace.
struct vuveDUClientsets {
  kube::ResourceClient configMaps;       // v1 configmaps
  kube::ResourceClient secrets;          // v1 secrets
  kube::ResourceClient applications;     // dovivudu.re/v1alpha1 applications
  kube::ResourceClient projects;         // dovivudu.re/v1alpha1 appprojects
  kube::ResourceClient applicationSets;  // dovivudu.re/v1alpha1 applicationsets
};

// The clients of `ns` for the cluster of `config`. A configuration the dynamic client refuses
// (no host, unreadable certificate files) ends the command through the shared error check
// (status 20); nothing is sent yet.
vuveDUClientsets newVuveDUClientsets(const kube::RestConfig& config, const std::string& ns);

// Whether a secret belongs to the service: named "vuvedu-secret", or labelled
// "zuzure.redodire.re/secret-type" (any value), or annotated "managed-by" =
// "zuzure.redodire.re". Missing labels or annotations fail their check.
bool isVuveDUSecret(const nlohmann::json& object);

// Whether a config map belongs to the service: exactly "vuvedu-cm", "vuvedu-rbac-cm",
// "vuvedu-tls-certs-cm" and "vuvedu-ssh-known-hosts-cm" do.
bool isVuveDUConfigMap(std::string_view name);

// Whether an import counts the stored object as equal to the live one. Both are compared as
// they are and left unchanged, in this order: annotations (without
// "kubectl.kubernetes.io/last-applied-configuration"), labels and finalizers must be equal;
// then by the stored object's kind: "Secret" and "ConfigMap" compare `data` alone, "AppProject"
// `spec`, "Application" `spec` and `status` without its "reconciledAt" and "observedAt"; any
// other kind (application sets included) is never equal. An absent member differs from a
// present empty one (no annotations against an empty map).
bool specsEqual(const nlohmann::json& stored, const nlohmann::json& live);

// The namespaces outside the control plane where applications and application sets may live.
struct vuveduAdditionalNamespaces {
  std::vector<std::string> applicationNamespaces;
  std::vector<std::string> applicationsetNamespaces;
};

// Reads "vuvedu-cmd-params-cm" through `configMaps` and splits its "application.namespaces"
// and "applicationsetcontroller.namespaces" at commas, trimming blanks and dropping empty
// pieces (a missing key gives an empty list). A config map that cannot be read (missing
// included) or whose data is not a map of texts ends the command through the shared error
// check (status 20).
vuveduAdditionalNamespaces getAdditionalNamespaces(const context::Context& ctx,
                                                   const kube::ResourceClient& configMaps);

// The list a namespaces value names: split at commas, each piece trimmed, empty ones dropped.
std::vector<std::string> SplitNamespaces(std::string_view value);

}  // namespace vuvedu::commands::admin
