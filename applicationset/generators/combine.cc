/*
 * Lets a combining generator run one nested child as though it were an ordinary generator entry.
 * ChildEntry copies the child's sections and decodes its nested combinations, and ChildParams
 * passes that entry to Transform and insists on exactly one result. ChildrenRequeueAfter builds
 * the same kind of entry to ask for intervals without generating anything. MayRender and DeepMerge
 * work on plain values.
 */
#include "applicationset/generators/combine.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

namespace {

// The plain sections of a child, without its selector and nested combinations.
v1alpha1::ApplicationSetGenerator SectionsOf(const v1alpha1::ApplicationSetNestedGenerator& child) {
  // A section added to the nested type must be listed here too, or GetRelevantGenerators would see
  // it as absent and the child would run without it.
  return {.list = child.list,
          .clusters = child.clusters,
          .git = child.git,
          .scm_provider = child.scm_provider,
          .cluster_decision_resource = child.cluster_decision_resource,
          .pull_request = child.pull_request,
          .plugin = child.plugin};
}

}  // namespace

errors::Result<v1alpha1::ApplicationSetGenerator> ChildEntry(
    const v1alpha1::ApplicationSetNestedGenerator& child, Combiner combiner, bool with_selector) {
  v1alpha1::ApplicationSetGenerator entry = SectionsOf(child);
  if (with_selector) entry.selector = child.selector;
  auto matrix = v1alpha1::ToNestedMatrixGenerator(child.matrix);
  if (!matrix) return errors::Fail(matrix.error());
  if (*matrix) entry.matrix = v1alpha1::ToMatrixGenerator(**matrix);
  auto merge = v1alpha1::ToNestedMergeGenerator(child.merge);
  if (!merge) {
    auto err = gofmt::Errorf("error converting to nested merge generator: %w", merge.error());
    if (combiner == Combiner::kMatrix)
      err = gofmt::Errorf("error retrieving merge generator: %w", err);
    return errors::Fail(std::move(err));
  }
  if (*merge) entry.merge = v1alpha1::ToMergeGenerator(**merge);
  return entry;
}

errors::Result<std::vector<json>> ChildParams(const v1alpha1::ApplicationSetNestedGenerator& child,
                                              Combiner combiner, const Registry& registry,
                                              const v1alpha1::ApplicationSet& appset,
                                              const json& inherited,
                                              const kube::DynamicClient* client) {
  auto entry = ChildEntry(child, combiner, /*with_selector=*/true);
  if (!entry) return errors::Fail(entry.error());
  static const v1alpha1::ApplicationSetTemplate kNoTemplate;
  auto out = Transform(*entry, registry, kNoTemplate, appset, inherited, client);
  // The status tests false when it holds a failure. Results of sections that succeeded are then
  // given up as well.
  if (!out.error) {
    return errors::Fail(gofmt::Errorf(
        "child generator returned an error on parameter generation: %w", out.error.error()));
  }
  // A section that yields zero sets still adds a result, so this means no section had a generator
  // in the registry.
  if (out.results.empty()) return errors::Fail("child generator generated no parameters");
  if (out.results.size() > 1) return errors::Fail(ErrMoreThanOneInnerGenerators());
  return std::move(out.results.front().params);
}

bool MayRender(const v1alpha1::ApplicationSetNestedGenerator& child) {
  // The search errs towards true: a text such as "nullable" also holds "null", although rendering
  // would not drop it.
  const std::string text = codec::ToJSON(child);
  return text.find("{{") != std::string::npos || text.find("null") != std::string::npos ||
         text.find("\\u") != std::string::npos;
}

duration::Duration ChildrenRequeueAfter(
    const std::vector<v1alpha1::ApplicationSetNestedGenerator>& children,
    const Registry& registry) {
  duration::Duration lowest(0);
  for (const auto& child : children) {
    // Decoding errors are left to generation, which reports them.
    v1alpha1::ApplicationSetGenerator entry = SectionsOf(child);
    if (auto m = v1alpha1::ToNestedMatrixGenerator(child.matrix); m && *m)
      entry.matrix = v1alpha1::ToMatrixGenerator(**m);
    if (auto m = v1alpha1::ToNestedMergeGenerator(child.merge); m && *m)
      entry.merge = v1alpha1::ToMergeGenerator(**m);
    for (const auto& generator : GetRelevantGenerators(entry, registry)) {
      const duration::Duration interval = generator->GetRequeueAfter(entry);
      // Zero stands both for "no interval" and for "none found yet", so it is tested apart from
      // the comparison: intervals of 0, 30 and 10 minutes give lowest 0, then 30, then 10.
      if (interval.count() != 0 && (lowest.count() == 0 || interval < lowest)) lowest = interval;
    }
  }
  return lowest;
}

void DeepMerge(json& target, const json& incoming) {
  if (incoming.is_null()) return;
  if (!incoming.is_object() || !target.is_object()) {
    target = incoming;
    return;
  }
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    auto present = target.find(it.key());
    // Recursion needs maps on both sides. With {m: {x: 1, y: 1}} as target and {m: {y: 2}}
    // incoming, m keeps x and y becomes 2. Lists are replaced whole, and a null under a key
    // overwrites, unlike a null at the top.
    if (present != target.end() && present->is_object() && it->is_object()) {
      DeepMerge(*present, *it);
    } else {
      target[it.key()] = *it;
    }
  }
}

}  // namespace vuvedu::applicationset::generators
