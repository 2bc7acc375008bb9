// Object, discovery, manifest and kubeconfig helpers of the sync engine's cluster access.
//
//   auto resource = kube::ServerResourceForGroupVersionKind(ctx, discovery, gvk, "patch");
//   auto docs = kube::SplitYAML(manifest_text);          // one object per document
//   auto images = kube::GetResourceImages(deployment);   // {"nginx:1.27", ...}
//   auto st = kube::WriteKubeConfig(rest_config, "", path);
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/utils/kube/resource_key.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::engine::kube {

// The token file of the pod's own service account: never handed to other servers.
inline constexpr std::string_view kServiceAccountTokenFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// A core object reference of `object` (kind, namespace, name, uid, apiVersion; empty fields left
// out).
nlohmann::json GetObjectRef(const nlohmann::json& object);

// True for kind CustomResourceDefinition of apiextensions.k8s.io, whatever the version.
bool IsCRDGroupVersionKind(std::string_view group, std::string_view version, std::string_view kind);

// Tells whether a kind is namespaced; implemented by callers that know a cluster's resources.
class ResourceInfoProvider {
 public:
  virtual ~ResourceInfoProvider() = default;
  virtual errors::Result<bool> IsNamespaced(const vuvedu::kube::GroupKind& gk) const = 0;
};

// True unless the provider answers "cluster-scoped" without error.
bool IsNamespacedOrUnknown(const ResourceInfoProvider& provider, const vuvedu::kube::GroupKind& gk);

// True when `verb` is empty or "*", or one of the entry's verbs equals it ignoring case.
bool IsSupportedVerb(const vuvedu::kube::APIResource& resource, std::string_view verb);

// The served resource of a group/version/kind that supports `verb`, in the server's order.
// Errors: "failed to discover server resources for group version <gv>: ..." when the list
// cannot be read; a NotFound status error when no entry has the kind; a MethodNotAllowed status
// error when entries have it but none supports the verb.
errors::Result<vuvedu::kube::APIResource> ServerResourceForGroupVersionKind(
    const context::Context& ctx, vuvedu::kube::Discovery& discovery,
    const vuvedu::kube::GroupVersionKind& gvk, std::string_view verb);

// The group and version of `api_version` with the entry's resource name.
vuvedu::kube::GroupVersionResource ToGroupVersionResource(
    std::string_view api_version, const vuvedu::kube::APIResource& resource);

// The dynamic client's handle of `gvr`, in `ns` when the entry is namespaced.
vuvedu::kube::ResourceClient ToResourceInterface(const vuvedu::kube::DynamicClient& client,
                                                 const vuvedu::kube::APIResource& resource,
                                                 const vuvedu::kube::GroupVersionResource& gvr,
                                                 const std::string& ns);

// Calls `on_document` with each document of a stream of YAML documents separated by "---"
// lines, or of concatenated JSON objects (a text whose first character is "{"), parsed, in
// order; empty and null documents are skipped. A document that does not parse ends the split:
// its error, "failed to unmarshal manifest: ...", is returned after the documents before it.
std::optional<errors::Error> ForEachYAMLDocument(
    std::string_view text, const std::function<void(nlohmann::json&&)>& on_document);

// Splits a stream of YAML documents or concatenated JSON objects into one compact JSON text per
// document; empty and "null" documents are skipped. A document that does not parse ends the
// split with "failed to unmarshal manifest: ..." and the texts read before it.
struct SplitResult {
  std::vector<std::string> documents;
  std::optional<errors::Error> error;
};
SplitResult SplitYAMLToString(std::string_view text);

// The same, decoded into objects; a document that is not an object with a kind fails with
// "failed to unmarshal manifest: Object 'Kind' is missing in '<doc>'", after the objects before
// it. A List stays one object.
struct SplitObjectsResult {
  std::vector<nlohmann::json> objects;
  std::optional<errors::Error> error;
};
SplitObjectsResult SplitYAML(std::string_view text);

// The container images of a pod, a workload with a pod template, or a cron job, in list order.
std::vector<std::string> GetResourceImages(const nlohmann::json& object);

// A kubeconfig with one cluster, user and context, each named by the server URL, describing
// `config` in `ns`. The user entry carries the configuration's own credentials only: client
// certificate and key (files or data), user name and password, bearer token or its file, and
// the exec plugin; impersonation and auth providers are not written.
vuvedu::kube::KubeConfig NewKubeConfig(const vuvedu::kube::RestConfig& config,
                                       const std::string& ns);
vuvedu::kube::KubeAuthInfo NewAuthInfo(const vuvedu::kube::RestConfig& config);

// Writes NewKubeConfig as YAML to `path` (mode 0600, the parent created with 0755).
errors::Status WriteKubeConfig(const vuvedu::kube::RestConfig& config, const std::string& ns,
                               const std::string& path);

// Runs `action` until it succeeds or `ctx` ends, starting attempts every `interval` from the
// start of the loop; logs "Start <what>", "Completed <what>", "Failed to <what>: <err>, retrying
// in <interval>" and "Stop retrying <what>".
void RetryUntilSucceed(const context::Context& ctx, std::chrono::nanoseconds interval,
                       const std::string& description, const log::StructuredLogger& logger,
                       const std::function<errors::Status()>& action);

}  // namespace vuvedu::engine::kube
