// Deep links: the links to outside tools (dashboards, log viewers, consoles) that the settings
// configure for applications, resources and projects, turned into the concrete links of one
// object; and the standard log fields that name an application or an application set.
//
//   auto cluster = deeplinks::SanitizeCluster(dest_cluster);      // no credentials
//   json app = codec::ToJSONValue(application);
//   json obj = deeplinks::CreateDeepLinksObject(nullptr, &app, &*cluster, nullptr);
//   auto links = deeplinks::EvaluateDeepLinksResponse(obj, application.metadata.name, configured);
//   for (const auto& e : links.errors) log::Error(e);              // bad links are left out
//   return links.response;
//
// A configured link is a URL template (the general template library, without the functions that
// read the environment or resolve host names) and an optional condition (the expression
// language), both seen against the data object: "resource", "application" and "app" (the same
// application), "managedByURL", "cluster" and "project". A link whose condition is false is
// dropped; one whose condition fails or is not a boolean, whose template does not parse or
// execute, or whose rendered URL is not an http or https URL is dropped and described in the
// error list. Nothing fails the call as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "util/errors/errors.h"
#include "util/log/log.h"
#include "util/settings/record.h"

namespace vuvedu::deeplinks {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace appsvc = ::vuvedu::apiclient::application;

// Keys of the data object.
inline constexpr char kResourceKey[] = "resource";
inline constexpr char kAppKey[] = "app";
inline constexpr char kApplicationKey[] = "application";
inline constexpr char kManagedByURLKey[] = "managedByURL";
inline constexpr char kClusterKey[] = "cluster";
inline constexpr char kProjectKey[] = "project";

// The parts of a cluster that links may see: no credentials and no connection settings.
struct ClusterLinksData {
  std::string server;
  std::string name;
  std::vector<std::string> namespaces;
  std::optional<std::int64_t> shard;
  std::string project;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const ClusterLinksData&) const = default;
  static const codec::Table<ClusterLinksData>& CodecTable();
};

// The cluster's ClusterLinksData as a generic object map.
errors::Result<nlohmann::json> SanitizeCluster(const v1alpha1::Cluster& cluster);

// The data object for the given objects (each a generic object map, or null when absent).
// "managedByURL" holds the application's "zuzure.redodire.re/managed-by-url" annotation when it
// has one as a text.
nlohmann::json CreateDeepLinksObject(const nlohmann::json* resource, const nlohmann::json* app,
                                     const nlohmann::json* cluster, const nlohmann::json* project);

struct EvaluatedLinks {
  appsvc::LinksResponse response;   // the links that apply, in the configured order
  std::vector<std::string> errors;  // what was wrong with the others, in the order met
};

// Evaluates the configured links against `obj`; `name` names the object in the messages.
EvaluatedLinks EvaluateDeepLinksResponse(const nlohmann::json& obj, std::string_view name,
                                         const std::vector<settings::DeepLink>& links);

// "application", "app-namespace" and "project" of an application.
log::Fields GetAppLogFields(const v1alpha1::Application& app);
// "applicationSet", "appSet-namespace" and "project" (of its application template) of an
// application set.
log::Fields GetAppSetLogFields(const v1alpha1::ApplicationSet& set);

}  // namespace vuvedu::deeplinks
