/*
 * Implements operations on single cluster objects, API discovery, version conversion and the setup
 * of longer-lived resource operations. The single-object methods go through SingleObject, which
 * builds clients from the given config and finds the resource by discovery, so no connection is
 * kept between calls. The Manage methods write the config to a temporary kubeconfig, and hand back
 * the operations object together with a function that deletes the file. RunAllAsync is independent
 * of these and runs indexed actions on a bounded number of threads.
 */
#include "engine/pkg/utils/kube/kubectl/kubectl.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/pkg/utils/io/io.h"
#include "engine/pkg/utils/kube/kube.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/kube/rest.h"
#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::kubectl {

using nlohmann::json;
namespace k = vuvedu::kube;

namespace {

class NoFilter : public ResourceFilter {
 public:
  bool IsExcludedResource(const std::string&, const std::string&,
                          const std::string&) const override {
    return false;
  }
};

// Holds the client next to the handle made from it, so that both last until the caller's request
// is done.
struct Single {
  std::shared_ptr<k::DynamicClient> dynamic;
  k::ResourceClient handle;
};

// The clients and resource handle of a single-object operation.
errors::Result<Single> SingleObject(const context::Context& ctx, const k::RestConfig& config,
                                    const k::GroupVersionKind& gvk, const std::string& ns,
                                    std::string_view verb) {
  auto dynamic = k::DynamicClient::New(config);
  if (!dynamic)
    return errors::Fail(errors::Wrap(dynamic.error(), "failed to create dynamic client"));
  auto rest = k::RestClient::New(config);
  if (!rest) return errors::Fail(errors::Wrap(rest.error(), "failed to create discovery client"));
  k::Discovery discovery(*rest);
  // Discovery turns the kind into a resource and checks that it offers `verb`, so an unsupported
  // operation fails here, before the request itself. It costs extra requests on each call.
  auto resource = kube::ServerResourceForGroupVersionKind(ctx, discovery, gvk, verb);
  if (!resource) return errors::Fail(errors::Wrap(resource.error(), "failed to get api resource"));
  // API paths use the resource name, not the kind: "Deployment" in apps/v1 becomes "deployments".
  k::GroupVersionResource gvr{gvk.group, gvk.version, resource->name};
  return Single{*dynamic, kube::ToResourceInterface(**dynamic, *resource, gvr, ns)};
}

void SetKindName(tracing::ScopedSpan& span, const k::GroupVersionKind& gvk,
                 const std::string& name) {
  span->SetBaggageItem("kind", gvk.kind);
  span->SetBaggageItem("name", name);
}

// "v1.31.4" of a git version such as "v1.31.4+k3s1".
errors::Result<std::string> ParseGenericVersion(std::string_view text) {
  // For " v1.31.4+k3s1" this skips the space and the "v", collects "1", "31" and "4", stops at "+"
  // and returns "v1.31.4".
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == 'v') ++i;
  std::vector<std::string> fields;
  while (true) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Only the first round can end here, when the text does not start with a number; later rounds
    // begin after a dot that is known to precede a digit.
    if (i == start) break;
    std::string field(text.substr(start, i - start));
    // Looks at the first component only. A lone "0" passes, while "01" is refused.
    if (fields.empty() && field.size() > 1 && field[0] == '0') {
      return errors::Fail("illegal zero-prefixed version component \"{}\" in \"{}\"", field, text);
    }
    fields.push_back(field);
    // The dot is consumed only if a digit follows, so "1.31.x" gives "v1.31" and a trailing dot is
    // ignored.
    if (i < text.size() && text[i] == '.' && i + 1 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
      continue;
    }
    break;
  }
  // A major version alone, such as "v1", is not enough, and text without a leading number ends
  // here too.
  if (fields.size() < 2) return errors::Fail("could not parse \"{}\" as version", text);
  std::string out = "v";
  for (size_t f = 0; f < fields.size(); ++f) out += (f > 0 ? "." : "") + fields[f];
  return out;
}

}  // namespace

// The local static is constructed once, even with concurrent callers, and the reference stays
// valid after the call. The filter has no state, so it can be shared freely.
const ResourceFilter& NoopFilter() {
  static const NoFilter filter;
  return filter;
}

