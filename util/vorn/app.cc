#include "util/vorn/app.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/codec/codec.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "util/context/context.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::vorn {
namespace {

constexpr int kRefreshAttempts = 5;
constexpr std::chrono::milliseconds kRefreshPause{100};

template <typename T, typename Pred>
std::vector<T> Keep(std::vector<T> items, Pred keep) {
  std::erase_if(items, [&](const T& item) { return !keep(item); });
  return items;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

errors::Result<v1alpha1::Application> DecodeApp(const nlohmann::json& object) {
  return codec::FromJSONValue<v1alpha1::Application>(object);
}

}  // namespace

const errors::Error& ErrAnotherOperationInProgress() {
  static const errors::Error err = errors::Error::Sentinel(
      errors::Code::kFailedPrecondition, "another operation is already in progress");
  return err;
}

errors::Result<v1alpha1::Application> RefreshApp(const context::Context& ctx,
                                                 const kube::ResourceClient& apps,
                                                 const std::string& name,
                                                 std::string_view refresh_type, bool hydrate) {
  nlohmann::json annotations = {{"zuzure.redodire.re/refresh", refresh_type}};
  if (hydrate) annotations["zuzure.redodire.re/hydrate"] = "normal";
  std::string patch = nlohmann::json{{"metadata", {{"annotations", annotations}}}}.dump();

  std::optional<errors::Error> last;
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    auto patched = apps.Patch(ctx, name, kube::PatchType::kMerge, patch);
    if (patched) {
      log::Infof("Requested app '%s' refresh", name);
      return DecodeApp(*patched);
    }
    if (!kube::IsConflict(patched.error())) {
      return errors::Fail(
          gofmt::Errorf("error patching annotations in application %q: %w", name, patched.error()));
    }
    last = patched.error();
    if (!ctx.WaitFor(kRefreshPause)) {
      return std::unexpected(*ctx.Err());
    }
  }
  return std::unexpected(*last);
}

errors::Result<v1alpha1::Application> SetAppOperation(const context::Context& ctx,
                                                      const kube::ResourceClient& apps,
                                                      const std::string& name,
                                                      const v1alpha1::Operation& operation,
                                                      const ConflictRetry& retry) {
  auto deadline = std::chrono::steady_clock::now() + retry.give_up_after;
  auto pause = retry.initial_pause;
  while (true) {
    auto current = apps.Get(ctx, name);
    if (!current) {
      return errors::Fail(gofmt::Errorf("error getting application %q: %w", name, current.error()));
    }
    auto app = DecodeApp(*current);
    if (!app) return std::unexpected(app.error());
    if (app->operation) return std::unexpected(ErrAnotherOperationInProgress());
    if (!operation.sync) {
      return errors::Fail(errors::Error(errors::Code::kInvalidArgument, "Operation unspecified"));
    }
    app->operation = operation;
    app->status.operation_state.reset();
    auto updated = apps.Update(ctx, codec::ToJSONValue(*app));
    if (updated) return DecodeApp(*updated);
    if (!kube::IsConflict(updated.error())) {
      return errors::Fail(
          gofmt::Errorf("error updating application %q: %w", name, updated.error()));
    }
    // Another writer keeps winning: pause before the next read, and stop once the time is up
    // rather than spin against the API server.
    if (std::chrono::steady_clock::now() + pause > deadline)
      return std::unexpected(updated.error());
    log::Warnf("Failed to set operation for app '%s' due to update conflict. Retrying again...",
               name);
    if (!ctx.WaitFor(pause)) return std::unexpected(*ctx.Err());
    pause = std::min(pause * 2, retry.max_pause);
  }
}

v1alpha1::ApplicationSource& NormalizeSource(v1alpha1::ApplicationSource& source) {
  if (v1alpha1::IsZero(source.kustomize)) source.kustomize.reset();
  if (v1alpha1::IsZero(source.helm)) source.helm.reset();
  if (source.directory && source.directory->IsZero()) {
    if (!source.directory->exclude.empty() || !source.directory->include.empty()) {
      v1alpha1::ApplicationSourceDirectory kept;
      kept.exclude = source.directory->exclude;
      kept.include = source.directory->include;
      source.directory = std::move(kept);
    } else {
      source.directory.reset();
    }
  }
  return source;
}

v1alpha1::ApplicationSpec NormalizeApplicationSpec(const v1alpha1::ApplicationSpec& spec) {
  v1alpha1::ApplicationSpec out = spec;
  if (out.project.empty()) out.project = "default";
  if (v1alpha1::IsZero(out.sync_policy)) out.sync_policy.reset();
  if (!out.sources.empty()) {
    for (auto& source : out.sources) NormalizeSource(source);
  } else if (out.source) {
    NormalizeSource(*out.source);
  }
  return out;
}

