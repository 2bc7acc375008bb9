/*
 * Builds Application objects from manifest text or from the command line, copies changed flags
 * onto a source or hydrator, and picks live objects out of a resource list. Manifest text is split
 * into documents, each parsed, checked for its kind and decoded, and the caller's vector grows
 * only once the whole stream has passed. ConstructApps lets ConstructAppsUnchecked choose between
 * standard input, a file or URL, and a bare name, then checks the names that come back. AppOptions
 * holds the flag values and FlagSet decides which of them count. Manifest and name errors are
 * returned, while malformed labels, an unreadable literal values file and undecodable live state
 * end the process through cli::CheckError.
 */
#include "cmd/util/app_construct.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/cli/fatal.h"
#include "util/config/reader.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/jsonread/jsonread.h"
#include "util/text/label/label.h"
#include "util/vorn/names.h"
#include "util/yaml/yaml.h"

namespace vuvedu::cmd::util {
namespace {

bool IsHTTPURL(const std::string& text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// A local file, or the body of an http(s) URL (2xx only).
errors::Result<std::string> ReadFileOrURL(const std::string& file_url) {
  if (IsHTTPURL(file_url)) return config::ReadRemoteFile(file_url);
  return io::ReadFile(file_url);
}

// One document of a YAML stream: its text and the line it starts on.
struct DocumentText {
  std::string text;
  // Counted from 1. For a document opened by a separator this is the separator's own line, since
  // content may follow "--- " on it.
  size_t line = 1;
};

// The documents of a YAML stream; a line of "---" (optionally followed by a blank and more)
// separates them.
std::vector<DocumentText> SplitDocumentTexts(std::string_view data) {
  // Starting with one document gives text before the first separator a place to go. Empty input
  // therefore yields one empty document, not none.
  std::vector<DocumentText> docs(1);
  size_t pos = 0;
  size_t line_number = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    // A last line without a newline has end == npos, and substr then takes everything that
    // remains.
    std::string_view line = data.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? data.size() : end + 1;
    ++line_number;
    std::string_view bare = line;
    // Only the copy used for the comparison loses its '\r', so CRLF files split the same way while
    // the stored text keeps its bytes.
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    // "----" and "---x" do not match and stay ordinary content.
    if (bare == "---" || bare.starts_with("--- ")) {
      // The bound matters for a bare "---": its size is 3, and substr(4) would throw. "--- {a: 1}"
      // leaves "{a: 1}" as the first line of the new document.
      docs.push_back({std::string(bare.substr(std::min<size_t>(bare.size(), 4))), line_number});
      docs.back().text.push_back('\n');
      continue;
    }
    docs.back().text.append(line).push_back('\n');
  }
  return docs;
}

// Dereferencing `parsed` relies on CheckError not returning for an error. A successful parse that
// holds no map becomes an empty one, so callers can loop without a test.
std::map<std::string, std::string> ParseLabelsOrDie(const std::vector<std::string>& texts) {
  auto parsed = label::Parse(texts);
  cli::CheckError(parsed);
  return parsed->value_or(std::map<std::string, std::string>{});
}

// Flags go first because a Helm flag can create the block that makes the source count as Helm,
// which the parameter overrides require.
void ApplyFlags(v1alpha1::Application& app, const AppOptions& opts, const pcli::FlagSet& flags) {
  SetAppSpecOptions(flags, app.spec, opts, 0);
  SetParameterOverrides(app, opts.parameters, 0);
}

}  // namespace

// Works in two phases, decoding into a local vector and then moving into `apps`, so an early
// return leaves the caller's vector as it was. Entries already in `apps` are kept.
errors::Status ReadApps(std::string_view data, std::vector<v1alpha1::Application>& apps) {
  // Every document is read before any is taken: a stream that breaks off gives nothing.
  std::vector<v1alpha1::Application> read;
  const auto docs = SplitDocumentTexts(data);
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocumentText& text = docs[i];
    auto where = [&](const errors::Error& cause) {
      return errors::Fail(gofmt::Errorf("document %d (line %d): %w", i + 1, text.line, cause));
    };
    // Blank lines in front keep the reader's line numbers those of the whole stream.
    auto doc = yaml::ParseYAML(std::string(text.line - 1, '\n') + text.text);
    if (!doc) return where(doc.error());
    if (doc->is_null()) continue;
    if (!doc->is_object()) return where(errors::Error("not an Application object"));
    // Only a kind that is present and different is refused here; a document without "kind" goes on
    // to the decoder. A kind that is not a string is shown as its JSON text.
    if (auto kind = doc->find("kind"); kind != doc->end() && *kind != "Application") {
      return where(errors::Error(
          gofmt::Sprintf("a %s, not an Application",
                         kind->is_string() ? kind->get<std::string>() : kind->dump())));
    }
    auto app = codec::FromJSONValue<v1alpha1::Application>(*doc);
    if (!app) return where(app.error());
    read.push_back(std::move(*app));
  }
  // Reached when every document was null, which includes empty input.
  if (read.empty()) return errors::Fail("no Application found");
  for (auto& app : read) apps.push_back(std::move(app));
  return {};
}

