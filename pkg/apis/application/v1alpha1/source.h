// Where an application's manifests come from: the source record, its tool options (Helm,
// Kustomize, directory with Jsonnet, configuration-management plugin), the source hydrator, and
// the environment entries handed to plugins and tools.
//
//   ApplicationSource src{.repo_url = "https://github.com/org/repo", .path = "guestbook"};
//   auto type = src.ExplicitType();           // no tool options: nullopt, no error
//   auto p = NewHelmParameter("image.tag=v2", false);
//   src.helm.emplace().AddParameter(*p);
//
// Optional tool options are std::optional; `IsZero(opt)` is true for an absent one or one
// whose fields are all empty, by that record's own rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

// True for an absent record or one that is zero by its own IsZero.
template <typename T>
bool IsZero(const std::optional<T>& record) {
  return !record || record->IsZero();
}

// ---------------------------------------------------------------------------------------------
// Environment entries.

struct EnvEntry {
  std::string name;
  std::string value;

  bool IsZero() const { return name.empty() && value.empty(); }
  bool operator==(const EnvEntry&) const = default;
  static const codec::Table<EnvEntry>& CodecTable();
};

// "NAME=value" -> entry (split at the first "="; the name may be empty). Error without "=":
// "expected env entry of the form: param=value but received: %s".
errors::Result<EnvEntry> NewEnvEntry(std::string_view text);

struct Env : std::vector<EnvEntry> {
  using std::vector<EnvEntry>::vector;

  bool IsZero() const { return empty(); }
  // "name=value" for each entry in order, skipping zero entries.
  std::vector<std::string> Environ() const;
  // Expands $NAME, ${NAME} and $$ in `text` from the entries (a later entry with the same name
  // wins; unknown names expand to empty text).
  std::string Envsubst(std::string_view text) const;
};

// ---------------------------------------------------------------------------------------------
// Helm.

struct HelmParameter {
  std::string name;
  std::string value;
  bool force_string = false;

  bool operator==(const HelmParameter&) const = default;
  static const codec::Table<HelmParameter>& CodecTable();
};

struct HelmFileParameter {
  std::string name;
  std::string path;

  bool operator==(const HelmFileParameter&) const = default;
  static const codec::Table<HelmFileParameter>& CodecTable();
};

// "name=value" -> parameter; commas in the value are escaped for Helm's --set. Error without
// "=": "expected helm parameter of the form param=value but received: %s".
errors::Result<HelmParameter> NewHelmParameter(std::string_view text, bool force_string);
// "name=path" -> file parameter; error "expected helm file parameter of the form param=path but
// received: %s".
errors::Result<HelmFileParameter> NewHelmFileParameter(std::string_view text);

struct ApplicationSourceHelm {
  std::vector<std::string> value_files;
  std::vector<HelmParameter> parameters;
  std::string release_name;
  std::string values;
  std::vector<HelmFileParameter> file_parameters;
  std::string version;
  bool pass_credentials = false;
  bool ignore_missing_value_files = false;
  bool skip_crds = false;
  std::optional<codec::RawJSON> values_object;  // wins over `values`
  std::string namespace_;
  std::string kube_version;
  std::vector<std::string> api_versions;
  bool skip_tests = false;
  bool skip_schema_validation = false;

  // Replaces the first parameter of the same name, or appends.
  void AddParameter(const HelmParameter& p);
  void AddFileParameter(const HelmFileParameter& p);
  bool IsZero() const;

  // Stores inline values given as YAML (or JSON) text in `values_object`; "" clears both. Only a
  // JSON object or a text is accepted; errors "failed converting yaml to json: %w",
  // "failed to unmarshal json: %w", "invalid type %q".
  errors::Status SetValuesString(std::string_view text);
  // The inline values as YAML: `values_object` converted, else `values`.
  std::string ValuesYAML() const;
  bool ValuesIsEmpty() const { return ValuesYAML().empty(); }
  // `values`, or the YAML of `values_object` without its final newline.
  std::string ValuesString() const;