errors::Result<std::string> AugmentSyncMsg(const std::string& message, const SyncedResource& r,
                                           const APIResourceGetter& get_api_resources) {
  if (message.find("the server could not find the requested resource") != std::string::npos) {
    auto resources = get_api_resources();
    if (!resources) {
      return errors::Fail(gofmt::Errorf(
          "failed to get API resource info for group %q and kind %q: %w", r.group, r.kind,
          gofmt::Errorf("failed to get API resource info: %w", resources.error())));
    }
    const engine::kubectl::APIResourceInfo* found = nullptr;
    for (const auto& info : *resources) {
      if (info.group_kind.group == r.group && info.group_kind.kind == r.kind) {
        found = &info;
        break;
      }
    }
    for (const auto& info : *resources) {
      if (found) break;
      if (info.group_kind.kind == r.kind) found = &info;
    }
    if (found) {
      return gofmt::Sprintf(
          "The Kubernetes API could not find version %q of %s/%s for requested resource %s/%s. "
          "Version %q of %s/%s is installed on the destination cluster.",
          r.version, r.group, r.kind, r.namespace_, r.name, found->group_version_resource.version,
          found->group_kind.group, found->group_kind.kind);
    }
    return gofmt::Sprintf(
        "The Kubernetes API could not find %s/%s for requested resource %s/%s. Make sure the %q "
        "CRD is installed on the destination cluster.",
        r.group, r.kind, r.namespace_, r.name, r.kind);
  }
  if (message.find("metadata.annotations: Too long: must have at most 262144 bytes") !=
      std::string::npos) {
    return message +
           " \n -Additional Info: This error usually means that you are trying to add a large "
           "resource on client side. Consider using Server-side apply or syncing with replace "
           "enabled. Note: Syncing with Replace enabled is potentially destructive as it may "
           "cause resource deletion and re-creation.";
  }
  return message;
}

std::string FormatAppConditions(const std::vector<v1alpha1::ApplicationCondition>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    if (!out.empty()) out += ';';
    out += c.type + ": " + c.message;
  }
  return out;
}

std::vector<v1alpha1::Application> FilterByProjects(std::vector<v1alpha1::Application> apps,
                                                    const std::vector<std::string>& projects) {
  if (projects.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application& a) {
    return Contains(projects, a.spec.GetProject());
  });
}

std::vector<const v1alpha1::Application*> FilterByProjectsP(
    std::vector<const v1alpha1::Application*> apps, const std::vector<std::string>& projects) {
  if (projects.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application* a) {
    return Contains(projects, a->spec.GetProject());
  });
}

std::vector<v1alpha1::ApplicationSet> FilterAppSetsByProjects(
    std::vector<v1alpha1::ApplicationSet> sets, const std::vector<std::string>& projects) {
  if (projects.empty()) return sets;
  return Keep(std::move(sets), [&](const v1alpha1::ApplicationSet& s) {
    return Contains(projects, s.spec.template_.spec.GetProject());
  });
}

std::vector<v1alpha1::Application> FilterByRepo(std::vector<v1alpha1::Application> apps,
                                                std::string_view repo) {
  if (repo.empty()) return apps;
  return Keep(std::move(apps),
              [&](const v1alpha1::Application& a) { return a.spec.GetSource().repo_url == repo; });
}

std::vector<const v1alpha1::Application*> FilterByRepoP(
    std::vector<const v1alpha1::Application*> apps, std::string_view repo) {
  if (repo.empty()) return apps;
  return Keep(std::move(apps),
              [&](const v1alpha1::Application* a) { return a->spec.GetSource().repo_url == repo; });
}

std::vector<v1alpha1::Application> FilterByPath(std::vector<v1alpha1::Application> apps,
                                                std::string_view path) {
  if (path.empty()) return apps;
  return Keep(std::move(apps),
              [&](const v1alpha1::Application& a) { return a.spec.GetSource().path == path; });
}

std::vector<v1alpha1::Application> FilterByCluster(std::vector<v1alpha1::Application> apps,
                                                   std::string_view cluster) {
  if (cluster.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application& a) {
    return a.spec.destination.server == cluster || a.spec.destination.name == cluster;
  });
}

std::vector<const v1alpha1::Application*> FilterByNameP(
    std::vector<const v1alpha1::Application*> apps, std::string_view name) {
  if (name.empty()) return apps;
  for (const auto* a : apps) {
    if (a->metadata.name == name) return {a};
  }
  return {};
}

bool ContainsSyncResource(std::string_view name, std::string_view namespace_,
                          const metav1::GroupVersionKind& gvk,
                          const std::vector<v1alpha1::SyncOperationResource>& selectors) {
  return std::any_of(selectors.begin(), selectors.end(),
                     [&](const auto& s) { return s.HasIdentity(name, namespace_, gvk); });
}

bool IncludeResource(std::string_view name, std::string_view namespace_,
                     const metav1::GroupVersionKind& gvk,
                     const std::vector<v1alpha1::SyncOperationResource>& selectors) {
  bool has_includes = false, included = false;
  for (const auto& s : selectors) {
    bool match = s.Compare(name, namespace_, gvk);
    if (s.exclude) {
      if (match) return false;
    } else {
      has_includes = true;
      included = included || match;
    }
  }
  return !has_includes || included;
}

}  // namespace vuvedu::vorn
