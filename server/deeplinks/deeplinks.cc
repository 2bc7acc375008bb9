/*
 * Turns configured link templates into the concrete links of one object. SanitizeCluster and
 * CreateDeepLinksObject build the JSON data object; EvaluateDeepLinksResponse then takes each link
 * through its condition, the template and a scheme check, and the first step that fails adds a
 * message and moves on to the next link. Conditions and templates see the same data object, so
 * what is left out there is out of reach for both. The log field helpers at the end stand apart
 * from this path.
 */
#include "server/deeplinks/deeplinks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/common.h"
#include "platform/expr/expr.h"
#include "platform/template/template.h"

namespace vuvedu::deeplinks {

using nlohmann::json;

const codec::Table<ClusterLinksData>& ClusterLinksData::CodecTable() {
  using R = ClusterLinksData;
  // Always() keeps server and name in the output even when empty, while the other fields vanish
  // when empty; a default cluster gives just {"server": "", "name": ""}. The table is a function
  // static, so it is built once, on first use.
  static const codec::Table<R> table("ClusterLinksData",
                                     {
                                         codec::Field("server", 1, &R::server).Always(),
                                         codec::Field("name", 2, &R::name).Always(),
                                         codec::Field("namespaces", 3, &R::namespaces),
                                         codec::Field("shard", 4, &R::shard),
                                         codec::Field("project", 5, &R::project),
                                         codec::Field("labels", 6, &R::labels),
                                         codec::Field("annotations", 7, &R::annotations),
                                     });
  return table;
}

// Copies named fields instead of deleting secret ones, so a field added to Cluster later stays
// hidden from links until it is added here and to the table.
errors::Result<json> SanitizeCluster(const v1alpha1::Cluster& cluster) {
  ClusterLinksData data{.server = cluster.server,
                        .name = cluster.name,
                        .namespaces = cluster.namespaces,
                        .shard = cluster.shard,
                        .project = cluster.project,
                        .labels = cluster.labels,
                        .annotations = cluster.annotations};
  return codec::ToJSONValue(data);
}

json CreateDeepLinksObject(const json* resource, const json* app, const json* cluster,
                           const json* project) {
  // A missing object leaves its key out instead of storing null. A condition that names it then
  // fails as an unknown name and is reported.
  json obj = json::object();
  if (resource && !resource->is_null()) obj[kResourceKey] = *resource;
  if (app && !app->is_null()) {
    obj[kApplicationKey] = *app;
    obj[kAppKey] = *app;
    // Every level is checked for presence and type before it is entered, so an application without
    // metadata or annotations, or with a number as the annotation's value, merely lacks the
    // managedByURL key.
    const json* annotations = nullptr;
    if (auto meta = app->find("metadata"); meta != app->end() && meta->is_object())
      if (auto a = meta->find("annotations"); a != meta->end() && a->is_object()) annotations = &*a;
    if (annotations) {
      auto url = annotations->find(std::string(common::kAnnotationKeyManagedByURL));
      if (url != annotations->end() && url->is_string()) obj[kManagedByURLKey] = *url;
    }
  }
  if (cluster && !cluster->is_null()) obj[kClusterKey] = *cluster;
  if (project && !project->is_null()) obj[kProjectKey] = *project;
  return obj;
}

namespace {

// The template functions of links: fixed once. The generic set reads neither the process
// environment nor host names.
const std::shared_ptr<const tmpl::FuncMap>& LinkFunctions() {
  static const auto kFuncs = tmpl::GenericFunctions();
  return kFuncs;
}

// Only web links reach a browser: a "javascript:" or "data:" URL would run in the user's session.
bool IsWebURL(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

}  // namespace

EvaluatedLinks EvaluateDeepLinksResponse(const json& obj, std::string_view name,
                                         const std::vector<settings::DeepLink>& links) {
  EvaluatedLinks out;
  for (const auto& link : links) {
    if (link.condition) {
      auto result = expr::Eval(*link.condition, obj);
      if (!result) {
        out.errors.push_back(
            fmt::format("failed to evaluate link condition '{}' with resource {}, error={}",
                        *link.condition, name, result.error().message()));
        continue;
      }
      // Tested before get<bool>(), which throws on another JSON type. Strings and numbers are not
      // taken as true: "1 + 1" is reported as non-boolean.
      if (!result->is_boolean()) {
        out.errors.push_back(
            fmt::format("link condition '{}' evaluated to non-boolean value for resource {}",
                        *link.condition, name));
        continue;
      }
      // A false condition is a normal outcome, so the link goes without a message.
      if (!result->get<bool>()) continue;
    }
    // Each link gets a fresh template, so nothing parsed for one carries over to the next. The
    // name "deep-link" shows up in the error texts.
    tmpl::Template t("deep-link");
    // The resource, application, cluster and project are generic object maps here.
    t.Funcs(LinkFunctions()).SetDataTyping(tmpl::DataTyping::kObject);
    // The functions must be registered before this call, because an unknown function is already an
    // error at parsing: {{ env "HOME" }} fails here, not at execution.
    if (auto st = t.Parse(link.url); !st) {
      out.errors.push_back(fmt::format("failed to parse link template '{}', error={}", link.url,
                                       st.error().message()));
      continue;
    }
    auto url = t.Execute(obj);
    if (!url) {
      out.errors.push_back(
          fmt::format("failed to evaluate link template '{}' with resource {}, error={}", link.url,
                      name, url.error().message()));
      continue;
    }
    // The check is on the rendered text, since the scheme may come from the template's output: {{
    // "JavaScript" }}:alert(1) shows its scheme only after execution.
    if (!IsWebURL(*url)) {
      out.errors.push_back(fmt::format(
          "link template '{}' with resource {} gave {:?}, which is not an http or https URL",
          link.url, name, *url));
      continue;
    }
    // The URL is moved out here, after the scheme check and its error message have used it.
    out.response.items.push_back(appsvc::LinkInfo{.title = link.title,
                                                  .url = std::move(*url),
                                                  .description = link.description,
                                                  .icon_class = link.icon_class});
  }
  return out;
}

log::Fields GetAppLogFields(const v1alpha1::Application& app) {
  return {{"application", app.metadata.name},
          {"app-namespace", app.metadata.namespace_},
          {"project", app.spec.project}};
}

log::Fields GetAppSetLogFields(const v1alpha1::ApplicationSet& set) {
  // The project comes from the application template inside the set, so it may still be a
  // placeholder such as "{{ .project }}" and is logged as it stands.
  return {{"applicationSet", set.metadata.name},
          {"appSet-namespace", set.metadata.namespace_},
          {"project", set.spec.template_.spec.project}};
}

}  // namespace vuvedu::deeplinks
