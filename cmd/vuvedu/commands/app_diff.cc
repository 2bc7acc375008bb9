/*
 * Compares the objects an application should have with those that are live, and prints a diff for
 * each that differs. The command handler reads the application, its managed resources and the
 * settings, then picks one source for the target side: given revisions, uploaded local files,
 * manifests generated from a local directory, or the targets the server already holds. These are
 * joined into live and target pairs by resource key, and the pairs are compared either here or by
 * the server in batches. Batches run on several threads, each writing only its own result slot,
 * and printing starts after they have all finished. Whether something was printed decides the exit
 * code.
 */
#include "cmd/vuvedu/commands/app_diff.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/project.h"
#include "controller/target_objects.h"
#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/resource/resource.h"
#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "reposerver/repository/generate.h"
#include "util/cli/edit.h"
#include "util/cli/fatal.h"
#include "util/cli/trim.h"
#include "util/git/creds.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/manifeststream/stream.h"
#include "util/process/exit.h"
#include "util/vorn/diff/state_diff.h"
#include "util/vorn/names.h"
#include "util/vorn/tracking.h"

namespace vuvedu::commands {
namespace {

namespace projsvc = ::vuvedu::apiclient::project;
using nlohmann::json;

// Parses a state text; empty text and "null" give no object.
std::optional<json> ParseState(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = jsonread::Parse(text);
  if (!parsed) {
    // The nesting error is reported as it stands; other parse errors are replaced by a message
    // that quotes the state text.
    if (errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())) cli::CheckError(parsed);
    cli::CheckError(errors::Error(gofmt::Sprintf("failed to parse object state: %s", text)));
  }
  if (parsed->is_null()) return std::nullopt;
  // Reading `*parsed` relies on CheckError not returning when it is given an error.
  return std::move(*parsed);
}

// Kinds are namespaced as the application's resources show; a kind that none of them has counts
// as cluster-scoped.
struct KnownKindsProvider : engine::kube::ResourceInfoProvider {
  // True for a namespaced kind. GroupObjsByKey fills the map before the provider is used.
  std::map<::vuvedu::kube::GroupKind, bool> kinds;
  errors::Result<bool> IsNamespaced(const ::vuvedu::kube::GroupKind& gk) const override {
    auto it = kinds.find(gk);
    return it != kinds.end() && it->second;
  }
};

// The core API group is the empty string, so a kind called "Secret" in another group is not
// treated as one.
bool IsSecret(const engine::kube::ResourceKey& key) {
  return key.group.empty() && key.kind == "Secret";
}

}  // namespace

bool HasAnnotationOption(const v1alpha1::Application& app, std::string_view key,
                         std::string_view option) {
  return engine::sync::resource::HasOption(app.GetAnnotation(std::string(key)), option);
}

// Prepares the target objects for matching by key. The order matters: learn the scope of each
// kind, let the deduplication settle the objects with it, and only then take the keys, because the
// namespace is part of a key. The objects are moved through, so the caller gives up `local`.
std::map<engine::kube::ResourceKey, json> GroupObjsByKey(
    std::vector<json> local, const appsvc::ManagedResourcesResponse& resources,
    std::string_view app_namespace) {
  // A resource the server knows only from its target (not created yet) tells the kind's scope as
  // well as a live one: without it a new Deployment would lose its namespace here and miss its
  // own managed entry.
  KnownKindsProvider namespaced;
  for (const auto& res : resources.items) {
    // A resource with a namespace marks its kind as namespaced. If a kind occurs several times,
    // the last entry decides.
    namespaced.kinds[{res.group, res.kind}] = !res.namespace_.empty();
  }
  auto objs = controller::DeduplicateTargetObjects(app_namespace, std::move(local), namespaced);
  std::map<engine::kube::ResourceKey, json> out;
  for (auto& obj : objs.objects) {
    // Hooks are left out here, so they can't show up as targets without a managed resource.
    if (engine::sync::hook::IsHook(obj)) continue;
    // The key is taken in its own statement, before the object it is read from is moved away.
    engine::kube::ResourceKey key = engine::kube::GetResourceKey(obj);
    out[std::move(key)] = std::move(obj);
  }
  return out;
}