errors::Status ReadAppsFromURI(const std::string& file_url,
                               std::vector<v1alpha1::Application>& apps) {
  auto data = ReadFileOrURL(file_url);
  if (!data) return errors::Fail(data.error());
  // Only decoding errors get the "unable to read manifest" prefix; a failed read or download has
  // already returned its own error above.
  if (auto st = ReadApps(*data, apps); !st) {
    return errors::Fail(gofmt::Errorf("unable to read manifest from %q: %w", file_url, st.error()));
  }
  return {};
}

namespace {

errors::Result<std::vector<v1alpha1::Application>> AppsFromStdinText(const std::string& data) {
  std::vector<v1alpha1::Application> apps;
  if (auto st = ReadApps(data, apps); !st) {
    return std::unexpected(gofmt::Errorf("unable to read manifest from stdin: %w", st.error()));
  }
  return apps;
}

}  // namespace

// Takes the whole stream into memory before decoding. Names are not passed through CheckAppNames
// on this path; ConstructApps adds that step for its own callers.
errors::Result<std::vector<v1alpha1::Application>> ReadAppsFromStream(std::istream& in) {
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(errors::New("read standard input: input/output error"));
  return AppsFromStdinText(data);
}

namespace {

// Names the cluster would refuse, or take but fail on later (a file name made of it runs past
// the file system's bound), are refused where the command reads them. An empty name is left to
// the caller, which says what is missing.
errors::Status CheckAppNames(const std::vector<v1alpha1::Application>& apps) {
  for (const auto& app : apps) {
    const std::string& name = app.metadata.name;
    if (name.empty() || vorn::IsValidAppName(name)) continue;
    // Stops at the first bad name. The length is added only when it is over the limit: a name of
    // 300 characters gets " (300 characters)", a short one with a capital letter gets nothing
    // extra.
    return errors::Fail(errors::Error(gofmt::Sprintf(
        "invalid application name %q%s: an application name is a lowercase RFC 1123 "
        "subdomain: at most 253 characters of a-z, 0-9, '-' and '.', starting and ending with a "
        "letter or digit",
        name, name.size() > 253 ? gofmt::Sprintf(" (%d characters)", name.size()) : "")));
  }
  return {};
}

// The three input kinds are tried in order and each returns on its own, so a step added to one
// branch does not reach the others. Names may still be invalid or, outside the file branch, empty.
errors::Result<std::vector<v1alpha1::Application>> ConstructAppsUnchecked(
    const std::string& file_url, const std::string& app_name,
    const std::vector<std::string>& labels, const std::vector<std::string>& annotations,
    const std::vector<std::string>& args, const AppOptions& opts, const pcli::FlagSet& flags) {
  if (file_url == "-") {
    auto data = io::ReadStdin();
    if (!data) return std::unexpected(data.error());
    return AppsFromStdinText(*data);
  }

  std::vector<v1alpha1::Application> apps;
  if (!file_url.empty()) {
    if (auto st = ReadAppsFromURI(file_url, apps); !st) return std::unexpected(st.error());
    for (auto& app : apps) {
      // Compares with the name as written in the manifest, before the renaming below. For a
      // manifest named "web", the argument "web" with `app_name` "web2" passes and yields "web2",
      // while the argument "web2" fails. With several documents, each must carry the argument's
      // name.
      if (args.size() == 1 && args[0] != app.metadata.name) {
        return std::unexpected(
            gofmt::Errorf("app name '%s' does not match app spec metadata.name '%s'", args[0],
                          app.metadata.name));
      }
      if (!app_name.empty() && app_name != app.metadata.name) app.metadata.name = app_name;
      // Tested after the renaming, so `app_name` can supply a name the manifest lacks.
      if (app.metadata.name.empty()) {
        return std::unexpected(
            errors::New("app.Name is empty. --name argument can be used to provide app.Name"));
      }
      MergeLabels(app, labels);
      SetAnnotations(app, annotations);
      // ApplyFlags works on a single source. An application with several sources skips it as a
      // whole, so destination, project and sync policy flags have no effect there either, while
      // labels and annotations are still applied.
      if (!app.spec.HasMultipleSources()) ApplyFlags(app, opts, flags);
    }
    return apps;
  }

  std::string name = app_name;
  // A lone argument wins over `app_name`, and giving the same name both ways is accepted. With no
  // argument or more than one, `app_name` is used, and it may be empty.
  if (args.size() == 1) {
    if (!app_name.empty() && app_name != args[0]) {
      return std::unexpected(
          gofmt::Errorf("--name argument '%s' does not match app name %s", app_name, args[0]));
    }
    name = args[0];
  }
  // "team/web" becomes name "web" in namespace "team"; a plain "web" leaves the namespace empty.
  auto [bare_name, ns] = vorn::ParseFromQualifiedName(name, "");
  v1alpha1::Application app;
  app.kind = "Application";
  app.api_version = "dovivudu.re/v1alpha1";
  app.metadata.name = bare_name;
  app.metadata.namespace_ = ns;
  ApplyFlags(app, opts, flags);
  MergeLabels(app, labels);
  SetAnnotations(app, annotations);
  apps.push_back(std::move(app));
  return apps;
}

}  // namespace

