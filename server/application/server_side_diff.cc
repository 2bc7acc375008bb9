// ServerSideDiff: the caller's live states against its target manifests, each target applied
// to the destination as a server-side dry run. The service checks both sides before the first
// dry run, since the dry run goes out with the destination's own credentials.
#include <nlohmann/json.hpp>

#include "common/common.h"
#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "server/application/internal.h"
#include "server/cache/cache.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"
#include "util/vorn/diff/state_diff.h"

namespace vuvedu::server::application {

namespace {

// Kubernetes tracks field ownership in server-side apply by manager name. The diff is configured
// with this one name, so another value would have ownership judged for a different writer.
constexpr char kControllerFieldManager[] = "vuvedu-controller";

using OptionalObject = std::optional<nlohmann::json>;

// The four parts that tell one object from another here. The API version is left out, so one
// object written under two versions of the same group still compares equal.
struct ObjectIdentity {
  std::string group, kind, ns, name;
  // Text for error messages. Empty parts keep their slashes: ConfigMap web in namespace default
  // gives "/ConfigMap/default/web", and a cluster-scoped object shows two slashes before its name.
  std::string Text() const { return group + "/" + kind + "/" + ns + "/" + name; }
  bool operator==(const ObjectIdentity&) const = default;
};

// Taken from the fields the caller filled in, so it is a claim until it has been compared with an
// object's own identity.
ObjectIdentity IdentityOf(const v1alpha1::ResourceDiff& entry) {
  return {entry.group, entry.kind, entry.namespace_, entry.name};
}

// Taken from the object's own content. Comparing it with the entry's identity is what ties a
// manifest to the entry it came with.
ObjectIdentity IdentityOf(const nlohmann::json& object) {
  const auto gvk = kube::GroupVersionKindOf(object);
  return {gvk.group, gvk.kind, kube::NamespaceOf(object), kube::NameOf(object)};
}

// The core group is written as the empty string, so a kind named Secret in another API group does
// not match and its states are not masked.
bool IsCoreSecretIdentity(const ObjectIdentity& id) {
  return id.kind == "Secret" && id.group.empty();
}

errors::Error PermissionDenied(std::string message) {
  return errors::Error(errors::Code::kPermissionDenied, std::move(message));
}

// The live entries as objects, each checked against its entry and against the application's
// managed resources.
errors::Result<std::vector<OptionalObject>> LiveObjects(
    const std::vector<v1alpha1::ResourceDiff>& entries,
    const std::vector<v1alpha1::ResourceDiff>& managed, const std::string& app_name) {
  // Tuples serve as keys because std::set needs an ordering, while ObjectIdentity defines equality
  // alone.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> managed_keys;
  for (const auto& m : managed) managed_keys.emplace(m.group, m.kind, m.namespace_, m.name);
  std::vector<OptionalObject> lives;
  lives.reserve(entries.size());
  for (const auto& entry : entries) {
    // No live state means the object does not exist yet. The slot is kept, empty, so that index i
    // still refers to entries[i]. The managed lookup is skipped here, which leaves it to the
    // caller to check the target as a creation.
    if (entry.live_state.empty() || entry.live_state == "null") {
      lives.emplace_back();
      continue;
    }
    // With false as the last argument the parser returns a discarded value instead of throwing.
    // The object test also turns away valid JSON such as an array or a number, which has no
    // identity to read.
    nlohmann::json object = nlohmann::json::parse(entry.live_state, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      return errors::Fail(gofmt::Errorf("error unmarshaling live state for %s/%s: %w", entry.kind,
                                        entry.name, errors::Error("not a JSON object")));
    }
    // All four parts must agree, or the state of one object could be passed off under the entry of
    // another. The order of the tests decides which mismatch is reported when several apply.
    const ObjectIdentity got = IdentityOf(object);
    auto mismatch = [&](const char* what, const std::string& want, const std::string& have) {
      return errors::Fail(InvalidArgumentError(
          gofmt::Sprintf("%s mismatch: expected %s, got %s for live resource %s/%s/%s", what, want,
                         have, entry.group, entry.kind, entry.name)));
    };
    if (got.name != entry.name) return mismatch("name", entry.name, got.name);
    if (got.ns != entry.namespace_) return mismatch("namespace", entry.namespace_, got.ns);
    if (got.group != entry.group) return mismatch("group", entry.group, got.group);
    if (got.kind != entry.kind) return mismatch("kind", entry.kind, got.kind);
    // By now the entry and the object carry the same identity, so looking up the entry's fields
    // vouches for the object too.
    if (!managed_keys.contains({entry.group, entry.kind, entry.namespace_, entry.name})) {
      return errors::Fail(
          PermissionDenied(gofmt::Sprintf("%s/%s %s not found as part of application %s",
                                          entry.group, entry.kind, entry.name, app_name)));
    }
    lives.push_back(std::move(object));
  }
  return lives;
}

}  // namespace

errors::Result<appsvc::ApplicationServerSideDiffResponse> Server::ServerSideDiff(
    const context::Context& ctx, const appsvc::ApplicationServerSideDiffQuery& q) const {
  // Reading the application needs the get permission, and a refusal ends the request before any
  // credentials of the destination are looked up.
  auto got =
      GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace, q.app_name);
  if (!got) return errors::Fail(gofmt::Errorf("error getting application: %w", got.error()));
  const auto& [app, project] = *got;
  if (!o_.kubectl) return errors::Fail("no cluster access is configured");

