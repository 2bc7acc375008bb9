// The service frame (checks, audit events, the broadcaster) and the reads: Get, List,
// ResourceTree and ListResourceEvents.
#include "server/applicationset/applicationset.h"

#include <algorithm>

#include "platform/keylock/keylock.h"
#include "platform/kube/status.h"
#include "server/applicationset/internal.h"
#include "server/servicekit/writes.h"
#include "util/gofmt/gofmt.h"
#include "util/security/security.h"
#include "util/session/session.h"
#include "util/vorn/audit.h"

namespace vuvedu::server::applicationset {

// AppSets hands this to the dynamic client. The third field is the lower-case plural that appears
// in request paths, not the kind: ResourceTree has to write "ApplicationSet" in its parent
// reference.
const kube::GroupVersionResource kApplicationSetsResource{"dovivudu.re", "v1alpha1",
                                                          "applicationsets"};

// Turns an untyped cache object into the typed set. Callers treat a failure differently: the
// informer callback skips the object, while the lookup of one set and List answer with the error.
errors::Result<v1alpha1::ApplicationSet> DecodeAppSet(const nlohmann::json& object) {
  return codec::FromJSONValue<v1alpha1::ApplicationSet>(object);
}

// Members are initialized in declaration order with o_ first, so rbac_ must read o_.enf; by then
// `options` has been moved from.
Server::Server(ServerOptions options)
    : o_(std::move(options)),
      rbac_(o_.enf),
      broadcast_(std::make_unique<Broadcast>()),
      watches_(std::make_shared<Watches>()) {
  // ProjectLock() dereferences the pointer without a check, so it has to be set from here on. A
  // lock made here is shared with nobody, so it orders only this service's own calls.
  if (!o_.project_lock) o_.project_lock = std::make_shared<keylock::KeyLock>();
  // Without this client audit_logger_ stays null, which LogAppSetEvent takes as "record nothing".
  if (o_.k8s_client) {
    audit_logger_ = std::make_unique<vorn::AuditLogger>(o_.k8s_client, o_.ns, "vuvedu-server",
                                                        o_.enabled_event_reasons);
  }
  // Registration comes last because the handler is given broadcast_->handler, which the
  // initializer list has already built.
  if (o_.appset_informer != nullptr) {
    informer_handler_ = o_.appset_informer->AddEventHandler(
        broadcast::InformerHandler<v1alpha1::ApplicationSet, AppSetEventRecord>(
            broadcast_->handler,
            [](const nlohmann::json& object) -> std::optional<v1alpha1::ApplicationSet> {
              auto set = DecodeAppSet(object);
              // An informer callback has no caller to hand an error to, so an object that does not
              // decode is reported as no set at all.
              if (!set) return std::nullopt;
              return std::move(*set);
            }));
  }
}

Server::~Server() {
  // The open watches end first, then the broadcaster is taken off the informer. The informer
  // outlives this object, so the registration must be removed here, while the members still exist.
  watches_->StopAll();
  // informer_handler_ starts at 0 and changes only on registration, so 0 means there is nothing to
  // remove.
  if (o_.appset_informer != nullptr && informer_handler_ != 0) {
    o_.appset_informer->RemoveEventHandler(informer_handler_);
  }
}

// Each handler captures `this`, so the service must outlive the registry's last call. The unary
// methods need only the call's context.
void Server::Register(grpc::Registry& registry) {
  registry.Unary(setsvc::kGet,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetGetQuery& q) {
                   return Get(call.context(), q);
                 });
  registry.Unary(setsvc::kList,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetListQuery& q) {
                   return List(call.context(), q);
                 });
  registry.Unary(setsvc::kCreate,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetCreateRequest& r) {
                   return Create(call.context(), r);
                 });
  registry.Unary(setsvc::kDelete,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetDeleteRequest& r) {
                   return Delete(call.context(), r);
                 });
  registry.Unary(setsvc::kResourceTree,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetTreeQuery& q) {
                   return ResourceTree(call.context(), q);
                 });
  registry.Unary(setsvc::kListResourceEvents,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetGetQuery& q) {
                   return ListResourceEvents(call.context(), q);
                 });
  // Watch gets the whole call and the writer, since its stream goes on after the handler has
  // returned.
  registry.ServerStream(setsvc::kWatch,
                        [this](grpc::ServerCall& call, const setsvc::ApplicationSetWatchQuery& q,
                               grpc::ServerWriter<v1alpha1::ApplicationSetWatchEvent>& out) {
                          return Watch(call, q, out);
                        });
  registry.Unary(setsvc::kGenerate,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetGenerateRequest& r) {
                   return Generate(call.context(), r);
                 });
}

// --- Namespaces, checks and audit events -------------------------------------------------------

