/*
 * Runs one generator entry and gives back its parameter sets with the template they fill.
 * Transform parses the selector, looks up the generators of the present sections, and for each one
 * merges the template, renders the entry with inherited parameters, generates sets and filters
 * them. AppendTemplatedValues and GetDefaultRequeueAfter stand apart from that path. A failing
 * section is logged and remembered while the rest go on, so a caller must look at the error as
 * well as the results.
 */
#include "applicationset/generators/generator.h"

#include <nlohmann/json.hpp>

#include "applicationset/utils/render.h"
#include "applicationset/utils/selector.h"
#include "applicationset/utils/string_maps.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

// Each expansion defines a function with its own static, built on first use, so the returned
// reference does not dangle and names the same object on every call.
#define VUVEDU_GENERATOR_ERROR(name, text)   \
  const errors::Error& name() {              \
    static const errors::Error kError{text}; \
    return kError;                           \
  }

VUVEDU_GENERATOR_ERROR(ErrEmptyAppSetGenerator, "ApplicationSet is empty")
VUVEDU_GENERATOR_ERROR(ErrLessThanTwoGenerators,
                       "found less than two generators, Matrix support only two")
VUVEDU_GENERATOR_ERROR(ErrMoreThanTwoGenerators,
                       "found more than two generators, Matrix support only two")
VUVEDU_GENERATOR_ERROR(ErrMoreThanOneInnerGenerators,
                       "found more than one generator in matrix.Generators")
VUVEDU_GENERATOR_ERROR(ErrLessThanTwoGeneratorsInMerge,
                       "found less than two generators, Merge requires two or more")
VUVEDU_GENERATOR_ERROR(ErrNoMergeKeys, "no merge keys were specified, Merge requires at least one")
VUVEDU_GENERATOR_ERROR(ErrNonUniqueParamSets,
                       "the parameters from a generator were not unique by the given mergeKeys, "
                       "Merge requires all param sets to be unique")
VUVEDU_GENERATOR_ERROR(ErrSCMProvidersDisabled, "scm providers are disabled")

#undef VUVEDU_GENERATOR_ERROR

namespace {

// The renderer holds no state: one serves every request and thread.
const utils::Render& Renderer() {
  static const utils::Render kRender;
  return kRender;
}

// An entry as log lines show it.
std::string EntryText(const v1alpha1::ApplicationSetGenerator& entry) {
  return codec::ToJSON(entry);
}

// Walks depth first with one shared path buffer, which each call leaves as it found it. {"a":
// {"b": "c"}, "l": ["x", "y"]} gives a.b = c, l.0 = x and l.1 = y.
void FlattenInto(const json& value, std::string& path, std::map<std::string, std::string>& out) {
  const size_t at = path.size();
  auto descend = [&](std::string_view key, const json& child) {
    if (at != 0) path += '.';
    path += key;
    FlattenInto(child, path, out);
    // Cutting back to the length at entry removes the key just visited; without it a sibling would
    // be written under the previous key's path.
    path.resize(at);
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) descend(it.key(), *it);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) descend(std::to_string(i), value[i]);
  } else {
    // emplace keeps an existing entry, so if two leaves share a path the first one visited wins:
    // in {"a": {"b": 1}, "a.b": 2} key a sorts first and a.b is 1.
    out.emplace(path, utils::ParamText(value));
  }
}

}  // namespace

std::vector<GeneratorPtr> GetRelevantGenerators(const v1alpha1::ApplicationSetGenerator& entry,
                                                const Registry& registry) {
  std::vector<GeneratorPtr> out;
  auto add = [&](bool present, std::string_view name) {
    if (!present) return;
    // A name registered with a null pointer is treated like a missing one, so callers can
    // dereference what they get.
    if (auto it = registry.find(name); it != registry.end() && it->second)
      out.push_back(it->second);
  };
  // The order of these calls is the order of the results and decides which failure is the first.
  add(entry.list.has_value(), "List");
  add(entry.clusters.has_value(), "Clusters");
  add(entry.git.has_value(), "Git");
  add(entry.scm_provider.has_value(), "SCMProvider");
  add(entry.cluster_decision_resource.has_value(), "ClusterDecisionResource");
  add(entry.pull_request.has_value(), "PullRequest");
  add(entry.matrix.has_value(), "Matrix");
  add(entry.merge.has_value(), "Merge");
  add(entry.plugin.has_value(), "Plugin");
  return out;
}

errors::Result<std::map<std::string, std::string>> FlattenParameters(const json& params) {
  // Null is refused here as well, which is why Transform swaps a null set for an empty object
  // first.
  if (!params.is_object()) {
    return errors::Fail(gofmt::Errorf("error flatenning parameters: %w",
                                      errors::Error("the parameter set is not a map")));
  }
  std::map<std::string, std::string> out;
  std::string path;
  FlattenInto(params, path, out);
  return out;
}

errors::Result<v1alpha1::ApplicationSetGenerator> InterpolateGenerator(
    const v1alpha1::ApplicationSetGenerator& entry, const json& params, bool use_go_template,
    const std::vector<std::string>& go_template_options) {
  auto rendered =
      Renderer().RenderGeneratorParams(&entry, params, use_go_template, go_template_options);
  if (!rendered) {
    log::WithError(rendered.error())
        .WithField("interpolatedGenerator", EntryText(entry))
        .Error("error interpolating generator with other generator's parameter");
    return errors::Fail(rendered.error());
  }
  return rendered;
}

