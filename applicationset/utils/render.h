// Rendering parameter sets into texts, application templates and generator entries.
//
// A parameter set is a JSON object from a generator (see json_values.h for how generators
// decode them). It fills texts in one of two modes, chosen by the application set's
// `goTemplate` flag:
//
//   - flat mode (goTemplate off): placeholder substitution. "{{name}}" or "{{ name }}" becomes
//     the text the set holds under "name"; a placeholder whose name the set lacks, or holds as
//     something other than a text, stays exactly as written. Substituted text is not scanned
//     again, and there is no escape for the markers. A text that holds no line with "{{"
//     followed later by "}}" comes back as it is, unsplit.
//   - text-template mode (goTemplate on): the text is a template of platform/template with the
//     function set of template_functions.h, executed with the parameter set as "."; the options
//     of `goTemplateOptions` ("missingkey=default|invalid|zero|error") apply in order.
//
//   utils::Render render;
//   auto name = render.Replace("{{ .cluster.name | slugify }}", params, true, {});
//   auto app = render.RenderTemplateParams(&template_app, appset.spec.sync_policy ?
//                                          &*appset.spec.sync_policy : nullptr, params,
//                                          appset.spec.go_template,
//                                          appset.spec.go_template_options);
//   auto entry = render.RenderGeneratorParams(&generator, matrix_params, go_template, options);
//
// Whole records are rendered by one walk over their codec tables (pkg/codec), field by field
// in table order, so every record is covered without code of its own:
//   - texts are rendered with Replace;
//   - maps are rebuilt: entries whose value is null (an absent optional, a JSON null) are
//     dropped, keys are rendered as well (keys that render alike collide; one wins);
//   - lists keep their length, each element rendered (a null element stays null);
//   - records and present optionals are descended into; absent optionals stay absent;
//   - raw JSON members (codec::RawJSON, nlohmann::json: Helm values, List elements, nested
//     Matrix and Merge entries, plugin input parameters) are read with ConvertYAMLToJSON and
//     DecodeJSON, walked as JSON (object entries that are null dropped, keys and texts
//     rendered) and written back as JSON: sorted keys, numbers through doubles ("3", not
//     "3.0"). Errors: "error while converting template to json %q: %w",
//     "failed to unmarshal JSON field: %w", "failed to deeply replace JSON field contents: %w";
//   - numbers, booleans, times and bytes are copied.
// The first error ends the walk and is returned.
//
// Costs: a text is parsed once per distinct text and option list (the parsed templates are
// kept, immutable, and shared by all threads); a text without "{{" is returned without being
// parsed in either mode. Text-template renderings run under kTemplateLimits (steps, output,
// call depth), so no template can hang or flood its caller.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "pkg/apis/application/v1alpha1/generators.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// What generators and application generation render with; tests may put their own in place.
class Renderer {
 public:
  virtual ~Renderer() = default;

  // Renders every text of `tmpl` (absent: the error "application template is empty") with
  // `params`. An empty (or null) parameter set gives `tmpl` itself, unrendered. Otherwise the
  // rendered application gets the single finalizer "resources-finalizer.zuzure.redodire.re"
  // when it has no finalizers and `sync_policy` is absent or does not preserve resources on
  // deletion. Errors: the first error of the walk (see above).
  virtual errors::Result<application::v1alpha1::Application> RenderTemplateParams(
      const application::v1alpha1::Application* tmpl,
      const application::v1alpha1::ApplicationSetSyncPolicy* sync_policy,
      const nlohmann::json& params, bool use_go_template,
      const std::vector<std::string>& go_template_options) const = 0;

  // Renders one text. Errors, flat mode: "invalid template: Cannot find end tag=%q in the
  // template=%q starting from %q" (the end marker, the text, the rest from the open marker).
  // Text-template mode: "unrecognized option: OPTION", "failed to parse template TEXT: CAUSE",
  // "failed to execute go template TEXT: CAUSE".
  virtual errors::Result<std::string> Replace(
      std::string_view text, const nlohmann::json& params, bool use_go_template,
      const std::vector<std::string>& go_template_options) const = 0;
};

// The renderer. It holds no state (the function set and the parsed templates are shared by
// the process), so one instance serves every generator and thread.
class Render final : public Renderer {
 public:
  errors::Result<application::v1alpha1::Application> RenderTemplateParams(
      const application::v1alpha1::Application* tmpl,
      const application::v1alpha1::ApplicationSetSyncPolicy* sync_policy,
      const nlohmann::json& params, bool use_go_template,
      const std::vector<std::string>& go_template_options) const override;

  errors::Result<std::string> Replace(
      std::string_view text, const nlohmann::json& params, bool use_go_template,
      const std::vector<std::string>& go_template_options) const override;

  // Renders every text of a generator entry (absent: the error "generator is empty") with the
  // parameters a Matrix hands from its first child to its second; an empty parameter set gives
  // the entry itself. The `values` of the six values-bearing sections (clusters, git,
  // scmProvider, clusterDecisionResource, pullRequest, plugin), wherever they sit, are
  // pre-resolved: keys unchanged, each text rendered with the options less any
  // "missingkey=..." and followed by "missingkey=error"; a value whose rendering fails with
  // "map has no entry for key" or "can't evaluate field" keeps its text for its own generator
  // to render against its own parameters, any other failure is
  // "failed to pre-resolve Values key %q: %w". Errors: "failed to replace parameters in
  // generator: " and the cause.
  errors::Result<application::v1alpha1::ApplicationSetGenerator> RenderGeneratorParams(
      const application::v1alpha1::ApplicationSetGenerator* generator, const nlohmann::json& params,
      bool use_go_template, const std::vector<std::string>& go_template_options) const;
};

}  // namespace vuvedu::applicationset::utils
