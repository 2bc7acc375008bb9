/*
 * Joins the parameter sets of several child entries on chosen keys. GenerateParams first collects
 * the sets of every child, then indexes each child's sets with GetParamSetsByMergeKey and folds
 * matching overrides into the first child's sets. Children are applied in order, so a later child
 * overrides an earlier one. Within one child the merge key must be unique, or the run fails.
 */
#include "applicationset/generators/merge.h"

#include <set>

#include "applicationset/generators/combine.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

errors::Result<std::map<std::string, json>> GetParamSetsByMergeKey(
    const std::vector<std::string>& merge_keys, std::vector<json> param_sets) {
  if (merge_keys.empty()) return errors::Fail(ErrNoMergeKeys());
  // A sorted set drops repeated keys, so mergeKeys [a, b, a] works like [a, b].
  const std::set<std::string> keys(merge_keys.begin(), merge_keys.end());
  std::map<std::string, json> out;
  static const json kNull;
  for (json& set : param_sets) {
    json key_values = json::object();
    for (const auto& key : keys) {
      // A missing key counts as null, so it matches an explicit null. A set that is not an object
      // gets null for each key: with the key "server" its text is {"server":null}, and two such
      // sets in one child collide.
      const json* value = &kNull;
      if (set.is_object()) {
        if (auto it = set.find(key); it != set.end()) value = &*it;
      }
      key_values[key] = *value;
    }
    std::string text = codec::WriteJSONText(key_values);
    // try_emplace moves the set only when it inserts. The text already in the map is the one
    // reported on a collision.
    auto [it, inserted] = out.try_emplace(std::move(text), std::move(set));
    if (!inserted) {
      return errors::Fail(
          gofmt::Errorf("%w. Duplicate key was %s", ErrNonUniqueParamSets(), it->first));
    }
  }
  return out;
}

namespace {

class MergeGenerator final : public Generator {
 public:
  explicit MergeGenerator(Registry children) : children_(std::move(children)) {}

  errors::Result<std::vector<json>> GenerateParams(
      const v1alpha1::ApplicationSetGenerator* entry, const v1alpha1::ApplicationSet& appset,
      const kube::DynamicClient* client) const override {
    if (entry == nullptr || !entry->merge) return errors::Fail(ErrEmptyAppSetGenerator());
    const v1alpha1::MergeGenerator& merge = *entry->merge;
    if (merge.generators.size() < 2) return errors::Fail(ErrLessThanTwoGeneratorsInMerge());

    static const json kNothingInherited;
    std::vector<std::vector<json>> all;
    all.reserve(merge.generators.size());
    // Every child runs before any merging, so a failing child is reported ahead of merge key
    // problems.
    for (size_t i = 0; i < merge.generators.size(); ++i) {
      auto sets = ChildParams(merge.generators[i], Combiner::kMerge, children_, appset,
                              kNothingInherited, client);
      if (!sets) {
        // Generators are numbered from 1 in the message: i = 0 is reported as generator 1.
        return errors::Fail(
            gofmt::Errorf("error getting param sets from generators: %w",
                          gofmt::Errorf("error getting params from generator %d of %d: %w", i + 1,
                                        merge.generators.size(), sets.error())));
      }
      all.push_back(std::move(*sets));
    }

    // An empty mergeKeys list is found here, after the children have run.
    auto base = GetParamSetsByMergeKey(merge.merge_keys, std::move(all[0]));
    if (!base) {
      return errors::Fail(gofmt::Errorf("error getting param sets by merge key: %w", base.error()));
    }
    const bool go_template = appset.spec.go_template;
    for (size_t i = 1; i < all.size(); ++i) {
      auto overrides = GetParamSetsByMergeKey(merge.merge_keys, std::move(all[i]));
      if (!overrides) {
        return errors::Fail(
            gofmt::Errorf("error getting param sets by merge key: %w", overrides.error()));
      }
      // Walking the base keeps its size fixed: overrides can change a base set but not add one.
      // Matching sets agree on the merge key values, so the index stays right while later children
      // are applied.
      for (auto& [key, set] : *base) {
        auto found = overrides->find(key);
        if (found == overrides->end()) continue;
        const json& override_set = found->second;
        if (go_template) {
          DeepMerge(set, override_set);
        } else if (override_set.is_object()) {
          // A base set may be null, as from an empty list element, and has to become an object
          // before keys are assigned.
          if (!set.is_object()) set = json::object();
          for (auto it = override_set.begin(); it != override_set.end(); ++it) set[it.key()] = *it;
        }
      }
    }
    std::vector<json> out;
    out.reserve(base->size());
    // The map is sorted by merge key text, so the output follows that order and not the first
    // child's: servers "b" and "a" come out as "a", "b".
    for (auto& [key, set] : *base) out.push_back(std::move(set));
    return out;
  }

  duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    if (!entry.merge) return duration::Duration(0);
    return ChildrenRequeueAfter(entry.merge->generators, children_);
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    return entry.merge ? &entry.merge->template_ : nullptr;
  }

 private:
  // Used both to run the children and to work out their requeue time.
  Registry children_;
};

}  // namespace

GeneratorPtr NewMergeGenerator(Registry children) {
  return std::make_shared<MergeGenerator>(std::move(children));
}

}  // namespace vuvedu::applicationset::generators