TransformOutput Transform(const v1alpha1::ApplicationSetGenerator& entry, const Registry& registry,
                          const v1alpha1::ApplicationSetTemplate& base_template,
                          const v1alpha1::ApplicationSet& appset, const json& inherited,
                          const kube::DynamicClient* client) {
  TransformOutput out;
  auto selector = utils::LabelSelectorAsSelector(entry.selector ? &*entry.selector : nullptr);
  if (!selector) {
    out.error = errors::Fail(errors::Wrap(selector.error(), "error parsing label selector"));
    return out;
  }
  const bool has_selector = entry.selector.has_value();
  const bool go_template = appset.spec.go_template;
  const auto& options = appset.spec.go_template_options;
  // The status is true while nothing has failed, so later failures leave the first one in place.
  auto remember = [&](const errors::Error& err) {
    if (out.error) out.error = errors::Fail(err);
  };

  // This copy carries over from one section to the next: once rendered, the rendered entry is what
  // later sections read, while the list of generators comes from the entry as given.
  v1alpha1::ApplicationSetGenerator to_read = entry;
  for (const GeneratorPtr& generator : GetRelevantGenerators(entry, registry)) {
    const v1alpha1::ApplicationSetTemplate* own = generator->GetTemplate(to_read);
    // The template is copied before the entry is rendered: `own` points into `to_read`, which is
    // replaced below, and the copy keeps the placeholders this rendering would fill.
    v1alpha1::ApplicationSetTemplate merged =
        MergeGeneratorTemplate(own ? *own : v1alpha1::ApplicationSetTemplate{}, base_template);

    if (!inherited.is_null() && !inherited.empty()) {
      auto interpolated = InterpolateGenerator(to_read, inherited, go_template, options);
      if (!interpolated) {
        log::WithError(interpolated.error())
            .WithField("genParams", utils::ParamText(inherited))
            .Error("error interpolating params for generator");
        remember(interpolated.error());
        continue;
      }
      to_read = std::move(*interpolated);
    }

    auto params = generator->GenerateParams(&to_read, appset, client);
    if (!params) {
      log::WithError(params.error())
          .WithField("generator", EntryText(to_read))
          .Error("error generating params");
      remember(params.error());
      continue;
    }

    TransformResult result;
    result.params.reserve(params->size());
    for (json& set : *params) {
      if (!has_selector) {
        // Only the selector reads the flat form; flattening fails for nothing but a set that is
        // not a map.
        if (!set.is_object() && !set.is_null()) {
          // Called for its error: the value is known not to be a map, so this cannot succeed.
          auto failed = FlattenParameters(set);
          log::WithError(failed.error())
              .WithField("generator", EntryText(to_read))
              .Error("error flattening params");
          remember(failed.error());
          continue;
        }
        result.params.push_back(std::move(set));
        continue;
      }
      // A null set is tested as one without keys, yet goes into the result as null.
      auto flat = FlattenParameters(set.is_null() ? json::object() : set);
      if (!flat) {
        log::WithError(flat.error())
            .WithField("generator", EntryText(to_read))
            .Error("error flattening params");
        remember(flat.error());
        continue;
      }
      if (!(*selector)->Matches(*flat)) continue;
      result.params.push_back(std::move(set));
    }
    // A section whose sets were all filtered out still adds a result, which ChildParams tells
    // apart from having no generator.
    result.template_ = std::move(merged);
    out.results.push_back(std::move(result));
  }
  return out;
}

errors::Status AppendTemplatedValues(const std::map<std::string, std::string>& values, json& params,
                                     bool use_go_template,
                                     const std::vector<std::string>& go_template_options) {
  if (values.empty()) return {};
  // Collected apart so that a failure midway leaves `params` untouched and no value can see
  // another.
  json additions = json::object();
  for (const auto& [name, text] : values) {
    auto rendered = Renderer().Replace(text, params, use_go_template, go_template_options);
    if (!rendered) {
      return errors::Fail(
          gofmt::Errorf("failed to replace templated string: %w",
                        gofmt::Errorf("failed to replace templated string with rendered values: %w",
                                      rendered.error())));
    }
    if (use_go_template) {
      // The first assignment turns the missing "values" into a map. The step below then replaces a
      // "values" already in `params` whole, whereas in flat mode just the keys of the same name
      // are replaced.
      additions["values"][name] = std::move(*rendered);
    } else {
      additions["values." + name] = std::move(*rendered);
    }
  }
  // Null parameters become a map here, after rendering, so that the keys can be added.
  if (!params.is_object()) params = json::object();
  for (auto it = additions.begin(); it != additions.end(); ++it) params[it.key()] = std::move(*it);
  return {};
}

duration::Duration GetDefaultRequeueAfter() {
  using namespace std::chrono_literals;
  return env::ParseDurationFromEnv("VUVEDU_APPLICATIONSET_CONTROLLER_REQUEUE_AFTER", 3min, 1s,
                                   8760h);
}

}  // namespace vuvedu::applicationset::generators
