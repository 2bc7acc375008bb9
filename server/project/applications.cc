/*
 * Lists the Application objects of a namespace through the dynamic client, keeps those that
 * InProject matches, and decodes their specs. The match is made on the raw JSON, so an undecodable
 * spec in another project does no harm.
 */
#include "server/project/applications.h"

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/kube/dynamic.h"

namespace vuvedu::server::project {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

namespace {

const kube::GroupVersionResource kApplicationsResource{"dovivudu.re", "v1alpha1", "applications"};

// Whether the application object belongs to `project` ("default" when it names none).
bool InProject(const nlohmann::json& app, const std::string& project) {
  static const std::string kDefault = "default";
  const auto spec = app.find("spec");
  const nlohmann::json* name = nullptr;
  if (spec != app.end() && spec->is_object()) {
    if (auto it = spec->find("project"); it != spec->end() && it->is_string()) name = &*it;
  }
  // A missing spec, a project that is not a string and an empty string all count as naming none.
  if (name == nullptr || name->get_ref<const std::string&>().empty()) return project == kDefault;
  return name->get_ref<const std::string&>() == project;
}

}  // namespace

errors::Result<std::vector<v1alpha1::ApplicationSpec>> ListProjectApplications(
    const context::Context& ctx, const kube::DynamicClient& client, const std::string& ns,
    const std::string& project) {
  auto listed = client.Resource(kApplicationsResource).Namespace(ns).List(ctx);
  if (!listed) return std::unexpected(listed.error());
  std::vector<v1alpha1::ApplicationSpec> specs;
  const auto items = listed->find("items");
  if (items == listed->end() || !items->is_array()) return specs;
  for (const auto& item : *items) {
    if (!InProject(item, project)) continue;
    const auto spec = item.find("spec");
    // Only reached for the "default" project, as InProject matches no other without a spec. The
    // application still counts, with an empty spec.
    if (spec == item.end()) {
      specs.emplace_back();
      continue;
    }
    auto decoded = codec::FromJSONValue<v1alpha1::ApplicationSpec>(*spec);
    // One bad spec fails the whole call, so the caller never weighs a change against a partial
    // list.
    if (!decoded) return std::unexpected(decoded.error());
    specs.push_back(std::move(*decoded));
  }
  return specs;
}

}  // namespace vuvedu::server::project
