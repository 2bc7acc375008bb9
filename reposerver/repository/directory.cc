/*
 * Turns a folder of YAML, JSON and Jsonnet files into a list of Kubernetes objects. FindManifests
 * first has GetPotentiallyValidManifests walk the folder, which filters the files, follows links,
 * reads the texts and enforces the size limit. After the walk has succeeded it parses the texts in
 * the order found, sending YAML and JSON to GetObjsFromYAMLOrJSON and running Jsonnet programs in
 * a VM from MakeJsonnetVM. The first failure ends the whole run, so callers get the full list or
 * an error, not a part of it.
 */
#include "reposerver/repository/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kube.h"
#include "reposerver/repository/text.h"
#include "util/app/path/resolve.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace apppath = ::vuvedu::app::path;
using nlohmann::json;

// Marks errors caused by what a file contains, such as text that does not parse or a program that
// fails. Path and read errors from the walk are not built here.
errors::Error Precondition(std::string message) {
  return errors::Error(errors::Code::kFailedPrecondition, std::move(message));
}

// The file name pattern of manifests: a name ending in .yaml, .yml, .json or .jsonnet (on one
// line).
bool IsManifestFileName(std::string_view name) {
  // A line break anywhere rules the name out, so "a\nb.yaml" is refused despite its ending. The
  // endings are matched case by case, so A.YAML is no manifest, and .libsonnet files are left for
  // programs to import.
  if (name.find('\n') != std::string_view::npos) return false;
  return name.ends_with(".yaml") || name.ends_with(".yml") || name.ends_with(".json") ||
         name.ends_with(".jsonnet");
}

// Why `value` is not a Kubernetes object, or nothing when it is one.
std::optional<std::string> NotAnObject(const json& value) {
  if (!value.is_object()) {
    return gofmt::Sprintf("expected a JSON object, got %s", value.type_name());
  }
  auto kind = value.find("kind");
  // The end test must come first, since the iterator may not be read when kind is absent. A null,
  // numeric or empty kind counts as missing; apiVersion is not looked at.
  if (kind == value.end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) {
    return gofmt::Sprintf("Object 'Kind' is missing in '%s'", value.dump());
  }
  return std::nullopt;
}

// Null passes in this and the next three checks, as if the member had been left out.
bool IsString(const json& v) { return v.is_null() || v.is_string(); }
// Signed and unsigned integers pass; a floating-point number does not.
bool IsInteger(const json& v) { return v.is_null() || v.is_number_integer(); }
bool IsStringList(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!IsString(item)) return false;
  }
  return true;
}
bool IsStringMap(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, item] : v.items()) {
    if (!IsString(item)) return false;
  }
  return true;
}

// True when the members an OCI content descriptor knows have the types it gives them.
bool IsOCIDescriptor(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, item] : v.items()) {
    // Starts as true, so a member whose name matches no branch is passed over.
    bool ok = true;
    if (key == "mediaType" || key == "digest" || key == "data" || key == "artifactType") {
      ok = IsString(item);
    } else if (key == "size") {
      ok = IsInteger(item);
    } else if (key == "urls") {
      ok = IsStringList(item);
    } else if (key == "annotations") {
      ok = IsStringMap(item);
    } else if (key == "platform") {
      // Within platform, os.features is a list of strings and the other members are checked as
      // strings.
      ok = item.is_null() || item.is_object();
      if (ok && item.is_object()) {
        for (const auto& [pkey, pitem] : item.items()) {
          if (!(pkey == "os.features" ? IsStringList(pitem) : IsString(pitem))) ok = false;
        }
      }
    }
    if (!ok) return false;
  }
  return true;
}

// True when an object reads as an OCI image manifest: every member the manifest format knows
// has the type the format gives it (other members are ignored, as a manifest reader does).
bool IsOCIImageManifest(const json& v) {
  // Null is refused here, unlike in a descriptor. No member is required, so {} passes, while
  // {"config":"x"} fails because a string is no descriptor.
  if (!v.is_object()) return false;
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "schemaVersion") {
      ok = IsInteger(item);
    } else if (key == "mediaType" || key == "artifactType") {
      ok = IsString(item);
    } else if (key == "config" || key == "subject") {
      ok = IsOCIDescriptor(item);
    } else if (key == "layers") {
      ok = item.is_null() || item.is_array();
      // The condition tests ok first, so the loop stops at the first layer that does not fit; a
      // null list has no items to visit.
      for (size_t i = 0; ok && item.is_array() && i < item.size(); ++i) {
        ok = IsOCIDescriptor(item[i]);
      }
    } else if (key == "annotations") {
      ok = IsStringMap(item);
    }
    if (!ok) return false;
  }
  return true;
}

