/*
 * Implements the options of an application source (environment, Helm, Kustomize, directory,
 * plugin), the source that holds them, and the hydrator that derives two sources from one
 * description. The New functions parse "name=value" text through SplitAssignment; the Merge and
 * Add methods insert such records, replacing an entry with the same key. Settings lookups on a
 * source ask Helm first, then Kustomize, then fall back to the caller's default. The field tables
 * are function-local statics built on first use, and protobuf data depends on their numbers, so a
 * number must stay with its field.
 */
#include "pkg/apis/application/v1alpha1/source.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/git/url.h"
#include "util/helm/cmd.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Inline;
using codec::Table;

namespace {

// Splits at the first "=": {before, after}, or nullopt without "=".
std::optional<std::pair<std::string, std::string>> SplitAssignment(std::string_view text) {
  // Only the first "=" splits, so "a=b=c" gives {"a", "b=c"}, and "=x" gives an empty name rather
  // than nullopt.
  auto pos = text.find('=');
  if (pos == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, pos)), std::string(text.substr(pos + 1)));
}

// Escapes each comma that follows a character other than a backslash, so that Helm's --set
// takes it literally. Adjacent commas: only the first is escaped.
std::string EscapeHelmCommas(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  size_t i = 0;
  while (i < s.size()) {
    // Looks one character ahead, so a comma at the very start has no predecessor and is copied as
    // it is. "a,b" becomes "a\,b", while "a\,b" stays unchanged because its backslash marks the
    // comma as escaped already.
    if (i + 1 < s.size() && s[i] != '\\' && s[i + 1] == ',') {
      out.push_back(s[i]);
      out += "\\,";
      // Steps over the comma as well, so it cannot serve as the predecessor of the next one:
      // "a,,b" becomes "a\,,b".
      i += 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Upper case, and every character outside A-Z, 0-9 and "_" (a multi-byte character counts as
// one) replaced by "_".
std::string EscapeEnvName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      bool keep = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
      out.push_back(keep ? u : '_');
      ++i;
      continue;
    }
    // The lead byte gives the length of a UTF-8 sequence, so the two bytes 0xC3 0xA9 yield a
    // single "_". A stray continuation byte counts as one character.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    out.push_back('_');
    // A sequence cut short by the end of the text moves i exactly to the end.
    i += std::min(len, s.size() - i);
  }
  return out;
}

bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" and the number of characters it takes (name "" with width > 0:
// bad syntax, the characters are dropped).
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // Reads s[0] without a check, so the caller must pass at least one character; Envsubst does so
  // by skipping a "$" at the end of its text.
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        // Empty braces: "${}" disappears from the output as a whole.
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only the "{" is dropped and the rest stays as plain text, so "${AB"
    // becomes "AB".
    return {{}, 1};
  }
  // A digit or special character is a complete name by itself: "$12" is the name "1" followed by a
  // literal "2".
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  // Width 0, as for "$/", tells Envsubst that no name follows and that the dollar sign is to be
  // kept.
  return {s.substr(0, i), i};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Env

const Table<EnvEntry>& EnvEntry::CodecTable() {
  static const Table<EnvEntry> table("EnvEntry", {
      Field("name", 1, &EnvEntry::name).Always(),
      Field("value", 2, &EnvEntry::value).Always(),
  });
  return table;
}

// An empty value is accepted: "A=" gives the name "A" with value "", whereas plain "A" fails.
errors::Result<EnvEntry> NewEnvEntry(std::string_view text) {
  auto kv = SplitAssignment(text);
  if (!kv) return errors::Fail("expected env entry of the form: param=value but received: {}", text);
  return EnvEntry{kv->first, kv->second};
}

// Repeated names are all kept, in list order, unlike in Envsubst, where the last one counts.
std::vector<std::string> Env::Environ() const {
  std::vector<std::string> out;
  for (const auto& e : *this) {
    if (!e.IsZero()) out.push_back(e.name + "=" + e.value);
  }
  return out;
}