// Joins both sides in two passes. The first walks the managed resources and takes each matching
// target out of the map; the second adds what is left, which has no managed entry. With live A and
// B and targets A and C, the result is A with both sides, B with live only and C with target only.
// `targets` is taken by value because it is used up on the way.
std::vector<ObjKeyLiveTarget> GroupObjsForDiff(const appsvc::ManagedResourcesResponse& resources,
                                               std::map<engine::kube::ResourceKey, json> targets,
                                               const settingssvc::Settings& settings,
                                               std::string_view instance_name,
                                               std::string_view app_namespace) {
  std::vector<ObjKeyLiveTarget> items;
  for (const auto& res : resources.items) {
    auto live = ParseState(res.normalized_live_state);
    auto key = engine::kube::NewResourceKey(res.group, res.kind, res.namespace_, res.name);
    if (IsSecret(key)) {
      // Secrets are kept out of the result in both passes, as the command's help text promises.
      targets.erase(key);
      continue;
    }
    auto it = targets.find(key);
    // The server lists the resource, but it is neither live nor wanted by the new targets, so
    // there is nothing to show.
    if (it == targets.end() && !live) continue;
    std::optional<json> target;
    if (it != targets.end()) {
      // The object must be moved out before the erase, which destroys the map entry.
      target = std::move(it->second);
      targets.erase(it);
      // A freshly generated target gets the application's instance mark, so that tracking data on
      // the live object does not show up as a difference by itself. CRDs stay unmarked, and an
      // empty label key in the settings means the default one.
      if (!engine::kube::IsCRD(*target)) {
        cli::CheckError(vorn::NewResourceTracking()->SetAppInstance(
            *target,
            settings.app_label_key.empty() ? vorn::kLabelKeyAppInstance : settings.app_label_key,
            instance_name, app_namespace, settings.tracking_method, settings.installation_id));
      }
    }
    items.push_back({key, std::move(live), std::move(target)});
  }
  for (auto& [key, target] : targets) {
    if (IsSecret(key)) continue;
    items.push_back({key, std::nullopt, std::move(target)});
  }
  return items;
}

// Runs the repo server's manifest generator inside this process on a local directory. The request
// carries the application, project and settings values that can shape the output, such as the
// label key, the Kubernetes version and the API versions. It works on the one source that
// GetSource returns, and gives back the manifests as unparsed text.
std::vector<std::string> GetLocalObjectsString(
    const context::Context& ctx, const v1alpha1::Application& app,
    const v1alpha1::AppProject& project, const std::string& local_path,
    const std::string& repo_root, const std::optional<v1alpha1::KustomizeOptions>& kustomize,
    const std::string& app_label_key, const std::string& kube_version,
    const std::vector<std::string>& api_versions, const std::string& tracking_method) {
  v1alpha1::ApplicationSource source = app.spec.GetSource();
  reposerver::apiclient::ManifestRequest request{
      .repo = v1alpha1::Repository{.repo = source.repo_url},
      .app_label_key = app_label_key,
      .app_name = app.metadata.name,
      .namespace_ = app.spec.destination.namespace_,
      .application_source = source,
      .kustomize_options = kustomize,
      .kube_version = kube_version,
      .api_versions = api_versions,
      .tracking_method = tracking_method,
      .project_source_repos = project.spec.source_repos,
      .project_name = project.metadata.name,
      .annotation_manifest_generate_paths =
          app.GetAnnotation(std::string(v1alpha1::kAnnotationKeyManifestGeneratePaths)),
  };
  // The local flag marks a working directory instead of a repository checkout, and the no-op store
  // means that no Git credentials are supplied.
  auto res = reposerver::repository::GenerateManifests(
      ctx, local_path, repo_root, source.target_revision, request, /*is_local=*/true,
      std::make_shared<git::NoopCredsStore>(), /*max_combined_manifest_size=*/0, nullptr, {});
  cli::CheckError(res);
  return std::move(res->manifests);
}

// Sends both the server address and the cluster name, since a destination may be given by either.
// The caller needs the result for the cluster's version and API list, which go into local
// generation.
v1alpha1::Cluster GetDestinationClusterOrDie(const context::Context& ctx,
                                             const apiclient::Client& client,
                                             const v1alpha1::Application& app) {
  namespace clustersvc = ::vuvedu::apiclient::cluster;
  auto clusters = client.NewClusterClientOrDie();
  auto cluster = clusters.Call(ctx, clustersvc::kGet,
                               clustersvc::ClusterQuery{.server = app.spec.destination.server,
                                                        .name = app.spec.destination.name});
  cli::CheckError(cluster);
  return std::move(*cluster);
}

