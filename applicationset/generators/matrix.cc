/*
 * Pairs each parameter set of one child entry with each set of a second child. GenerateParams runs
 * the first child, then gets the second child's sets either once per first set or once for all,
 * depending on whether the second child has anything to render. Each pair is combined by the rules
 * of the current mode and appended, so the output follows the first child's order and, within it,
 * the second's. An error from a child or from combining ends the run without a partial result.
 */
#include "applicationset/generators/matrix.h"

#include <optional>

#include "applicationset/generators/combine.h"
#include "applicationset/utils/string_maps.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

namespace {

class MatrixGenerator final : public Generator {
 public:
  explicit MatrixGenerator(Registry children) : children_(std::move(children)) {}

  errors::Result<std::vector<json>> GenerateParams(
      const v1alpha1::ApplicationSetGenerator* entry, const v1alpha1::ApplicationSet& appset,
      const kube::DynamicClient* client) const override {
    if (entry == nullptr || !entry->matrix) return errors::Fail(ErrEmptyAppSetGenerator());
    const auto& children = entry->matrix->generators;
    if (children.size() < 2) return errors::Fail(ErrLessThanTwoGenerators());
    if (children.size() > 2) return errors::Fail(ErrMoreThanTwoGenerators());

    // A null set, handed down where a child has no earlier parameters to see.
    static const json kNothingInherited;
    auto first =
        ChildParams(children[0], Combiner::kMatrix, children_, appset, kNothingInherited, client);
    if (!first) {
      return errors::Fail(gofmt::Errorf(
          "error failed to get params for first generator in matrix generator: %w", first.error()));
    }
    const bool go_template = appset.spec.go_template;
    // A second child without anything to render comes out of interpolation as it went in, the
    // same for every set of the first: it is then generated once for all of them.
    const bool interpolate = MayRender(children[1]);
    // Filled at the first set of the first child. If that child yields no sets, the second is not
    // run and its errors do not appear.
    std::optional<errors::Result<std::vector<json>>> shared;
    std::vector<json> out;
    for (const json& a : *first) {
      errors::Result<std::vector<json>> own;
      if (interpolate) {
        own = ChildParams(children[1], Combiner::kMatrix, children_, appset, a, client);
      } else if (!shared) {
        shared = ChildParams(children[1], Combiner::kMatrix, children_, appset, kNothingInherited,
                             client);
      }
      // A reference, so the shared result is not copied for each set.
      const errors::Result<std::vector<json>>& second = interpolate ? own : *shared;
      if (!second) {
        return errors::Fail(
            gofmt::Errorf("failed to get params for second generator in the matrix generator: %w",
                          second.error()));
      }
      // Sized from the first second-child result, such as 3 x 2 = 6. With interpolation later
      // results may differ in size, so this is only a hint.
      if (out.empty()) out.reserve(first->size() * second->size());
      for (const json& b : *second) {
        if (go_template) {
          json combined = json::object();
          // The order decides who wins: with a {"name": "x"} and b {"name": "y", "app": "w"}, the
          // result is {"name": "x", "app": "w"}.
          DeepMerge(combined, b);
          DeepMerge(combined, a);
          out.push_back(std::move(combined));
          continue;
        }
        // Unlike the deep merge, this can fail, and one conflicting pair fails the whole matrix.
        auto combined = utils::CombineStringMaps(a, b);
        if (!combined) {
          return errors::Fail(gofmt::Errorf(
              "failed to combine string maps with merging params for the matrix generator: %w",
              combined.error()));
        }
        out.push_back(std::move(*combined));
      }
    }
    return out;
  }

  duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    if (!entry.matrix) return duration::Duration(0);
    // Delegated to the children through the same registry that generates them.
    return ChildrenRequeueAfter(entry.matrix->generators, children_);
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    return entry.matrix ? &entry.matrix->template_ : nullptr;
  }

 private:
  // The generators that child entries may use, fixed at construction.
  Registry children_;
};

}  // namespace

GeneratorPtr NewMatrixGenerator(Registry children) {
  return std::make_shared<MatrixGenerator>(std::move(children));
}

}  // namespace vuvedu::applicationset::generators
