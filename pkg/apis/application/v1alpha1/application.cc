/*
 * Gives the application resource its behaviour: which sources are in effect, how the application
 * is named, which finalizers and annotations steer its life, and how its records map to the codec.
 * GetSource, GetSources and GetSourcePtrByIndex test the hydrator, the list and the single source
 * in the same order, so they agree on what is in effect. Each change to the finalizers goes
 * through SetFinalizer, which edits the list in the metadata in place. Nothing here locks, so
 * callers that share an object must order their own access.
 */
#include "pkg/apis/application/v1alpha1/application.h"

#include <algorithm>

#include "util/duration/rfc3339.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Table;

// ---------------------------------------------------------------------------------------------
// Spec: source selection

bool ApplicationSpec::HasMultipleSources() const {
  // A hydrator yields exactly one source, so a filled list is ignored beside it. A list with one
  // entry already counts as multiple.
  return !source_hydrator && !sources.empty();
}

ApplicationSource ApplicationSpec::GetSource() const {
  if (source_hydrator) return source_hydrator->GetSyncSource();
  if (HasMultipleSources()) return sources.front();
  if (source) return *source;
  return {};
}

ApplicationSources ApplicationSpec::GetSources() const {
  if (source_hydrator) return {source_hydrator->GetSyncSource()};
  if (HasMultipleSources()) return sources;
  if (source) return {*source};
  return {};
}

// The hydrator's source is computed on each call, so there is no stored record to point to and the
// caller gets a fresh one.
std::shared_ptr<ApplicationSource> ApplicationSpec::GetSourcePtrByIndex(int index) {
  if (source_hydrator) return std::make_shared<ApplicationSource>(source_hydrator->GetSyncSource());
  if (!HasMultipleSources()) {
    if (!source) return nullptr;
    // Sharing ownership with an empty pointer gives a non-null pointer that frees nothing. It
    // dangles once the spec is destroyed or its source is reset. The index plays no part here.
    return std::shared_ptr<ApplicationSource>(std::shared_ptr<void>(), &*source);
  }
  // Position 0 arrives as index -1 and picks the first entry; position 2 arrives as index 1 and
  // picks the second.
  size_t i = index <= 0 ? 0 : static_cast<size_t>(index);
  // An index past the end throws std::out_of_range. The pointer also goes stale when the list
  // reallocates, so don't hold it while adding sources.
  return std::shared_ptr<ApplicationSource>(std::shared_ptr<void>(), &sources.at(i));
}

ApplicationSource ApplicationSpec::GetHydrateToSource() const {
  if (!source_hydrator) return {};
  ApplicationSource s;
  s.repo_url = source_hydrator->dry_source.repo_url;
  s.path = source_hydrator->sync_source.path;
  // With sync branch "env/prod" and hydrate-to branch "env/prod-next" the result targets
  // "env/prod-next"; without a hydrate-to section it targets "env/prod".
  s.target_revision = source_hydrator->hydrate_to ? source_hydrator->hydrate_to->target_branch
                                                  : source_hydrator->sync_source.target_branch;
  return s;
}

ComparedTo ApplicationSpec::BuildComparedToStatus(const ApplicationSources& given) const {
  ComparedTo c;
  c.destination = destination;
  c.ignore_differences = ignore_differences;
  // The shape of the spec, not the number of sources given, picks the field. Two sources given for
  // a spec without a list leave only the first recorded.
  if (HasMultipleSources()) {
    c.sources = given;
  } else if (!given.empty()) {
    c.source = given.front();
  }
  return c;
}

// False as well when the policy sets no metadata or no sync result exists yet, as there is then
// nothing to compare.
bool Application::HasChangedManagedNamespaceMetadata() const {
  if (!spec.sync_policy || !spec.sync_policy->managed_namespace_metadata) return false;
  if (!status.operation_state || !status.operation_state->sync_result) return false;
  return status.operation_state->sync_result->managed_namespace_metadata !=
         spec.sync_policy->managed_namespace_metadata;
}

// ---------------------------------------------------------------------------------------------
// Identity

std::string RBACName(std::string_view default_namespace, std::string_view project,
                     std::string_view ns, std::string_view name) {
  std::string out(project);
  // With default "vorncd", project "payments" and name "web", namespace "team-a" gives
  // "payments/team-a/web" and namespace "vorncd" gives "payments/web". An empty default drops the
  // namespace too.
  if (!default_namespace.empty() && !ns.empty() && ns != default_namespace) {
    out.append("/").append(ns);
  }
  return out.append("/").append(name);
}