std::string Server::NamespaceOrDefault(const std::string& ns) const {
  // With `ns` set to "vorncd", "" becomes "vorncd" and "team-a" stays as it is. List does not go
  // through here: an empty namespace there means every namespace.
  return ns.empty() ? o_.ns : ns;
}

bool Server::IsNamespaceEnabled(const std::string& ns) const {
  // The control-plane namespace is passed beside the patterns, so it need not be listed among
  // them. With the pattern "team-*", "team-a" is served and "other" is not.
  return security::IsNamespaceEnabled(ns, o_.ns, o_.enabled_namespaces);
}

kube::ResourceClient Server::AppSets(const std::string& ns) const {
  return o_.appclientset->Resource(kApplicationSetsResource).Namespace(ns);
}

// The namespace check needs only the request and comes before any wait. The RBAC check has to come
// last, because its object name holds the template's project, which is known only once the set has
// been read; a missing set therefore answers NotFound before rights are looked at.
errors::Result<v1alpha1::ApplicationSet> Server::GetAppSetEnforceRBAC(
    const context::Context& ctx, std::string_view action, const std::string& ns,
    const std::string& name) const {
  if (!IsNamespaceEnabled(ns)) return errors::Fail(security::NamespaceNotPermittedError(ns));
  // `!ready` asks whether there is an error, not whether the value is false. A cluster that does
  // not know the resource yields false, passes here, and the lookup below then fails on the empty
  // cache.
  if (auto ready = CacheReadable(ctx); !ready) {
    return errors::Fail(gofmt::Errorf("error getting ApplicationSet: %w", ready.error()));
  }
  auto cached = o_.appset_lister->Namespace(ns).Get(name);
  if (!cached) {
    return errors::Fail(gofmt::Errorf("error getting ApplicationSet: %w", cached.error()));
  }
  auto set = DecodeAppSet(**cached);
  if (!set) return errors::Fail(gofmt::Errorf("error getting ApplicationSet: %w", set.error()));
  // Returned without the "error getting ApplicationSet" prefix, so the enforcer's message and code
  // reach the caller as they are. For team-a/team-set in project "team" the object checked is
  // "team/team-a/team-set".
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplicationSets, action, set->RBACName(o_.ns)); !st)
    return errors::Fail(st.error());
  return set;
}

void Server::LogAppSetEvent(const context::Context& ctx, const v1alpha1::ApplicationSet& appset,
                            std::string_view reason, std::string_view action) const {
  if (!audit_logger_) return;
  // The message is the user, a space and the action, as in "carol deleted ApplicationSets", so
  // `action` must read as the rest of a sentence.
  std::string user = ::vuvedu::session::Username(ctx);
  if (user.empty()) user = "Unknown user";
  audit_logger_->LogAppSetEvent(appset, {.type = "Normal", .reason = std::string(reason)},
                                user + " " + std::string(action), user);
}

errors::Result<bool> Server::CacheReadable(const context::Context& ctx) const {
  auto ready = o_.appset_lister->WaitReadable(ctx);
  if (ready) return true;
  // A cluster that does not know the resource holds no application sets: its cache is the empty
  // one it stands as.
  if (kube::IsNotFound(ready.error())) return false;
  // Passed on as an error rather than as false, so that a cache that could not be read is not
  // mistaken for an empty one.
  return std::unexpected(ready.error());
}

void Server::WaitSync(const v1alpha1::ApplicationSet& appset) const {
  // `appset` must be the object as the write returned it, because its resource version is what the
  // cache has to reach. Nothing is returned, so the caller cannot tell whether the cache caught
  // up.
  servicekit::WaitSync(*o_.appset_lister, appset.metadata.namespace_, appset.metadata.name,
                       appset.metadata.resource_version,
                       log::WithField("applicationset", appset.metadata.name));
}

// --- Reads -------------------------------------------------------------------------------------

errors::Result<v1alpha1::ApplicationSet> Server::Get(
    const context::Context& ctx, const setsvc::ApplicationSetGetQuery& query) const {
  return GetAppSetEnforceRBAC(ctx, kActionGet, NamespaceOrDefault(query.appset_namespace),
                              query.name);
}

namespace {

// The template's project as the project filters read it.
std::string EffectiveProject(const v1alpha1::ApplicationSet& set) {
  const std::string& project = set.spec.template_.spec.project;
  // Serves List's project filter only, so a set without a project is found under "default". A
  // watch compares the project as written.
  return project.empty() ? "default" : project;
}

}  // namespace

