/*
 * Turns an ApplicationSet into Application objects. GenerateApplications runs each generator entry
 * through generators::Transform, builds a base application from the resulting template, renders it
 * once per parameter set and, when the set has a templatePatch, renders that text with the same
 * parameters and merges it in. A failure skips just the generator or parameter set concerned, so
 * the result can hold finished applications together with the first error and its reason. The
 * other helpers supply the merge rules for the patch and the text for log lines.
 */
#include "applicationset/controllers/template/template.h"

#include <nlohmann/json.hpp>

#include "applicationset/utils/json_values.h"
#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::template_ {

using nlohmann::json;

namespace {

constexpr std::string_view kObjectMeta = "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta";
constexpr std::string_view kRefPrefix = "#/definitions/";

// Walks the value recursively and appends the definition names it refers to: "#/definitions/a.B"
// yields "a.B". Names may repeat, and references without that prefix are ignored. A "$ref" key
// whose value is not a string is walked like any other member.
void CollectRefs(const json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "$ref" && it->is_string()) {
        std::string_view ref = it->get_ref<const std::string&>();
        if (ref.starts_with(kRefPrefix)) out.emplace_back(ref.substr(kRefPrefix.size()));
      } else {
        CollectRefs(*it, out);
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) CollectRefs(item, out);
  }
}

// The merge strategies of an application: those of the built-in object metadata under
// "metadata" (finalizers as a set, owner references by uid), every other list replaced.
const strategicpatch::PatchMeta& ApplicationPatchMeta() {
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const strategicpatch::PatchMeta kMeta = [] {
    auto builtin = engine::scheme::OpenAPIDocumentJSON();
    // This reference points into the document held by `builtin`, which must stay in scope until
    // the loop below has finished copying.
    const json& definitions = builtin->at("definitions");
    auto doc = std::make_shared<json>(json{{"definitions", json::object()}});
    json& defs = (*doc)["definitions"];
    std::vector<std::string> todo{std::string(kObjectMeta)};
    while (!todo.empty()) {
      std::string name = std::move(todo.back());
      todo.pop_back();
      // Skips names already copied, which also ends the loop when definitions refer to each other
      // in a cycle. Kubernetes ObjectMeta, for example, reaches Time both directly and through
      // ManagedFieldsEntry, yet it is copied once.
      if (defs.contains(name)) continue;
      auto def = definitions.find(name);
      if (def == definitions.end()) continue;
      defs[name] = *def;
      CollectRefs(*def, todo);
    }
    // Describes just `metadata`, by a reference that resolves because the loop copied ObjectMeta
    // and what it refers to into the same document.
    defs["Application"] = {
        {"type", "object"},
        {"properties",
         {{"metadata", {{"$ref", std::string(kRefPrefix) + std::string(kObjectMeta)}}}}}};
    auto meta = strategicpatch::PatchMeta::FromOpenAPI(doc, "Application");
    return meta ? *meta : strategicpatch::PatchMeta();
  }();
  return kMeta;
}

// A log field's text cut at `limit` bytes (not inside a UTF-8 sequence).
std::string Cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[at] is the first byte to be dropped; while it is a continuation byte, the cut moves left.
  // For "aé" (61 C3 A9) and limit 2, A9 moves it to 1, where C3 starts a character, leaving "a".
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text;
}