std::string Application::QualifiedName() const {
  if (metadata.namespace_.empty()) return metadata.name;
  return metadata.namespace_ + "/" + metadata.name;
}

std::string Application::InstanceName(std::string_view control_plane_namespace) const {
  // Namespace "team-a" and name "web" give "team-a_web". Kubernetes allows no underscore in
  // either, so the joined name can be split again.
  if (!metadata.namespace_.empty() && metadata.namespace_ != control_plane_namespace) {
    return metadata.namespace_ + "_" + metadata.name;
  }
  return metadata.name;
}

std::string Application::RBACName(std::string_view default_namespace) const {
  // The namespace qualifier is needed because the member of the same name hides the free function.
  return v1alpha1::RBACName(default_namespace, spec.GetProject(), metadata.namespace_,
                            metadata.name);
}

// ---------------------------------------------------------------------------------------------
// Finalizers

int GetFinalizerIndex(std::string_view name, const metav1::ObjectMeta& meta) {
  for (size_t i = 0; i < meta.finalizers.size(); ++i) {
    if (meta.finalizers[i] == name) return static_cast<int>(i);
  }
  return -1;
}

void SetFinalizer(metav1::ObjectMeta& meta, std::string_view name, bool present) {
  int index = GetFinalizerIndex(name, meta);
  // Nothing to do when the list is already in the wanted state, so adding a name twice leaves one
  // entry.
  if ((index >= 0) == present) return;
  auto& f = meta.finalizers;
  if (present) {
    f.emplace_back(name);
  } else {
    // Removing "a" from [a, b, c] gives [c, b]: cheap, but the order changes. Only the first match
    // goes, so a duplicate would remain.
    f[index] = f.back();
    f.pop_back();
  }
}

namespace {

bool IsPropagationPolicyFinalizer(std::string_view f) {
  return f == kResourcesFinalizerName || f == kBackgroundPropagationPolicyFinalizer ||
         f == kForegroundPropagationPolicyFinalizer;
}

// Parts {"x", "y"} append "/x/y" to the prefix; no parts leave the bare prefix.
std::string FinalizerName(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string name(prefix);
  for (const auto& p : parts) name.append("/").append(p);
  return name;
}

// Removes every finalizer that qualifies at the start of the call.
template <typename Pred>
void RemoveFinalizers(metav1::ObjectMeta& meta, Pred qualifies) {
  // Names are copied out first because SetFinalizer reorders and shrinks the list, which would
  // upset a loop over it. A name present twice is collected twice, so both entries go.
  std::vector<std::string> doomed;
  for (const auto& f : meta.finalizers) {
    if (qualifies(f)) doomed.push_back(f);
  }
  for (const auto& f : doomed) SetFinalizer(meta, f, false);
}

}  // namespace

bool Application::IsFinalizerPresent(std::string_view name) const {
  return GetFinalizerIndex(name, metadata) >= 0;
}

bool Application::CascadedDeletion() const {
  return std::any_of(metadata.finalizers.begin(), metadata.finalizers.end(),
                     [](const std::string& f) { return IsPropagationPolicyFinalizer(f); });
}

// The first match in list order wins, and removals can change that order. Empty means that no
// cascading finalizer is set.
std::string Application::GetPropagationPolicy() const {
  for (const auto& f : metadata.finalizers) {
    if (IsPropagationPolicyFinalizer(f)) return f;
  }
  return {};
}

// Adds the name beside any policy finalizer already there; call UnSetCascadedDeletion first to
// switch policy, or GetPropagationPolicy keeps returning the earlier one.
void Application::SetCascadedDeletion(std::string_view finalizer) {
  SetFinalizer(metadata, finalizer, true);
}

void Application::UnSetCascadedDeletion() {
  RemoveFinalizers(metadata, [](const std::string& f) { return IsPropagationPolicyFinalizer(f); });
}

bool Application::HasPreDeleteFinalizer(const std::vector<std::string>& parts) const {
  return IsFinalizerPresent(FinalizerName(kPreDeleteFinalizerName, parts));
}

void Application::SetPreDeleteFinalizer(const std::vector<std::string>& parts) {
  SetFinalizer(metadata, FinalizerName(kPreDeleteFinalizerName, parts), true);
}