errors::Result<v1alpha1::ApplicationSetList> Server::List(
    const context::Context& ctx, const setsvc::ApplicationSetListQuery& query) const {
  // Parsed before the wait for the cache, so a malformed selector fails at once.
  auto selector = kube::ParseSelector(query.selector);
  if (!selector) {
    return errors::Fail(gofmt::Errorf("error parsing the selector: %w", selector.error()));
  }
  if (auto ready = CacheReadable(ctx); !ready) {
    return errors::Fail(
        gofmt::Errorf("error listing ApplicationSets with selectors: %w", ready.error()));
  }
  // Sets of namespaces that are not served can be among these; the loop below drops them. Asking
  // for such a namespace by name thus gives an empty list, not an error.
  std::vector<kube::Object> objects =
      query.appset_namespace.empty()
          ? o_.appset_lister->List(*selector)
          : o_.appset_lister->Namespace(query.appset_namespace).List(*selector);
  const auto caller = rbac_.For(ctx);
  v1alpha1::ApplicationSetList out;
  for (const auto& object : objects) {
    auto set = DecodeAppSet(*object);
    // One set that does not decode fails the whole list rather than going missing from it.
    if (!set) {
      return errors::Fail(
          gofmt::Errorf("error listing ApplicationSets with selectors: %w", set.error()));
    }
    if (!IsNamespaceEnabled(set->metadata.namespace_)) continue;
    // A refusal skips the set silently, so the answer does not tell the caller that something was
    // left out.
    if (!caller.Enforce(kResourceApplicationSets, kActionGet, set->RBACName(o_.ns))) continue;
    // An empty `projects` means no filter, hence the test for emptiness before the search.
    if (!query.projects.empty() && std::find(query.projects.begin(), query.projects.end(),
                                             EffectiveProject(*set)) == query.projects.end()) {
      continue;
    }
    out.items.push_back(std::move(*set));
  }
  // Only the bare name counts, so team-a/team-set sorts between vorncd/alpha and vorncd/zeta. Sets
  // of the same name in different namespaces keep the order the lister gave.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const auto& a, const auto& b) { return a.metadata.name < b.metadata.name; });
  if (o_.appset_informer != nullptr)
    out.metadata.resource_version = o_.appset_informer->LastSyncResourceVersion();
  return out;
}

errors::Result<v1alpha1::ApplicationSetTree> Server::ResourceTree(
    const context::Context& ctx, const setsvc::ApplicationSetTreeQuery& query) const {
  auto set =
      GetAppSetEnforceRBAC(ctx, kActionGet, NamespaceOrDefault(query.appset_namespace), query.name);
  if (!set) return errors::Fail(set.error());
  // Built once and copied into each node, so that all nodes hang directly under the set.
  const v1alpha1::ResourceRef parent{.group = "dovivudu.re",
                                     .version = "v1alpha1",
                                     .kind = "ApplicationSet",
                                     .namespace_ = set->metadata.namespace_,
                                     .name = set->metadata.name,
                                     .uid = set->metadata.uid};
  v1alpha1::ApplicationSetTree tree;
  // The nodes come from the status stored on the set, not from a lookup of live applications. A
  // set whose status lists nothing gives an empty tree.
  for (const auto& resource : set->status.resources) {
    v1alpha1::ResourceNode node;
    node.health = resource.health;
    node.resource_ref.group = resource.group;
    node.resource_ref.version = resource.version;
    node.resource_ref.kind = resource.kind;
    node.resource_ref.name = resource.name;
    // Filled from the set, not from the status entry, so every node sits in the set's own
    // namespace.
    node.resource_ref.namespace_ = set->metadata.namespace_;
    node.parent_refs.push_back(parent);
    tree.nodes.push_back(std::move(node));
  }
  tree.Normalize();
  return tree;
}

errors::Result<::vuvedu::apiclient::events::EventList> Server::ListResourceEvents(
    const context::Context& ctx, const setsvc::ApplicationSetGetQuery& query) const {
  auto set =
      GetAppSetEnforceRBAC(ctx, kActionGet, NamespaceOrDefault(query.appset_namespace), query.name);
  if (!set) return errors::Fail(set.error());
  // Tested after the access checks, so a caller without rights gets the RBAC error whether or not
  // a client is configured.
  if (!o_.k8s_client) return errors::Fail("no Kubernetes client for events");
  // The uid ties the selector to this very object; name and namespace alone would also match
  // events of an earlier set that was deleted and created again.
  const std::string selector = servicekit::InvolvedObjectSelector(
      set->metadata.name, set->metadata.namespace_, set->metadata.uid);
  return servicekit::ListEvents(ctx, *o_.k8s_client, set->metadata.namespace_, selector,
                                log::Level::kDebug);
}

std::size_t Server::OpenWatches() const { return watches_->Size(); }

}  // namespace vuvedu::server::applicationset