  bool operator==(const ApplicationSourceHelm&) const = default;
  static const codec::Table<ApplicationSourceHelm>& CodecTable();
};

// ---------------------------------------------------------------------------------------------
// Kustomize.

// An image override text: "name=newName:tag", "name:tag", "name@digest".
using KustomizeImage = std::string;
// The first of "=", ":" and "@" that the image contains; ":" when none.
std::string_view KustomizeImageDelimiter(std::string_view image);
// True when `a` and `b` are the same image, both cut at b's delimiter.
bool KustomizeImageMatch(std::string_view a, std::string_view b);

struct KustomizeImages : std::vector<KustomizeImage> {
  using std::vector<KustomizeImage>::vector;
  // Index of the first item matching `image` (delimiter taken from `image`), or -1.
  int Find(std::string_view image) const;
};

struct KustomizeReplica {
  std::string name;
  codec::IntOrString count;

  // The count as an integer; a text count must be a decimal integer, else
  // "expected integer value for count. Received: %s".
  errors::Result<int> GetIntCount() const;
  bool operator==(const KustomizeReplica&) const = default;
  static const codec::Table<KustomizeReplica>& CodecTable();
};

// "name=count" -> replica. Errors "expected parameter of the form: name=count. Received: %s"
// and the count error of GetIntCount.
errors::Result<KustomizeReplica> NewKustomizeReplica(std::string_view text);

struct KustomizeReplicas : std::vector<KustomizeReplica> {
  using std::vector<KustomizeReplica>::vector;
  int FindByName(std::string_view name) const;
};

struct KustomizeGvk {
  std::string group;
  std::string version;
  std::string kind;
  bool operator==(const KustomizeGvk&) const = default;
  static const codec::Table<KustomizeGvk>& CodecTable();
};

struct KustomizeResId {
  KustomizeGvk gvk;  // inline
  std::string name;
  std::string namespace_;
  bool operator==(const KustomizeResId&) const = default;
  static const codec::Table<KustomizeResId>& CodecTable();
};

struct KustomizeSelector {
  KustomizeResId res_id;  // inline
  std::string annotation_selector;
  std::string label_selector;
  bool operator==(const KustomizeSelector&) const = default;
  static const codec::Table<KustomizeSelector>& CodecTable();
};

struct KustomizePatch {
  std::string path;
  std::string patch;
  std::optional<KustomizeSelector> target;
  std::map<std::string, bool> options;  // an absent map equals an empty one

  bool Equals(const KustomizePatch& other) const;
  bool operator==(const KustomizePatch&) const = default;
  static const codec::Table<KustomizePatch>& CodecTable();
};

using KustomizePatches = std::vector<KustomizePatch>;

struct ApplicationSourceKustomize {
  std::string name_prefix;
  std::string name_suffix;
  KustomizeImages images;
  std::map<std::string, std::string> common_labels;
  std::string version;
  std::map<std::string, std::string> common_annotations;
  bool force_common_labels = false;
  bool force_common_annotations = false;
  std::string namespace_;
  bool common_annotations_envsubst = false;
  KustomizeReplicas replicas;
  KustomizePatches patches;
  std::vector<std::string> components;
  bool label_without_selector = false;
  std::string kube_version;
  std::vector<std::string> api_versions;
  bool ignore_missing_components = false;
  bool label_include_templates = false;

  // Replaces the image found by KustomizeImages::Find, or appends.
  void MergeImage(const KustomizeImage& image);
  // Replaces the replica of the same name, or appends.
  void MergeReplica(const KustomizeReplica& replica);
  bool IsZero() const;
  bool AllowsConcurrentProcessing() const;

  bool operator==(const ApplicationSourceKustomize&) const = default;
  static const codec::Table<ApplicationSourceKustomize>& CodecTable();
};