std::string AppsText(const std::vector<v1alpha1::Application>& apps) {
  std::string out = "[";
  for (size_t i = 0; i < apps.size(); ++i) {
    if (i != 0) out += ' ';
    out += codec::ToJSON(apps[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string ParamsLogText(const std::vector<json>& params, std::size_t limit) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i != 0) out += ' ';
    out += gofmt::Sprint(params[i]);
    // Stops at the first set that passes the limit, so later ones are never formatted. With limit
    // 10, three sets and a first text of 30 bytes, the output is 10 bytes plus " ... (2 more
    // parameter sets)". The limit does not count that suffix.
    if (out.size() > limit) {
      const size_t rest = params.size() - i - 1;
      out = Cut(std::move(out), limit);
      out += gofmt::Sprintf(" ... (%d more parameter sets)", rest);
      return out;
    }
  }
  out += ']';
  return out;
}

v1alpha1::Application GetTempApplication(const v1alpha1::ApplicationSetTemplate& tmpl) {
  v1alpha1::Application app;
  app.metadata.name = tmpl.metadata.name;
  app.metadata.namespace_ = tmpl.metadata.namespace_;
  app.metadata.labels = tmpl.metadata.labels;
  app.metadata.annotations = tmpl.metadata.annotations;
  app.metadata.finalizers = tmpl.metadata.finalizers;
  app.spec = tmpl.spec;
  return app;
}

errors::Result<v1alpha1::Application> ApplyTemplatePatch(const v1alpha1::Application& app,
                                                         std::string_view patch) {
  json app_json = codec::ToJSONValue(app);
  auto converted = utils::ConvertYAMLToJSON(patch);
  if (!converted) {
    return errors::Fail(
        gofmt::Errorf("error while converting template to json %q: %w", patch, converted.error()));
  }
  auto patch_json = utils::DecodeJSON(*converted);
  if (patch_json && !patch_json->is_object())
    patch_json = errors::Fail(errors::Error("the patch is not a map"));
  // The decoded application is thrown away: this step only checks that the patch's fields have the
  // right types, so a bad patch is reported as such before any merging. All three patch checks
  // share the error below.
  if (patch_json) {
    if (auto shape = codec::FromJSONValue<v1alpha1::Application>(*patch_json); !shape)
      patch_json = errors::Fail(shape.error());
  }
  if (!patch_json) {
    return errors::Fail(
        gofmt::Errorf("invalid templatePatch %q: %w", *converted, patch_json.error()));
  }
  auto patched = strategicpatch::StrategicMergePatch(app_json, *patch_json, ApplicationPatchMeta());
  if (!patched) {
    return errors::Fail(gofmt::Errorf("error while applying templatePatch template to json %q: %w",
                                      *converted, patched.error()));
  }
  auto out = codec::FromJSONValue<v1alpha1::Application>(*patched);
  if (!out) {
    return errors::Fail(
        gofmt::Errorf("error while unmarhsalling patched application: %w", out.error()));
  }
  // Puts back the project from before the merge, so a patch cannot change it: with project
  // "team-a" and a patch that sets "other", the result still has "team-a".
  out->spec.project = app.spec.project;
  return out;
}

errors::Result<v1alpha1::Application> RenderTemplatePatch(const utils::Renderer& renderer,
                                                          const v1alpha1::Application& app,
                                                          const v1alpha1::ApplicationSet& appset,
                                                          const json& params) {
  // The two branches have different types, so the expression yields a temporary string, a copy
  // even when the patch is set. Binding it to a const reference keeps it alive to the end of the
  // function.
  const std::string& patch = appset.spec.template_patch ? *appset.spec.template_patch : "";
  auto rendered =
      renderer.Replace(patch, params, appset.spec.go_template, appset.spec.go_template_options);
  if (!rendered) {
    return errors::Fail(errors::Wrap(rendered.error(), "error replacing values in templatePatch"));
  }
  return ApplyTemplatePatch(app, *rendered);
}

GenerateResult GenerateApplications(const log::Entry& log_ctx,
                                    const v1alpha1::ApplicationSet& appset,
                                    const generators::Registry& registry,
                                    const utils::Renderer& renderer,
                                    const kube::DynamicClient* client) {
  GenerateResult out;
  auto record = [&](const errors::Error& err, const char* reason) {
    // A Status is false when it holds an error, so this returns once a failure has been recorded.
    // The first error and its reason are kept; later ones are only logged.
    if (!out.error) return;
    out.error = errors::Fail(err);
    out.reason = reason;
  };
  const v1alpha1::ApplicationSetSyncPolicy* sync_policy =
      appset.spec.sync_policy ? &*appset.spec.sync_policy : nullptr;
  const bool go_template = appset.spec.go_template;
  const auto& options = appset.spec.go_template_options;
  static const json kNothingInherited;

  for (const auto& entry : appset.spec.generators) {
    // The entry's text is made once, and only for a line that is written.
    std::optional<std::string> entry_text;
    auto generator_field = [&] {
      if (!entry_text) entry_text = Cut(codec::ToJSON(entry), kParamsLogLimit);
      return *entry_text;
    };
    auto transformed = generators::Transform(entry, registry, appset.spec.template_, appset,
                                             kNothingInherited, client);
    if (!transformed.error) {
      log::Entry line = log_ctx.WithError(transformed.error.error());
      if (log_ctx.Accepting(log::Level::kError))
        line = line.WithField("generator", generator_field());
      line.Error("error generating application from params");
      record(transformed.error.error(), kApplicationGenerationFromParamsError);
      continue;
    }
    // Each result carries its own template, so the base application is rebuilt per result and then
    // shared by that result's parameter sets.
    for (const auto& result : transformed.results) {
      const v1alpha1::Application tmpl_app = GetTempApplication(result.template_);
      // Every failing set of the result logs the same sets: their text is made once.
      std::optional<std::string> params_text;
      auto failed = [&](const errors::Error& err) {
        log::Entry line = log_ctx.WithError(err);
        if (log_ctx.Accepting(log::Level::kError)) {
          if (!params_text) params_text = ParamsLogText(result.params);
          line = line.WithFields({{"params", *params_text}, {"generator", generator_field()}});
        }
        line.Error("error generating application from params");
        record(err, kRenderTemplateParamsError);
      };
      for (const json& params : result.params) {
        auto app =
            renderer.RenderTemplateParams(&tmpl_app, sync_policy, params, go_template, options);
        if (!app) {
          failed(app.error());
          continue;
        }
        // The patch is merged into the already rendered application, so its values win over the
        // template's. If it fails, the application is dropped rather than returned unpatched.
        if (appset.spec.template_patch) {
          auto patched = RenderTemplatePatch(renderer, *app, appset, params);
          if (!patched) {
            failed(patched.error());
            continue;
          }
          app = std::move(patched);
        }
        // Set after rendering and patching, so the ApplicationSet's own namespace replaces
        // whatever the template or the patch gave.
        app->metadata.namespace_ = appset.metadata.namespace_;
        out.applications.push_back(std::move(*app));
      }
    }
    // The list grows across generators, so both log lines cover everything so far: generators
    // yielding 3 and then 2 applications log 3 and then 5. Turning the applications into text is
    // left to debug level.
    if (log_ctx.Accepting(log::Level::kDebug)) {
      log_ctx.WithField("generator", generator_field())
          .Debugf("apps from generator: %+v", AppsText(out.applications));
    } else {
      log_ctx.Infof("generated %d applications", out.applications.size());
    }
  }
  return out;
}

}  // namespace vuvedu::applicationset::template_