// Skips the four characters JSON allows between values and returns the text's size when nothing
// else is left.
size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// The first JSON value of `text`, or the reason it has none, and whether more follows it.
struct FirstJSONValue {
  // Set when parsing worked; otherwise error holds the reason. GetObjsFromYAMLOrJSON later also
  // fills error for a value that parsed but is no Kubernetes object, so both can be set there.
  std::optional<json> value;
  std::string error;
  // Can become true just for a leading object or list whose end was found. Other input goes to the
  // parser whole.
  bool more = false;
};
FirstJSONValue ReadFirstJSONValue(std::string_view text) {
  FirstJSONValue out;
  size_t pos = SkipBlanks(text, 0);
  if (pos == text.size()) {
    out.error = "unexpected end of JSON input";
    return out;
  }
  std::string_view first = text.substr(pos);
  // Cutting the text at the end of the first value lets it be parsed although more follows. For
  // {"kind":"A"} {"kind":"B"} the end is 12, the next non-blank is at 13 of 25, so more is true.
  // With a final line break alone, the skip reaches the end and more stays false. If no end is
  // found, the parser gets the rest and reports the error.
  if (text[pos] == '{' || text[pos] == '[') {
    size_t end = jsonread::ValueEnd(text, pos);
    if (end != std::string_view::npos) {
      first = text.substr(pos, end - pos);
      out.more = SkipBlanks(text, end) < text.size();
    }
  }
  auto parsed = jsonread::Parse(first);
  if (parsed) {
    out.value = std::move(*parsed);
  } else {
    out.error = parsed.error().message();
  }
  return out;
}

// Appends the objects of a Jsonnet program's output (an object, a list of objects, or null).
errors::Status AppendJsonnetOutput(std::string_view file_name, const std::string& output,
                                   std::vector<json>& objects) {
  auto parsed = jsonread::Parse(output);
  if (!parsed) {
    // The parser's own message is passed on for too deep nesting alone; other failures get a fixed
    // text.
    return errors::Fail(Precondition(gofmt::Sprintf("Failed to unmarshal generated json %q: %s",
                                                    file_name,
                        errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())
                            ? parsed.error().message()
                            : std::string("invalid JSON output"))));
  }
  json value = std::move(*parsed);
  // A program may yield null to say that it has nothing to add.
  if (value.is_null()) return {};
  if (value.is_array()) {
    // The list is checked in full before anything is moved out of it, so a bad item leaves objects
    // untouched. [null, {"kind":"A"}] adds one object and [] adds none. [1] falls through to the
    // check below, which reports that an object was expected and an array was found.
    bool all = true;
    for (const auto& item : value) {
      if (!item.is_null() && NotAnObject(item)) all = false;
    }
    if (all) {
      for (auto& item : value) {
        if (!item.is_null()) objects.push_back(std::move(item));
      }
      return {};
    }
  }
  if (auto why = NotAnObject(value)) {
    return errors::Fail(
        Precondition(gofmt::Sprintf("Failed to unmarshal generated json %q: %s", file_name, *why)));
  }
  objects.push_back(std::move(value));
  return {};
}

}  // namespace

// The error lives in a function-local static, so it is built on first use and all callers compare
// against the same one.
const errors::Error& ErrExceededMaxCombinedManifestFileSize() {
  static const errors::Error kErr =
      errors::Error::Sentinel("exceeded max combined manifest file size");
  return kErr;
}

// Works on its own copy, so the settings passed in by FindManifests stay as they were. Names and
// code flags are not substituted, just the values.
v1alpha1::ApplicationSourceJsonnet SubstituteJsonnetVars(v1alpha1::ApplicationSourceJsonnet jsonnet,
                                                         const v1alpha1::Env& env) {
  for (auto& tla : jsonnet.tlas) tla.value = env.Envsubst(tla.value);
  for (auto& ext : jsonnet.ext_vars) ext.value = env.Envsubst(ext.value);
  return jsonnet;
}