// ---------------------------------------------------------------------------------------------
// Directory and Jsonnet.

struct JsonnetVar {
  std::string name;
  std::string value;
  bool code = false;
  bool operator==(const JsonnetVar&) const = default;
  static const codec::Table<JsonnetVar>& CodecTable();
};

// "name=value" -> variable; text without "=" is all name.
JsonnetVar NewJsonnetVar(std::string_view text, bool code);

struct ApplicationSourceJsonnet {
  std::vector<JsonnetVar> ext_vars;
  std::vector<JsonnetVar> tlas;
  std::vector<std::string> libs;

  bool IsZero() const { return ext_vars.empty() && tlas.empty() && libs.empty(); }
  bool operator==(const ApplicationSourceJsonnet&) const = default;
  static const codec::Table<ApplicationSourceJsonnet>& CodecTable();
};

struct ApplicationSourceDirectory {
  bool recurse = false;
  ApplicationSourceJsonnet jsonnet;
  std::string exclude;
  std::string include;

  bool IsZero() const { return !recurse && jsonnet.IsZero(); }
  bool operator==(const ApplicationSourceDirectory&) const = default;
  static const codec::Table<ApplicationSourceDirectory>& CodecTable();
};

// ---------------------------------------------------------------------------------------------
// Plugin.

struct OptionalMap {
  std::map<std::string, std::string> map;  // absent and empty are the same
  bool operator==(const OptionalMap&) const = default;
  static const codec::Table<OptionalMap>& CodecTable();
};

struct OptionalArray {
  std::vector<std::string> array;  // absent and empty are the same
  bool operator==(const OptionalArray&) const = default;
  static const codec::Table<OptionalArray>& CodecTable();
};

// A plugin parameter: a name with a text, a map or an array. JSON has a writer of its own
// (keys in alphabetical order; "map"/"array" present only with their member).
struct ApplicationSourcePluginParameter {
  std::string name;
  std::optional<std::string> string_;
  std::optional<OptionalMap> optional_map;
  std::optional<OptionalArray> optional_array;

  bool Equals(const ApplicationSourcePluginParameter& other) const { return *this == other; }
  bool operator==(const ApplicationSourcePluginParameter&) const = default;
  static const codec::Table<ApplicationSourcePluginParameter>& CodecTable();
};

struct ApplicationSourcePluginParameters : std::vector<ApplicationSourcePluginParameter> {
  using std::vector<ApplicationSourcePluginParameter>::vector;

  bool IsZero() const { return empty(); }
  bool Equals(const ApplicationSourcePluginParameters& other) const { return *this == other; }
  // The environment a plugin receives: VUVEDU_APP_PARAMETERS=<JSON of the list>, then
  // PARAM_<NAME>[_<KEY>|_<INDEX>]=value entries. `absent` writes the list as null.
  errors::Result<std::vector<std::string>> Environ(bool absent = false) const;
};

struct ApplicationSourcePlugin {
  std::string name;
  Env env;
  ApplicationSourcePluginParameters parameters;

  bool IsZero() const { return name.empty() && env.empty() && parameters.empty(); }
  // Replaces the first entry of the same name, or appends.
  void AddEnvEntry(const EnvEntry& entry);
  // Removes the first entry of that name, moving the last entry into its place. Error
  // "unable to find env variable with key %q for plugin %q".
  errors::Status RemoveEnvEntry(std::string_view key);
  bool Equals(const ApplicationSourcePlugin& other) const { return *this == other; }
  bool operator==(const ApplicationSourcePlugin&) const = default;
  static const codec::Table<ApplicationSourcePlugin>& CodecTable();
};

// Both absent, or both present and equal.
bool PluginsEqual(const std::optional<ApplicationSourcePlugin>& a,
                  const std::optional<ApplicationSourcePlugin>& b);

// ---------------------------------------------------------------------------------------------
// The source.

