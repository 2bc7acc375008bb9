// The records notification templates get from the "repo" functions, with the field names
// template authors use ("{{ (call .repo.GetAppDetails).Helm.ValueFiles }}",
// "{{ (call .repo.GetCommitMetadata .app.status.sync.revision).Author }}").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/codec/codec.h"
#include "reposerver/apiclient/repository.h"

namespace vuvedu::notification {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace repoapi = ::vuvedu::reposerver::apiclient;

// The repository server's Helm details with the parameters the application's own source sets.
struct CustomHelmAppSpec {
  repoapi::HelmAppSpec spec;  // Name, ValueFiles, Parameters, Values, FileParameters
  std::vector<v1alpha1::HelmParameter> helm_parameter_overrides;

  // The value of the first override named `name`, else of the first repository-server
  // parameter named so, else "".
  std::string GetParameterValueByName(const std::string& name) const;
  // The path of the first file parameter named `name`, else "".
  std::string GetFileParameterPathByName(const std::string& name) const;
};

struct AppDetail {
  std::string type;  // Helm, Kustomize, Directory, Plugin
  std::optional<CustomHelmAppSpec> helm;
  std::optional<repoapi::KustomizeAppSpec> kustomize;
  std::optional<repoapi::DirectoryAppSpec> directory;
};

struct CommitMetadata {
  std::string message;
  std::string author;
  codec::Time date{};
  std::vector<std::string> tags;
};

// The template forms: {"Type", "Helm": {"Name", "ValueFiles", "Parameters": [{"Name", "Value",
// "ForceString"}], "Values", "FileParameters": [{"Name", "Path"}], "HelmParameterOverrides"},
// "Kustomize": {"Images"}, "Directory": {}} (absent parts null), and {"Message", "Author",
// "Date" (RFC 3339, UTC), "Tags"}.
nlohmann::json ToTemplateValue(const AppDetail& detail);
nlohmann::json ToTemplateValue(const CommitMetadata& metadata);

}  // namespace vuvedu::notification