std::vector<json> GetLocalObjects(const context::Context& ctx, const v1alpha1::Application& app,
                                  const v1alpha1::AppProject& project,
                                  const std::string& local_path, const std::string& repo_root,
                                  const std::optional<v1alpha1::KustomizeOptions>& kustomize,
                                  const std::string& app_label_key, const std::string& kube_version,
                                  const std::vector<std::string>& api_versions,
                                  const std::string& tracking_method) {
  std::vector<std::string> manifests =
      GetLocalObjectsString(ctx, app, project, local_path, repo_root, kustomize, app_label_key,
                            kube_version, api_versions, tracking_method);
  std::vector<json> objects;
  objects.reserve(manifests.size());
  for (const auto& text : manifests) {
    // With exceptions switched off, a bad text comes back as a discarded value, which is tested
    // below so that the error can quote the manifest.
    json obj = json::parse(text, nullptr, false);
    if (obj.is_discarded()) {
      cli::CheckError(errors::Error(gofmt::Sprintf("failed to parse manifest: %s", text)));
    }
    objects.push_back(std::move(obj));
  }
  return objects;
}

// Builds the pairs from one of three origins: the server's own live and target states, a local
// directory, or manifests already fetched. The last two share the grouping steps at the end; the
// first needs none, as each managed resource already holds both sides. A state or fetched manifest
// that can't be decoded is returned as an error, while failures in local generation go through the
// shared error check.
errors::Result<std::vector<ObjKeyLiveTarget>> PrepareObjectsForDiff(
    const context::Context& ctx, const v1alpha1::Application& app,
    const v1alpha1::AppProject& project, const appsvc::ManagedResourcesResponse& resources,
    const settingssvc::Settings& settings, const DiffTargetOpts& target) {
  // No target was chosen, so the comparison uses the targets that came with the managed resources.
  if (target.local_path.empty() && !target.manifests) {
    std::vector<ObjKeyLiveTarget> items;
    for (const auto& res : resources.items) {
      ObjKeyLiveTarget item{
          engine::kube::NewResourceKey(res.group, res.kind, res.namespace_, res.name), std::nullopt,
          std::nullopt};
      // Treats both texts alike by pairing each with the field it fills. The pointers refer to
      // `item`, which is therefore moved into the list only after this loop.
      for (auto [text, slot] : {std::pair{&res.normalized_live_state, &item.live},
                                std::pair{&res.target_state, &item.target}}) {
        if (text->empty()) continue;
        auto parsed = jsonread::Parse(*text);
        if (!parsed) {
          return std::unexpected(errors::Error::Wrap(
              gofmt::Sprintf("failed to decode %s", res.FullName()), parsed.error()));
        }
        // A JSON null leaves the side empty, the same as an empty text.
        if (!parsed->is_null()) *slot = std::move(*parsed);
      }
      items.push_back(std::move(item));
    }
    return items;
  }
  std::vector<json> local;
  if (!target.local_path.empty()) {
    // Without a cluster, the version and the API list passed on are empty.
    const v1alpha1::Cluster cluster = target.cluster.value_or(v1alpha1::Cluster{});
    local = GetLocalObjects(ctx, app, project, target.local_path, target.local_repo_root,
                            settings.kustomize_options, settings.app_label_key,
                            cluster.info.server_version, cluster.info.api_versions,
                            settings.tracking_method);
  } else {
    // `manifests` is set here: the first test has returned already when both it and the local path
    // were missing.
    for (const auto& text : target.manifests->manifests) {
      // An empty manifest or "null" stands for no object.
      auto obj = v1alpha1::UnmarshalToUnstructured(text);
      if (!obj) return std::unexpected(obj.error());
      // The result wraps an optional, hence the two steps: the first check is for an error, this
      // one for an object.
      if (*obj) local.push_back(std::move(**obj));
    }
  }
  const std::string& ns = app.spec.destination.namespace_;
  // The grouping uses the destination namespace, and `local` must not be used after this move.
  auto grouped = GroupObjsByKey(std::move(local), resources, ns);
  return GroupObjsForDiff(resources, std::move(grouped), settings,
                          app.InstanceName(settings.controller_namespace), ns);
}

