/*
 * Maps typed objects onto REST calls to a Kubernetes API server and adds polling and error context
 * on top. NewClient reads the kubeconfig, sets the wanted context in its own copy, and builds a
 * controller client and an automation client from the same serialised text, retrying through the
 * poller until both exist. Later calls run from client to crtClient to kube::RestClient; the
 * scheme supplies the path, and answers are decoded back into the caller's object. One stored
 * context goes into those controller calls, so cancelling it reaches them all.
 */
#include "pkg/kubeclient/client.h"

#include <iostream>
#include <utility>

#include "api/v1alpha1/managedentity_types.h"
#include "pkg/qmva/kubernetes/api/project/project.h"
#include "platform/kube/names.h"
#include "platform/kube/rest.h"
#include "runtime/log/log.h"
#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::kubeclient {
namespace {

using api::v1alpha1::Object;
using api::v1alpha1::ObjectList;
using nlohmann::json;

// Used only where the caller left the option at zero. One attempt every 10 s within 600 s allows
// about 60 retries at most.
constexpr std::chrono::seconds kDefaultGetClientInterval{10};
constexpr std::chrono::seconds kDefaultGetClientTimeout{600};
// These limits reach only the controller client factory; the automation client is built without
// them.
constexpr float kQPS = 200;
constexpr int kBurst = 200;

// The switch has no default, so compilers that check enum coverage can report a new PatchType left
// unmapped. The return after it serves only a value outside the four enumerators, which is treated
// as a merge patch.
kube::PatchType KubePatchType(PatchType type) {
  switch (type) {
    case PatchType::kJSON:
      return kube::PatchType::kJSON;
    case PatchType::kMerge:
      return kube::PatchType::kMerge;
    case PatchType::kStrategicMerge:
      return kube::PatchType::kStrategicMerge;
    case PatchType::kApply:
      return kube::PatchType::kApply;
  }
  return kube::PatchType::kMerge;
}

// The object's type header as messages show it (Go's %q of the header: &{"Kind" "v"}).
std::string KindInfo(const Object& obj) {
  // In a format string, doubled braces print one brace, so the outer pair is literal and the inner
  // {} are the two fields. The fields are read directly, not through GVK(); an object already
  // filled by Decode has them cleared and shows as &{"" ""}.
  return fmt::format("&{{{} {}}}", gofmt::Quote(obj.kind), gofmt::Quote(obj.api_version));
}

// Every kind of the scheme names its objects with Kubernetes names: they are checked before a
// path is built, so that ".", ".." or "" never reach the collection or its parent. An object
// that a path names must have a name (`named`); one being created may still be unnamed.
errors::Status CheckNames(std::string_view ns, std::string_view name, bool named) {
  // An empty namespace is accepted, since it stands for a cluster-scoped object or for a list over
  // all namespaces.
  if (!ns.empty()) {
    if (auto st = kube::ValidateNamespaceName(ns); !st) return st;
  }
  if (name.empty()) {
    if (named) return errors::Fail("resource name may not be empty");
    return {};
  }
  return kube::ValidateObjectName(name);
}

// The controller client over the REST client: typed objects of the scheme's kinds.
class crtClient : public CrtClient {
 public:
  crtClient(std::shared_ptr<kube::RestClient> rest, const api::v1alpha1::Scheme& scheme)
      : rest_(std::move(rest)), scheme_(scheme) {}

  // A POST goes to the collection, so the name travels only in the body and may still be empty
  // here. On success obj is filled from the server's answer, and the caller then holds the stored
  // object instead of the one it sent.
  errors::Status Create(const context::Context& ctx, Object& obj) override {
    auto mapping = Mapping(obj.GVK());
    if (!mapping) return std::unexpected(mapping.error());
    if (auto st = CheckNames(obj.metadata.namespace_, obj.metadata.name, false); !st) return st;
    // For a cluster-scoped kind the path gets no namespace segment, even if the object's metadata
    // carries a namespace. For a namespaced kind in team-a the path contains /namespaces/team-a/
    // before the resource.
    auto body = rest_->Post()
                    .GroupVersion(mapping->gvk.group, mapping->gvk.version)
                    .Namespace(mapping->namespaced ? obj.metadata.namespace_ : "")
                    .Resource(mapping->resource)
                    .Body(WireForm(obj))
                    .Do(ctx);
    return Decode(body, obj);
  }

