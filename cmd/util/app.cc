/*
 * Turns command-line options into changes on an Application. AddAppFlags binds the flags to
 * AppOptions; after parsing, SetAppSpecOptions updates the hydrator or one source, then lets
 * ApplySpecFlag handle project, destination, history and sync settings flag by flag. The Helm,
 * Kustomize, plugin and Jsonnet setters edit one tool's block of a source and create it on demand.
 * SetParameterOverrides and its ByPosition twin add Helm parameters to a chosen source. Input that
 * fails a check ends the program through log::Fatalf, except that ApplyParameters logs a malformed
 * parameter and goes on.
 */
#include "cmd/util/app.h"

#include "cmd/util/app_construct.h"
#include "util/duration/duration.h"
#include "util/log/log.h"

namespace vuvedu::cmd::util {

// Flags are bound to the fields of `o` by address, so `o` must outlive the parsing of `cmd`. A
// field that holds its default does not tell whether the user typed that value; SetAppSpecOptions
// therefore asks the FlagSet which flags were set. A new spec-level flag needs both an entry here
// and a branch in ApplySpecFlag, which ignores names it does not know.
void AddAppFlags(pcli::Command& cmd, AppOptions& o) {
  auto& f = cmd.Flags();
  f.StringVar(&o.repo_url, "repo", "", "Repository URL, ignored if a file is set");
  f.StringVar(&o.app_path, "path", "",
              "Path in repository to the app directory, ignored if a file is set");
  f.StringVar(&o.chart, "helm-chart", "", "Helm Chart name");
  f.StringVar(&o.env, "env", "", "Application environment to monitor");
  f.StringVar(&o.revision, "revision", "",
              "The tracking source branch, tag, commit or Helm chart version the application "
              "will sync to");
  // The default of 10 is not written to the spec by itself: ApplySpecFlag copies the limit only
  // when this flag was set, so editing an application without it keeps the stored limit.
  f.IntVar(&o.revision_history_limit, "revision-history-limit", 10,
           "How many items to keep in revision history");
  f.StringVar(&o.dest_server, "dest-server", "",
              "K8s cluster URL (e.g. https://kubernetes.default.svc)");
  f.StringVar(&o.dest_name, "dest-name", "", "K8s cluster Name (e.g. minikube)");
  f.StringVar(&o.dest_namespace, "dest-namespace", "", "K8s target namespace");
  f.StringArrayVarP(&o.parameters, "parameter", "p", {},
                    "set a parameter override (e.g. -p guestbook=image=example/guestbook:latest)");
  f.StringArrayVar(&o.values_files, "values", {}, "Helm values file(s) to use");
  f.BoolVar(&o.ignore_missing_value_files, "ignore-missing-value-files", false,
            "Ignore locally missing valueFiles when setting helm template --values");
  f.StringVar(&o.values, "values-literal-file", "",
              "Filename or URL to import as a literal Helm values block");
  f.StringVar(&o.release_name, "release-name", "", "Helm release-name");
  f.StringVar(&o.helm_version, "helm-version", "", "Helm version");
  f.BoolVar(&o.helm_pass_credentials, "helm-pass-credentials", false,
            "Pass credentials to all domain");
  f.StringArrayVar(&o.helm_sets, "helm-set", {},
                   "Helm set values on the command line (can be repeated to set several values: "
                   "--helm-set key1=val1 --helm-set key2=val2)");
  f.StringArrayVar(&o.helm_set_strings, "helm-set-string", {},
                   "Helm set STRING values on the command line (can be repeated to set several "
                   "values: --helm-set-string key1=val1 --helm-set-string key2=val2)");
  f.StringArrayVar(&o.helm_set_files, "helm-set-file", {},
                   "Helm set values from respective files specified via the command line (can be "
                   "repeated to set several values: --helm-set-file key1=path1 --helm-set-file "
                   "key2=path2)");
  f.BoolVar(&o.helm_skip_crds, "helm-skip-crds", false, "Skip helm crd installation step");
  f.BoolVar(&o.helm_skip_schema_validation, "helm-skip-schema-validation", false,
            "Skip helm schema validation step");
  f.BoolVar(&o.helm_skip_tests, "helm-skip-tests", false,
            "Skip helm test manifests installation step");
  f.StringVar(&o.helm_namespace, "helm-namespace", "",
              "Helm namespace to use when running helm template. If not set, use "
              "app.spec.destination.namespace");
  f.StringVar(&o.helm_kube_version, "helm-kube-version", "",
              "Helm kube-version to use when running helm template. If not set, use the kube "
              "version from the destination cluster");
  f.StringArrayVar(&o.helm_api_versions, "helm-api-versions", {},
                   "Helm api-versions (in format [group/]version/kind) to use when running helm "
                   "template (Can be repeated to set several values: --helm-api-versions "
                   "traefik.io/v1alpha1/TLSOption --helm-api-versions v1/Service). If not set, "
                   "use the api-versions from the destination cluster");
  f.StringVar(&o.project, "project", "", "Application project name");
  // Parsing accepts any text here. The accepted words are checked later in ApplySpecFlag, which
  // ends the program on others.
  f.StringVar(&o.sync_policy, "sync-policy", "",
              "Set the sync policy (one of: manual (aliases of manual: none), automated (aliases "
              "of automated: auto, automatic))");
  f.StringArrayVar(&o.sync_options, "sync-option", {},
                   "Add or remove a sync option, e.g add `Prune=false`. Remove using `!` prefix, "
                   "e.g. `!Prune=false`");
  // For this flag and the next two, being set matters as well as the value: --auto-prune=false
  // still writes prune = false, while leaving the flag out keeps the stored setting.
  f.BoolVar(&o.auto_prune, "auto-prune", false, "Set automatic pruning for automated sync policy");
  f.BoolVar(&o.self_heal, "self-heal", false, "Set self healing for automated sync policy");
  f.BoolVar(&o.allow_empty, "allow-empty", false,
            "Set allow zero live resources for automated sync policy");
  f.StringVar(&o.name_prefix, "nameprefix", "", "Kustomize nameprefix");
  f.StringVar(&o.name_suffix, "namesuffix", "", "Kustomize namesuffix");
  f.StringVar(&o.kustomize_version, "kustomize-version", "", "Kustomize version");
  f.BoolVar(&o.directory_recurse, "directory-recurse", false, "Recurse directory");
  f.StringVar(&o.config_management_plugin, "config-management-plugin", "",
              "Config management plugin name");
  f.StringArrayVar(&o.jsonnet_tla_str, "jsonnet-tla-str", {}, "Jsonnet top level string arguments");
  f.StringArrayVar(&o.jsonnet_tla_code, "jsonnet-tla-code", {}, "Jsonnet top level code arguments");
  f.StringArrayVar(&o.jsonnet_ext_var_str, "jsonnet-ext-var-str", {}, "Jsonnet string ext var");
  f.StringArrayVar(&o.jsonnet_ext_var_code, "jsonnet-ext-var-code", {}, "Jsonnet ext var");
  f.StringArrayVar(&o.jsonnet_libs, "jsonnet-libs", {},
                   "Additional jsonnet libs (prefixed by repoRoot)");
  f.StringArrayVar(&o.kustomize_images, "kustomize-image", {},
                   "Kustomize images (e.g. --kustomize-image node:8.15.0 --kustomize-image "
                   "mysql=mariadb,alpine@sha256:"
                   "24a0c4b4a4c0eb97a1aabb8e29f18e917d05abfe1b7a7c07857230879ce7d3d)");
  f.StringArrayVar(&o.kustomize_replicas, "kustomize-replica", {},
                   "Kustomize replicas (e.g. --kustomize-replica my-development=2 "
                   "--kustomize-replica my-statefulset=4)");
  f.StringArrayVar(&o.plugin_envs, "plugin-env", {}, "Additional plugin envs");
  // The one boolean here that starts as true, so it takes --validate=false to turn it off.
  f.BoolVar(&o.validate, "validate", true, "Validation of repo and cluster");
  f.StringArrayVar(&o.kustomize_common_labels, "kustomize-common-label", {},
                   "Set common labels in Kustomize");
  f.StringArrayVar(&o.kustomize_common_annotations, "kustomize-common-annotation", {},
                   "Set common labels in Kustomize");
  f.BoolVar(&o.kustomize_label_without_selector, "kustomize-label-without-selector", false,
            "Do not apply common label to selectors. Also do not apply label to templates "
            "unless --kustomize-label-include-templates is set");
  f.BoolVar(&o.kustomize_label_include_templates, "kustomize-label-include-templates", false,
            "Apply common label to resource templates");
  f.BoolVar(&o.kustomize_force_common_labels, "kustomize-force-common-label", false,
            "Force common labels in Kustomize");
  f.BoolVar(&o.kustomize_force_common_annotations, "kustomize-force-common-annotation", false,
            "Force common annotations in Kustomize");
  f.StringVar(&o.kustomize_namespace, "kustomize-namespace", "", "Kustomize namespace");
  f.StringVar(&o.kustomize_kube_version, "kustomize-kube-version", "",
              "kube-version to use when running helm template. If not set, use the kube version "
              "from the destination cluster. Only applicable when Helm is enabled for Kustomize "
              "builds");
  f.StringArrayVar(&o.kustomize_api_versions, "kustomize-api-versions", {},
                   "api-versions (in format [group/]version/kind) to use when running helm "
                   "template (Can be repeated to set several values: --helm-api-versions "
                   "traefik.io/v1alpha1/TLSOption --helm-api-versions v1/Service). If not set, "
                   "use the api-versions from the destination cluster. Only applicable when Helm "
                   "is enabled for Kustomize builds");
  f.BoolVar(&o.ignore_missing_components, "ignore-missing-components", false,
            "Ignore locally missing component directories when setting Kustomize components");
  f.StringVar(&o.directory_exclude, "directory-exclude", "",
              "Set glob expression used to exclude files from application source path");
  f.StringVar(&o.directory_include, "directory-include", "",
              "Set glob expression used to include files from application source path");
  // Leaving this out and passing 0 are different: without the flag the stored retry settings stay,
  // while an explicit 0 removes them.
  f.Int64Var(&o.retry_limit, "sync-retry-limit", 0, "Max number of allowed sync retries");
  // With the defaults the wait starts at 5s and doubles to 10s, 20s, 40s and so on, up to the cap
  // of 3 minutes. The two durations and the factor have no branch of their own in ApplySpecFlag;
  // they reach the spec as part of the retry block written for a sync-retry-limit above 0.
  f.DurationVar(&o.retry_backoff_duration, "sync-retry-backoff-duration", std::chrono::seconds(5),
                "Sync retry backoff base duration. Input needs to be a duration (e.g. 2m, 1h)");
  f.DurationVar(&o.retry_backoff_max_duration, "sync-retry-backoff-max-duration",
                std::chrono::minutes(3),
                "Max sync retry backoff duration. Input needs to be a duration (e.g. 2m, 1h)");
  f.Int64Var(&o.retry_backoff_factor, "sync-retry-backoff-factor", 2,
             "Factor multiplies the base duration after each failed sync retry");
  f.BoolVar(&o.retry_refresh, "sync-retry-refresh", false,
            "Indicates if the latest revision should be used on retry instead of the initial one");
  f.StringVar(&o.ref, "ref", "", "Ref is reference to another source within sources field");
  f.StringVar(&o.source_name, "source-name", "",
              "Name of the source from the list of sources of the app.");
  f.StringVar(&o.dry_source_repo, "dry-source-repo", "", "Repository URL of the app dry source");
  f.StringVar(&o.dry_source_revision, "dry-source-revision", "", "Revision of the app dry source");
  f.StringVar(&o.dry_source_path, "dry-source-path", "",
              "Path in repository to the app directory for the dry source");
  f.StringVar(&o.sync_source_branch, "sync-source-branch", "",
              "The branch from which the app will sync");
  f.StringVar(&o.sync_source_path, "sync-source-path", "",
              "The path in the repository from which the app will sync");
  f.StringVar(&o.hydrate_to_branch, "hydrate-to-branch", "", "The branch to hydrate the app to");
}

namespace {

// Creates the policy on first use. The reference points into the optional, so it must not be used
// after spec.sync_policy is reset.
v1alpha1::SyncPolicy& EnsurePolicy(v1alpha1::ApplicationSpec& spec) {
  if (!spec.sync_policy) spec.sync_policy.emplace();
  return *spec.sync_policy;
}

// Applies one set flag, chosen by its name. Names without a branch fall through silently, which is
// needed because the caller passes each set flag, including source flags and the automated-sync
// switches that are handled elsewhere.
void ApplySpecFlag(const std::string& name, v1alpha1::ApplicationSpec& spec, const AppOptions& o) {
  if (name == "project") {
    spec.project = o.project;
  } else if (name == "dest-server") {
    spec.destination.server = o.dest_server;
  } else if (name == "dest-name") {
    spec.destination.name = o.dest_name;
  } else if (name == "dest-namespace") {
    spec.destination.namespace_ = o.dest_namespace;
  } else if (name == "revision-history-limit") {
    spec.revision_history_limit = o.revision_history_limit;
  } else if (name == "sync-option") {
    auto& policy = EnsurePolicy(spec);
    for (const auto& option : o.sync_options) {
      if (option.starts_with("!")) {
        // Removal skips validation: "!Prune=false" is cut to "Prune=false" and taken out of the
        // list. This way an option that no longer passes ValidateSyncOption can still be removed.
        policy.sync_options = policy.sync_options.RemoveOption(option.substr(1));
      } else {
        if (auto known = v1alpha1::ValidateSyncOption(option); !known) {
          log::Fatalf("Invalid --sync-option %q: %s", option, known.error().message());
        }
        policy.sync_options = policy.sync_options.AddOption(option);
      }
    }
    // EnsurePolicy may have created the policy just for this flag. If only removals followed, it
    // is still empty and is dropped, so the spec does not gain a blank block.
    if (policy.IsZero()) spec.sync_policy.reset();
  } else if (name == "sync-policy") {
    const auto& p = o.sync_policy;
    if (p == "auto" || p == "automated" || p == "automatic") {
      // emplace replaces an existing automated block with a fresh one, so earlier prune, self-heal
      // and allow-empty settings go back to their defaults. Those given on the same command line
      // are written afterwards by SetAppSpecOptions.
      EnsurePolicy(spec).automated.emplace();
    } else if (p == "none" || p == "manual") {
      // Only the automated part is cleared; sync options and retry settings survive. The policy
      // itself goes when nothing else is left in it.
      if (spec.sync_policy) spec.sync_policy->automated.reset();
      if (v1alpha1::IsZero(spec.sync_policy)) spec.sync_policy.reset();
    } else {
      log::Fatalf("Invalid sync-policy: %s", p);
    }
  } else if (name == "sync-retry-limit") {
    if (o.retry_limit > 0) {
      // The whole retry block is replaced, not merged. It carries refresh too, so for a positive
      // limit the result is the same whichever of sync-retry-limit and sync-retry-refresh is
      // visited first.
      EnsurePolicy(spec).retry = v1alpha1::RetryStrategy{
          .limit = o.retry_limit,
          .backoff =
              v1alpha1::Backoff{
                  .duration = duration::FormatDuration(o.retry_backoff_duration),
                  .factor = o.retry_backoff_factor,
                  .max_duration = duration::FormatDuration(o.retry_backoff_max_duration),
              },
          .refresh = o.retry_refresh,
      };
    } else if (o.retry_limit == 0) {
      // This test has to come first and has to hold for an absent policy, because the other branch
      // dereferences the optional.
      if (v1alpha1::IsZero(spec.sync_policy)) {
        spec.sync_policy.reset();
      } else {
        spec.sync_policy->retry.reset();
      }
    } else {
      log::Fatalf("Invalid sync-retry-limit [%d]", o.retry_limit);
    }
  } else if (name == "sync-retry-refresh") {
    auto& policy = EnsurePolicy(spec);
    // Keeps an existing limit and backoff and changes refresh alone; a retry block is created only
    // if there is none.
    if (!policy.retry) policy.retry.emplace();
    policy.retry->refresh = o.retry_refresh;
  }
}

}  // namespace

// Applies the set flags to `spec` and returns 0 when there are none, leaving the spec untouched.
// Otherwise the result is the number of set flags plus what ConstructSource reports, so use it to
// tell whether anything was given, not as an exact count of flags. `source_position` counts from 1
// and matters only when no hydrator flag is set.
int SetAppSpecOptions(const pcli::FlagSet& flags, v1alpha1::ApplicationSpec& spec,
                      const AppOptions& o, int source_position) {
  bool any = false;
  flags.Visit([&](pcli::Flag&) { any = true; });
  // Without this return, a call with no flags would still go on to assign a source below and could
  // give the spec a blank one.
  if (!any) return 0;

  int visited = 0;
  auto [hydrator, has_hydrator_flags] = ConstructSourceHydrator(spec.source_hydrator, o, flags);
  if (has_hydrator_flags) {
    // Hydrator flags take precedence: in this branch ConstructSource is not called, and the plain
    // source or source list stays as it was.
    spec.source_hydrator = std::move(hydrator);
  } else {
    auto current = spec.GetSourcePtrByPosition(source_position);
    // Work is done on a copy, starting from an empty source if the lookup finds none, so the
    // result has to be stored back below.
    v1alpha1::ApplicationSource src = current ? *current : v1alpha1::ApplicationSource{};
    visited += ConstructSource(src, o, flags);
    if (spec.HasMultipleSources()) {
      // Position 2 maps to sources[1], while 0 and negative positions map to sources[0]. The
      // bounds test below keeps a position past the end from writing outside the vector.
      size_t index = source_position <= 0 ? 0 : static_cast<size_t>(source_position - 1);
      if (index < spec.sources.size()) spec.sources[index] = std::move(src);
    } else {
      spec.source = std::move(src);
    }
  }

  // Runs before the automated-sync switches below, because a sync-policy flag creates or clears
  // the automated block that they then edit.
  flags.Visit([&](pcli::Flag& f) {
    ++visited;
    ApplySpecFlag(f.name, spec, o);
  });

  const bool prune = flags.Changed("auto-prune");
  const bool heal = flags.Changed("self-heal");
  const bool empty = flags.Changed("allow-empty");
  if (prune || heal || empty) {
    auto& policy = EnsurePolicy(spec);
    // Without an automated block, the switches are recorded in one with enabled = false, so
    // --auto-prune alone does not turn automated sync on. With --sync-policy automated the block
    // already exists by now and this line is skipped.
    if (!policy.automated) policy.automated = v1alpha1::SyncPolicyAutomated{.enabled = false};
    if (prune) policy.automated->prune = o.auto_prune;
    if (heal) policy.automated->self_heal = o.self_heal;
    if (empty) policy.automated->allow_empty = o.allow_empty;
  }
  return visited;
}

// Empty strings, empty lists and false mean "not given" and leave the stored value alone, so this
// function can switch a boolean on but not off. Value files and API versions replace the stored
// lists, whereas parameters are added one at a time.
void SetHelmOpt(v1alpha1::ApplicationSource& src, const HelmFlagValues& v) {
  if (!src.helm) src.helm.emplace();
  auto& h = *src.helm;
  if (!v.value_files.empty()) h.value_files = v.value_files;
  if (v.ignore_missing_value_files) h.ignore_missing_value_files = true;
  if (!v.values.empty()) {
    if (auto st = h.SetValuesString(v.values); !st) log::Fatalf("%s", st.error().message());
  }
  if (!v.release_name.empty()) h.release_name = v.release_name;
  if (!v.version.empty()) h.version = v.version;
  if (v.pass_credentials) h.pass_credentials = true;
  if (v.skip_crds) h.skip_crds = true;
  if (v.skip_schema_validation) h.skip_schema_validation = true;
  if (v.skip_tests) h.skip_tests = true;
  if (!v.namespace_.empty()) h.namespace_ = v.namespace_;
  if (!v.kube_version.empty()) h.kube_version = v.kube_version;
  if (!v.api_versions.empty()) h.api_versions = v.api_versions;
  // Shared by the two parameter lists. A text that cannot be parsed ends the program here, unlike
  // in ApplyParameters.
  auto add = [&h](const std::vector<std::string>& entries, bool force_string) {
    for (const auto& text : entries) {
      auto p = v1alpha1::NewHelmParameter(text, force_string);
      if (!p) log::Fatalf("%s", p.error().message());
      h.AddParameter(*p);
    }
  };
  add(v.helm_sets, false);
  // Passing true marks the value as a string, so that "port=8080" reaches Helm as text and not as
  // a number.
  add(v.helm_set_strings, true);
  for (const auto& text : v.helm_set_files) {
    auto p = v1alpha1::NewHelmFileParameter(text);
    if (!p) log::Fatalf("%s", p.error().message());
    h.AddFileParameter(*p);
  }
  // Drops the block if nothing was set, so that a call with all values empty does not leave a
  // blank helm section on a source that had none.
  if (h.IsZero()) src.helm.reset();
}

// Follows the same "not given" rule as SetHelmOpt for strings and booleans. Images and replicas
// are merged into the stored ones entry by entry, so entries from earlier calls are not wiped
// first.
void SetKustomizeOpt(v1alpha1::ApplicationSource& src, const KustomizeFlagValues& v) {
  if (!src.kustomize) src.kustomize.emplace();
  auto& k = *src.kustomize;
  if (!v.version.empty()) k.version = v.version;
  if (!v.name_prefix.empty()) k.name_prefix = v.name_prefix;
  if (!v.name_suffix.empty()) k.name_suffix = v.name_suffix;
  if (!v.namespace_.empty()) k.namespace_ = v.namespace_;
  if (!v.kube_version.empty()) k.kube_version = v.kube_version;
  if (!v.api_versions.empty()) k.api_versions = v.api_versions;
  // Labels and annotations are tested for presence, not for content: a map that is given but empty
  // replaces the stored one and so clears it.
  if (v.common_labels) k.common_labels = *v.common_labels;
  if (v.common_annotations) k.common_annotations = *v.common_annotations;
  if (v.label_without_selector) k.label_without_selector = true;
  if (v.label_include_templates) k.label_include_templates = true;
  if (v.force_common_labels) k.force_common_labels = true;
  if (v.force_common_annotations) k.force_common_annotations = true;
  if (v.ignore_missing_components) k.ignore_missing_components = true;
  for (const auto& image : v.images) k.MergeImage(image);
  for (const auto& text : v.replicas) {
    auto replica = v1alpha1::NewKustomizeReplica(text);
    if (!replica) log::Fatalf("%s", replica.error().message());
    k.MergeReplica(*replica);
  }
  // Undoes the creation at the top when no option was applied, which keeps an empty kustomize
  // section out of the source.
  if (k.IsZero()) src.kustomize.reset();
}

// Adds to the variables already stored. The plugin block is created even for an empty list and,
// unlike the Helm and Kustomize blocks, is not removed again, so calling this marks the source as
// having a plugin section.
void SetPluginOptEnvs(v1alpha1::ApplicationSource& src, const std::vector<std::string>& envs) {
  if (!src.plugin) src.plugin.emplace();
  for (const auto& text : envs) {
    auto entry = v1alpha1::NewEnvEntry(text);
    if (!entry) log::Fatalf("%s", entry.error().message());
    src.plugin->AddEnvEntry(*entry);
  }
}

namespace {
// Creates the directory block on demand, so even a setter called with an empty list leaves one
// behind. The returned reference lives inside `src` and ends with its directory block.
v1alpha1::ApplicationSourceJsonnet& Jsonnet(v1alpha1::ApplicationSource& src) {
  if (!src.directory) src.directory.emplace();
  return src.directory->jsonnet;
}
}  // namespace

// `code` applies to the whole list: true has Jsonnet evaluate the values as code, false passes
// them as plain strings. Entries are appended, so one call for each kind keeps both, while
// repeating a call with the same list stores it twice.
void SetJsonnetOpt(v1alpha1::ApplicationSource& src, const std::vector<std::string>& tlas,
                   bool code) {
  auto& j = Jsonnet(src);
  for (const auto& text : tlas) j.tlas.push_back(v1alpha1::NewJsonnetVar(text, code));
}

void SetJsonnetOptExtVar(v1alpha1::ApplicationSource& src, const std::vector<std::string>& vars,
                         bool code) {
  auto& j = Jsonnet(src);
  for (const auto& text : vars) j.ext_vars.push_back(v1alpha1::NewJsonnetVar(text, code));
}

void SetJsonnetOptLibs(v1alpha1::ApplicationSource& src, const std::vector<std::string>& libs) {
  auto& j = Jsonnet(src);
  // Library paths go after the existing ones and keep their given order.
  j.libs.insert(j.libs.end(), libs.begin(), libs.end());
}

namespace {

// Adds `parameters` to the Helm block of `src` once the source is known to be Helm. The type is
// taken from the source itself, then from the application status, then from the form of the first
// parameter; the first that gives an answer decides. Changes go through the pointer, so there is
// no store-back step.
void ApplyParameters(v1alpha1::Application& app, v1alpha1::ApplicationSource* src,
                     const std::vector<std::string>& parameters) {
  if (parameters.empty()) return;
  // A null source means there is none to edit, so spec.source is created. The empty-list check
  // above comes first to keep a call without parameters from doing that.
  if (src == nullptr) src = &app.spec.source.emplace();
  std::string type;
  // Two levels are tested: the call may fail, or succeed without a type. Both cases fall through
  // to the status.
  if (auto explicit_type = src->ExplicitType(); explicit_type && *explicit_type) {
    type = **explicit_type;
  } else if (!app.status.source_type.empty()) {
    // Only the first parameter is looked at: "image=nginx" makes an application of unknown type
    // count as Helm, while "image" leaves the type empty and ends the program below.
    type = app.status.source_type;
  } else if (parameters.front().find('=') != std::string::npos) {
    type = v1alpha1::kApplicationSourceTypeHelm;
  }
  if (type != v1alpha1::kApplicationSourceTypeHelm) {
    log::Fatalf("Parameters can only be set against Helm applications");
  }
  if (!src->helm) src->helm.emplace();
  for (const auto& text : parameters) {
    auto p = v1alpha1::NewHelmParameter(text, false);
    if (!p) {
      // A malformed entry is logged and skipped, so the remaining parameters are still applied.
      log::Error(p.error().message());
      continue;
    }
    src->helm->AddParameter(*p);
  }
}

}  // namespace

void SetParameterOverrides(v1alpha1::Application& app, const std::vector<std::string>& parameters,
                           int source_index) {
  if (parameters.empty()) return;
  // `src` stays in scope until ApplyParameters is done with the raw pointer. Indexes and positions
  // go through separate lookups, so a value meant for one function must not be passed to the
  // other.
  auto src = app.spec.GetSourcePtrByIndex(source_index);
  ApplyParameters(app, src.get(), parameters);
}

void SetParameterOverridesByPosition(v1alpha1::Application& app,
                                     const std::vector<std::string>& parameters,
                                     int source_position) {
  if (parameters.empty()) return;
  // Position 1 is the first source, in line with SetAppSpecOptions.
  auto src = app.spec.GetSourcePtrByPosition(source_position);
  ApplyParameters(app, src.get(), parameters);
}

}  // namespace vuvedu::cmd::util