// Copies the text in runs: i marks the start of what is not yet copied, and j looks for the next
// "$". With FOO=x, "a$FOO-b" copies "a", reads the name FOO of width 3, appends "x" and goes on at
// "-", giving "ax-b". Inserted values are not scanned again, so a "$" inside a value stays
// literal.
std::string Env::Envsubst(std::string_view s) const {
  // Keys and values are views into this list, which avoids copies but means the map must not
  // outlive the entries. A later duplicate overwrites an earlier one.
  std::unordered_map<std::string_view, std::string_view> values;
  for (const auto& e : *this) values[e.name] = e.value;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" as the last character has no name after it; the final append below copies it
    // unchanged.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else if (name == "$") {
      // "$$" is the way to write one literal "$". It is tested before the lookup, so an entry
      // named "$" has no effect.
      out.push_back('$');
    } else if (auto it = values.find(name); it != values.end()) {
      // No else branch follows, so a name without an entry expands to nothing.
      out.append(it->second);
    }
    // Moves j to the last character of the name; the ++j of the loop then lands on i, the first
    // character after it.
    j += width;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Helm

const Table<HelmParameter>& HelmParameter::CodecTable() {
  static const Table<HelmParameter> table("HelmParameter", {
      Field("name", 1, &HelmParameter::name),
      Field("value", 2, &HelmParameter::value),
      Field("forceString", 3, &HelmParameter::force_string),
  });
  return table;
}

const Table<HelmFileParameter>& HelmFileParameter::CodecTable() {
  static const Table<HelmFileParameter> table("HelmFileParameter", {
      Field("name", 1, &HelmFileParameter::name),
      Field("path", 2, &HelmFileParameter::path),
  });
  return table;
}

// The stored value already has the form that --set expects: "list=a,b" is kept as name "list" and
// value "a\,b". The name is not escaped.
errors::Result<HelmParameter> NewHelmParameter(std::string_view text, bool force_string) {
  auto kv = SplitAssignment(text);
  if (!kv) {
    return errors::Fail("expected helm parameter of the form param=value but received: {}", text);
  }
  return HelmParameter{kv->first, EscapeHelmCommas(kv->second), force_string};
}

errors::Result<HelmFileParameter> NewHelmFileParameter(std::string_view text) {
  auto kv = SplitAssignment(text);
  if (!kv) {
    return errors::Fail("expected helm file parameter of the form param=path but received: {}",
                        text);
  }
  return HelmFileParameter{kv->first, EscapeHelmCommas(kv->second)};
}

// Overwrites in place, so a changed parameter keeps its position in the list; a new name goes to
// the end.
void ApplicationSourceHelm::AddParameter(const HelmParameter& p) {
  for (auto& existing : parameters) {
    if (existing.name == p.name) {
      existing = p;
      return;
    }
  }
  parameters.push_back(p);
}

void ApplicationSourceHelm::AddFileParameter(const HelmFileParameter& p) {
  for (auto& existing : file_parameters) {
    if (existing.name == p.name) {
      existing = p;
      return;
    }
  }
  file_parameters.push_back(p);
}

// A new option has to be tested here too, or a record that sets nothing else would count as zero.
bool ApplicationSourceHelm::IsZero() const {
  return version.empty() && release_name.empty() && value_files.empty() && parameters.empty() &&
         file_parameters.empty() && ValuesIsEmpty() && !pass_credentials &&
         !ignore_missing_value_files && !skip_crds && !skip_tests && !skip_schema_validation &&
         kube_version.empty() && api_versions.empty() && namespace_.empty();
}

// Keeps the values as JSON in values_object and clears the plain text, so that only one form is
// set. Both fields change only after parsing and the type check, so a failed call leaves the old
// values in place.
errors::Status ApplicationSourceHelm::SetValuesString(std::string_view text) {
  if (text.empty()) {
    values_object.reset();
    values.clear();
    return {};
  }
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "failed converting yaml to json"));
  // A bare YAML string passes as well as a mapping; lists, numbers, booleans and null are refused.
  if (!parsed->is_object() && !parsed->is_string()) {
    return errors::Fail("invalid type {:?}", parsed->type_name());
  }
  // The replace handler puts the Unicode replacement character in place of invalid UTF-8, where
  // the default handler would throw out of dump.
  values_object = codec::RawJSON(parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  values.clear();
  return {};
}