errors::Result<std::unique_ptr<JsonnetVM>> MakeJsonnetVM(
    std::string_view app_path, std::string_view repo_root,
    const v1alpha1::ApplicationSourceJsonnet& jsonnet) {
  // The application folder comes first in the search list, followed by the configured libraries in
  // their given order.
  std::vector<std::string> library_paths = {apppath::AbsPath(app_path)};
  for (const auto& lib : jsonnet.libs) {
    // Library paths are resolved against the repository root and not the application folder. One
    // that cannot be resolved means no VM at all.
    auto resolved = apppath::ResolveFileOrDirectoryPath(repo_root, repo_root, lib);
    if (!resolved) return errors::Fail(resolved.error());
    library_paths.push_back(std::move(*resolved));
  }
  auto vm = JsonnetVM::New(repo_root, std::move(library_paths));
  if (!vm) return errors::Fail(vm.error());
  // The code flag travels with the value, so an argument can be given as plain text or as a
  // Jsonnet expression.
  for (const auto& tla : jsonnet.tlas) (*vm)->TopLevelArgument(tla.name, tla.value, tla.code);
  for (const auto& ext : jsonnet.ext_vars) (*vm)->ExternalVariable(ext.name, ext.value, ext.code);
  return std::move(*vm);
}

// There are four outcomes. With info set, the file is a candidate and content holds its text. With
// a skip_reason the caller logs a warning and goes on. An empty result is passed over silently,
// and an error ends the walk.
errors::Result<ManifestFileCheck> GetPotentiallyValidManifestFile(const apppath::WalkEntry& entry,
                                                                  std::string_view app_path,
                                                                  std::string_view repo_root,
                                                                  std::string_view include,
                                                                  std::string_view exclude) {
  auto rel = apppath::RelativePath(entry.path, app_path);
  if (!rel) {
    return errors::Fail(
        gofmt::Errorf("failed to get relative path of %q: %w", entry.path, rel.error()));
  }
  // Tested before links are resolved, so a broken link that is not named like a manifest causes no
  // message. The link's own name counts: a.yaml pointing at data.txt is accepted.
  if (!IsManifestFileName(entry.name)) return ManifestFileCheck{};
  // A copy, because for a link the type and size are replaced below by those of its destination.
  apppath::WalkEntry info = entry;
  std::string shown = *rel;
  if (entry.IsSymlink()) {
    auto dest = apppath::ResolveLinks(entry.path, apppath::kMaxLinksFollowed);
    if (!dest) {
      return errors::Fail(
          gofmt::Errorf("failed to evaluate symlink at %q: %w", *rel, dest.error()));
    }
    if (!dest->exists) {
      return ManifestFileCheck{.skip_reason =
                                   gofmt::Sprintf("destination of symlink %q is missing", *rel)};
    }
    // The destination is a real path: compare it with the root's real path.
    auto root = apppath::ResolveLinks(repo_root, apppath::kMaxLinksFollowed);
    // If the root itself cannot be resolved, its absolute path is used for the comparison.
    std::string real_root = root ? root->path : apppath::AbsPath(repo_root);
    // A link that leaves the repository is an error and stops the walk, whereas one with a missing
    // destination is merely skipped.
    if (!apppath::Inbound(dest->path, real_root)) {
      return errors::Fail(errors::Error(gofmt::Sprintf("illegal filepath in symlink at %q", *rel)));
    }
    struct stat st;
    if (::stat(dest->path.c_str(), &st) != 0) {
      // Saved at once, since the formatting calls below may change errno.
      int err = errno;
      // The destination can vanish between resolving the link and this call, and is then treated
      // like one that was missing from the start.
      if (err == ENOENT) {
        return ManifestFileCheck{
            .skip_reason =
                gofmt::Sprintf("destination of symlink %q is missing at %q", *rel, dest->path)};
      }
      return errors::Fail(errors::Error(
          gofmt::Sprintf("failed to get file info for symlink at %q to %q: stat %s: %s", *rel,
                         dest->path, dest->path, std::strerror(err))));
    }
    auto dest_rel = apppath::RelativePath(dest->path, real_root);
    if (!dest_rel) {
      return errors::Fail(
          gofmt::Errorf("failed to get relative path of %q: %w", dest->path, dest_rel.error()));
    }
    // Whatever is not a regular file, a folder for instance, becomes unknown and is turned away by
    // the type check below.
    info.type = S_ISREG(st.st_mode) ? std::filesystem::file_type::regular
                                    : std::filesystem::file_type::unknown;
    // The destination's size is what counts towards the combined limit, because its text is what
    // gets read.
    info.size = static_cast<std::uint64_t>(st.st_size);
    shown = *dest_rel;
  }
  // Plain entries pass through this check too. It has to precede the read, since opening a named
  // pipe can block.
  if (info.type != std::filesystem::file_type::regular) {
    return ManifestFileCheck{.skip_reason = gofmt::Sprintf(
                                 "ignoring symlink at %q to non-regular file %q", *rel, shown)};
  }
  // Both patterns see the path relative to the application folder, not the bare name, and exclude
  // wins over include. An empty pattern filters nothing. The link checks have already run, so
  // excluding a link that leaves the root does not prevent the error.
  if (!exclude.empty() && glob::Match(exclude, *rel)) return ManifestFileCheck{};
  if (!include.empty() && !glob::Match(include, *rel)) return ManifestFileCheck{};
  auto content = ReadManifestText(entry.path);
  if (!content) {
    return errors::Fail(gofmt::Errorf("failed to read %q: %w", *rel, content.error()));
  }
  // The marker may stand anywhere in the text, so the file has to be read before it can be ruled
  // out.
  if (content->find(kSkipFileRenderingMarker) != std::string::npos) return ManifestFileCheck{};
  return ManifestFileCheck{.info = std::move(info), .content = std::move(*content)};
}