  // PUT replaces the stored object as a whole, so obj should come from a full read and not hold
  // just the changed fields. Its own metadata forms the path, which is why a name is required,
  // unlike in Create.
  errors::Status Update(const context::Context& ctx, Object& obj) override {
    auto mapping = Mapping(obj.GVK());
    if (!mapping) return std::unexpected(mapping.error());
    if (auto st = CheckNames(obj.metadata.namespace_, obj.metadata.name, true); !st) return st;
    auto body = rest_->Put()
                    .GroupVersion(mapping->gvk.group, mapping->gvk.version)
                    .Namespace(mapping->namespaced ? obj.metadata.namespace_ : "")
                    .Resource(mapping->resource)
                    .Name(obj.metadata.name)
                    .Body(WireForm(obj))
                    .Do(ctx);
    return Decode(body, obj);
  }

  // The answer is checked for an error but not decoded: Kubernetes may reply to a delete with a
  // Status instead of the object, and obj is const.
  errors::Status Delete(const context::Context& ctx, const Object& obj) override {
    auto mapping = Mapping(obj.GVK());
    if (!mapping) return std::unexpected(mapping.error());
    if (auto st = CheckNames(obj.metadata.namespace_, obj.metadata.name, true); !st) return st;
    auto body = rest_->Delete()
                    .GroupVersion(mapping->gvk.group, mapping->gvk.version)
                    .Namespace(mapping->namespaced ? obj.metadata.namespace_ : "")
                    .Resource(mapping->resource)
                    .Name(obj.metadata.name)
                    .Do(ctx);
    if (!body) return std::unexpected(body.error());
    return {};
  }

  // Here obj supplies only the kind; the path comes from ns and name, so a default-constructed
  // object can be read into.
  errors::Status Get(const context::Context& ctx, std::string_view ns, std::string_view name,
                     Object& obj) override {
    auto mapping = Mapping(obj.GVK());
    if (!mapping) return std::unexpected(mapping.error());
    // The namespace is dropped before the check for cluster-scoped kinds. GetResource fills in a
    // current namespace without knowing the scope, and it must not affect such a read.
    if (auto st = CheckNames(mapping->namespaced ? ns : "", name, true); !st) return st;
    auto body = rest_->Get()
                    .GroupVersion(mapping->gvk.group, mapping->gvk.version)
                    .Namespace(mapping->namespaced ? std::string(ns) : "")
                    .Resource(mapping->resource)
                    .Name(std::string(name))
                    .Do(ctx);
    return Decode(body, obj);
  }

  // Fetches one page and does not loop. With a limit set, the caller passes the continue token of
  // one answer in the options of the next call to go on.
  errors::Status List(const context::Context& ctx, ObjectList& list,
                      const ListOptions& options) override {
    auto mapping = Mapping(list.GVK());
    if (!mapping) return std::unexpected(mapping.error());
    // A list path has no object name, so the empty name with `named` false leaves only the
    // namespace to be checked.
    if (auto st = CheckNames(mapping->namespaced ? options.namespace_ : "", "", false); !st) {
      return st;
    }
    auto request = rest_->Get()
                       .GroupVersion(mapping->gvk.group, mapping->gvk.version)
                       .Namespace(mapping->namespaced ? options.namespace_ : "")
                       .Resource(mapping->resource);
    // Only parameters that are set are sent. A limit of zero or below adds none, leaving the size
    // of the answer to the server.
    if (!options.label_selector.empty()) request.Param("labelSelector", options.label_selector);
    if (!options.field_selector.empty()) request.Param("fieldSelector", options.field_selector);
    if (options.limit > 0) request.Param("limit", std::to_string(options.limit));
    if (!options.continue_.empty()) request.Param("continue", options.continue_);
    auto body = request.Do(ctx);
    if (!body) return std::unexpected(body.error());
    if (auto st = list.FromJSON(*body); !st) return st;
    // Cleared as in Decode, so that lists and single objects look the same to callers after a
    // read.
    list.api_version.clear();
    list.kind.clear();
    return {};
  }

