// The application flags shared by `app create`, `app set` and `app add-source`, and how they map
// onto an application spec.
//
//   AppOptions opts;
//   AddAppFlags(cmd, opts);                       // while building the command
//   ...
//   int visited = SetAppSpecOptions(cmd.Flags(), app.spec, opts, 0);   // when it runs
//   if (visited == 0) { /* the user gave no flag at all */ }
//
// Only flags given on the command line act: a flag left at its default changes nothing, whatever
// its default is. Changed flags are applied in the order of their names, so "sync-option" comes
// before "sync-policy" and "config-management-plugin" before "plugin-env".
//
// Bad values end the process: parser errors of Helm, Kustomize and plugin entries, an invalid
// sync policy or retry limit log at fatal level (status 1); unreadable files and malformed
// labels end through the shared error check (status 20).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"
#include "platform/cli/command.h"

namespace vuvedu::cmd::util {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace pcli = ::vuvedu::platform::cli;

// The values of the application flags, one field per flag.
struct AppOptions {
  std::string repo_url;
  std::string app_path;
  std::string chart;
  std::string env;
  std::string revision;
  int revision_history_limit = 10;
  std::string dest_name;
  std::string dest_server;
  std::string dest_namespace;
  std::vector<std::string> parameters;
  std::vector<std::string> values_files;
  bool ignore_missing_value_files = false;
  std::string values;  // the literal values file name or URL
  std::string release_name;
  std::vector<std::string> helm_sets;
  std::vector<std::string> helm_set_strings;
  std::vector<std::string> helm_set_files;
  std::string helm_version;
  bool helm_pass_credentials = false;
  bool helm_skip_crds = false;
  bool helm_skip_schema_validation = false;
  bool helm_skip_tests = false;
  std::string helm_namespace;
  std::string helm_kube_version;
  std::vector<std::string> helm_api_versions;
  std::string project;
  std::string sync_policy;
  std::vector<std::string> sync_options;
  bool auto_prune = false;
  bool self_heal = false;
  bool allow_empty = false;
  std::string name_prefix;
  std::string name_suffix;
  bool directory_recurse = false;
  std::string config_management_plugin;
  std::vector<std::string> jsonnet_tla_str;
  std::vector<std::string> jsonnet_tla_code;
  std::vector<std::string> jsonnet_ext_var_str;
  std::vector<std::string> jsonnet_ext_var_code;
  std::vector<std::string> jsonnet_libs;
  std::vector<std::string> kustomize_images;
  std::vector<std::string> kustomize_replicas;
  std::string kustomize_version;
  std::vector<std::string> kustomize_common_labels;
  std::vector<std::string> kustomize_common_annotations;
  bool kustomize_label_without_selector = false;
  bool kustomize_label_include_templates = false;
  bool kustomize_force_common_labels = false;
  bool kustomize_force_common_annotations = false;
  std::string kustomize_namespace;
  std::string kustomize_kube_version;
  std::vector<std::string> kustomize_api_versions;
  bool ignore_missing_components = false;
  std::vector<std::string> plugin_envs;
  bool validate = true;
  std::string directory_exclude;
  std::string directory_include;
  int64_t retry_limit = 0;
  std::chrono::nanoseconds retry_backoff_duration = std::chrono::seconds(5);
  std::chrono::nanoseconds retry_backoff_max_duration = std::chrono::minutes(3);
  int64_t retry_backoff_factor = 2;
  bool retry_refresh = false;
  std::string ref;
  std::string source_name;
  std::string dry_source_repo;
  std::string dry_source_revision;
  std::string dry_source_path;
  std::string sync_source_branch;
  std::string sync_source_path;
  std::string hydrate_to_branch;
};

// The Helm settings of one flag; only the field of that flag is filled.
struct HelmFlagValues {
  std::vector<std::string> value_files;
  bool ignore_missing_value_files = false;
  std::string values;
  std::string release_name;
  std::string version;
  std::vector<std::string> helm_sets;
  std::vector<std::string> helm_set_strings;
  std::vector<std::string> helm_set_files;
  bool pass_credentials = false;
  bool skip_crds = false;
  bool skip_schema_validation = false;
  bool skip_tests = false;
  std::string namespace_;
  std::string kube_version;
  std::vector<std::string> api_versions;
};

// The Kustomize settings of one flag; only the field of that flag is filled.
struct KustomizeFlagValues {
  std::string name_prefix;
  std::string name_suffix;
  std::vector<std::string> images;
  std::vector<std::string> replicas;
  std::string version;
  std::optional<std::map<std::string, std::string>> common_labels;
  std::optional<std::map<std::string, std::string>> common_annotations;
  bool label_without_selector = false;
  bool label_include_templates = false;
  bool force_common_labels = false;
  bool force_common_annotations = false;
  std::string namespace_;
  std::string kube_version;
  std::vector<std::string> api_versions;
  bool ignore_missing_components = false;
};

// Registers the application flags on `cmd`, bound to the fields of `opts` (which must outlive
// the command). Repeatable flags collect one entry per occurrence, never split at commas.
void AddAppFlags(pcli::Command& cmd, AppOptions& opts);

// Applies the changed flags of `flags` to `spec` in place: the hydrator flags to the source
// hydrator, else the source flags to the source at `source_position` (see GetSourcePtrByPosition;
// a missing source is created), then the destination, project and sync policy flags. Returns the
// number of flag visits: zero exactly when no flag was changed. Bad values end the process.
int SetAppSpecOptions(const pcli::FlagSet& flags, v1alpha1::ApplicationSpec& spec,
                      const AppOptions& opts, int source_position);

// The setters of one source kind. Each creates the kind's block when missing; Helm and
// Kustomize blocks left empty are removed again.
void SetHelmOpt(v1alpha1::ApplicationSource& src, const HelmFlagValues& values);
void SetKustomizeOpt(v1alpha1::ApplicationSource& src, const KustomizeFlagValues& values);
void SetPluginOptEnvs(v1alpha1::ApplicationSource& src, const std::vector<std::string>& envs);
void SetJsonnetOpt(v1alpha1::ApplicationSource& src, const std::vector<std::string>& tlas,
                   bool code);
void SetJsonnetOptExtVar(v1alpha1::ApplicationSource& src, const std::vector<std::string>& vars,
                         bool code);
void SetJsonnetOptLibs(v1alpha1::ApplicationSource& src, const std::vector<std::string>& libs);

// Applies "name=value" parameter overrides as Helm parameters to the source at the 0-based
// `source_index`. Allowed only for Helm sources (explicit block, else the status's source
// type, else a first parameter containing "="): any other type logs "Parameters can only be
// set against Helm applications" at fatal level (status 1). A malformed entry is logged at
// error level and skipped.
void SetParameterOverrides(v1alpha1::Application& app, const std::vector<std::string>& parameters,
                           int source_index);
// The same for the source at a 1-based `source_position`.
void SetParameterOverridesByPosition(v1alpha1::Application& app,
                                     const std::vector<std::string>& parameters,
                                     int source_position);

}  // namespace vuvedu::cmd::util
