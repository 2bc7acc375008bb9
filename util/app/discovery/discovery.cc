#include "util/app/discovery/discovery.h"

#include <filesystem>

#include "pkg/apis/application/v1alpha1/source.h"

namespace vuvedu::app::discovery {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

bool IsManifestGenerationEnabled(std::string_view source_type, const EnabledSourceTypes& enabled) {
  auto it = enabled.find(std::string(source_type));
  return it == enabled.end() || it->second;
}

bool IsKustomization(std::string_view name) {
  return name == "kustomization.yaml" || name == "kustomization.yml" || name == "Kustomization";
}

errors::Result<std::string> AppType(std::string_view app_path, const EnabledSourceTypes& enabled) {
  const bool helm = IsManifestGenerationEnabled(v1alpha1::kApplicationSourceTypeHelm, enabled);
  const bool kustomize =
      IsManifestGenerationEnabled(v1alpha1::kApplicationSourceTypeKustomize, enabled);
  bool chart = false;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(app_path), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (kustomize && IsKustomization(name)) {
      return std::string(v1alpha1::kApplicationSourceTypeKustomize);
    }
    if (helm && name.ends_with("Chart.yaml")) chart = true;
  }
  if (ec) return errors::Fail(errors::New("open {}: {}", app_path, ec.message()));
  return std::string(chart ? v1alpha1::kApplicationSourceTypeHelm
                           : v1alpha1::kApplicationSourceTypeDirectory);
}

}  // namespace vuvedu::app::discovery
