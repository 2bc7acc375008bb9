/*
 * Compares desired with live objects, pair by pair, by index. StateDiffs checks the configuration
 * and the lengths, then builds one normaliser and the engine options. If the configuration yields
 * stored results, DiffArrayCached serves what it can and diffs the rest; otherwise
 * PreDiffNormalize prepares all pairs for the engine. Both routes prepare a pair with
 * PreDiffNormalizePair, which works on copies, while the ignore rules run later, inside the
 * engine. Normalize has no engine and so runs that normaliser itself. Errors come back as values,
 * and the first one ends the whole call.
 */
#include "util/vorn/diff/state_diff.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "engine/pkg/utils/kube/gvk_parser.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "platform/kube/object.h"
#include "util/jsonread/jsonread.h"
#include "util/vorn/diff/ignore_diff_config.h"
#include "util/vorn/managedfields/managedfields.h"
#include "util/vorn/normalizers/known_types.h"
#include "util/vorn/tracking.h"

namespace vuvedu::vorn::diff {
namespace {

using nlohmann::json;
namespace ediff = ::vuvedu::engine::diff;
namespace ekube = ::vuvedu::engine::kube;

constexpr char kMismatchedLengths[] = "left and right arrays have mismatched lengths";

// The ignore normaliser, then the known-types normaliser; the first error ends a run.
class ComposableNormalizer final : public ediff::Normalizer {
 public:
  ComposableNormalizer(std::shared_ptr<const ediff::Normalizer> ignore,
                       std::shared_ptr<const ediff::Normalizer> known)
      : ignore_(std::move(ignore)), known_(std::move(known)) {}

  // Changes the object in place, so if the second step fails, the object keeps what the first step
  // did to it.
  errors::Status Normalize(json& object) const override {
    if (auto st = ignore_->Normalize(object); !st) return st;
    return known_->Normalize(object);
  }

  // Needs one status per object, in the order of `objects`, from the ignore normaliser: entry i
  // decides whether object i goes on to the second step.
  std::vector<errors::Status> NormalizeAll(const std::vector<json*>& objects) const override {
    auto out = ignore_->NormalizeAll(objects);
    for (size_t i = 0; i < objects.size(); ++i) {
      // A status is true on success. An object that failed keeps its first error and skips the
      // known-types step, without stopping the others.
      if (out[i]) out[i] = known_->Normalize(*objects[i]);
    }
    return out;
  }