errors::Result<std::vector<v1alpha1::Application>> ConstructApps(
    const std::string& file_url, const std::string& app_name,
    const std::vector<std::string>& labels, const std::vector<std::string>& annotations,
    const std::vector<std::string>& args, const AppOptions& opts, const pcli::FlagSet& flags) {
  // Checking the finished list covers every input kind, standard input included, and sees names
  // after any renaming.
  auto apps = ConstructAppsUnchecked(file_url, app_name, labels, annotations, args, opts, flags);
  if (apps) {
    if (auto st = CheckAppNames(*apps); !st) return std::unexpected(st.error());
  }
  return apps;
}

// Each changed flag overwrites or extends only its own part of `src`, so an existing source keeps
// the settings no flag mentions.
int ConstructSource(v1alpha1::ApplicationSource& src, const AppOptions& o,
                    const pcli::FlagSet& flags) {
  int visited = 0;
  flags.Visit([&](pcli::Flag& f) {
    // Counted before the name is looked at, so a changed "dest-server" adds one although no branch
    // below handles it.
    ++visited;
    const std::string& n = f.name;
    if (n == "repo") {
      src.repo_url = o.repo_url;
    } else if (n == "path") {
      src.path = o.app_path;
    } else if (n == "helm-chart") {
      src.chart = o.chart;
    } else if (n == "revision") {
      src.target_revision = o.revision;
    } else if (n == "ref") {
      src.ref = o.ref;
    } else if (n == "source-name") {
      src.name = o.source_name;
    } else if (n == "values") {
      SetHelmOpt(src, {.value_files = o.values_files});
    } else if (n == "ignore-missing-value-files") {
      SetHelmOpt(src, {.ignore_missing_value_files = o.ignore_missing_value_files});
    } else if (n == "values-literal-file") {
      // `o.values` names a file or URL, and its content is what gets stored. The "values" flag
      // above differs in passing on the file names themselves.
      auto data = ReadFileOrURL(o.values);
      cli::CheckError(data);
      SetHelmOpt(src, {.values = *data});
    } else if (n == "release-name") {
      SetHelmOpt(src, {.release_name = o.release_name});
    } else if (n == "helm-version") {
      SetHelmOpt(src, {.version = o.helm_version});
    } else if (n == "helm-pass-credentials") {
      SetHelmOpt(src, {.pass_credentials = o.helm_pass_credentials});
    } else if (n == "helm-set") {
      SetHelmOpt(src, {.helm_sets = o.helm_sets});
    } else if (n == "helm-set-string") {
      SetHelmOpt(src, {.helm_set_strings = o.helm_set_strings});
    } else if (n == "helm-set-file") {
      SetHelmOpt(src, {.helm_set_files = o.helm_set_files});
    } else if (n == "helm-skip-crds") {
      SetHelmOpt(src, {.skip_crds = o.helm_skip_crds});
    } else if (n == "helm-skip-schema-validation") {
      SetHelmOpt(src, {.skip_schema_validation = o.helm_skip_schema_validation});
    } else if (n == "helm-skip-tests") {
      SetHelmOpt(src, {.skip_tests = o.helm_skip_tests});
    } else if (n == "helm-namespace") {
      SetHelmOpt(src, {.namespace_ = o.helm_namespace});
    } else if (n == "helm-kube-version") {
      SetHelmOpt(src, {.kube_version = o.helm_kube_version});
    } else if (n == "helm-api-versions") {
      SetHelmOpt(src, {.api_versions = o.helm_api_versions});
    } else if (n == "nameprefix") {
      SetKustomizeOpt(src, {.name_prefix = o.name_prefix});
    } else if (n == "namesuffix") {
      SetKustomizeOpt(src, {.name_suffix = o.name_suffix});
    } else if (n == "kustomize-version") {
      SetKustomizeOpt(src, {.version = o.kustomize_version});
    } else if (n == "kustomize-image") {
      SetKustomizeOpt(src, {.images = o.kustomize_images});
    } else if (n == "kustomize-replica") {
      SetKustomizeOpt(src, {.replicas = o.kustomize_replicas});
    } else if (n == "kustomize-common-label") {
      // Assigning a map engages the optional even when the map is empty, which keeps "flag given
      // without labels" distinct from "flag not given".
      SetKustomizeOpt(src, {.common_labels = ParseLabelsOrDie(o.kustomize_common_labels)});
    } else if (n == "kustomize-common-annotation") {
      SetKustomizeOpt(src,
                      {.common_annotations = ParseLabelsOrDie(o.kustomize_common_annotations)});
    } else if (n == "kustomize-label-without-selector") {
      SetKustomizeOpt(src, {.label_without_selector = o.kustomize_label_without_selector});
    } else if (n == "kustomize-label-include-templates") {
      SetKustomizeOpt(src, {.label_include_templates = o.kustomize_label_include_templates});
    } else if (n == "kustomize-force-common-label") {
      SetKustomizeOpt(src, {.force_common_labels = o.kustomize_force_common_labels});
    } else if (n == "kustomize-force-common-annotation") {
      SetKustomizeOpt(src, {.force_common_annotations = o.kustomize_force_common_annotations});
    } else if (n == "kustomize-namespace") {
      SetKustomizeOpt(src, {.namespace_ = o.kustomize_namespace});
    } else if (n == "kustomize-kube-version") {
      SetKustomizeOpt(src, {.kube_version = o.kustomize_kube_version});
    } else if (n == "kustomize-api-versions") {
      SetKustomizeOpt(src, {.api_versions = o.kustomize_api_versions});
    } else if (n == "ignore-missing-components") {
      SetKustomizeOpt(src, {.ignore_missing_components = o.ignore_missing_components});
    } else if (n == "directory-recurse") {
      // The block is created only when missing, so the three directory flags add to each other. It
      // stays in place even when the flag's value is false or empty.
      if (!src.directory) src.directory.emplace();
      src.directory->recurse = o.directory_recurse;
    } else if (n == "directory-exclude") {
      if (!src.directory) src.directory.emplace();
      src.directory->exclude = o.directory_exclude;
    } else if (n == "directory-include") {
      if (!src.directory) src.directory.emplace();
      src.directory->include = o.directory_include;
    } else if (n == "jsonnet-tla-str") {
      // The last argument separates plain string values from Jsonnet code; both kinds go through
      // the same setter.
      SetJsonnetOpt(src, o.jsonnet_tla_str, false);
    } else if (n == "jsonnet-tla-code") {
      SetJsonnetOpt(src, o.jsonnet_tla_code, true);
    } else if (n == "jsonnet-ext-var-str") {
      SetJsonnetOptExtVar(src, o.jsonnet_ext_var_str, false);
    } else if (n == "jsonnet-ext-var-code") {
      SetJsonnetOptExtVar(src, o.jsonnet_ext_var_code, true);
    } else if (n == "jsonnet-libs") {
      SetJsonnetOptLibs(src, o.jsonnet_libs);
    } else if (n == "config-management-plugin") {
      // Replaces the whole plugin block, dropping its earlier environment entries. Entries from
      // "plugin-env" survive because that flag sorts later and is visited afterwards.
      src.plugin = v1alpha1::ApplicationSourcePlugin{.name = o.config_management_plugin};
    } else if (n == "plugin-env") {
      SetPluginOptEnvs(src, o.plugin_envs);
    }
  });
  return visited;
}

