// The generators of application sets: the contract each fulfils, the registry that finds them by
// the section of a generator entry, and Transform, which runs one entry.
//
// A generator entry (ApplicationSetGenerator) holds one section per kind of generator (list,
// clusters, git, ...) and an optional selector. Each present section yields parameter sets; each
// set fills the application set's template (merged with the section's own) into one
// application:
//
//   auto registry = generators::GetGenerators({.ctx = ctx, .client = client, .namespace_ = ns});
//   auto out = generators::Transform(entry, registry, appset.spec.template_, appset, {},
//                                    client.get());
//   if (!out.error) return errors::Fail(out.error.error());   // the first failure of the entry
//   for (const auto& result : out.results) ...   // result.params, result.template_
//
// Parameter sets are JSON objects whose form follows the application set's `goTemplate` flag:
//   - flat mode (off): texts under dotted keys ("metadata.labels.env"); a generator's rendered
//     `values` under "values.<name>";
//   - text-template mode (on): structured values (maps, lists, texts, numbers as doubles,
//     booleans, null); the rendered `values` as a map of texts under "values".
// Generators decode the JSON and YAML they read with utils::DecodeJSON / DecodeYAML, so that
// numbers are doubles wherever they came from.
//
// Nothing here keeps state between calls: a registry is built per request and generators hold
// only what they were made with. Transform works on copies and changes neither the entry nor the
// application set.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/duration/duration.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::applicationset::generators {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

class Generator {
 public:
  virtual ~Generator() = default;

  // The parameter sets of the generator's own section of `entry` (null or without that section:
  // ErrEmptyAppSetGenerator()). From `appset` a generator reads its name, namespace,
  // `goTemplate` and `goTemplateOptions`; `client` is the cluster client of the request (a
  // generator may use the one it was made with instead).
  virtual errors::Result<std::vector<nlohmann::json>> GenerateParams(
      const v1alpha1::ApplicationSetGenerator* entry, const v1alpha1::ApplicationSet& appset,
      const kube::DynamicClient* client) const = 0;

  // How often the entry asks to be generated again; zero for never.
  virtual duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const = 0;

  // The `template` inside the generator's own section of `entry`; null without that section.
  virtual const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const = 0;
};

using GeneratorPtr = std::shared_ptr<const Generator>;

// Generators by the name of their section: "List", "Clusters", "Git", "SCMProvider",
// "ClusterDecisionResource", "PullRequest", "Matrix", "Merge", "Plugin".
using Registry = std::map<std::string, GeneratorPtr, std::less<>>;

// One section's outcome: the kept parameter sets, unflattened, and the merged template they
// fill.
struct TransformResult {
  std::vector<nlohmann::json> params;
  v1alpha1::ApplicationSetTemplate template_;
};

struct TransformOutput {
  std::vector<TransformResult> results;
  // The first failure met (the others are logged); callers fail the whole entry on it.
  errors::Status error;
};

// --- Errors (texts exact) ----------------------------------------------------------------------
// "ApplicationSet is empty"
const errors::Error& ErrEmptyAppSetGenerator();
// "found less than two generators, Matrix support only two"
const errors::Error& ErrLessThanTwoGenerators();
// "found more than two generators, Matrix support only two"
const errors::Error& ErrMoreThanTwoGenerators();
// "found more than one generator in matrix.Generators"
const errors::Error& ErrMoreThanOneInnerGenerators();
// "found less than two generators, Merge requires two or more"
const errors::Error& ErrLessThanTwoGeneratorsInMerge();
// "no merge keys were specified, Merge requires at least one"
const errors::Error& ErrNoMergeKeys();
// "the parameters from a generator were not unique by the given mergeKeys, Merge requires all
// param sets to be unique"
const errors::Error& ErrNonUniqueParamSets();
// "scm providers are disabled"
const errors::Error& ErrSCMProvidersDisabled();

// --- Running one entry -------------------------------------------------------------------------

// The generators of the sections present in `entry`, in the entry's order (List, Clusters, Git,
// SCMProvider, ClusterDecisionResource, PullRequest, Matrix, Merge, Plugin); the selector and
// sections the registry lacks are skipped.
std::vector<GeneratorPtr> GetRelevantGenerators(const v1alpha1::ApplicationSetGenerator& entry,
                                                const Registry& registry);

// Runs every relevant generator of `entry`: its template merged over `base_template`, the entry
// interpolated with `inherited` when that is not empty (what a Matrix hands its second child),
// the sets kept that the entry's selector admits (tested on their flat form). A generator that
// fails is logged ("error generating params", "error interpolating params for generator",
// "error flattening params") and the rest go on; the first failure is returned beside the
// results of those that succeeded. A selector that does not parse ends at once with
// "error parsing label selector: ..." and no results.
TransformOutput Transform(const v1alpha1::ApplicationSetGenerator& entry, const Registry& registry,
                          const v1alpha1::ApplicationSetTemplate& base_template,
                          const v1alpha1::ApplicationSet& appset, const nlohmann::json& inherited,
                          const kube::DynamicClient* client);

// A copy of `entry` with its texts rendered against `params`. On failure the error is logged
// ("error interpolating generator with other generator's parameter") and returned.
errors::Result<v1alpha1::ApplicationSetGenerator> InterpolateGenerator(
    const v1alpha1::ApplicationSetGenerator& entry, const nlohmann::json& params,
    bool use_go_template, const std::vector<std::string>& go_template_options);

// `generator_template` with every empty field (empty text, zero, false, absent, empty list or
// map) filled from `base`; records present on both sides are filled field by field and maps
// gain the entries of `base` they lack or hold empty. `base` is not changed.
v1alpha1::ApplicationSetTemplate MergeGeneratorTemplate(
    v1alpha1::ApplicationSetTemplate generator_template,
    const v1alpha1::ApplicationSetTemplate& base);

// Renders each of a generator's `values` against `params` as it was before any value was added,
// then adds them: under "values" as a map of texts (text-template mode) or as "values.<name>"
// (flat mode). Error: "failed to replace templated string: failed to replace templated string
// with rendered values: <cause>".
errors::Status AppendTemplatedValues(const std::map<std::string, std::string>& values,
                                     nlohmann::json& params, bool use_go_template,
                                     const std::vector<std::string>& go_template_options);

// The flat form of a parameter set, as selectors test it: leaves under their paths joined with
// "." (list positions counted from 0), each in its default text form (utils::ParamText); empty
// maps and lists give no key. Error for a value that is not an object: "error flatenning
// parameters: ...".
errors::Result<std::map<std::string, std::string>> FlattenParameters(const nlohmann::json& params);

// The requeue interval of generators without a setting of their own:
// VUVEDU_APPLICATIONSET_CONTROLLER_REQUEUE_AFTER, 3 minutes by default, from 1 second to 365
// days (a value outside is logged and the default used).
duration::Duration GetDefaultRequeueAfter();

}  // namespace vuvedu::applicationset::generators