// Cuts the items into consecutive half-open ranges that cover them all in order, adding to a range
// while its total stays within the limit. Sizes {100, 120, 50, 300} with a limit of 250 give
// [0,2), [2,3) and [3,4): 100 + 120 = 220 fits, but another 50 would make 270.
std::vector<std::pair<size_t, size_t>> BatchRanges(const std::vector<size_t>& sizes,
                                                   int64_t max_bytes) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = 0;
  while (start < sizes.size()) {
    // A range starts with one item whatever its size. So an item above the limit gets a range of
    // its own, and the loop always moves forward.
    size_t end = start + 1;
    // With a limit of zero or less nothing is grouped, and each item forms its own range.
    if (max_bytes > 0) {
      uint64_t sum = sizes[start];
      while (end < sizes.size() && sum + sizes[end] <= static_cast<uint64_t>(max_bytes)) {
        sum += sizes[end];
        ++end;
      }
    }
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

// Runs `task` for the indexes 0 to count - 1, each on its own thread, with at most `concurrency`
// at once; a negative number means no limit. Zero must be ruled out by the caller, because the
// wait for a free slot would then never end. The first error cancels the context shared by the
// tasks and is returned. Indexes not yet started still run, but with the cancelled context, so a
// task should respect it.
errors::Status RunBounded(
    const context::Context& ctx, size_t count, int concurrency,
    const std::function<errors::Status(const context::Context&, size_t)>& task) {
  auto [group_ctx, cancel] = context::WithCancel(ctx);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::optional<errors::Error> first;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(mu);
      // With a limit of 2, the third task waits here until one of the first two has lowered
      // `running` to 1.
      cv.wait(lock, [&] { return concurrency < 0 || running < concurrency; });
      // The slot is taken by the starting thread while it holds the lock. If the new thread did
      // this itself, the loop could start more threads before the count went up.
      ++running;
    }
    // The index and the context are copied, since `i` changes with the loop; the rest is captured
    // by reference and stays valid because all threads are joined before the function returns.
    threads.emplace_back([&, i, group_ctx = group_ctx] {
      // The task runs without the lock; holding it would make the tasks run one after another.
      errors::Status st = task(group_ctx, i);
      std::lock_guard lock(mu);
      // Later errors are dropped, as they may be no more than the effect of the cancellation.
      if (!st && !first) {
        first = st.error();
        cancel();
      }
      --running;
      cv.notify_all();
    });
  }
  // After the joins no other thread touches `first`, so it is read below without the lock.
  for (auto& t : threads) t.join();
  cancel();
  if (first) return std::unexpected(*first);
  return {};
}

void PrintResourceDiff(std::string_view group, std::string_view kind, std::string_view ns,
                       std::string_view name, const std::optional<json>& live,
                       const std::optional<json>& target) {
  // For a Service "web" in "default" the heading is "===== /Service default/web ======", as the
  // core group is empty.
  std::cout << gofmt::Sprintf("\n===== %s/%s %s/%s ======\n", group, kind, ns, name);
  // The diff is rendered by a separate program with output of its own, so the heading must leave
  // the buffer first or it could appear after the diff. A missing side is passed on as a null
  // pointer.
  std::cout.flush();
  (void)cli::PrintDiff(name, live ? &*live : nullptr, target ? &*target : nullptr);
}