// Takes the hydrator by value and hands it back, so the caller must store the result for the
// changes to take effect.
std::pair<std::optional<v1alpha1::SourceHydrator>, bool> ConstructSourceHydrator(
    std::optional<v1alpha1::SourceHydrator> h, const AppOptions& o, const pcli::FlagSet& flags) {
  bool seen = false;
  flags.Visit([&](pcli::Flag& f) {
    const std::string* value = nullptr;
    const std::string& n = f.name;
    if (n == "dry-source-repo")
      value = &o.dry_source_repo;
    else if (n == "dry-source-revision")
      value = &o.dry_source_revision;
    else if (n == "dry-source-path")
      value = &o.dry_source_path;
    else if (n == "sync-source-branch")
      value = &o.sync_source_branch;
    else if (n == "sync-source-path")
      value = &o.sync_source_path;
    else if (n == "hydrate-to-branch")
      value = &o.hydrate_to_branch;
    if (value == nullptr) return;
    // Set even if nothing is changed: with no hydrator, an empty "dry-source-path" returns no
    // hydrator together with true.
    seen = true;
    // An empty value never creates a hydrator, but on an existing one it goes on to clear the
    // field.
    if (!value->empty() && !h) h.emplace();
    if (!h) return;
    // The closing branches take whatever name is left to be "hydrate-to-branch", where an empty
    // value removes the block. A flag added to the lookup above needs its own branch here too, or
    // its value would end up in hydrate_to.
    if (n == "dry-source-repo")
      h->dry_source.repo_url = *value;
    else if (n == "dry-source-revision")
      h->dry_source.target_revision = *value;
    else if (n == "dry-source-path")
      h->dry_source.path = *value;
    else if (n == "sync-source-branch")
      h->sync_source.target_branch = *value;
    else if (n == "sync-source-path")
      h->sync_source.path = *value;
    else if (value->empty())
      h->hydrate_to.reset();
    else
      h->hydrate_to = v1alpha1::HydrateTo{.target_branch = *value};
  });
  return {std::move(h), seen};
}