  // The patch text is sent as given; from obj only the kind, namespace and name are used. On
  // success obj holds the patched object from the answer.
  errors::Status Patch(const context::Context& ctx, Object& obj, PatchType type,
                       std::string_view patch) override {
    auto mapping = Mapping(obj.GVK());
    if (!mapping) return std::unexpected(mapping.error());
    if (auto st = CheckNames(obj.metadata.namespace_, obj.metadata.name, true); !st) return st;
    auto body = rest_->Patch(KubePatchType(type))
                    .GroupVersion(mapping->gvk.group, mapping->gvk.version)
                    .Namespace(mapping->namespaced ? obj.metadata.namespace_ : "")
                    .Resource(mapping->resource)
                    .Name(obj.metadata.name)
                    .Body(std::string(patch))
                    .Do(ctx);
    return Decode(body, obj);
  }

  const api::v1alpha1::Scheme& Scheme() const override { return scheme_; }

 private:
  // Gives the group, version, resource and scope that a path needs. The operations call it first
  // and return its error, so a kind without a mapping causes no request.
  errors::Result<api::v1alpha1::RESTMapping> Mapping(const api::v1alpha1::GroupVersionKind& gvk) {
    return scheme_.MappingFor(gvk);
  }

  // The object as sent: its type header filled from the scheme.
  static std::string WireForm(const Object& obj) {
    // The header is taken from GVK() because Decode clears kind and api_version: an object that
    // was read and is now sent back would otherwise go out without them.
    nlohmann::ordered_json body = obj.ToJSON();
    auto gvk = obj.GVK();
    body["apiVersion"] = gvk.APIVersion();
    body["kind"] = gvk.kind;
    return body.dump();
  }

  // Decodes an answer into a typed object, which keeps no type header (as typed reads do).
  static errors::Status Decode(const errors::Result<json>& body, Object& obj) {
    // The request error is passed on unwrapped, which keeps the API status on it, and obj is left
    // untouched in that case.
    if (!body) return std::unexpected(body.error());
    if (auto st = obj.FromJSON(*body); !st) return st;
    obj.api_version.clear();
    obj.kind.clear();
    return {};
  }

  std::shared_ptr<kube::RestClient> rest_;
  // Held by reference, so the scheme must outlive this client. DefaultScheme, which NewClient
  // passes, is never destroyed.
  const api::v1alpha1::Scheme& scheme_;
};

class crtClientFactory : public CrtClientFactory {
 public:
  // The text is parsed first, then the caller's rate limits replace those in the parsed config
  // before the REST client is made from it. The returned client refers to `scheme` without owning
  // it.
  errors::Result<std::unique_ptr<CrtClient>> NewClient(
      std::string_view kubeconfig, float qps, int burst,
      const api::v1alpha1::Scheme& scheme) override {
    auto config = kube::RestConfigFromKubeConfigText(kubeconfig);
    if (!config) return std::unexpected(config.error());
    config->qps = qps;
    config->burst = burst;
    auto rest = kube::RestClient::New(*config);
    if (!rest) return std::unexpected(rest.error());
    return std::make_unique<crtClient>(std::move(*rest), scheme);
  }
};

// The pair leaves the poll inside a std::any, which accepts only copyable types. That is why the
// members are shared_ptr although the factories return unique_ptr.
struct ClientSet {
  std::shared_ptr<CrtClient> crt;
  std::shared_ptr<RestClient> rest;
};

// Adds to the controller client what a command needs: a default namespace, polling and messages
// that name the object. It expects options_.poller and both members of the set to be non-null,
// which NewClient arranges before constructing it.
class client : public Client {
 public:
  client(context::Context ctx, std::string kubeconfig_path, std::string context_name,
         ClientOptions options, ClientSet set)
      : ctx_(std::move(ctx)),
        kubeconfig_path_(std::move(kubeconfig_path)),
        context_name_(std::move(context_name)),
        options_(std::move(options)),
        set_(std::move(set)) {}