// Lets the server do the comparison. Two parallel lists are built in which the same index means
// the same resource, then both are cut at the same places into batches, sent, and the answers
// printed in batch order, whichever finished first. Returns whether at least one difference was
// printed.
bool FindAndPrintServerSideDiff(const context::Context& ctx, const v1alpha1::Application& app,
                                const std::vector<ObjKeyLiveTarget>& items,
                                const appsvc::ManagedResourcesResponse& resources,
                                const apiclient::ServiceClient& apps, const std::string& name,
                                const std::string& ns, int concurrency, int max_batch_kb) {
  // Must come before RunBounded, which would wait forever for a slot with a limit of zero.
  if (concurrency == 0) {
    cli::CheckError(errors::New(
        "invalid value for --server-side-diff-concurrency: 0 is not allowed (use -1 for "
        "unlimited, or a positive number to limit concurrency)"));
  }
  std::vector<v1alpha1::ResourceDiff> live_list;
  std::vector<std::string> target_list;
  for (const auto& item : items) {
    // A hook on either side drops the whole pair, before either list has grown.
    if ((item.target && engine::sync::hook::IsHook(*item.target)) ||
        (item.live && engine::sync::hook::IsHook(*item.live)))
      continue;
    // Looks up the server's own entry for a live object, so that the request carries its original
    // states instead of the parsed copy in `item`.
    const v1alpha1::ResourceDiff* found = nullptr;
    if (item.live) {
      for (const auto& res : resources.items) {
        if (res.group == item.key.group && res.kind == item.key.kind &&
            res.namespace_ == item.key.namespace_ && res.name == item.key.name) {
          found = &res;
          break;
        }
      }
    }
    if (found != nullptr) {
      live_list.push_back(*found);
    } else {
      // No managed entry was picked, so one is made from the key alone. Its live state stays
      // empty.
      v1alpha1::ResourceDiff fresh;
      fresh.group = item.key.group;
      fresh.kind = item.key.kind;
      fresh.namespace_ = item.key.namespace_;
      fresh.name = item.key.name;
      fresh.modified = true;
      live_list.push_back(std::move(fresh));
    }
    // An empty string stands for "no target". It must be added all the same, or the two lists
    // would no longer line up.
    target_list.push_back(item.target ? item.target->dump() : "");
  }
  // Nothing left to compare, so no request is made.
  if (live_list.empty()) return false;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < live_list.size(); ++i) {
    // Counts only the live and target texts; other fields of a request are not included, so the
    // limit applies to these two, not to the exact message size.
    sizes.push_back(live_list[i].live_state.size() + target_list[i].size());
  }
  // Widened before the multiplication so that a large flag value can't overflow an int; the
  // default of 250 gives 256000 bytes.
  auto batches = BatchRanges(sizes, static_cast<int64_t>(max_batch_kb) * 1024);
  // Sized up front: each task assigns only the element with its own index, so the threads need no
  // lock and the vector never reallocates under them.
  std::vector<std::vector<v1alpha1::ResourceDiff>> results(batches.size());
  auto st =
      RunBounded(ctx, batches.size(), concurrency,
                 [&](const context::Context& task_ctx, size_t i) -> errors::Status {
                   // A half-open range: `b` is included and `e` is not.
                   auto [b, e] = batches[i];
                   appsvc::ApplicationServerSideDiffQuery q{
                       .app_name = name,
                       .app_namespace = ns,
                       .project = app.spec.project,
                       .live_resources = {live_list.begin() + b, live_list.begin() + e},
                       .target_manifests = {target_list.begin() + b, target_list.begin() + e}};
                   auto resp = apps.Call(task_ctx, appsvc::kServerSideDiff, q);
                   if (!resp) return std::unexpected(resp.error());
                   results[i] = std::move(resp->items);
                   return {};
                 });
  // Checked before printing, so a failed batch means no partial diff is shown.
  cli::CheckError(st);
  bool found = false;
  for (const auto& batch : results) {
    for (const auto& item : batch) {
      if (item.hook) continue;
      // Skips an entry only if it is unmodified and has both sides. One with an empty side is
      // something to create or remove, and is printed even when not flagged as modified.
      if (!item.modified && !item.target_state.empty() && !item.live_state.empty()) continue;
      PrintResourceDiff(item.group, item.kind, item.namespace_, item.name,
                        ParseState(item.live_state), ParseState(item.target_state));
      found = true;
    }
  }
  return found;
}

// Collects what the local comparison must take into account: the application's ignore rules, the
// resource overrides from the settings, the tracking method and the time limit for jq expressions.
// No cache is used, so the comparison doesn't rest on an earlier result.
errors::Result<std::shared_ptr<const vorn::diff::DiffConfig>> NewAppDiffConfig(
    const v1alpha1::Application& app, const settingssvc::Settings& settings,
    std::chrono::nanoseconds jq_timeout) {
  return vorn::diff::NewDiffConfigBuilder()
      .WithDiffSettings(app.spec.ignore_differences, settings.resource_overrides, false,
                        {.jq_execution_timeout = jq_timeout})
      .WithTracking(settings.app_label_key, settings.tracking_method)
      .WithNoCache()
      .Build();
}

