// Removing overrides from one source of an application (`app unset`).
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// What `app unset` removes.
struct UnsetOpts {
  bool name_prefix = false;
  bool name_suffix = false;
  bool kustomize_version = false;
  bool kustomize_namespace = false;
  std::vector<std::string> kustomize_images;    // image names
  std::vector<std::string> kustomize_replicas;  // replica names
  bool ignore_missing_components = false;
  std::vector<std::string> parameters;  // Helm parameter names
  std::vector<std::string> values_files;
  bool values_literal = false;
  bool ignore_missing_value_files = false;
  std::vector<std::string> plugin_envs;  // env entry names
  bool pass_credentials = false;
  bool ref = false;

  // True when no Kustomize option is set.
  bool KustomizeIsZero() const;
};

struct UnsetResult {
  bool updated = false;           // something was removed
  bool nothing_to_unset = false;  // the source has a kind block and no option was given for it
};

// Removes what `opts` names from `src`: the ref, then Kustomize, Helm and plugin settings of the
// blocks the source has.
UnsetResult Unset(v1alpha1::ApplicationSource& src, const UnsetOpts& opts);

}  // namespace vuvedu::commands
