/*
 * Applies one manifest object to a cluster, either as a server-side apply patch or as a
 * client-side three-way merge. RunApply checks the options, reads the manifest, resolves a
 * resource handle and hands over to one of the two paths, which append their result to the
 * caller's streams. The client-side path is a loop: it takes a live copy from known_live or from a
 * read, creates the object when there is none, and otherwise derives a patch from the last-applied
 * annotation, the manifest and the live copy. When the answer shows that this copy was stale, the
 * loop starts over with a new read.
 */
#include <nlohmann/json.hpp>

#include "engine/pkg/diff/last_applied.h"
#include "engine/pkg/utils/kube/kubectl/commands.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/jsonmergepatch/jsonmergepatch.h"
#include "platform/kube/status.h"
#include "platform/strategicpatch/strategicpatch.h"

namespace vuvedu::engine::kubectl::internal {

using nlohmann::json;
namespace k = vuvedu::kube;

namespace {

// Counts passes of the loop in ClientSideApply, the cached one included. Conflicts on attempts 1
// to 4 start another pass; a conflict on attempt 5 falls through to the force or error handling.
constexpr int kMaxPatchAttempts = 5;
constexpr std::string_view kClientSideApplyManager = "kubectl-client-side-apply";
constexpr std::string_view kServerSideApplyManager = "kubectl";

// Body and type belong together: the same JSON means different things as a strategic and as a
// plain merge patch, both to the server and to ApplyPatchLocally.
struct Patch {
  json body;
  k::PatchType type;
};

// The patch that takes `current` to `modified` and removes what `original` had and `modified`
// dropped: a strategic merge patch for built-in kinds, a JSON merge patch for the others.
errors::Result<Patch> ThreeWayPatch(const json& original, const json& modified,
                                    const json& current) {
  // Patch metadata says by which key list items are matched, so that, for example, one container
  // can be changed alone. Without it the JSON merge patch below replaces a changed list as a
  // whole.
  if (auto meta = scheme::PatchMetaFor(k::GroupVersionKindOf(current))) {
    auto patch = strategicpatch::CreateThreeWayMergePatch(original, modified, current, *meta);
    if (!patch) return std::unexpected(patch.error());
    return Patch{std::move(*patch), k::PatchType::kStrategicMerge};
  }
  return Patch{jsonmergepatch::CreateThreeWayJSONMergePatch(original, modified, current),
               k::PatchType::kMerge};
}

errors::Result<json> ApplyPatchLocally(const json& current, const Patch& patch) {
  if (patch.type == k::PatchType::kStrategicMerge) {
    // The kind comes from `current`, as in ThreeWayPatch, so both look up the same metadata for
    // one object.
    auto meta = scheme::PatchMetaFor(k::GroupVersionKindOf(current));
    return strategicpatch::StrategicMergePatch(current, patch.body,
                                               meta ? *meta : strategicpatch::PatchMeta());
  }
  return jsonmergepatch::MergePatch(current, patch.body);
}

// The object with the last-applied annotation set to its own JSON, in which the annotation
// map stays (empty when that annotation was its only one).
json WithLastApplied(const json& object) {
  json plain = object;
  json& annotations = k::MutableMetadata(plain)["annotations"];
  // Indexing a missing key yields null, and erasing by key throws on a JSON value that is not an
  // object, so the map has to exist before the erase.
  if (!annotations.is_object()) annotations = json::object();
  // The old annotation goes before the dump. Otherwise a manifest exported from a cluster would
  // embed its previous annotation inside the new one and grow with each apply.
  annotations.erase(std::string(diff::kLastAppliedConfigAnnotation));
  json modified = plain;
  // For {"metadata":{"name":"a"}} the value is the dump of
  // {"metadata":{"annotations":{},"name":"a"}} and a newline. The newline is part of the stored
  // text: a live annotation without it counts as changed and enters the patch.
  modified["metadata"]["annotations"][std::string(diff::kLastAppliedConfigAnnotation)] =
      plain.dump() + "\n";
  return modified;
}

std::string PatchFailure(const std::string& manifest, const json& object, const Patch& patch,
                         const k::GroupVersionKind& gvk, const k::GroupVersionResource& gvr,
                         const errors::Error& cause) {
  return "error when applying patch:\n" + patch.body.dump() + "\n\nto:\nResource: \"" +
         gvr.String() + "\", GroupVersionKind: \"" + gvk.String() + "\"\nName: \"" +
         k::NameOf(object) + "\", Namespace: \"" + k::NamespaceOf(object) + "\"\nfor: \"" +
         manifest + "\": error when patching \"" + manifest + "\": " + cause.message();
}

// Sends the manifest as it is, without reading the live object or adding the last-applied
// annotation; the server merges by field ownership and creates the object if it is missing. The
// mode is kNone or kServer here, since ValidateApplyOptions refuses a client dry run with
// server_side.
errors::Status ServerSideApply(const context::Context& ctx, const k::ResourceClient& handle,
                               const json& object, const ApplyOptions& options, Streams& io) {
  k::PatchOptions patch_options;
  patch_options.dry_run = options.mode == DryRunMode::kServer;
  // The API server requires a field manager for apply patches, so an empty option has to be filled
  // in.
  patch_options.field_manager =
      options.field_manager.empty() ? std::string(kServerSideApplyManager) : options.field_manager;
  patch_options.force = options.force_conflicts;
  auto applied =
      handle.Patch(ctx, k::NameOf(object), k::PatchType::kApply, object.dump(), patch_options);
  if (!applied) return std::unexpected(applied.error());
  if (options.print_object) {
    io.out += applied->dump();
  } else {
    io.out += NameLine(*applied, "serverside-applied", options.mode) + "\n";
  }
  return {};
}

errors::Status ClientSideApply(const context::Context& ctx, const k::ResourceClient& handle,
                               const std::string& manifest, const json& object,
                               const ApplyOptions& options, Streams& io) {
  std::string manager =
      options.field_manager.empty() ? std::string(kClientSideApplyManager) : options.field_manager;
  json modified = WithLastApplied(object);
  std::string name = k::NameOf(object);
  k::GroupVersionKind gvk = k::GroupVersionKindOf(object);
  // The header has no bound; the body ends the loop. A pass repeats only when it began from the
  // cached copy, which happens on attempt 1 alone, or after a conflict below kMaxPatchAttempts.
  for (int attempt = 1;; ++attempt) {
    // The first attempt may start from what a cache saw instead of reading the object; what the
    // cluster answers then decides whether it is read after all.
    const bool cached = attempt == 1 && options.known_live.has_value();
    // Declared outside the branch because `live` may point into it until the end of the pass.
    errors::Result<json> fetched = json();
    const json* live = nullptr;
    if (cached) {
      live = *options.known_live;
    } else {
      fetched = handle.Get(ctx, name);
      if (fetched) live = &*fetched;
    }
    // `cached` is tested first because `fetched` then holds a value and has no error to ask for. A
    // known_live that is set but null means the cache saw no such object, which leads straight to
    // a create.
    if (live == nullptr && (cached || k::IsNotFound(fetched.error()))) {
      json created = modified;
      if (options.mode != DryRunMode::kClient) {
        k::WriteOptions write;
        write.dry_run = options.mode == DryRunMode::kServer;
        write.field_manager = manager;
        write.field_validation = options.validate ? "Strict" : "Ignore";
        auto answer = handle.Create(ctx, modified, write);
        // The cache missed an existing object, so the next pass reads it and patches. After a real
        // read the same answer is reported as an error.
        if (!answer && cached && k::IsAlreadyExists(answer.error())) continue;
        if (!answer) {
          return errors::Fail(errors::Error::WithCause(
              "error when creating \"" + manifest + "\": " + answer.error().message(),
              answer.error()));
        }
        created = std::move(*answer);
      }
      io.out += NameLine(created, "created", options.mode) + "\n";
      return {};
    }
    if (live == nullptr) {
      return errors::Fail(errors::Error::WithCause(
          "error when retrieving current configuration of:\nResource: \"" + handle.gvr().String() +
              "\", GroupVersionKind: \"" + gvk.String() + "\"\nName: \"" + name +
              "\", Namespace: \"" + k::NamespaceOf(object) + "\"\nfrom server for: \"" + manifest +
              "\": " + fetched.error().message(),
          fetched.error()));
    }
    auto last = diff::GetLastAppliedConfigAnnotation(*live);
    if (!last) return std::unexpected(last.error());
    // Removals come from fields in `original` that `modified` lacks. With original data
    // {"a":"1","b":"2"} and new data {"a":"1"}, the patch sets b to null; without an annotation
    // `original` is {} and b stays in the cluster.
    json original = last->value_or(json::object());
    auto patch = ThreeWayPatch(original, modified, *live);
    if (!patch) return std::unexpected(patch.error());
    // A client dry run ends in this block, before anything is sent, and judges by the copy at hand
    // even if that came from the cache.
    if (options.mode == DryRunMode::kClient) {
      if (patch->body.empty()) {
        io.out += NameLine(*live, "unchanged", options.mode) + "\n";
        return {};
      }
      auto result = ApplyPatchLocally(*live, *patch);
      if (!result) return std::unexpected(result.error());
      io.out += NameLine(*result, "configured", options.mode) + "\n";
      return {};
    }
    // Nothing to send by what the cache saw: the cluster's own copy decides.
    const std::string seen = cached ? k::ResourceVersionOf(*live) : std::string();
    // An empty version also forces a read, since the patch could not be guarded without one.
    if (cached && (patch->body.empty() || seen.empty())) continue;
    if (patch->body.empty()) {
      io.out += NameLine(*live, "unchanged", options.mode) + "\n";
      return {};
    }
    k::PatchOptions patch_options;
    patch_options.dry_run = options.mode == DryRunMode::kServer;
    patch_options.field_manager = manager;
    std::string body;
    if (cached) {
      // The version seen makes the patch fail with a conflict when the object has changed since.
      json guarded = patch->body;
      guarded["metadata"]["resourceVersion"] = seen;
      body = guarded.dump();
    } else {
      body = patch->body.dump();
    }
    auto patched = handle.Patch(ctx, name, patch->type, body, patch_options);
    if (patched) {
      io.out += NameLine(*patched, "configured", options.mode) + "\n";
      return {};
    }
    // The next pass reads again and computes a new patch; resending the old body would repeat a
    // comparison with an outdated object.
    if (k::IsConflict(patched.error()) && (cached || attempt < kMaxPatchAttempts)) continue;
    // No dry run gets here: kClient has returned above and ValidateApplyOptions refuses force with
    // kServer. That matters because the delete and create below carry no dry-run flag.
    if (options.force && (k::IsConflict(patched.error()) || k::IsInvalid(patched.error()))) {
      // The cluster refuses the change (an immutable field, say): delete and create anew.
      auto st = handle.Delete(ctx, name, k::DeleteOptions{.propagation_policy = "Foreground"});
      if (!st && !k::IsNotFound(st.error())) return st;
      // Foreground deletion keeps the object visible until its dependents are gone, and a create
      // before that would collide with it. The waits add up to about 60 seconds (600 times 100
      // ms); then the create is tried regardless and its answer decides.
      for (int i = 0; i < 600; ++i) {
        auto gone = handle.Get(ctx, name);
        if (!gone && k::IsNotFound(gone.error())) break;
        if (!ctx.WaitFor(std::chrono::milliseconds(100))) return errors::Fail(*ctx.Err());
      }
      json fresh = modified;
      // The API server refuses a create that carries a resourceVersion.
      k::MutableMetadata(fresh).erase("resourceVersion");
      auto created = handle.Create(ctx, fresh, k::WriteOptions{.field_manager = manager});
      if (!created) return std::unexpected(created.error());
      io.out += NameLine(*created, "configured", options.mode) + "\n";
      return {};
    }
    return errors::Fail(errors::Error::WithCause(
        PatchFailure(manifest, object, *patch, gvk, handle.gvr(), patched.error()),
        patched.error()));
  }
}

}  // namespace

// Reports the first broken rule only. Both apply paths rely on these checks and do not repeat
// them.
errors::Status ValidateApplyOptions(const ApplyOptions& options) {
  if (options.force_conflicts && !options.server_side) {
    return errors::Fail("--force-conflicts only works with --server-side");
  }
  if (options.mode == DryRunMode::kClient && options.server_side) {
    return errors::Fail(
        "--dry-run=client doesn't work with --server-side (did you mean --dry-run=server "
        "instead?)");
  }
  if (options.server_side && options.force) {
    return errors::Fail("--force cannot be used with --server-side");
  }
  if (options.mode == DryRunMode::kServer && options.force) {
    return errors::Fail("--dry-run=server cannot be used with --force");
  }
  return {};
}

errors::Status RunApply(const context::Context& ctx, const CommandFactory& fact,
                        const std::string& manifest, const ApplyOptions& options, Streams& io) {
  // Checked first, so that a bad combination of options fails before the manifest is read or the
  // cluster contacted.
  if (auto st = ValidateApplyOptions(options); !st) {
    return errors::Fail(errors::Wrap(st.error(), "error validating options"));
  }
  auto object = ReadManifest(manifest);
  if (!object) return std::unexpected(object.error());
  auto clients = NewClients(fact);
  if (!clients) return std::unexpected(clients.error());
  auto handle = HandleFor(ctx, *clients, *object);
  if (!handle) return std::unexpected(handle.error());
  if (options.server_side) return ServerSideApply(ctx, *handle, *object, options, io);
  return ClientSideApply(ctx, *handle, manifest, *object, options, io);
}

}  // namespace vuvedu::engine::kubectl::internal