errors::Result<std::vector<PotentiallyValidManifest>> GetPotentiallyValidManifests(
    const log::Entry& logger, std::string_view app_path, std::string_view repo_root, bool recurse,
    std::string_view include, std::string_view exclude, std::int64_t max_combined_size) {
  std::vector<PotentiallyValidManifest> out;
  std::int64_t total = 0;
  const std::string root(app_path);
  auto walked = apppath::Walk(
      root, [&](const apppath::WalkEntry& entry) -> errors::Result<apppath::WalkAction> {
        if (entry.IsDir()) {
          // The starting folder is recognised by its path and is entered in either mode; without
          // recurse, the folders below it are skipped.
          return entry.path != root && !recurse ? apppath::WalkAction::kSkipDir
                                                : apppath::WalkAction::kContinue;
        }
        auto check = GetPotentiallyValidManifestFile(entry, root, repo_root, include, exclude);
        if (!check) {
          return errors::Fail(
              gofmt::Errorf("invalid manifest file %q: %w", entry.path, check.error()));
        }
        if (!check->info) {
          if (!check->skip_reason.empty()) {
            logger.Warn(
                gofmt::Sprintf("skipping manifest file %q: %s", entry.path, check->skip_reason));
          }
          return apppath::WalkAction::kContinue;
        }
        // Jsonnet files are collected without counting towards the limit.
        if (!entry.name.ends_with(".jsonnet")) {
          total += static_cast<std::int64_t>(check->info->size);
          // A limit of 0 or less means no limit, and reaching it exactly is allowed. With a limit
          // of 100, files of 60 and 40 bytes pass, and one more byte makes 101 and fails.
          if (max_combined_size > 0 && total > max_combined_size) {
            return errors::Fail(ErrExceededMaxCombinedManifestFileSize());
          }
        }
        // The entry stored is the walk's own, so for a link it describes the link and not the
        // destination that check->info describes.
        out.push_back({entry.path, entry, std::move(check->content)});
        return apppath::WalkAction::kContinue;
      });
  if (!walked) return errors::Fail(walked.error());
  return out;
}