  errors::Status CreateResource(Object& obj, std::string_view name, std::string_view ns) override {
    if (auto st = set_.crt->Create(ctx_, obj); !st) {
      return std::unexpected(gofmt::Errorf("error while creating object for %s %s/%s: %w",
                                           KindInfo(obj), ns, name, st.error()));
    }
    return {};
  }

  errors::Status DeleteResource(Object& obj) override {
    if (auto st = set_.crt->Delete(ctx_, obj); !st) {
      return std::unexpected(gofmt::Errorf("failed to delete %s: %w", obj.TypeName(), st.error()));
    }
    return {};
  }

  CrtClient& GetClientSet() override { return *set_.crt; }

  // The answer can differ from the context this client is bound to, because NewClient switches the
  // context only in memory and never writes the file.
  errors::Result<std::string> GetCurrentKubeContext() override {
    auto config = kube::LoadKubeConfigFile(kubeconfig_path_);
    if (!config) {
      return std::unexpected(gofmt::Errorf("failed to load kubeconfig file from %q: %w",
                                           kubeconfig_path_, config.error()));
    }
    return config->current_context;
  }

  std::string GetCurrentKubeconfigFile() override { return kubeconfig_path_; }

  // Works from the file path and the bound context name on each call, not from the text the
  // clients were built with. A namespace changed in the file is therefore picked up by later
  // calls.
  errors::Result<std::string> GetCurrentNamespace() override {
    kube::LoadingRules rules;
    rules.explicit_path = kubeconfig_path_;
    kube::ConfigOverrides overrides;
    overrides.current_context = context_name_;
    return kube::ClientConfig(rules, overrides).Namespace();
  }

  errors::Status GetResource(Object& obj, std::string_view name, std::string_view ns,
                             const PostVerifyFunc* verify, const PollOptions* poll) override {
    // Resolved once, before any polling: a failure here is returned without a retry, and all
    // attempts read from the same namespace.
    std::string namespace_(ns);
    if (namespace_.empty()) {
      auto current = GetCurrentNamespace();
      if (!current) return std::unexpected(current.error());
      namespace_ = *current;
    }
    // No error is final inside an attempt. With a poll, "not found" is retried just like a failed
    // check, which lets a caller wait for an object that does not exist yet.
    auto attempt = [&]() -> errors::Status {
      if (auto st = set_.crt->Get(ctx_, namespace_, name, obj); !st) return st;
      // Both the pointer and the function are tested, since calling an empty std::function throws
      // std::bad_function_call.
      if (verify != nullptr && *verify) return (*verify)(obj);
      return {};
    };
    if (poll == nullptr) return attempt();
    runtime::log::V(4).Infof("waiting for resource %s of type %s to be up and running", name,
                             obj.TypeName());
    return Poll(*poll, attempt);
  }

  errors::Status GetResourceList(ObjectList& list, std::string_view ns,
                                 const PostVerifyListFunc* verify, const PollOptions* poll,
                                 const ListOptions& options) override {
    std::string namespace_(ns);
    if (namespace_.empty()) {
      auto current = GetCurrentNamespace();
      if (!current) return std::unexpected(current.error());
      namespace_ = *current;
    }
    // The options are copied so that the resolved namespace replaces whatever namespace_ the
    // caller set there. The selectors, limit and continue token are kept.
    ListOptions in_namespace = options;
    in_namespace.namespace_ = namespace_;
    auto attempt = [&]() -> errors::Status {
      if (auto st = set_.crt->List(ctx_, list, in_namespace); !st) return st;
      if (verify != nullptr && *verify) return (*verify)(list);
      return {};
    };
    if (poll == nullptr) return attempt();
    runtime::log::V(4).Infof("waiting for resources type %s to be up and running", list.TypeName());
    return Poll(*poll, attempt);
  }