// All texts are parsed before the first label is written. Existing labels with other keys remain.
void MergeLabels(v1alpha1::Application& app, const std::vector<std::string>& labels) {
  auto parsed = ParseLabelsOrDie(labels);
  for (auto& [k, v] : parsed) app.metadata.labels[k] = v;
}

// "note=a=b" stores "a=b" under "note", and a bare "note" stores an empty value rather than
// removing the key. When a key is repeated, the last text wins.
void SetAnnotations(v1alpha1::Application& app, const std::vector<std::string>& annotations) {
  for (const auto& text : annotations) {
    auto eq = text.find('=');
    if (eq == std::string::npos) {
      app.metadata.annotations[text] = "";
    } else {
      app.metadata.annotations[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
}

// Resources without a live object keep an empty slot, so index i of the result belongs to
// resources[i]. The first decoding failure discards the whole list.
errors::Result<std::vector<std::optional<nlohmann::json>>> LiveObjects(
    const std::vector<v1alpha1::ResourceDiff>& resources) {
  std::vector<std::optional<nlohmann::json>> objects;
  objects.reserve(resources.size());
  for (const auto& r : resources) {
    auto live = r.LiveObject();
    if (!live) return std::unexpected(live.error());
    objects.push_back(std::move(*live));
  }
  return objects;
}

errors::Result<std::vector<nlohmann::json>> FilterResources(
    bool group_changed, const std::vector<v1alpha1::ResourceDiff>& resources,
    const std::string& group, const std::string& kind, const std::string& namespace_,
    const std::string& resource_name, bool all) {
  auto objects = LiveObjects(resources);
  cli::CheckError(objects);
  std::vector<nlohmann::json> kept;
  for (auto& obj : *objects) {
    // A managed resource with no live object cannot match, even when no filter is set.
    if (!obj) continue;
    std::string_view api_version = jsonread::StringView(*obj, "apiVersion");
    auto slash = api_version.find('/');
    // "apps/v1" gives the group "apps", while "v1" has no slash and gives the empty core group.
    std::string_view obj_group = slash == std::string::npos ? "" : api_version.substr(0, slash);
    // An empty `group` is a real choice, the core group, so it cannot also mean "any";
    // `group_changed` tells the two apart. The filters below treat empty text as "any".
    if (group_changed && group != obj_group) continue;
    if (!namespace_.empty() && namespace_ != jsonread::StringView(*obj, {"metadata", "namespace"}))
      continue;
    if (!resource_name.empty() && resource_name != jsonread::StringView(*obj, {"metadata", "name"}))
      continue;
    if (!kind.empty() && kind != jsonread::StringView(*obj, "kind")) continue;
    kept.push_back(*obj);
  }
  if (kept.empty()) return std::unexpected(errors::New("no matching resource found"));
  // `all` matters only for two or more matches; a single match is returned either way, and no
  // match is an error even with it on.
  if (kept.size() > 1 && !all) {
    return std::unexpected(errors::New(
        "multiple resources match inputs, use the --all flag to patch multiple resources"));
  }
  return kept;
}

}  // namespace vuvedu::cmd::util
