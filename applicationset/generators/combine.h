// What the Matrix and Merge generators share: running one child entry with the registry of the
// next level down, their requeue interval, and the deep merge of text-template sets. Internal
// to this folder.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::generators {

// Which combining generator runs the child: the texts of its failures differ.
enum class Combiner { kMatrix, kMerge };

// The child as a generator entry: its sections, its nested Matrix or Merge decoded into full
// sections, and (`with_selector`) its selector. Errors: a nested Matrix's decoding error as it
// is; a nested Merge's "error converting to nested merge generator: %w", which a Matrix wraps
// in "error retrieving merge generator: %w".
errors::Result<v1alpha1::ApplicationSetGenerator> ChildEntry(
    const v1alpha1::ApplicationSetNestedGenerator& child, Combiner combiner, bool with_selector);

// The parameter sets of one child, run with Transform against `registry` with an empty base
// template and `inherited`. Errors: "child generator returned an error on parameter
// generation: %w", "child generator generated no parameters" (no section),
// ErrMoreThanOneInnerGenerators() (several sections).
errors::Result<std::vector<nlohmann::json>> ChildParams(
    const v1alpha1::ApplicationSetNestedGenerator& child, Combiner combiner,
    const Registry& registry, const v1alpha1::ApplicationSet& appset,
    const nlohmann::json& inherited, const kube::DynamicClient* client);

// Whether interpolating `child` with any parameter set could change it: false only when its
// text holds no placeholder ("{{"), no null (which rendering drops from maps) and no escape
// that could hide either.
bool MayRender(const v1alpha1::ApplicationSetNestedGenerator& child);

// The smallest non-zero interval the children's generators ask for; zero when all ask for none.
duration::Duration ChildrenRequeueAfter(
    const std::vector<v1alpha1::ApplicationSetNestedGenerator>& children, const Registry& registry);

// Merges `incoming` into `target`: maps key by key, everything else replaced by the incoming
// value. A null `incoming` changes nothing; a `target` that is not a map is replaced.
void DeepMerge(nlohmann::json& target, const nlohmann::json& incoming);

}  // namespace vuvedu::applicationset::generators