  RestClient& GetRestClient() override { return *set_.rest; }

  // Does not fall back to the current namespace: an empty namespace_ lists across all namespaces,
  // where GetResourceList would pick one.
  errors::Status ListResources(ObjectList& list, const ListOptions& options) override {
    if (auto st = set_.crt->List(ctx_, list, options); !st) {
      return std::unexpected(gofmt::Errorf("failed to list %s: %w", list.TypeName(), st.error()));
    }
    return {};
  }

  // Each attempt reads the object and then patches it, so a retry starts from a fresh read. The
  // read also fills in the metadata from which Patch builds its path; the caller need not set it.
  // Unlike in GetResource, ns is used as given, so it must be passed for a namespaced kind.
  errors::Status PatchResource(Object& obj, std::string_view name, std::string_view ns,
                               std::string_view patch, PatchType type,
                               const PollOptions* poll) override {
    auto attempt = [&]() -> errors::Status {
      if (auto st = set_.crt->Get(ctx_, ns, name, obj); !st) {
        return std::unexpected(
            gofmt::Errorf("error reading %s %s/%s: %w", KindInfo(obj), ns, name, st.error()));
      }
      if (auto st = set_.crt->Patch(ctx_, obj, type, patch); !st) {
        return std::unexpected(gofmt::Errorf("error while applying patch for %s %s/%s: %w",
                                             KindInfo(obj), ns, name, st.error()));
      }
      return {};
    };
    if (poll == nullptr) return attempt();
    runtime::log::V(6).Infof("Applying patch to resource %s of type %s ...", name, obj.TypeName());
    return Poll(*poll, attempt);
  }

  // The target is decided by obj's own metadata; name and ns appear only in the error message.
  errors::Status UpdateResource(Object& obj, std::string_view name, std::string_view ns) override {
    if (auto st = set_.crt->Update(ctx_, obj); !st) {
      return std::unexpected(gofmt::Errorf("error while updating object for %s %s/%s: %w",
                                           KindInfo(obj), ns, name, st.error()));
    }
    return {};
  }

 private:
  // Adapts a plain status to the poller's getter form. The std::any stays empty because the result
  // is already in the caller's object; a missing error is what marks the attempt as passed.
  errors::Status Poll(const PollOptions& poll, const std::function<errors::Status()>& attempt) {
    auto result = options_.poller->PollImmediateWithGetter(poll.interval, poll.timeout,
                                                           [&]() -> GetterResult {
                                                             auto st = attempt();
                                                             if (!st)
                                                               return {std::any(), st.error()};
                                                             return {std::any(), std::nullopt};
                                                           });
    if (!result) return std::unexpected(result.error());
    return {};
  }

  context::Context ctx_;
  std::string kubeconfig_path_;
  std::string context_name_;
  ClientOptions options_;
  ClientSet set_;
};

}  // namespace

std::shared_ptr<CrtClientFactory> NewCrtClientFactory() {
  return std::make_shared<crtClientFactory>();
}

const api::v1alpha1::Scheme& DefaultScheme() {
  // Allocated once and never deleted, so references kept by clients stay valid even while other
  // statics are being destroyed. Initialising a function-local static is thread-safe, so
  // concurrent first calls register the kinds once.
  static const api::v1alpha1::Scheme* scheme = [] {
    auto* s = new api::v1alpha1::Scheme();
    api::v1alpha1::AddToScheme(*s);
    qmva::project::AddToScheme(*s);
    return s;
  }();
  return *scheme;
}