  // Of the settings only the tracking method is needed: read alone, it does not depend on the
  // rest of the settings being complete (the server's signature, for one).
  auto tracking = o_.settings_mgr->GetTrackingMethod();
  if (!tracking)
    return errors::Fail(gofmt::Errorf("error getting VuveDU settings: %w", tracking.error()));
  auto overrides = o_.settings_mgr->GetResourceOverrides();
  if (!overrides) {
    return errors::Fail(gofmt::Errorf("error getting resource overrides: %w", overrides.error()));
  }
  // Kept for the whole call: it supplies the connection settings here and is the cluster that the
  // project rules are tested against further down.
  auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, *o_.db);
  if (!cluster)
    return errors::Fail(gofmt::Errorf("error getting destination cluster: %w", cluster.error()));
  auto raw = cluster->RawRestConfig();
  if (!raw)
    return errors::Fail(gofmt::Errorf("error getting cluster raw REST config: %w", raw.error()));
  auto config = v1alpha1::KubeRestConfig(*raw);
  if (!config) {
    return errors::Fail(gofmt::Errorf("error getting cluster raw REST config: %w", config.error()));
  }
  auto schema = o_.kubectl->LoadOpenAPISchema(*config);
  if (!schema)
    return errors::Fail(gofmt::Errorf("failed to get OpenAPI schema: %w", schema.error()));
  auto applier = o_.kubectl->ManageServerSideDiffDryRuns(*config, schema->document);
  if (!applier) {
    return errors::Fail(
        gofmt::Errorf("error creating server-side dry run applier: %w", applier.error()));
  }
  // The applier's kubeconfig holds the destination's credentials: it goes on every way out.
  struct CleanupOnReturn {
    engine::kubectl::CleanupFunc cleanup;
    // Runs on every return after this point. The function is tested first because calling an empty
    // std::function throws, which in a destructor would end the process.
    ~CleanupOnReturn() {
      if (cleanup) cleanup();
    }
  } cleanup_on_return{std::move(applier->cleanup)};
  // Declared after the clean-up guard, so it is destroyed first and the kubeconfig is removed
  // last. Keep that order when moving these lines.
  auto runner = engine::diff::NewK8sServerSideDryRunner(applier->operations);

  auto label_key = o_.settings_mgr->GetAppInstanceLabelKey();
  if (!label_key) {
    return errors::Fail(
        gofmt::Errorf("error getting app instance label key: %w", label_key.error()));
  }
  // Changes made by mutating webhooks are left out of the diff by default. The annotation option
  // turns them in: include_webhook becomes true and the builder below is then told not to ignore
  // them.
  const bool include_webhook = engine::sync::resource::HasOption(
      app.GetAnnotation(std::string(::vuvedu::common::kAnnotationCompareOptions)),
      "IncludeMutationWebhook=true");
  std::map<std::string, v1alpha1::ResourceOverride> overrides_copy = *overrides;
  auto diff_config =
      vorn::diff::NewDiffConfigBuilder()
          .WithDiffSettings(app.spec.ignore_differences, std::move(overrides_copy), false, {})
          .WithTracking(*label_key, *tracking)
          .WithNoCache()
          .WithManager(kControllerFieldManager)
          .WithServerSideDiff(true)
          .WithServerSideDryRunner(runner)
          .WithGVKParser(schema->parser)
          .WithIgnoreMutationWebhook(!include_webhook)
          .Build();
  if (!diff_config) {
    return errors::Fail(gofmt::Errorf("error building diff config: %w", diff_config.error()));
  }

  // Filled by the cache read below and used to decide which live entries belong to the
  // application.
  std::vector<v1alpha1::ResourceDiff> managed;
  // The wrapper decides when the read runs, so the lambda starts from an empty list each time.
  // Without the clear, a repeated read could mix in entries from an earlier one.
  auto read = GetCachedAppState(ctx, app, [&]() -> errors::Status {
    if (!o_.cache) return errors::Fail("no application state cache is configured");
    managed.clear();
    return o_.cache->GetAppManagedResources(app.InstanceName(o_.ns), &managed);
  });
  if (!read)
    return errors::Fail(gofmt::Errorf("error getting managed resources: %w", read.error()));

  // Everything below is checked before the first dry run.
  if (q.target_manifests.size() > q.live_resources.size()) {
    return errors::Fail(InvalidArgumentError(
        "invalid request: every target manifest needs a live resource at the same index"));
  }
  // All live entries are checked, also those beyond the last target, so one bad extra entry fails
  // the whole request.
  auto lives = LiveObjects(q.live_resources, managed, app.metadata.name);
  if (!lives) return errors::Fail(lives.error());
  // Can only shrink, given the count check above. It drops the extra live entries so that both
  // lists have the same length for the diff.
  lives->resize(q.target_manifests.size());
  std::vector<OptionalObject> targets;
  targets.reserve(q.target_manifests.size());
  for (size_t i = 0; i < q.target_manifests.size(); ++i) {
    auto target = v1alpha1::UnmarshalToUnstructured(q.target_manifests[i]);
    if (!target) {
      return errors::Fail(gofmt::Errorf("error unmarshaling target manifest %d: %w",
                                        static_cast<int>(i), target.error()));
    }
    targets.push_back(std::move(*target));
  }
  // Lets the project rules look up the project's own clusters. It runs on a background context, so
  // cancelling the request does not cancel this lookup.
  v1alpha1::ClusterLookup project_clusters =
      [this](const std::string& name) -> errors::Result<std::vector<v1alpha1::Cluster>> {
    return o_.db->GetProjectClusters(context::Background(), name);
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    // A manifest that decoded to nothing has no object to name or to create, so there is nothing
    // to check against the entry or the project.
    if (!targets[i]) continue;
    const nlohmann::json& target = *targets[i];
    const ObjectIdentity entry = IdentityOf(q.live_resources[i]);
    const ObjectIdentity named = IdentityOf(target);
    // The dry run acts on the object the target names, while the checks so far were made on the
    // entry. Requiring equality carries them over. The namespace must match as written: an empty
    // one does not equal "default".
    if (named != entry) {
      return errors::Fail(InvalidArgumentError(
          gofmt::Sprintf("target manifest %d names %s, not the live resource %s",
                         static_cast<int>(i), named.Text(), entry.Text())));
    }
    // An object with a live state was already found among the managed resources. Without one
    // nothing has vouched for it, so the project's rules on kind, name, namespace and destination
    // decide.
    if (!(*lives)[i]) {
      auto permitted = project.IsResourcePermitted(named.group, named.kind, named.name, named.ns,
                                                   &*cluster, project_clusters);
      if (!permitted) return errors::Fail(permitted.error());
      if (!*permitted) {
        return errors::Fail(PermissionDenied(
            gofmt::Sprintf("resource %s of target manifest %d is not permitted in project %s",
                           named.Text(), static_cast<int>(i), project.metadata.name)));
      }
    }
  }

  // One flag per pair, set when the entry, the target or the live object is a core Secret. A
  // single match masks both sides of the result.
  std::vector<bool> secret(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    secret[i] = IsCoreSecretIdentity(IdentityOf(q.live_resources[i])) ||
                (targets[i] && IsCoreSecretIdentity(IdentityOf(*targets[i]))) ||
                ((*lives)[i] && IsCoreSecretIdentity(IdentityOf(*(*lives)[i])));
  }
  // The results are read back by index below, so result i belongs to q.live_resources[i] and
  // secret[i].
  auto diffs = vorn::diff::StateDiffs(*lives, targets, **diff_config);
  if (!diffs) return errors::Fail(gofmt::Errorf("error performing state diffs: %w", diffs.error()));

  const std::set<std::string> sensitive = o_.settings_mgr->GetSensitiveAnnotations();
  std::map<std::string, bool> hide;
  for (const auto& key : sensitive) hide[key] = true;
  appsvc::ApplicationServerSideDiffResponse out;
  out.items.reserve(diffs->diffs.size());
  for (size_t i = 0; i < diffs->diffs.size(); ++i) {
    auto& result = diffs->diffs[i];
    const auto& entry = q.live_resources[i];
    // The identity, hook flag and resource version are copied from the caller's entry. The two
    // states come from the diff and are moved out of it, so result must not be read for them
    // again.
    v1alpha1::ResourceDiff item{.group = entry.group,
                                .kind = entry.kind,
                                .namespace_ = entry.namespace_,
                                .name = entry.name,
                                .target_state = std::move(result.predicted_live),
                                .live_state = std::move(result.normalized_live),
                                .hook = entry.hook,
                                .resource_version = entry.resource_version,
                                .modified = result.modified};
    // The states are text at this point and have to be parsed again to be masked. Any failure here
    // fails the whole response, so an unmasked state is not returned in its place.
    if (secret[i]) {
      auto predicted = v1alpha1::UnmarshalToUnstructured(item.target_state);
      if (!predicted) {
        return errors::Fail(gofmt::Errorf(
            "error unmarshaling predicted live for secret masking: %w", predicted.error()));
      }
      auto normalized = v1alpha1::UnmarshalToUnstructured(item.live_state);
      if (!normalized) {
        return errors::Fail(gofmt::Errorf(
            "error unmarshaling normalized live for secret masking: %w", normalized.error()));
      }
      // Both sides go in together, which lets differing values stay distinguishable after masking.
      auto masked = engine::diff::HideSecretData(*predicted, *normalized, hide);
      if (!masked) return errors::Fail(masked.error());
      // A side that does not exist has no masked object, and its text is left as it was.
      if (masked->first) item.target_state = masked->first->dump();
      if (masked->second) item.live_state = masked->second->dump();
    }
    out.modified = out.modified || item.modified;
    out.items.push_back(std::move(item));
  }
  log::Infof("ServerSideDiff completed with %d results, overall modified: %t",
             static_cast<int>(out.items.size()), out.modified);
  return out;
}

void Server::RegisterServerSideDiff(grpc::Registry& registry) {
  // The handler keeps a pointer to this server, which must therefore outlive the registry's use of
  // it.
  registry.Unary(appsvc::kServerSideDiff,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationServerSideDiffQuery& q) {
                   return ServerSideDiff(call.context(), q);
                 });
}

}  // namespace vuvedu::server::application