errors::Status GetObjsFromYAMLOrJSON(std::string_view file_name, std::string_view content,
                                     std::vector<json>& objects) {
  if (file_name.ends_with(".json")) {
    FirstJSONValue first = ReadFirstJSONValue(content);
    if (first.value) {
      // A value that parsed but is no Kubernetes object is recorded as an error for now, so that
      // the OCI check below can still forgive it.
      if (auto why = NotAnObject(*first.value)) first.error = *why;
    }
    if (!first.error.empty()) {
      // An OCI image manifest kept beside the manifests is no Kubernetes object: it adds
      // nothing.
      if (!first.value || !IsOCIImageManifest(*first.value)) {
        return errors::Fail(
            Precondition(gofmt::Sprintf("Failed to unmarshal %q: %s", file_name, first.error)));
      }
    }
    // Tested after the first value, so a fault in that value is reported first. It also applies
    // when the first value was an OCI manifest.
    if (first.more) {
      return errors::Fail(Precondition(gofmt::Sprintf(
          "Found multiple objects in %q. Only single objects are allowed in JSON files.",
          file_name)));
    }
    // An empty error implies that a value is present, so it can be moved out. After an accepted
    // OCI manifest the error is still set and nothing is added.
    if (first.error.empty()) objects.push_back(std::move(*first.value));
    return {};
  }
  // YAML files may hold several documents, unlike JSON files, and the objects are added when the
  // whole file was split without error.
  auto split = engine::kube::SplitYAML(content);
  if (!split.error) {
    for (auto& obj : split.objects) objects.push_back(std::move(obj));
    return {};
  }
  // A file of other YAML (settings of some tool) is no manifest: it adds nothing, unless it
  // looks like one.
  if (split.objects.empty() && (content.find("apiVersion:") == std::string_view::npos ||
                                content.find("kind:") == std::string_view::npos ||
                                content.find("metadata:") == std::string_view::npos)) {
    // The three words are searched as plain text. A broken file with kind: and metadata: but no
    // apiVersion: is therefore ignored without an error, provided no object was read from it.
    return {};
  }
  // Reached when some objects were read before the error or when the text has all three words.
  // Objects already read are dropped with the error.
  return errors::Fail(Precondition(
      gofmt::Sprintf("Failed to unmarshal %q: %v", file_name, split.error->message())));
}

errors::Result<std::vector<json>> FindManifests(
    const log::Entry& logger, std::string_view app_path, std::string_view repo_root,
    const v1alpha1::Env& env, const v1alpha1::ApplicationSourceDirectory& directory,
    const app::discovery::EnabledSourceTypes& enabled, std::int64_t max_combined_size) {
  auto candidates =
      GetPotentiallyValidManifests(logger, app_path, repo_root, directory.recurse,
                                   directory.include, directory.exclude, max_combined_size);
  if (!candidates) {
    logger.Error(gofmt::Sprintf("failed to get potentially valid manifests: %s",
                                candidates.error().message()));
    return errors::Fail(
        gofmt::Errorf("failed to get potentially valid manifests: %w", candidates.error()));
  }
  // Turning off the directory type stops the evaluation of Jsonnet; YAML and JSON files are still
  // parsed.
  const bool jsonnet_enabled = app::discovery::IsManifestGenerationEnabled(
      v1alpha1::kApplicationSourceTypeDirectory, enabled);
  // The tool environment is substituted once: every program of the folder is given the same
  // arguments.
  std::optional<v1alpha1::ApplicationSourceJsonnet> jsonnet;
  std::vector<json> objects;
  for (const auto& manifest : *candidates) {
    const std::string& name = manifest.info.name;
    if (!name.ends_with(".jsonnet")) {
      if (auto st = GetObjsFromYAMLOrJSON(name, manifest.content, objects); !st) {
        return errors::Fail(st.error());
      }
      continue;
    }
    if (!jsonnet_enabled) continue;
    // Done on meeting the first Jsonnet file, so a folder without one skips the substitution.
    if (!jsonnet) jsonnet = SubstituteJsonnetVars(directory.jsonnet, env);
    // Each program gets a new VM, so nothing set or loaded by one file can affect the next.
    auto vm = MakeJsonnetVM(app_path, repo_root, *jsonnet);
    if (!vm) return errors::Fail(vm.error());
    // Runs the text read during the walk; the absolute path tells the VM which file it belongs to.
    auto output = (*vm)->Evaluate(apppath::AbsPath(manifest.path), manifest.content);
    if (!output) {
      return errors::Fail(Precondition(
          gofmt::Sprintf("Failed to evaluate jsonnet %q: %v", name, output.error().message())));
    }
    if (auto st = AppendJsonnetOutput(name, *output, objects); !st) return errors::Fail(st.error());
  }
  // The objects stand in the order of the walk, and duplicates are kept.
  return objects;
}

}  // namespace vuvedu::reposerver::repository