// A non-empty object wins over the plain text. If that object does not parse, the result is empty
// and the plain text is not used as a fallback.
std::string ApplicationSourceHelm::ValuesYAML() const {
  if (values_object && !values_object->empty()) {
    auto parsed = jsonread::Parse(*values_object);
    if (!parsed) return {};
    return yaml::ToYAML(*parsed);
  }
  return values;
}

std::string ApplicationSourceHelm::ValuesString() const {
  if (!values_object || values_object->empty()) return values;
  std::string text = ValuesYAML();
  // Drops the one newline that ends the generated YAML, so the object {"a":1} reads as "a: 1".
  // Plain text from values is returned above without this trimming.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

const Table<ApplicationSourceHelm>& ApplicationSourceHelm::CodecTable() {
  using R = ApplicationSourceHelm;
  static const Table<R> table("ApplicationSourceHelm", {
      Field("valueFiles", 1, &R::value_files),
      Field("parameters", 2, &R::parameters),
      Field("releaseName", 3, &R::release_name),
      Field("values", 4, &R::values),
      Field("fileParameters", 5, &R::file_parameters),
      Field("version", 6, &R::version),
      Field("passCredentials", 7, &R::pass_credentials),
      Field("ignoreMissingValueFiles", 8, &R::ignore_missing_value_files),
      Field("skipCrds", 9, &R::skip_crds),
      Field("valuesObject", 10, &R::values_object),
      Field("namespace", 11, &R::namespace_),
      Field("kubeVersion", 12, &R::kube_version),
      Field("apiVersions", 13, &R::api_versions),
      Field("skipTests", 14, &R::skip_tests),
      Field("skipSchemaValidation", 15, &R::skip_schema_validation),
  });
  return table;
}

// ---------------------------------------------------------------------------------------------
// Kustomize

std::string_view KustomizeImageDelimiter(std::string_view image) {
  // The order matters when several are present: "nginx=repo/nginx:1.2" has to be split at "=", so
  // that the name before it identifies the image. Text with none of them gets ":".
  for (std::string_view d : {"=", ":", "@"}) {
    if (image.find(d) != std::string_view::npos) return d;
  }
  return ":";
}

// Compares the parts before the delimiter, which is chosen from b and applied to both. For
// "nginx:1.1" and "nginx:1.2" it is ":", both are cut to "nginx", and they match. Text without
// that delimiter is compared whole, so swapping the arguments can change the answer.
bool KustomizeImageMatch(std::string_view a, std::string_view b) {
  std::string_view delim = KustomizeImageDelimiter(b);
  auto cut = [&](std::string_view s) { return s.substr(0, s.find(delim)); };
  return cut(a) == cut(b);
}

int KustomizeImages::Find(std::string_view image) const {
  for (size_t i = 0; i < size(); ++i) {
    // The wanted image goes second, so its delimiter is the one used on each entry.
    if (KustomizeImageMatch((*this)[i], image)) return static_cast<int>(i);
  }
  return -1;
}

// Merging "nginx:1.2" into a list with "nginx:1.1" replaces that entry at its old position instead
// of adding a second nginx.
void ApplicationSourceKustomize::MergeImage(const KustomizeImage& image) {
  int i = images.Find(image);
  if (i >= 0) {
    images[i] = image;
  } else {
    images.push_back(image);
  }
}

// An int count is returned directly; a text count must be a whole decimal number within the range
// of int, with an optional sign.
errors::Result<int> KustomizeReplica::GetIntCount() const {
  if (count.type == codec::IntOrString::Type::kInt) return count.int_val;
  const std::string& s = count.str_val;
  std::string_view digits = s;
  // from_chars accepts "-" but not "+", so a plus is removed by hand. That alone would let "+-3"
  // pass as -3, which the last condition of the check below prevents.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Parsing has to reach the end of the text, so "3x" fails although from_chars reads the 3.
  // Overflow is reported through ec, and both empty text and a lone "+" leave no digits.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      (s.size() > 1 && s[0] == '+' && s[1] == '-')) {
    return errors::Fail("expected integer value for count. Received: {}", s);
  }
  return v;
}