 private:
  std::shared_ptr<const ediff::Normalizer> ignore_;
  std::shared_ptr<const ediff::Normalizer> known_;
};

// Both normalisers are built before any object is touched, so a rule that cannot be compiled is
// reported once here and not once per resource.
errors::Result<std::shared_ptr<const ediff::Normalizer>> NewDiffNormalizer(
    const DiffConfig& config) {
  auto ignore = normalizers::NewIgnoreNormalizer(config.Ignores(), config.Overrides(),
                                                 config.GetIgnoreNormalizerOpts());
  if (!ignore) return errors::Fail(ignore.error());
  auto known = normalizers::NewKnownTypesNormalizer(config.Overrides());
  if (!known) return errors::Fail(known.error());
  return std::make_shared<ComposableNormalizer>(std::move(*ignore), std::move(*known));
}

// Checks the configuration before any pair is normalised.
errors::Status CheckConfig(const DiffConfig* config) {
  // The pointer is tested before Validate is called on it. Normalize can be handed null;
  // StateDiffs passes the address of a reference.
  if (config == nullptr) return errors::Fail("preDiffNormalize error: diffConfig can not be nil");
  if (auto st = config->Validate(); !st) {
    return errors::Fail(errors::Wrap(st.error(), "preDiffNormalize error"));
  }
  return {};
}

// Normalises copies of one pair before the engine sees them.
errors::Status PreDiffNormalizePair(const std::optional<json>& live_in,
                                    const std::optional<json>& target_in, const DiffConfig& config,
                                    const ResourceTracking& tracking, std::optional<json>& live,
                                    std::optional<json>& target) {
  // Copies come first because the steps below write through pointers to them, and the caller's
  // objects must stay as they were.
  live = live_in;
  target = target_in;
  // A failed alignment only means the pair is compared without it.
  (void)tracking.Normalize(target ? &*target : nullptr, live ? &*live : nullptr,
                           config.AppLabelKey(), config.TrackingMethod());
  // The managed-fields step needs both sides. A pair with one side absent leaves here, already
  // aligned but otherwise unchanged.
  if (!live || !target) return {};
  // Rules are looked up by the desired object's identity, not by the live one's.
  auto gvk = ::vuvedu::kube::GroupVersionKindOf(*target);
  IgnoreDiffConfig ignore(config.Ignores(), config.Overrides());
  auto [found, merged] = ignore.HasIgnoreDifference(
      gvk.group, gvk.kind, ::vuvedu::kube::NameOf(*target), ::vuvedu::kube::NamespaceOf(*target));
  // `merged` may be read only once `found` is true. An applying rule can still name no managers,
  // and then resolving the type would be wasted work.
  if (!found || merged->managed_fields_managers.empty()) return {};
  auto type = ekube::ResolveParseableType(gvk, config.GVKParser().get());
  auto normalized =
      managedfields::Normalize(&*live, &*target, merged->managed_fields_managers, type);
  if (!normalized) return errors::Fail(normalized.error());
  // Both sides are replaced together: a field dropped from just one of them would itself show up
  // as a difference.
  live = std::move(normalized->first);
  target = std::move(normalized->second);
  return {};
}

// Output slot i belongs to input pair i, and a single failing pair discards the whole result.
errors::Result<NormalizationResult> PreDiffNormalize(
    const std::vector<std::optional<json>>& lives, const std::vector<std::optional<json>>& targets,
    const DiffConfig* config) {
  if (auto st = CheckConfig(config); !st) return errors::Fail(st.error());
  if (lives.size() != targets.size()) return errors::Fail(kMismatchedLengths);
  auto tracking = NewResourceTracking();
  NormalizationResult out;
  // Sized up front so that each pair is written straight into its own slot; until then the slots
  // are empty optionals.
  out.lives.resize(targets.size());
  out.targets.resize(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    if (auto st = PreDiffNormalizePair(lives[i], targets[i], *config, *tracking, out.lives[i],
                                       out.targets[i]);
        !st) {
      return errors::Fail(st.error());
    }
  }
  return out;
}

std::vector<ediff::Option> EngineOptions(const DiffConfig& config,
                                         std::shared_ptr<const ediff::Normalizer> normalizer) {
  std::vector<ediff::Option> options = {
      ediff::WithNormalizer(std::move(normalizer)),
      ediff::IgnoreAggregatedRoles(config.IgnoreAggregatedRoles()),
      ediff::WithStructuredMergeDiff(config.StructuredMergeDiff()),
      ediff::WithGVKParser(config.GVKParser()),
      ediff::WithManager(config.Manager()),
      ediff::WithServerSideDiff(config.ServerSideDiff()),
      ediff::WithServerSideDryRunner(config.ServerSideDryRunner()),
      ediff::WithIgnoreMutationWebhook(config.IgnoreMutationWebhook()),
  };
  // The logger is optional, and the option is left out rather than passed on with a null logger.
  if (config.Logger() != nullptr) options.push_back(ediff::WithLogr(config.Logger()));
  return options;
}

// A resource key over strings held elsewhere: looking thousands of resources up in the stored
// results then allocates nothing.
struct KeyView {
  // The four views own nothing. The object or stored entry behind them must outlive the key and
  // keep these strings unchanged.
  std::string_view group;
  std::string_view kind;
  std::string_view namespace_;
  std::string_view name;
  bool operator==(const KeyView&) const = default;
};

// The different factors make the position of a text count. With a plain XOR, swapping namespace
// and name would give the same hash, and two equal texts would cancel to 0. A collision costs only
// an extra comparison, since equality checks all four fields.
struct KeyViewHash {
  size_t operator()(const KeyView& k) const {
    std::hash<std::string_view> h;
    return h(k.group) ^ (h(k.kind) * 31) ^ (h(k.namespace_) * 131) ^ (h(k.name) * 1031);
  }
};

// The key of `object` as ekube::GetResourceKey gives it, over the object's own strings.
KeyView KeyViewOf(const json& object) {
  // For "apps/v1" the slash is at 4 and the group is "apps"; for "v1" there is no slash and the
  // group is empty, which is the core group.
  std::string_view api_version = jsonread::StringView(object, "apiVersion");
  auto slash = api_version.find('/');
  KeyView key{slash == std::string_view::npos ? std::string_view() : api_version.substr(0, slash),
              jsonread::StringView(object, "kind"),
              jsonread::StringView(object, {"metadata", "namespace"}),
              jsonread::StringView(object, {"metadata", "name"})};
  // A second slash, as in "a/b/c", clears both group and kind, so the key cannot match an entry
  // for a real group "a".
  if (slash != std::string_view::npos &&
      api_version.find('/', slash + 1) != std::string_view::npos) {
    // Not a group/version: neither group nor kind can be trusted.
    key.group = {};
    key.kind = {};
  }
  return key;
}

// Pairs whose live resource version matches the stored entry take the stored result (moved out
// of `cached`); the others are normalised and diffed. Pre-diff normalisation errors come back
// wrapped as such, diff errors as they are.
errors::Result<ediff::DiffResultList> DiffArrayCached(
    const std::vector<std::optional<json>>& lives, const std::vector<std::optional<json>>& targets,
    std::vector<v1alpha1::ResourceDiff>& cached, const DiffConfig& config,
    const std::vector<ediff::Option>& options, bool* normalization_failed) {
  // The keys point into the entries of `cached`, so the vector must not grow or be reordered while
  // the map is in use. The moves below take only the two state texts, never a key field.
  std::unordered_map<KeyView, size_t, KeyViewHash> by_key;
  by_key.reserve(cached.size());
  for (size_t e = 0; e < cached.size(); ++e) {
    const auto& entry = cached[e];
    // When two entries share a key, the later one wins.
    by_key[KeyView{entry.group, entry.kind, entry.namespace_, entry.name}] = e;
  }
  // Where each entry's texts went: a second pair with the same key copies them from there.
  constexpr size_t kUnused = static_cast<size_t>(-1);
  std::vector<size_t> taken_by(cached.size(), kUnused);
  ediff::DiffResultList out;
  out.diffs.resize(targets.size());
  std::vector<size_t> misses;
  for (size_t i = 0; i < targets.size(); ++i) {
    // If both sides are absent, key and version stay empty, which normally makes the pair a miss.
    KeyView key;
    std::string_view version;
    // The live side gives the key when it is there. Without it the version stays empty and can
    // match only an entry stored with an empty version.
    if (lives[i]) {
      key = KeyViewOf(*lives[i]);
      version = jsonread::StringView(*lives[i], {"metadata", "resourceVersion"});
    } else if (targets[i]) {
      key = KeyViewOf(*targets[i]);
    }
    auto hit = by_key.find(key);
    // A known key is not enough: live version "8" against a stored "7" is a miss. Misses are
    // collected in ascending order of index.
    if (hit == by_key.end() || cached[hit->second].resource_version != version) {
      misses.push_back(i);
      continue;
    }
    const size_t e = hit->second;
    ediff::DiffResult& slot = out.diffs[i];
    if (taken_by[e] == kUnused) {
      // Moving spares a copy of texts that may be large, but the entry no longer holds them
      // afterwards. Its version and its `modified` flag stay readable.
      slot.normalized_live = std::move(cached[e].normalized_live_state);
      slot.predicted_live = std::move(cached[e].predicted_live_state);
      taken_by[e] = i;
    } else {
      // The slot that took the texts has a lower index than i, so it is already filled.
      slot.normalized_live = out.diffs[taken_by[e]].normalized_live;
      slot.predicted_live = out.diffs[taken_by[e]].predicted_live;
    }
    slot.modified = cached[e].modified;
  }
  if (!misses.empty()) {
    auto tracking = NewResourceTracking();
    // These lists are compact: k counts misses and misses[k] is the original index. With misses
    // {1, 4}, miss_lives[1] holds pair 4, and results->diffs[1] goes back to out.diffs[4].
    std::vector<std::optional<json>> miss_lives(misses.size());
    std::vector<std::optional<json>> miss_targets(misses.size());
    for (size_t k = 0; k < misses.size(); ++k) {
      size_t i = misses[k];
      if (auto st = PreDiffNormalizePair(lives[i], targets[i], config, *tracking, miss_lives[k],
                                         miss_targets[k]);
          !st) {
        *normalization_failed = true;
        return errors::Fail(st.error());
      }
    }
    // The engine takes targets first and lives second, the reverse of the functions here.
    auto results = ediff::DiffArray(std::move(miss_targets), std::move(miss_lives), options);
    if (!results) return errors::Fail(results.error());
    for (size_t k = 0; k < misses.size(); ++k) out.diffs[misses[k]] = std::move(results->diffs[k]);
  }
  // The engine's own total would cover only the misses, so the flag is worked out over stored and
  // new results together.
  for (const auto& slot : out.diffs) {
    if (slot.modified) out.modified = true;
  }
  return out;
}

}  // namespace

errors::Result<ediff::DiffResultList> StateDiffs(const std::vector<std::optional<json>>& lives,
                                                 const std::vector<std::optional<json>>& configs,
                                                 const DiffConfig& config) {
  // Checked here as well as in PreDiffNormalize, because the cached route does not pass through
  // that function. The length check below is repeated for the same reason, and DiffArrayCached
  // indexes both lists without testing.
  if (auto st = CheckConfig(&config); !st) {
    return errors::Fail(errors::Wrap(st.error(), "failed to perform pre-diff normalization"));
  }
  if (lives.size() != configs.size()) return errors::Fail(kMismatchedLengths);
  auto normalizer = NewDiffNormalizer(config);
  if (!normalizer) {
    return errors::Fail(errors::Wrap(normalizer.error(), "failed to create diff normalizer"));
  }
  // The engine runs the diff normaliser after its own normalisation (a Secret's stringData
  // folded into data, say), so that ignore rules see what is compared.
  auto options = EngineOptions(config, *normalizer);
  // Anything but a found, non-null list falls through to the full diff. An empty list still takes
  // the cached route, where every pair is a miss. DiffArrayCached uses the list up by moving texts
  // out of it.
  auto [found, cached] = config.DiffFromCache(config.AppName());
  if (found && cached) {
    bool normalization_failed = false;
    auto result = DiffArrayCached(lives, configs, *cached, config, options, &normalization_failed);
    if (!result) {
      // The flag tells which stage failed, so that a normalisation error reads the same with and
      // without a cache.
      const std::string prefix = normalization_failed ? "failed to perform pre-diff normalization"
                                                      : "failed to calculate diff from cache";
      return errors::Fail(errors::Error::Wrap(prefix, result.error()));
    }
    return result;
  }
  auto normalized = PreDiffNormalize(lives, configs, &config);
  if (!normalized) {
    return errors::Fail(
        errors::Wrap(normalized.error(), "failed to perform pre-diff normalization"));
  }
  auto result =
      ediff::DiffArray(std::move(normalized->targets), std::move(normalized->lives), options);
  if (!result) return errors::Fail(errors::Wrap(result.error(), "failed to calculate diff"));
  return result;
}

errors::Result<ediff::DiffResult> StateDiff(const std::optional<json>& live,
                                            const std::optional<json>& config,
                                            const DiffConfig& config_settings) {
  auto results = StateDiffs({live}, {config}, config_settings);
  if (!results) return errors::Fail(results.error());
  // Guards the access to element 0 below.
  if (results->diffs.size() != 1) {
    return errors::Fail("StateDiff error: unexpected diff results: expected 1 got {}",
                        results->diffs.size());
  }
  return std::move(results->diffs[0]);
}

errors::Result<NormalizationResult> Normalize(const std::vector<std::optional<json>>& lives,
                                              const std::vector<std::optional<json>>& configs,
                                              const DiffConfig* config) {
  // This call also rejects a null `config`, which is why it can be dereferenced right after.
  auto result = PreDiffNormalize(lives, configs, config);
  if (!result) return result;
  auto normalizer = NewDiffNormalizer(*config);
  if (!normalizer) return errors::Fail(normalizer.error());
  // Pointers into the result's own optionals, so neither list may be resized before NormalizeAll
  // is done. Absent sides are left out, so positions here do not correspond to pair indexes.
  std::vector<json*> present;
  for (auto* list : {&result->lives, &result->targets}) {
    for (auto& obj : *list) {
      if (obj) present.push_back(&*obj);
    }
  }
  // Statuses come in the order of `present`: the first failing live object is reported before any
  // failing target.
  for (auto& st : (*normalizer)->NormalizeAll(present)) {
    if (!st) return errors::Fail(st.error());
  }
  return result;
}

}  // namespace vuvedu::vorn::diff