// Common entry for both kinds of comparison: the pairs are prepared the same way, then compared by
// the server or here. Returns true once something has been printed, which the command turns into
// its exit code.
bool FindAndPrintDiff(const context::Context& ctx, const v1alpha1::Application& app,
                      const v1alpha1::AppProject& project,
                      const appsvc::ManagedResourcesResponse& resources,
                      const settingssvc::Settings& settings, const DiffTargetOpts& target,
                      bool server_side, const apiclient::ServiceClient& apps,
                      const std::string& name, const std::string& ns, int concurrency,
                      int max_batch_kb, std::chrono::nanoseconds jq_timeout) {
  auto items = PrepareObjectsForDiff(ctx, app, project, resources, settings, target);
  cli::CheckError(items);
  // The batch settings matter only on this path and the jq timeout only on the one below.
  if (server_side) {
    return FindAndPrintServerSideDiff(ctx, app, *items, resources, apps, name, ns, concurrency,
                                      max_batch_kb);
  }
  auto diff_config = NewAppDiffConfig(app, settings, jq_timeout);
  cli::CheckError(diff_config);
  bool found = false;
  for (const auto& item : *items) {
    if ((item.target && engine::sync::hook::IsHook(*item.target)) ||
        (item.live && engine::sync::hook::IsHook(*item.live)))
      continue;
    // Only a pair with both sides needs comparing; one with a single side is a difference as it
    // stands and is printed unchanged.
    if (item.live && item.target) {
      auto diff = vorn::diff::StateDiff(item.live, item.target, **diff_config);
      cli::CheckError(diff);
      if (!diff->modified) continue;
      // Prints the normalized live state against the predicted one, not the raw pair, so the
      // output shows the states that the decision was based on.
      PrintResourceDiff(item.key.group, item.key.kind, item.key.namespace_, item.key.name,
                        ParseState(diff->normalized_live), ParseState(diff->predicted_live));
    } else {
      PrintResourceDiff(item.key.group, item.key.kind, item.key.namespace_, item.key.name,
                        item.live, item.target);
    }
    found = true;
  }
  return found;
}

// Binds the two batch settings to the caller's variables. The pointers must stay valid for as long
// as the command may parse flags, and binding sets the defaults: no limit on threads and 250 KB
// per batch.
void AddServerSideDiffPerfFlags(pcli::Command& cmd, int* concurrency, int* max_batch_kb) {
  cmd.Flags().IntVar(concurrency, "server-side-diff-concurrency", -1,
                     "Max concurrent batches for server-side diff. -1 = unlimited, 1 = "
                     "sequential, 2+ = concurrent (0 = invalid)");
  cmd.Flags().IntVar(max_batch_kb, "server-side-diff-max-batch-kb", 250,
                     "Max batch size in KB for server-side diff. Smaller values are safer for "
                     "proxies");
}