// Changes nothing but apiVersion and then checks the result against the target definition; no
// field is renamed or moved. Conversion therefore succeeds only between registered versions whose
// fields fit the object as it stands.
errors::Result<json> KubectlCmd::ConvertToVersion(const json& object, const std::string& group,
                                                  const std::string& version) const {
  k::GroupVersionKind gvk = k::GroupVersionKindOf(object);
  tracing::ScopedSpan span(*tracer_, "ConvertToVersion");
  span->SetBaggageItem("from", gvk.GV().String());
  span->SetBaggageItem("to", k::GroupVersion{group, version}.String());
  // Comes before the registry checks, so a custom resource, whose kind is not registered, still
  // passes when it already has the wanted version.
  if (gvk.group == group && gvk.version == version) return json(object);
  if (!scheme::IsKnownKind(gvk)) {
    return errors::Fail(errors::Wrap(
        errors::New("no kind \"{}\" is registered for version \"{}\"", gvk.kind, gvk.GV().String()),
        "failed to convert to version using internal group versioner"));
  }
  k::GroupVersionKind target{group, version, gvk.kind};
  if (!scheme::IsKnownKind(target)) {
    return errors::Fail(errors::Wrap(errors::New("no kind \"{}\" is registered for version \"{}\"",
                                                 gvk.kind, target.GV().String()),
                                     "failed to convert to version"));
  }
  // Built-in versions of a kind share their fields where they convert; the object must fit
  // the target version's definition.
  json converted = object;
  converted["apiVersion"] = target.APIVersion();
  // The decoded value is not used, only whether decoding succeeds: an object that does not fit the
  // target version gives an error instead of a changed copy.
  if (auto fits = scheme::DecodeStrict(converted); !fits) {
    return errors::Fail(errors::Wrap(fits.error(), "failed to convert to version"));
  }
  return converted;
}

// `name` is used only for the trace; the name of the created object comes from `object`.
errors::Result<json> KubectlCmd::CreateResource(const context::Context& ctx,
                                                const k::RestConfig& config,
                                                const k::GroupVersionKind& gvk,
                                                const std::string& name, const std::string& ns,
                                                const json& object, const k::WriteOptions& options,
                                                const std::string& subresource) const {
  tracing::ScopedSpan span(*tracer_, "CreateResource");
  SetKindName(span, gvk, name);
  auto single = SingleObject(ctx, config, gvk, ns, "create");
  if (!single) return std::unexpected(single.error());
  return single->handle.Create(ctx, object, options, subresource);
}

errors::Status KubectlCmd::DeleteResource(const context::Context& ctx, const k::RestConfig& config,
                                          const k::GroupVersionKind& gvk, const std::string& name,
                                          const std::string& ns,
                                          const k::DeleteOptions& options) const {
  tracing::ScopedSpan span(*tracer_, "DeleteResource");
  SetKindName(span, gvk, name);
  auto single = SingleObject(ctx, config, gvk, ns, "delete");
  if (!single) return std::unexpected(single.error());
  k::DeleteOptions sent = options;
  // An empty policy would leave the choice to the server. Foreground keeps the object visible
  // until the dependents that block its deletion are gone, so its absence shows that they are gone
  // as well.
  if (sent.propagation_policy.empty()) sent.propagation_policy = "Foreground";
  return single->handle.Delete(ctx, name, sent);
}