// Removes just the name built from these parts; entries with other parts stay.
void Application::UnSetPreDeleteFinalizer(const std::vector<std::string>& parts) {
  SetFinalizer(metadata, FinalizerName(kPreDeleteFinalizerName, parts), false);
}

// Matches by prefix, so the bare name and the names with parts all go.
void Application::UnSetPreDeleteFinalizerAll() {
  RemoveFinalizers(metadata,
                   [](const std::string& f) { return f.starts_with(kPreDeleteFinalizerName); });
}

bool Application::HasPostDeleteFinalizer(const std::vector<std::string>& parts) const {
  return IsFinalizerPresent(FinalizerName(kPostDeleteFinalizerName, parts));
}

void Application::SetPostDeleteFinalizer(const std::vector<std::string>& parts) {
  SetFinalizer(metadata, FinalizerName(kPostDeleteFinalizerName, parts), true);
}

void Application::UnSetPostDeleteFinalizer(const std::vector<std::string>& parts) {
  SetFinalizer(metadata, FinalizerName(kPostDeleteFinalizerName, parts), false);
}

// As with the pre-delete names, the prefix match also takes the entries with parts.
void Application::UnSetPostDeleteFinalizerAll() {
  RemoveFinalizers(metadata,
                   [](const std::string& f) { return f.starts_with(kPostDeleteFinalizerName); });
}

// ---------------------------------------------------------------------------------------------
// Annotations

std::pair<std::string, bool> Application::IsRefreshRequested() const {
  auto it = metadata.annotations.find(std::string(kAnnotationKeyRefresh));
  if (it == metadata.annotations.end()) return {std::string(kRefreshTypeNormal), false};
  if (it->second == kRefreshTypeHard) return {std::string(kRefreshTypeHard), true};
  // Any value other than "hard", even an empty one, asks for a normal refresh.
  return {std::string(kRefreshTypeNormal), true};
}

bool Application::IsHydrateRequested() const {
  auto it = metadata.annotations.find(std::string(kAnnotationKeyHydrate));
  // Unlike the refresh annotation, presence is not enough: the value must be exactly "normal".
  return it != metadata.annotations.end() && it->second == "normal";
}

bool Application::IsDeletionConfirmed(codec::Time since) const {
  auto it = metadata.annotations.find(std::string(kAnnotationDeletionApproved));
  if (it == metadata.annotations.end() || it->second.empty()) return false;
  auto approved = duration::ParseRFC3339(it->second);
  // An approval that does not parse counts as none. One dated before `since` is refused, so an old
  // approval cannot confirm a later request; an equal time is accepted.
  return approved && *approved >= since;
}

// ---------------------------------------------------------------------------------------------
// Tables

const Table<ApplicationSpec>& ApplicationSpec::CodecTable() {
  using R = ApplicationSpec;
  static const Table<R> table("ApplicationSpec", {
      Field("source", 1, &R::source),
      Field("destination", 2, &R::destination),
      Field("project", 3, &R::project).Always(),
      Field("syncPolicy", 4, &R::sync_policy),
      Field("ignoreDifferences", 5, &R::ignore_differences),
      Field("info", 6, &R::info),
      Field("revisionHistoryLimit", 7, &R::revision_history_limit),
      Field("sources", 8, &R::sources),
      Field("sourceHydrator", 9, &R::source_hydrator),
  });
  return table;
}

const Table<Application>& Application::CodecTable() {
  using R = Application;
  // Protobuf field numbers start at 1, and apiVersion and kind share 0 here, so that number cannot
  // identify either of them on the wire.
  static const Table<R> table("Application", {
      Field("apiVersion", 0, &R::api_version),
      Field("kind", 0, &R::kind),
      Field("metadata", 1, &R::metadata),
      Field("spec", 2, &R::spec),
      Field("status", 3, &R::status),
      Field("operation", 4, &R::operation),
  });
  return table;
}

const Table<ApplicationList>& ApplicationList::CodecTable() {
  using R = ApplicationList;
  static const Table<R> table("ApplicationList", {
      Field("apiVersion", 0, &R::api_version),
      Field("kind", 0, &R::kind),
      Field("metadata", 1, &R::metadata),
      Field("items", 2, &R::items).Always(),
  });
  return table;
}

const Table<ApplicationWatchEvent>& ApplicationWatchEvent::CodecTable() {
  using R = ApplicationWatchEvent;
  static const Table<R> table("ApplicationWatchEvent", {
      Field("type", 1, &R::type).Always(),
      Field("application", 2, &R::application),
  });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