errors::Result<KustomizeReplica> NewKustomizeReplica(std::string_view text) {
  auto kv = SplitAssignment(text);
  if (!kv) return errors::Fail("expected parameter of the form: name=count. Received: {}", text);
  KustomizeReplica r{kv->first, codec::IntOrString::FromString(kv->second)};
  // Replaces the text count with the parsed number, so "web=3" is returned with an int count of 3.
  // Text that is no integer is passed on as the error of GetIntCount.
  if (auto n = r.GetIntCount(); n) {
    r.count = codec::IntOrString::FromInt(*n);
  } else {
    return std::unexpected(n.error());
  }
  return r;
}

int KustomizeReplicas::FindByName(std::string_view name) const {
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Replicas are matched by exact name, without the delimiter handling used for images.
void ApplicationSourceKustomize::MergeReplica(const KustomizeReplica& replica) {
  int i = replicas.FindByName(replica.name);
  if (i >= 0) {
    replicas[i] = replica;
  } else {
    replicas.push_back(replica);
  }
}

bool KustomizePatch::Equals(const KustomizePatch& other) const { return *this == other; }

bool ApplicationSourceKustomize::IsZero() const {
  return name_prefix.empty() && name_suffix.empty() && version.empty() && namespace_.empty() &&
         images.empty() && replicas.empty() && common_labels.empty() &&
         common_annotations.empty() && patches.empty() && components.empty() &&
         kube_version.empty() && api_versions.empty() && !ignore_missing_components;
}

// One option from this list is enough to give false; ApplicationSource::AllowsConcurrentProcessing
// passes the answer on.
bool ApplicationSourceKustomize::AllowsConcurrentProcessing() const {
  return images.empty() && common_labels.empty() && common_annotations.empty() &&
         name_prefix.empty() && namespace_.empty() && name_suffix.empty() && patches.empty() &&
         components.empty();
}

const Table<KustomizeReplica>& KustomizeReplica::CodecTable() {
  static const Table<KustomizeReplica> table("KustomizeReplica", {
      Field("name", 1, &KustomizeReplica::name).Always(),
      Field("count", 2, &KustomizeReplica::count).Always(),
  });
  return table;
}

const Table<KustomizeGvk>& KustomizeGvk::CodecTable() {
  static const Table<KustomizeGvk> table("KustomizeGvk", {
      Field("group", 1, &KustomizeGvk::group),
      Field("version", 2, &KustomizeGvk::version),
      Field("kind", 3, &KustomizeGvk::kind),
  });
  return table;
}

const Table<KustomizeResId>& KustomizeResId::CodecTable() {
  static const Table<KustomizeResId> table("KustomizeResId", {
      Inline("gvk", 1, &KustomizeResId::gvk),
      Field("name", 2, &KustomizeResId::name),
      Field("namespace", 3, &KustomizeResId::namespace_),
  });
  return table;
}

const Table<KustomizeSelector>& KustomizeSelector::CodecTable() {
  static const Table<KustomizeSelector> table("KustomizeSelector", {
      Inline("resId", 1, &KustomizeSelector::res_id),
      Field("annotationSelector", 2, &KustomizeSelector::annotation_selector),
      Field("labelSelector", 3, &KustomizeSelector::label_selector),
  });
  return table;
}

const Table<KustomizePatch>& KustomizePatch::CodecTable() {
  static const Table<KustomizePatch> table("KustomizePatch", {
      Field("path", 1, &KustomizePatch::path),
      Field("patch", 2, &KustomizePatch::patch),
      Field("target", 3, &KustomizePatch::target),
      Field("options", 4, &KustomizePatch::options),
  });
  return table;
}

const Table<ApplicationSourceKustomize>& ApplicationSourceKustomize::CodecTable() {
  using R = ApplicationSourceKustomize;
  static const Table<R> table("ApplicationSourceKustomize", {
      Field("namePrefix", 1, &R::name_prefix),
      Field("nameSuffix", 2, &R::name_suffix),
      Field("images", 3, &R::images),
      Field("commonLabels", 4, &R::common_labels),
      Field("version", 5, &R::version),
      Field("commonAnnotations", 6, &R::common_annotations),
      Field("forceCommonLabels", 7, &R::force_common_labels),
      Field("forceCommonAnnotations", 8, &R::force_common_annotations),
      Field("namespace", 9, &R::namespace_),
      Field("commonAnnotationsEnvsubst", 10, &R::common_annotations_envsubst),
      Field("replicas", 11, &R::replicas),
      Field("patches", 12, &R::patches),
      Field("components", 13, &R::components),
      Field("labelWithoutSelector", 14, &R::label_without_selector),
      Field("kubeVersion", 15, &R::kube_version),
      Field("apiVersions", 16, &R::api_versions),
      Field("ignoreMissingComponents", 17, &R::ignore_missing_components),
      Field("labelIncludeTemplates", 18, &R::label_include_templates),
  });
  return table;
}

// ---------------------------------------------------------------------------------------------
// Directory and Jsonnet

JsonnetVar NewJsonnetVar(std::string_view text, bool code) {
  auto kv = SplitAssignment(text);
  if (!kv) return JsonnetVar{std::string(text), "", code};
  return JsonnetVar{kv->first, kv->second, code};
}

const Table<JsonnetVar>& JsonnetVar::CodecTable() {
  static const Table<JsonnetVar> table("JsonnetVar", {
      Field("name", 1, &JsonnetVar::name).Always(),
      Field("value", 2, &JsonnetVar::value).Always(),
      Field("code", 3, &JsonnetVar::code),
  });
  return table;
}

const Table<ApplicationSourceJsonnet>& ApplicationSourceJsonnet::CodecTable() {
  using R = ApplicationSourceJsonnet;
  static const Table<R> table("ApplicationSourceJsonnet", {
      Field("extVars", 1, &R::ext_vars),
      Field("tlas", 2, &R::tlas),
      Field("libs", 3, &R::libs),
  });
  return table;
}

const Table<ApplicationSourceDirectory>& ApplicationSourceDirectory::CodecTable() {
  using R = ApplicationSourceDirectory;
  static const Table<R> table("ApplicationSourceDirectory", {
      Field("recurse", 1, &R::recurse),
      Field("jsonnet", 2, &R::jsonnet).OmitEmpty(),
      Field("exclude", 3, &R::exclude),
      Field("include", 4, &R::include),
  });
  return table;
}

// ---------------------------------------------------------------------------------------------
// Plugin

const Table<OptionalMap>& OptionalMap::CodecTable() {
  static const Table<OptionalMap> table("OptionalMap", {Field("map", 1, &OptionalMap::map)});
  return table;
}

const Table<OptionalArray>& OptionalArray::CodecTable() {
  static const Table<OptionalArray> table("OptionalArray",
                                          {Field("array", 1, &OptionalArray::array)});
  return table;
}

namespace {

// Writes the keys in alphabetical order. An array or map that is present but empty still goes out
// as [] or {}, and ReadPluginParameter makes such values present again, so absent and empty stay
// distinct. The name is written even when empty. Environ uses this function directly for its JSON
// text.
void WritePluginParameter(const ApplicationSourcePluginParameter& p, codec::JSONWriter& w) {
  w.BeginObject();
  if (p.optional_array) {
    w.Key("array");
    w.BeginArray();
    for (const auto& item : p.optional_array->array) w.String(item);
    w.EndArray();
  }
  if (p.optional_map) {
    w.Key("map");
    w.BeginObject();
    for (const auto& [k, v] : p.optional_map->map) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.Key("name");
  w.String(p.name);
  if (p.string_) {
    w.Key("string");
    w.String(*p.string_);
  }
  w.EndObject();
}

// Updates p key by key: a missing key leaves its field alone, and an error returns at once with
// the fields read so far already changed.
errors::Status ReadPluginParameter(const nlohmann::json& j, ApplicationSourcePluginParameter& p) {
  if (!j.is_object()) return errors::Fail("expected an object, got {}", j.type_name());
  auto text = [](const nlohmann::json& v, std::string_view key) -> errors::Result<std::string> {
    // A null name, and a null item inside a map or array, become an empty string.
    if (v.is_null()) return std::string();
    if (!v.is_string()) return errors::Fail("{}: expected a string, got {}", key, v.type_name());
    return v.get<std::string>();
  };
  if (auto it = j.find("name"); it != j.end()) {
    auto v = text(*it, "name");
    if (!v) return std::unexpected(v.error());
    p.name = *v;
  }
  if (auto it = j.find("string"); it != j.end()) {
    // Null clears the string, whereas null for the map or array below gives a present but empty
    // value.
    if (it->is_null()) {
      p.string_.reset();
    } else {
      auto v = text(*it, "string");
      if (!v) return std::unexpected(v.error());
      p.string_ = *v;
    }
  }
  if (auto it = j.find("map"); it != j.end()) {
    // emplace starts from an empty map, so entries from before the read are not merged with the
    // new ones. It runs before the null test, which is what makes a null map present.
    auto& m = p.optional_map.emplace().map;
    if (!it->is_null()) {
      if (!it->is_object()) return errors::Fail("map: expected an object, got {}", it->type_name());
      for (auto e = it->begin(); e != it->end(); ++e) {
        auto v = text(e.value(), "map");
        if (!v) return std::unexpected(v.error());
        m[e.key()] = *v;
      }
    }
  }
  if (auto it = j.find("array"); it != j.end()) {
    // Same scheme as for the map: the old items go first, and null leaves an empty array.
    auto& a = p.optional_array.emplace().array;
    if (!it->is_null()) {
      if (!it->is_array()) return errors::Fail("array: expected an array, got {}", it->type_name());
      for (const auto& e : *it) {
        auto v = text(e, "array");
        if (!v) return std::unexpected(v.error());
        a.push_back(*v);
      }
    }
  }
  return {};
}

}  // namespace

const Table<ApplicationSourcePluginParameter>& ApplicationSourcePluginParameter::CodecTable() {
  using R = ApplicationSourcePluginParameter;
  // JSON passes through the two functions above, so a new field needs a change there as well as in
  // this list.
  static const Table<R> table = Table<R>("ApplicationSourcePluginParameter",
                                         {
                                             Field("name", 1, &R::name),
                                             Field("map", 3, &R::optional_map),
                                             Field("array", 4, &R::optional_array),
                                             Field("string", 5, &R::string_),
                                         })
                                    .WithJSONWriter(&WritePluginParameter)
                                    .WithJSONReader(&ReadPluginParameter);
  return table;
}

// Passes the parameters in two forms: the whole list as JSON in one variable, then one PARAM_
// variable for each single value. A map "my-map" with the key "a.b" set to "1" gives
// PARAM_MY_MAP_A_B=1, and an array "list" holding "x" gives PARAM_LIST_0=x.
errors::Result<std::vector<std::string>> ApplicationSourcePluginParameters::Environ(
    bool absent) const {
  std::string json_text;
  // An empty list is reported as null, just like an absent one, and not as [].
  if (absent || empty()) {
    json_text = "null";
  } else {
    codec::JSONWriter w(&json_text);
    w.BeginArray();
    for (const auto& p : *this) WritePluginParameter(p, w);
    w.EndArray();
  }
  std::vector<std::string> env{"VUVEDU_APP_PARAMETERS=" + json_text};
  for (const auto& p : *this) {
    // Names and map keys are escaped to fit variable names; the values are passed unchanged.
    std::string prefix = "PARAM_" + EscapeEnvName(p.name);
    // The three kinds are tested independently, so a parameter that carries several of them adds
    // variables for each.
    if (p.string_) env.push_back(prefix + "=" + *p.string_);
    if (p.optional_map) {
      for (const auto& [k, v] : p.optional_map->map) {
        env.push_back(prefix + "_" + EscapeEnvName(k) + "=" + v);
      }
    }
    if (p.optional_array) {
      for (size_t i = 0; i < p.optional_array->array.size(); ++i) {
        env.push_back(fmt::format("{}_{}={}", prefix, i, p.optional_array->array[i]));
      }
    }
  }
  return env;
}

void ApplicationSourcePlugin::AddEnvEntry(const EnvEntry& entry) {
  for (auto& e : env) {
    if (e.name == entry.name) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

// Removes the first entry with this name only, and fails if there is none.
errors::Status ApplicationSourcePlugin::RemoveEnvEntry(std::string_view key) {
  for (size_t i = 0; i < env.size(); ++i) {
    if (env[i].name == key) {
      // Fills the gap with the last entry instead of shifting the rest, so the order can change:
      // removing a from a, b, c leaves c, b.
      env[i] = env.back();
      env.pop_back();
      return {};
    }
  }
  return errors::Fail("unable to find env variable with key {:?} for plugin {:?}", key, name);
}

// Two absent plugins are equal; an absent one differs from a present one, even if that holds only
// default values.
bool PluginsEqual(const std::optional<ApplicationSourcePlugin>& a,
                  const std::optional<ApplicationSourcePlugin>& b) {
  return a == b;
}

const Table<ApplicationSourcePlugin>& ApplicationSourcePlugin::CodecTable() {
  using R = ApplicationSourcePlugin;
  static const Table<R> table("ApplicationSourcePlugin", {
      Field("name", 1, &R::name),
      Field("env", 2, &R::env),
      Field("parameters", 3, &R::parameters),
  });
  return table;
}

// ---------------------------------------------------------------------------------------------
// Source

bool IsHelmOciRepo(std::string_view repo_url) { return helm::IsHelmOciRepo(repo_url); }

// The URL alone does not decide this: a source without a chart gives false whatever its repository
// is.
bool ApplicationSource::IsHelmOci() const { return !chart.empty() && IsHelmOciRepo(repo_url); }

// The option blocks are tested with a namespace-qualified helper, because inside the class the
// member IsZero hides the free function of the same name.
bool ApplicationSource::IsZero() const {
  return repo_url.empty() && path.empty() && target_revision.empty() &&
         v1alpha1::IsZero(helm) && v1alpha1::IsZero(kustomize) &&
         v1alpha1::IsZero(directory) && v1alpha1::IsZero(plugin);
}

// Presence decides, not content: a block holding only defaults still selects its type. With no
// block the call succeeds with an empty optional, so callers have to check both the result and the
// optional inside it. Two or more blocks are an error that lists their types in the order tested
// here.
errors::Result<std::optional<ApplicationSourceType>> ApplicationSource::ExplicitType() const {
  std::vector<std::string> types;
  if (kustomize) types.emplace_back(kApplicationSourceTypeKustomize);
  if (helm) types.emplace_back(kApplicationSourceTypeHelm);
  if (directory) types.emplace_back(kApplicationSourceTypeDirectory);
  if (plugin) types.emplace_back(kApplicationSourceTypePlugin);
  if (types.size() > 1) {
    return errors::Fail("multiple application sources defined: {}", fmt::join(types, ","));
  }
  if (types.empty()) return std::optional<ApplicationSourceType>();
  return std::optional<ApplicationSourceType>(types[0]);
}

// Helm is asked first, so its namespace wins if both blocks have one. An empty string counts as
// not set and passes the question on. The two lookups below work the same way.
std::string ApplicationSource::GetNamespaceOrDefault(const std::string& def) const {
  if (helm && !helm->namespace_.empty()) return helm->namespace_;
  if (kustomize && !kustomize->namespace_.empty()) return kustomize->namespace_;
  return def;
}

std::string ApplicationSource::GetKubeVersionOrDefault(const std::string& def) const {
  if (helm && !helm->kube_version.empty()) return helm->kube_version;
  if (kustomize && !kustomize->kube_version.empty()) return kustomize->kube_version;
  return def;
}

// The list comes whole from one place; the lists of Helm, Kustomize and the caller are not merged.
std::vector<std::string> ApplicationSource::GetAPIVersionsOrDefault(
    const std::vector<std::string>& def) const {
  if (helm && !helm->api_versions.empty()) return helm->api_versions;
  if (kustomize && !kustomize->api_versions.empty()) return kustomize->api_versions;
  return def;
}

// Only a Kustomize block can forbid concurrent work; any source without one gives true.
bool ApplicationSource::AllowsConcurrentProcessing() const {
  return !kustomize || kustomize->AllowsConcurrentProcessing();
}

bool SourcesEqual(const std::optional<ApplicationSource>& a,
                  const std::optional<ApplicationSource>& b) {
  return a == b;
}

const Table<ApplicationSource>& ApplicationSource::CodecTable() {
  using R = ApplicationSource;
  static const Table<R> table("ApplicationSource", {
      Field("repoURL", 1, &R::repo_url).Always(),
      Field("path", 2, &R::path),
      Field("targetRevision", 4, &R::target_revision),
      Field("helm", 7, &R::helm),
      Field("kustomize", 8, &R::kustomize),
      Field("directory", 10, &R::directory),
      Field("plugin", 11, &R::plugin),
      Field("chart", 12, &R::chart),
      Field("ref", 13, &R::ref),
      Field("name", 14, &R::name),
  });
  return table;
}

// ---------------------------------------------------------------------------------------------
// Source hydrator

ApplicationSource SourceHydrator::GetSyncSource() const {
  ApplicationSource s;
  // The sync source has only a branch and a path, so the repository comes from the dry source, and
  // the branch takes the place of a target revision. No tool options are copied, so the result has
  // no explicit type.
  s.repo_url = dry_source.repo_url;
  s.path = sync_source.path;
  s.target_revision = sync_source.target_branch;
  return s;
}

// DrySource is a type of its own, so each field is copied by hand; one added there must be added
// here, or it would be lost. The chart, ref and name of the result keep their defaults.
ApplicationSource SourceHydrator::GetDrySource() const {
  ApplicationSource s;
  s.repo_url = dry_source.repo_url;
  s.path = dry_source.path;
  s.target_revision = dry_source.target_revision;
  s.helm = dry_source.helm;
  s.kustomize = dry_source.kustomize;
  s.directory = dry_source.directory;
  s.plugin = dry_source.plugin;
  return s;
}

const Table<DrySource>& DrySource::CodecTable() {
  using R = DrySource;
  static const Table<R> table("DrySource", {
      Field("repoURL", 1, &R::repo_url).Always(),
      Field("targetRevision", 2, &R::target_revision).Always(),
      Field("path", 3, &R::path).Always(),
      Field("helm", 4, &R::helm),
      Field("kustomize", 5, &R::kustomize),
      Field("directory", 6, &R::directory),
      Field("plugin", 7, &R::plugin),
  });
  return table;
}

const Table<SyncSource>& SyncSource::CodecTable() {
  static const Table<SyncSource> table("SyncSource", {
      Field("targetBranch", 1, &SyncSource::target_branch).Always(),
      Field("path", 2, &SyncSource::path).Always(),
  });
  return table;
}

const Table<HydrateTo>& HydrateTo::CodecTable() {
  static const Table<HydrateTo> table("HydrateTo", {
      Field("targetBranch", 1, &HydrateTo::target_branch).Always(),
  });
  return table;
}

// Neither getter above reads hydrate_to, so setting it does not change the branch that
// GetSyncSource returns.
const Table<SourceHydrator>& SourceHydrator::CodecTable() {
  using R = SourceHydrator;
  static const Table<R> table("SourceHydrator", {
      Field("drySource", 1, &R::dry_source),
      Field("syncSource", 2, &R::sync_source),
      Field("hydrateTo", 3, &R::hydrate_to),
  });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