// Lists the resources that can be both listed and watched, less those the filter excludes. One
// group version that cannot be read does not fail the call as long as another can; failing to get
// the group list does.
errors::Result<std::vector<APIResourceInfo>> KubectlCmd::GetAPIResources(
    const k::RestConfig& config, bool preferred, const ResourceFilter& filter) const {
  tracing::ScopedSpan span(*tracer_, "GetAPIResources");
  auto rest = k::RestClient::New(config);
  if (!rest) return errors::Fail(errors::Wrap(rest.error(), "failed to create discovery client"));
  k::Discovery discovery(*rest);
  // The method takes no context, so the caller has no way to cancel these requests.
  context::Context ctx;
  auto groups = discovery.ServerGroups(ctx);
  if (!groups) {
    return errors::Fail(errors::Wrap(
        groups.error(), "failed to discover server resources, zero resources returned"));
  }
  std::vector<k::APIResourceList> lists;
  std::vector<std::string> failed;
  std::optional<errors::Error> first_failure;
  // Notes a failure and returns, so that the remaining group versions are still read. Only the
  // first error is kept as the cause, but all failed names are collected for the message.
  auto read = [&](const std::string& gv, bool drop_subresources) {
    auto list = discovery.ServerResourcesForGroupVersion(ctx, gv);
    if (!list) {
      failed.push_back(gv);
      if (!first_failure) first_failure = list.error();
      return;
    }
    if (drop_subresources) {
      std::erase_if(list->resources, [](const k::APIResource& r) { return r.IsSubresource(); });
    }
    lists.push_back(std::move(*list));
  };
  // The preferred mode reads one version per group and drops subresources such as "pods/status".
  // The other mode reads all versions, so one kind can appear several times in the result, once
  // for each version that serves it.
  for (const auto& group : *groups) {
    if (preferred) {
      read(group.preferred_version, true);
    } else {
      for (const auto& gv : group.versions) read(gv, false);
    }
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& gv : failed) names += (names.empty() ? "" : ", ") + gv;
    auto err = errors::Wrap(*first_failure,
                            "unable to retrieve the complete list of server APIs: {}", names);
    // If one of three group versions fails, the other two are returned as a success and the gap is
    // visible only in the log. Callers must not take a kind's absence from the result as proof
    // that the cluster lacks it.
    if (lists.empty()) {
      return errors::Fail(
          errors::Wrap(err, "failed to discover server resources, zero resources returned"));
    }
    log_.Error(err, "Partial success when performing preferred resource discovery");
  }
  std::vector<APIResourceInfo> out;
  for (const auto& list : lists) {
    k::GroupVersion gv = k::ParseGroupVersion(list.group_version);
    for (const auto& resource : list.resources) {
      if (filter.IsExcludedResource(gv.group, resource.kind, config.host)) continue;
      // A resource must offer both verbs. This drops create-only ones such as
      // subjectaccessreviews.
      if (!kube::IsSupportedVerb(resource, "list") || !kube::IsSupportedVerb(resource, "watch")) {
        continue;
      }
      // "v1" and "apps/v1" pass, "a/b/c" does not. One such name fails the whole call, but only if
      // a resource under it got through the two filters above.
      if (std::count(list.group_version.begin(), list.group_version.end(), '/') > 1) {
        return errors::Fail("failed to parse group version \"{}\": unexpected GroupVersion string",
                            list.group_version);
      }
      out.push_back(APIResourceInfo{
          {gv.group, resource.kind}, resource, {gv.group, gv.version, resource.name}});
    }
  }
  return out;
}

errors::Result<json> KubectlCmd::GetResource(const context::Context& ctx,
                                             const k::RestConfig& config,
                                             const k::GroupVersionKind& gvk,
                                             const std::string& name, const std::string& ns) const {
  tracing::ScopedSpan span(*tracer_, "GetResource");
  SetKindName(span, gvk, name);
  auto single = SingleObject(ctx, config, gvk, ns, "get");
  if (!single) return std::unexpected(single.error());
  return single->handle.Get(ctx, name);
}

// Passes default patch options, so a caller can set neither a dry run nor a field manager through
// this method.
errors::Result<json> KubectlCmd::PatchResource(const context::Context& ctx,
                                               const k::RestConfig& config,
                                               const k::GroupVersionKind& gvk,
                                               const std::string& name, const std::string& ns,
                                               k::PatchType type, const std::string& patch,
                                               const std::string& subresource) const {
  tracing::ScopedSpan span(*tracer_, "PatchResource");
  SetKindName(span, gvk, name);
  auto single = SingleObject(ctx, config, gvk, ns, "patch");
  if (!single) return std::unexpected(single.error());
  return single->handle.Patch(ctx, name, type, patch, {}, subresource);
}

errors::Result<std::string> KubectlCmd::GetServerVersion(const k::RestConfig& config) const {
  tracing::ScopedSpan span(*tracer_, "GetServerVersion");
  auto rest = k::RestClient::New(config);
  if (!rest) return errors::Fail(errors::Wrap(rest.error(), "failed to create discovery client"));
  k::Discovery discovery(*rest);
  auto version = discovery.ServerVersion(context::Context());
  if (!version) return errors::Fail(errors::Wrap(version.error(), "failed to get server version"));
  std::string git = jsonread::String(*version, "gitVersion");
  // Build suffixes are cut off here, so the result is suited to comparing versions but not to
  // identifying a distribution. An empty git version is reported as a parse error.
  auto parsed = ParseGenericVersion(git);
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "failed to parse server version"));
  return parsed;
}

errors::Result<OpenAPISchema> KubectlCmd::LoadOpenAPISchema(const k::RestConfig& config) const {
  auto rest = k::RestClient::New(config);
  if (!rest) return errors::Fail(errors::Wrap(rest.error(), "failed to create discovery client"));
  k::Discovery discovery(*rest);
  auto document = discovery.OpenAPISchema(context::Context());
  if (!document) {
    return errors::Fail(errors::Wrap(document.error(), "error getting openapi resources"));
  }
  // The document is moved into shared, immutable storage so that the parser and the returned
  // schema can use one copy of it.
  auto shared = std::make_shared<const json>(std::move(*document));
  auto parser = kube::NewGVKParser(shared);
  if (!parser) return std::unexpected(parser.error());
  return OpenAPISchema{shared, *parser};
}