std::unique_ptr<pcli::Command> NewApplicationDiffCommand(ClientOptionsPtr opts) {
  struct Flags {
    bool refresh = false;
    bool hard_refresh = false;
    bool exit_code = true;
    int diff_exit_code = 1;
    std::string local;
    std::string revision;
    std::string local_repo_root;
    bool server_side_generate = false;
    bool server_side_diff = false;
    int concurrency = -1;
    int max_batch_kb = 250;
    std::vector<std::string> local_include;
    std::string app_namespace;
    std::vector<std::string> revisions;
    std::vector<int64_t> source_positions;
    std::vector<std::string> source_names;
    pcli::Duration jq_timeout{};
  };
  // Shared between the flag bindings, which point into it, and the handler, whose copy keeps it
  // alive after this function has returned.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "diff APPNAME";
  cmd->short_description = "Perform a diff against the target and live state.";
  cmd->long_description =
      "Perform a diff against the target and live state.\nUses 'diff' to render the difference. "
      "KUBECTL_EXTERNAL_DIFF environment variable can be used to select your own diff tool.\n"
      "Returns the following exit codes: 2 on general errors, 1 when a diff is found, and 0 when "
      "no diff is found\nKubernetes Secrets are ignored from this diff.";
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->refresh, "refresh", false, "Refresh application data when retrieving");
  fl.BoolVar(&f->hard_refresh, "hard-refresh", false,
             "Refresh application data as well as target manifests cache");
  fl.BoolVar(&f->exit_code, "exit-code", true,
             "Return non-zero exit code when there is a diff. May also return non-zero exit code "
             "if there is an error.");
  fl.IntVar(&f->diff_exit_code, "diff-exit-code", 1,
            "Return specified exit code when there is a diff. Typical error code is 20 but use "
            "another exit code if you want to differentiate from the generic exit code (20) "
            "returned by all CLI commands.");
  fl.StringVar(&f->local, "local", "", "Compare live app to a local manifests");
  fl.StringVar(&f->revision, "revision", "", "Compare live app to a particular revision");
  fl.StringVar(&f->local_repo_root, "local-repo-root", "/",
               "Path to the repository root. Used together with --local allows setting the "
               "repository root");
  fl.BoolVar(&f->server_side_generate, "server-side-generate", false,
             "Used with --local, this will send your manifests to the server for diffing");
  fl.BoolVar(&f->server_side_diff, "server-side-diff", false,
             "Use server-side diff to calculate the diff. This will default to true if the "
             "ServerSideDiff annotation is set on the application.");
  AddServerSideDiffPerfFlags(*cmd, &f->concurrency, &f->max_batch_kb);
  fl.StringArrayVar(&f->local_include, "local-include", {"*.yaml", "*.yml", "*.json"},
                    "Used with --server-side-generate, specify patterns of filenames to send. "
                    "Matching is based on filename and not path.");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Only render the difference in namespace");
  fl.StringArrayVar(&f->revisions, "revisions", {},
                    "Show manifests at specific revisions for source position in source-positions");
  fl.Int64SliceVar(&f->source_positions, "source-positions", {},
                   "List of source positions. Default is empty array. Counting start at 1.");
  fl.StringArrayVar(&f->source_names, "source-names", {},
                    "List of source names. Default is an empty array.");
  fl.DurationVar(&f->jq_timeout, "ignore-normalizer-jq-execution-timeout", std::chrono::seconds(1),
                 "Set ignore normalizer JQ execution timeout");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Wrong usage ends with 2, not 1, because 1 is the default code for "a diff was found".
    if (args.size() != 1) {
      c.Help();
      process::Exit(2);
    }
    if (!f->source_names.empty() && !f->source_positions.empty()) {
      cli::CheckError(
          errors::New("Only one of source-positions and source-names can be specified."));
    }
    // Positions and revisions are paired by index: positions 1 and 3 with revisions x and y mean
    // source 1 at x and source 3 at y. Unequal lengths would leave a value without a partner.
    if (!f->source_positions.empty() && f->source_positions.size() != f->revisions.size()) {
      cli::CheckError(errors::New(
          "While using --revisions and --source-positions, length of values for both flags "
          "should be same."));
    }
    if (!f->source_names.empty() && f->source_names.size() != f->revisions.size()) {
      cli::CheckError(errors::New(
          "While using --revisions and --source-names, length of values for both flags should "
          "be same."));
    }
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    // The refresh is asked for with this first read, ahead of the managed resources, so that they
    // are not read before it.
    auto app =
        apps.Call(ctx, appsvc::kGet,
                  appsvc::ApplicationQuery{.name = name,
                                           .refresh = GetRefreshType(f->refresh, f->hard_refresh),
                                           .app_namespace = ns});
    cli::CheckError(app);
    std::vector<int64_t> positions = f->source_positions;
    // Names are turned into positions in the order given, which keeps the pairing with the
    // revisions. The list is still empty here, because names and positions together were refused
    // above.
    if (!f->source_names.empty()) {
      auto by_name = GetSourceNameToPositionMap(*app);
      for (const auto& source_name : f->source_names) {
        auto it = by_name.find(source_name);
        // The lookup result is used on the next line, which relies on Fatalf not returning.
        if (it == by_name.end()) log::Fatalf("Unknown source name '%s'", source_name);
        positions.push_back(it->second);
      }
    }
    auto resources =
        apps.Call(ctx, appsvc::kManagedResources,
                  appsvc::ResourcesQuery{.application_name = name, .app_namespace = ns});
    cli::CheckError(resources);
    auto settings_client = client->NewSettingsClientOrDie();
    auto settings = settings_client.Call(ctx, settingssvc::kGet, settingssvc::SettingsQuery{});
    cli::CheckError(settings);

    bool server_side = HasAnnotationOption(*app, kCompareOptionsAnnotation, "ServerSideDiff=true");
    // A flag given on the command line overrides the annotation both ways:
    // --server-side-diff=false switches it off for an annotated application. The warning concerns
    // only the opposite case.
    if (c.Flags().Changed("server-side-diff")) {
      if (f->server_side_diff && !server_side) {
        std::cerr << "Warning: Application does not have ServerSideDiff=true annotation.\n";
      }
      server_side = f->server_side_diff;
    }
    if (server_side && !f->local.empty() && !f->server_side_generate) {
      log::Fatalf("--server-side-diff with --local requires --server-side-generate.");
    }

    // At most one of the branches below applies, and the first that fits wins, so --revision takes
    // precedence over --local. If none fits, `target` stays empty, and PrepareObjectsForDiff falls
    // back on the server's own targets.
    DiffTargetOpts target;
    if (app->spec.HasMultipleSources() && !f->revisions.empty() && !positions.empty()) {
      const auto count = static_cast<int64_t>(app->spec.GetSources().size());
      for (int64_t p : positions) {
        // Positions count from 1, so three sources allow 1, 2 and 3. The check comes before the
        // request, and names resolved above pass it by construction.
        if (p < 1 || p > count) {
          log::Fatalf(
              "source-position cannot be less than 1 or more than number of sources in the app. "
              "Counting starts at 1.");
        }
      }
      auto m = apps.Call(ctx, appsvc::kGetManifests,
                         appsvc::ApplicationManifestQuery{.name = name,
                                                          .app_namespace = ns,
                                                          .source_positions = positions,
                                                          .revisions = f->revisions,
                                                          .no_cache = f->hard_refresh});
      cli::CheckError(m);
      target.revisions = f->revisions;
      target.manifests = std::move(*m);
    } else if (!f->revision.empty()) {
      auto m = apps.Call(ctx, appsvc::kGetManifests,
                         appsvc::ApplicationManifestQuery{.name = name,
                                                          .revision = f->revision,
                                                          .app_namespace = ns,
                                                          .no_cache = f->hard_refresh});
      cli::CheckError(m);
      target.revision = f->revision;
      target.manifests = std::move(*m);
    } else if (!f->local.empty() && f->server_side_generate) {
      // The files go up as a stream of messages, filtered by the --local-include patterns. Only
      // when the sending side is closed does the reply with the manifests come back, so the send
      // must be complete before CloseAndRecv.
      auto stream = apps.ClientStream(ctx, appsvc::kGetManifestsWithFiles);
      cli::CheckError(stream);
      cli::CheckError(manifeststream::SendApplicationManifestQueryWithFiles(
          ctx,
          [&](const appsvc::ApplicationManifestQueryWithFilesWrapper& m) {
            return stream->Send(m);
          },
          name, ns, f->local, f->local_include));
      auto m = stream->CloseAndRecv();
      cli::CheckError(m);
      target.manifests = std::move(*m);
    } else if (!f->local.empty()) {
      // Written to stderr so that stdout carries only the diff.
      std::cerr << "Warning: local diff without --server-side-generate is deprecated and does "
                   "not work with plugins. Server-side generation will be the default in v2.7.\n";
      // This is the only branch that sets a local path, which is what makes PrepareObjectsForDiff
      // generate the manifests in this process. The cluster is looked up here because generation
      // needs its version and API list.
      target.local_path = f->local;
      target.local_repo_root = f->local_repo_root;
      target.cluster = GetDestinationClusterOrDie(ctx, *client, *app);
    }
    auto project = GetProject(ctx, c, *opts, app->spec.project);
    // If no project came back, an empty one is used, which gives local generation no source
    // repositories and no project name.
    bool found = FindAndPrintDiff(ctx, *app, project.project.value_or(v1alpha1::AppProject{}),
                                  *resources, *settings, target, server_side, apps, name, ns,
                                  f->concurrency, f->max_batch_kb, f->jq_timeout);
    // With --exit-code=false a diff is still printed, but the command ends as a success. The flush
    // comes first so that the buffered text is out before the process ends.
    if (found && f->exit_code) {
      std::cout.flush();
      process::Exit(f->diff_exit_code);
    }
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