// The tool of a source.
using ApplicationSourceType = std::string;
inline constexpr std::string_view kApplicationSourceTypeHelm = "Helm";
inline constexpr std::string_view kApplicationSourceTypeKustomize = "Kustomize";
inline constexpr std::string_view kApplicationSourceTypeDirectory = "Directory";
inline constexpr std::string_view kApplicationSourceTypePlugin = "Plugin";

struct ApplicationSource {
  std::string repo_url;
  std::string path;
  std::string target_revision;
  std::optional<ApplicationSourceHelm> helm;
  std::optional<ApplicationSourceKustomize> kustomize;
  std::optional<ApplicationSourceDirectory> directory;
  std::optional<ApplicationSourcePlugin> plugin;
  std::string chart;
  std::string ref;
  std::string name;

  bool IsHelm() const { return !chart.empty(); }
  // A chart from an OCI registry given without scheme (see IsHelmOciRepo).
  bool IsHelmOci() const;
  bool IsOCI() const { return repo_url.starts_with("oci://"); }
  bool IsRef() const { return !ref.empty(); }
  // repoURL, path, targetRevision and the tool options empty (chart, ref, name do not count).
  bool IsZero() const;
  // The one tool whose options are present; none: nullopt; several: error
  // "multiple application sources defined: %s".
  errors::Result<std::optional<ApplicationSourceType>> ExplicitType() const;
  std::string GetNamespaceOrDefault(const std::string& def) const;
  std::string GetKubeVersionOrDefault(const std::string& def) const;
  std::vector<std::string> GetAPIVersionsOrDefault(const std::vector<std::string>& def) const;
  bool AllowsConcurrentProcessing() const;
  bool Equals(const ApplicationSource& other) const { return *this == other; }

  bool operator==(const ApplicationSource&) const = default;
  static const codec::Table<ApplicationSource>& CodecTable();
};

// Both absent, or both present and equal.
bool SourcesEqual(const std::optional<ApplicationSource>& a,
                  const std::optional<ApplicationSource>& b);

struct ApplicationSources : std::vector<ApplicationSource> {
  using std::vector<ApplicationSource>::vector;
  bool IsZero() const { return empty(); }
  bool Equals(const ApplicationSources& other) const { return *this == other; }
};

// True when `repo_url` is not empty, parses as a URL and has no host part (a registry reference
// without scheme, such as registry/charts).
bool IsHelmOciRepo(std::string_view repo_url);

// ---------------------------------------------------------------------------------------------
// Source hydrator.

struct DrySource {
  std::string repo_url;
  std::string target_revision;
  std::string path;
  std::optional<ApplicationSourceHelm> helm;
  std::optional<ApplicationSourceKustomize> kustomize;
  std::optional<ApplicationSourceDirectory> directory;
  std::optional<ApplicationSourcePlugin> plugin;

  bool Equals(const DrySource& other) const { return *this == other; }
  bool operator==(const DrySource&) const = default;
  static const codec::Table<DrySource>& CodecTable();
};

struct SyncSource {
  std::string target_branch;
  std::string path;
  bool operator==(const SyncSource&) const = default;
  static const codec::Table<SyncSource>& CodecTable();
};

struct HydrateTo {
  std::string target_branch;
  bool operator==(const HydrateTo&) const = default;
  static const codec::Table<HydrateTo>& CodecTable();
};

struct SourceHydrator {
  DrySource dry_source;
  SyncSource sync_source;
  std::optional<HydrateTo> hydrate_to;

  // repoURL of the dry source, path and branch of the sync source.
  ApplicationSource GetSyncSource() const;
  // The dry source as a source with its tool options.
  ApplicationSource GetDrySource() const;
  bool DeepEquals(const SourceHydrator& other) const { return *this == other; }
  bool operator==(const SourceHydrator&) const = default;
  static const codec::Table<SourceHydrator>& CodecTable();
};

}  // namespace vuvedu::application::v1alpha1