// Prepares what both Manage methods need. On success the temporary kubeconfig remains on disk and
// the caller has to delete it; if writing it fails, it is removed here.
errors::Result<OperationsFields> KubectlCmd::Manage(const k::RestConfig& config,
                                                    std::shared_ptr<const json> schema) const {
  auto path = engine::io::CreateTempFile();
  if (!path) {
    return errors::Fail(errors::Wrap(path.error(), "failed to generate temp file for kubeconfig"));
  }
  if (auto st = kube::WriteKubeConfig(config, "", *path); !st) {
    engine::io::DeleteFile(*path);
    return errors::Fail(errors::Wrap(st.error(), "failed to write kubeconfig"));
  }
  // The braces fill the members by position, so their order must match the struct. The empty pair
  // is `fact`, which the lines below complete.
  OperationsFields fields{config, log_, tracer_, on_kubectl_run_, {}, std::move(schema)};
  fields.fact.kubeconfig_path = *path;
  fields.fact.impersonate.user_name = config.impersonate.user_name;
  fields.fact.impersonate.uid = config.impersonate.uid;
  fields.fact.impersonate.groups = config.impersonate.groups;
  fields.fact.qps = config.qps;
  fields.fact.burst = config.burst;
  return fields;
}

errors::Result<Managed<ResourceOperations>> KubectlCmd::ManageResources(
    const k::RestConfig& config, std::shared_ptr<const json> schema) const {
  auto fields = Manage(config, std::move(schema));
  if (!fields) return std::unexpected(fields.error());
  // Copied before the move below, after which `fields` can no longer be relied on for the path.
  std::string path = fields->fact.kubeconfig_path;
  // The paired function deletes the kubeconfig that the operations were given, so it must not run
  // until they are finished.
  return Managed<ResourceOperations>{NewResourceOperations(std::move(*fields)),
                                     [path] { engine::io::DeleteFile(path); }};
}

errors::Result<Managed<ServerSideDiffDryRunApplier>> KubectlCmd::ManageServerSideDiffDryRuns(
    const k::RestConfig& config, std::shared_ptr<const json> schema) const {
  auto fields = Manage(config, std::move(schema));
  if (!fields) return std::unexpected(fields.error());
  // Taken before `fields` is moved from, for the cleanup function that deletes the kubeconfig.
  std::string path = fields->fact.kubeconfig_path;
  return Managed<ServerSideDiffDryRunApplier>{NewServerSideDiffDryRunApplier(std::move(*fields)),
                                              [path] { engine::io::DeleteFile(path); }};
}

errors::Result<std::shared_ptr<k::DynamicClient>> KubectlCmd::NewDynamicClient(
    const k::RestConfig& config) const {
  return k::DynamicClient::New(config);
}

// Runs action(0) to action(count - 1) on up to `parallelism` threads and blocks until the started
// ones are done. The actions run concurrently, so `action` must allow simultaneous calls.
errors::Status RunAllAsync(int count, const std::function<errors::Status(int)>& action,
                           int parallelism) {
  // Zero or less means one thread per action: count 3 with parallelism 0 gives 3 threads, and so
  // does parallelism 10. A count of 0 gives no threads and success.
  if (parallelism <= 0 || parallelism > count) parallelism = count;
  std::mutex mu;
  std::optional<errors::Error> first;
  std::atomic<bool> cancelled{false};
  std::atomic<int> next{0};
  // Each worker takes the indexes in order until they run out or an action has failed.
  auto work = [&] {
    // The atomic increment gives each index to one worker only. A failure stops further indexes
    // from being taken, but actions already running finish, and some indexes may never run.
    for (int i; !cancelled && (i = next++) < count;) {
      if (auto st = action(i); !st) {
        std::lock_guard lock(mu);
        // Keeps the failure recorded first in time, which need not be the one with the lowest
        // index; later ones are dropped.
        if (!first) first = st.error();
        cancelled = true;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parallelism);
  // Starting threads also stops once an early action has failed.
  for (int w = 0; w < parallelism && !cancelled; ++w) threads.emplace_back(work);
  // The workers refer to local variables, so they must end before this function returns. After the
  // joins `first` can be read without the lock.
  for (auto& t : threads) t.join();
  if (first) return errors::Fail(*first);
  return {};
}

}  // namespace vuvedu::engine::kubectl
