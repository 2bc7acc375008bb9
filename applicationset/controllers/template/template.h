// Application generation: the applications an application set describes, made from its
// generators, its template and its template patch.
//
//   utils::Render render;
//   auto registry = generators::GetGenerators(deps);
//   auto out = template_::GenerateApplications(log::WithField("applicationset", name), appset,
//                                              registry, render, client.get());
//   if (!out.error) return Fail(out.error.error());   // out.reason says which step failed
//   for (auto& app : out.applications) ...             // in generation order
//
// Generation never stops at a failure: each broken entry and parameter set is logged through
// the given entry at error level and the rest go on, so one call reports them all; the first
// error comes back with its reason, beside every application made without error.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "applicationset/generators/generator.h"
#include "applicationset/utils/render.h"
#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::template_ {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Reasons of a failed generation.
inline constexpr char kApplicationGenerationFromParamsError[] =
    "ApplicationGenerationFromParamsError";
inline constexpr char kRenderTemplateParamsError[] = "RenderTemplateParamsError";

// How much of the parameter sets one log line shows: the text is cut there and ends with how
// many sets were left out.
inline constexpr std::size_t kParamsLogLimit = 4096;

struct GenerateResult {
  std::vector<v1alpha1::Application> applications;
  // Empty, kApplicationGenerationFromParamsError (an entry failed) or
  // kRenderTemplateParamsError (rendering or patching one application failed).
  std::string reason;
  errors::Status error;
};

// Runs every generator entry of `appset` with `registry` and renders the merged template with
// each parameter set, applies the template patch and pins each application to the set's
// namespace. Logs each failure ("error generating application from params", with the fields
// "generator" and, for a set, "params": the result's sets as text, cut at kParamsLogLimit) and,
// after each entry, "generated %d applications" (a running total) at info level, or the
// applications so far at debug level when `log_ctx` shows debug lines. Lines are not built while
// `log_ctx` does not accept them (log::Entry::Accepting).
GenerateResult GenerateApplications(const log::Entry& log_ctx,
                                    const v1alpha1::ApplicationSet& appset,
                                    const generators::Registry& registry,
                                    const utils::Renderer& renderer,
                                    const kube::DynamicClient* client);

// A new application with the template's name, namespace, labels, annotations, finalizers and
// `spec`; no type information, status or operation.
v1alpha1::Application GetTempApplication(const v1alpha1::ApplicationSetTemplate& tmpl);

// The set's template patch rendered with `params`, then applied to `app` (ApplyTemplatePatch).
// Error: "error replacing values in templatePatch: " and the cause.
errors::Result<v1alpha1::Application> RenderTemplatePatch(const utils::Renderer& renderer,
                                                          const v1alpha1::Application& app,
                                                          const v1alpha1::ApplicationSet& appset,
                                                          const nlohmann::json& params);

// Applies a patch text (YAML or JSON shaped like an application) to `app` as a strategic merge
// patch: maps merged key by key (null removes a key), lists replaced, except the metadata
// finalizers (merged as a set) and owner references (merged by uid). The project stays the one
// of `app`. Errors: "error while converting template to json %q: %w", "invalid templatePatch
// %q: %w", "error while applying templatePatch template to json %q: %w", "error while
// unmarhsalling patched application: %w".
errors::Result<v1alpha1::Application> ApplyTemplatePatch(const v1alpha1::Application& app,
                                                         std::string_view patch);

// Parameter sets as one log field shows them ("[map[k:v] ...]", Go's %v), cut after `limit`
// bytes with " ... (N more parameter sets)".
std::string ParamsLogText(const std::vector<nlohmann::json>& params,
                          std::size_t limit = kParamsLogLimit);

}  // namespace vuvedu::applicationset::template_
