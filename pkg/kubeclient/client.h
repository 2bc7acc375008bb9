// The Kubernetes client of the instance commands, bound to one kubeconfig context.
//
// Every `instance` command works through one `Client`, built when the command starts from the
// host context's kubeconfig path and context name. It reads and writes typed objects of the
// kinds in its scheme (the instance API, the project API), can repeat a read until the object
// passes a caller's check, and hands out the automation REST client for the same server:
//
//   auto client = kubeclient::NewClient(ctx, kubeconfig_path, context_name, {});
//   if (!client) return client.error();
//   api::v1alpha1::VuveDU instance;
//   auto st = (*client)->GetResource(instance, "my-vorncd", "", nullptr, nullptr);
//
// Errors of the Kubernetes API keep their status (not found, already exists, conflict) on the
// cause chain, so kube::IsNotFound and friends recognise them through the wrapping.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1alpha1/meta.h"
#include "pkg/kubeclient/poller.h"
#include "pkg/kubeclient/rest_client.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kubeclient {

struct PollOptions {
  Duration interval{};
  Duration timeout{};
};

// A check on a fetched object: an error while it is not as wanted yet.
using PostVerifyFunc = std::function<errors::Status(const api::v1alpha1::Object&)>;
using PostVerifyListFunc = std::function<errors::Status(const api::v1alpha1::ObjectList&)>;

struct ListOptions {
  std::string namespace_;  // empty: all namespaces
  std::string label_selector;
  std::string field_selector;
  std::int64_t limit = 0;
  std::string continue_;
};

enum class PatchType { kJSON, kMerge, kStrategicMerge, kApply };

// The typed operations a client needs of the Kubernetes API (the controller client).
class CrtClient {
 public:
  virtual ~CrtClient() = default;
  virtual errors::Status Create(const context::Context& ctx, api::v1alpha1::Object& obj) = 0;
  virtual errors::Status Update(const context::Context& ctx, api::v1alpha1::Object& obj) = 0;
  virtual errors::Status Delete(const context::Context& ctx, const api::v1alpha1::Object& obj) = 0;
  virtual errors::Status Get(const context::Context& ctx, std::string_view ns,
                             std::string_view name, api::v1alpha1::Object& obj) = 0;
  virtual errors::Status List(const context::Context& ctx, api::v1alpha1::ObjectList& list,
                              const ListOptions& options) = 0;
  virtual errors::Status Patch(const context::Context& ctx, api::v1alpha1::Object& obj,
                               PatchType type, std::string_view patch) = 0;
  virtual const api::v1alpha1::Scheme& Scheme() const = 0;
};

class CrtClientFactory {
 public:
  virtual ~CrtClientFactory() = default;
  // A controller client for the kubeconfig text `kubeconfig` (its current context) with the
  // given client-side rate limit.
  virtual errors::Result<std::unique_ptr<CrtClient>> NewClient(
      std::string_view kubeconfig, float qps, int burst, const api::v1alpha1::Scheme& scheme) = 0;
};

// The default factory, over platform/kube.
std::shared_ptr<CrtClientFactory> NewCrtClientFactory();

class Client {
 public:
  virtual ~Client() = default;

  // Creates `obj` (its own name and namespace are used; `name` and `ns` serve the message
  // "error while creating object for %q %s/%s").
  virtual errors::Status CreateResource(api::v1alpha1::Object& obj, std::string_view name,
                                        std::string_view ns) = 0;
  // Deletes `obj` ("failed to delete %v").
  virtual errors::Status DeleteResource(api::v1alpha1::Object& obj) = 0;
  virtual CrtClient& GetClientSet() = 0;
  // The kubeconfig file's own current context, read afresh.
  virtual errors::Result<std::string> GetCurrentKubeContext() = 0;
  virtual std::string GetCurrentKubeconfigFile() = 0;
  // The namespace of the bound context ("default" when it names none).
  virtual errors::Result<std::string> GetCurrentNamespace() = 0;
  // Reads `obj` by name (an empty `ns` means the current namespace). With `poll`, the read and
  // `verify` are repeated until they pass or the time-out ends the poll with the last error.
  virtual errors::Status GetResource(api::v1alpha1::Object& obj, std::string_view name,
                                     std::string_view ns, const PostVerifyFunc* verify,
                                     const PollOptions* poll) = 0;
  // Lists into `list` in namespace `ns` (empty: the current namespace), as GetResource.
  virtual errors::Status GetResourceList(api::v1alpha1::ObjectList& list, std::string_view ns,
                                         const PostVerifyListFunc* verify, const PollOptions* poll,
                                         const ListOptions& options) = 0;
  virtual RestClient& GetRestClient() = 0;
  // One list with exactly `options` ("failed to list %v").
  virtual errors::Status ListResources(api::v1alpha1::ObjectList& list,
                                       const ListOptions& options) = 0;
  virtual errors::Status PatchResource(api::v1alpha1::Object& obj, std::string_view name,
                                       std::string_view ns, std::string_view patch, PatchType type,
                                       const PollOptions* poll) = 0;
  // Replaces `obj` ("error while updating object for %q %s/%s"); its resource version decides
  // conflicts.
  virtual errors::Status UpdateResource(api::v1alpha1::Object& obj, std::string_view name,
                                        std::string_view ns) = 0;
};

struct ClientOptions {
  std::shared_ptr<Poller> poller;
  std::shared_ptr<CrtClientFactory> crt_client_factory;
  std::shared_ptr<RestClientFactory> rest_client_factory;
  Duration get_client_interval{};  // zero: 10 s
  Duration get_client_timeout{};   // zero: 600 s
};

// Builds a client for context `context_name` (empty: the file's current context) of the
// kubeconfig at `kubeconfig_path` (empty: the default location). Building is retried every
// get-client interval until the get-client time-out; the final failure is wrapped as
// "unable to get client".
errors::Result<std::unique_ptr<Client>> NewClient(context::Context ctx,
                                                  const std::string& kubeconfig_path,
                                                  const std::string& context_name,
                                                  ClientOptions options);

// The scheme every client uses: the instance API and the project API.
const api::v1alpha1::Scheme& DefaultScheme();

}  // namespace vuvedu::kubeclient
