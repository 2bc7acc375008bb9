/*
 * Turns the application and commit records into the JSON objects that notification templates read,
 * and answers parameter lookups by name. The lookups scan their lists in order and return the
 * first match, so a duplicate name further on has no effect and an unknown name gives an empty
 * text.
 */
#include "util/notification/shared.h"

#include <nlohmann/json.hpp>

#include "platform/template/dates.h"

namespace vuvedu::notification {

using nlohmann::json;

namespace {

// Keeps order and duplicates, and gives an empty array, not null, for no parameters.
json Parameters(const std::vector<v1alpha1::HelmParameter>& params) {
  json out = json::array();
  for (const auto& p : params)
    out.push_back({{"Name", p.name}, {"Value", p.value}, {"ForceString", p.force_string}});
  return out;
}

}  // namespace

std::string CustomHelmAppSpec::GetParameterValueByName(const std::string& name) const {
  for (const auto& p : helm_parameter_overrides)
    if (p.name == name) return p.value;
  for (const auto& p : spec.parameters)
    if (p.name == name) return p.value;
  return "";
}

std::string CustomHelmAppSpec::GetFileParameterPathByName(const std::string& name) const {
  for (const auto& p : spec.file_parameters)
    if (p.name == name) return p.path;
  return "";
}

json ToTemplateValue(const AppDetail& detail) {
  // The three parts start as null, so a template can test for one without meeting a missing key.
  json out = {
      {"Type", detail.type}, {"Helm", nullptr}, {"Kustomize", nullptr}, {"Directory", nullptr}};
  if (detail.helm) {
    const auto& h = *detail.helm;
    json files = json::array();
    for (const auto& f : h.spec.file_parameters)
      files.push_back({{"Name", f.name}, {"Path", f.path}});
    out["Helm"] = {{"Name", h.spec.name},
                   {"ValueFiles", h.spec.value_files},
                   {"Parameters", Parameters(h.spec.parameters)},
                   {"Values", h.spec.values},
                   {"FileParameters", std::move(files)},
                   {"HelmParameterOverrides", Parameters(h.helm_parameter_overrides)}};
  }
  if (detail.kustomize) out["Kustomize"] = {{"Images", detail.kustomize->images}};
  // Carries no fields: {} instead of null is the whole message, that the source is a directory.
  if (detail.directory) out["Directory"] = json::object();
  return out;
}

json ToTemplateValue(const CommitMetadata& metadata) {
  return {{"Message", metadata.message},
          {"Author", metadata.author},
          {"Date",
           tmpl::TimeValue(std::chrono::time_point_cast<std::chrono::nanoseconds>(metadata.date))},
          {"Tags", metadata.tags}};
}

}  // namespace vuvedu::notification