errors::Result<std::unique_ptr<Client>> NewClient(context::Context ctx,
                                                  const std::string& kubeconfig_path,
                                                  const std::string& context_name,
                                                  ClientOptions options) {
  // The default path is resolved here and stored in the client, so later reads of the file use the
  // same location.
  std::string path = kubeconfig_path.empty() ? kube::DefaultKubeConfigPath() : kubeconfig_path;
  // Only null or zero options are filled in, which lets a caller inject its own poller or
  // factories. The poller must be set by now, as it drives both the build below and the later
  // polls.
  if (!options.poller) options.poller = NewPoller();
  if (!options.crt_client_factory) options.crt_client_factory = NewCrtClientFactory();
  if (!options.rest_client_factory) options.rest_client_factory = NewRestClientFactory();
  if (options.get_client_interval == Duration::zero()) {
    options.get_client_interval = kDefaultGetClientInterval;
  }
  if (options.get_client_timeout == Duration::zero()) {
    options.get_client_timeout = kDefaultGetClientTimeout;
  }

  // Loading happens outside the poll: a kubeconfig that cannot be read fails at once, with its own
  // message instead of "unable to get client".
  auto config = kube::LoadKubeConfigFile(path);
  if (!config) return std::unexpected(errors::Wrap(config.error(), "unable to read kube config"));
  if (!context_name.empty()) config->current_context = context_name;
  // Every attempt and both factories work from this one text, so the two clients agree on server
  // and context even if the file changes during the wait.
  std::string bytes = kube::SerializeKubeConfig(*config);

  bool told = false;
  // The wait can be long: the user hears once, on standard error, what is retried and why.
  auto tell = [&](const errors::Error& err) {
    // std::exchange returns the old value while setting the flag: the first failure sees false and
    // prints, later ones see true and return.
    if (std::exchange(told, true)) return;
    std::cerr << fmt::format(
                     "Cannot create the Kubernetes client yet ({}); retrying every {} for up to "
                     "{}. Press Ctrl-C to stop.\n",
                     err.message(), duration::FormatDuration(options.get_client_interval),
                     duration::FormatDuration(options.get_client_timeout))
              << std::flush;
  };
  auto step = [&]() -> GetterResult {
    auto failed = [&](errors::Error err) -> GetterResult {
      // The message must be printed before the error is moved into the result.
      tell(err);
      return {std::any(), std::move(err)};
    };
    // The parsed config is dropped; this step only gives a bad config its own message before a
    // factory, possibly an injected one, is called.
    if (auto rest_config = kube::RestConfigFromKubeConfigText(bytes); !rest_config) {
      return failed(errors::Wrap(rest_config.error(), "unable to set up rest config"));
    }
    auto crt = options.crt_client_factory->NewClient(bytes, kQPS, kBurst, DefaultScheme());
    if (!crt) return failed(errors::Wrap(crt.error(), "error getting controller client"));
    auto rest = options.rest_client_factory->NewClientFromKubeConfigBytes(ctx, bytes);
    if (!rest) return failed(errors::Wrap(rest.error(), "unable to create rest client"));
    return {std::any(ClientSet{std::shared_ptr<CrtClient>(std::move(*crt)),
                               std::shared_ptr<RestClient>(std::move(*rest))}),
            std::nullopt};
  };
  auto result = options.poller->PollImmediateWithGetter(options.get_client_interval,
                                                        options.get_client_timeout, step);
  if (!result) return std::unexpected(errors::Wrap(result.error(), "unable to get client"));
  // Relies on the poller handing back the step's value unchanged. A std::any holding another type
  // would make the cast throw std::bad_any_cast.
  auto set = std::any_cast<ClientSet>(std::move(*result));
  // The context is moved only now because the step above captures it by reference. The name is
  // stored as given: if empty, later namespace lookups carry no context name.
  return std::make_unique<client>(std::move(ctx), path, context_name, std::move(options),
                                  std::move(set));
}

}  // namespace vuvedu::kubeclient
