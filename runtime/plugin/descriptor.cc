/*
 * Fills in defaults for a plugin descriptor, checks it and turns it into the JSON the host reads.
 * The defaults are written into the caller's object, so they have to be applied before the JSON is
 * made if the output is to show them. Validation gathers its complaints into one error instead of
 * stopping at the first, and relies on a hand-written version parser that works on views of the
 * input without copying it.
 */
#include "runtime/plugin/descriptor.h"

#include <cctype>

#include "util/gofmt/gofmt.h"

namespace vuvedu::runtime::plugin {
namespace {

// Accepts "0" and "10" but refuses "01" and the empty text.
bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release), any digits otherwise (build).
bool ValidIdentifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // With no further dot the length is npos, which takes the rest of the text. A trailing dot, as
    // in "a.", leaves an empty last identifier, refused on the next line.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    // Only identifiers made wholly of digits fall under this rule: "rc.01" fails, while "rc.0" and
    // "rc.01a" pass.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

void ApplyDefaultConfig(PluginDescriptor& descriptor) {
  bool blank = true;
  for (char c : descriptor.release_type) {
    // The cast is needed because isspace is undefined for negative char values. An empty text
    // never enters the loop and so counts as blank.
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  if (blank) descriptor.release_type = "ga";
  if (!descriptor.post_install_hook) {
    descriptor.post_install_hook = []() -> errors::Status { return {}; };
  }
}

bool IsValidSemver(std::string_view version) {
  if (version.size() < 2 || version[0] != 'v') return false;
  std::string_view rest = version.substr(1);
  // For "v1.2.3-rc.1+b5" the core is "1.2.3" and the suffix "-rc.1+b5". Cutting the suffix off
  // first keeps its dots out of the split below.
  std::string_view core = rest.substr(0, rest.find_first_of("-+"));
  std::string_view suffix = rest.substr(core.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return false;
  for (auto part : parts) {
    // This also catches empty parts, such as the middle one of "v1..2".
    if (!IsNumber(part)) return false;
  }
  if (suffix.empty()) return true;
  if (parts.size() != 3) return false;
  std::string_view pre, build;
  if (suffix[0] == '-') {
    size_t plus = suffix.find('+');
    // Skips the leading "-" and stops before the "+". In "-rc.1+b5" the plus is at index 5, so
    // four characters, "rc.1", are taken and "b5" is left as build metadata.
    pre = suffix.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (!ValidIdentifiers(pre, true)) return false;
    if (plus == std::string_view::npos) return true;
    build = suffix.substr(plus + 1);
  } else {
    build = suffix.substr(1);
  }
  // A second "+" fails here, as it is not an identifier character.
  return ValidIdentifiers(build, false);
}

errors::Status ValidatePlugin(const PluginDescriptor& descriptor) {
  if (descriptor.name == "builder") return {};
  std::vector<std::string> messages;
  const std::string& name = descriptor.name;
  if (name.empty()) messages.push_back("plugin name cannot be empty");
  if (descriptor.version.empty()) {
    messages.push_back(gofmt::Sprintf("plugin %q: version cannot be empty", name));
  }
  // An empty version fails this check too, so it yields two messages. The literal "dev" is let
  // through for builds without a release number.
  if (!IsValidSemver(descriptor.version) && descriptor.version != "dev") {
    messages.push_back(gofmt::Sprintf("plugin %q: version %q is not a valid semantic version", name,
                                      descriptor.version));
  }
  if (descriptor.description.empty()) {
    messages.push_back(gofmt::Sprintf("plugin %q: description cannot be empty", name));
  }
  if (descriptor.group.empty()) {
    messages.push_back(gofmt::Sprintf("plugin %q: group cannot be empty", name));
  }
  if (messages.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < messages.size(); ++i) joined += (i ? "; " : "") + messages[i];
  return errors::Fail(errors::Error(std::move(joined)));
}

// The ordered JSON type keeps keys in the order they are assigned, so moving a line here changes
// the output. The post-install hook is not written.
nlohmann::ordered_json DescriptorJSON(const PluginDescriptor& d) {
  nlohmann::ordered_json out;
  out["name"] = d.name;
  out["description"] = d.description;
  out["version"] = d.version;
  out["buildSHA"] = d.build_sha;
  out["releaseType"] = d.release_type;
  out["digest"] = d.digest;
  out["group"] = d.group;
  out["docURL"] = d.doc_url;
  if (d.hidden) out["hidden"] = true;
  out["completionType"] = d.completion_type;
  if (!d.completion_args.empty()) out["completionArgs"] = d.completion_args;
  if (!d.completion_command.empty()) out["completionCmd"] = d.completion_command;
  if (!d.aliases.empty()) out["aliases"] = d.aliases;
  if (!d.default_feature_flags.empty()) out["defaultFeatureFlags"] = d.default_feature_flags;
  if (!d.command_map.empty()) {
    // The reference points into the object, so no key may be added to it until the loop is done;
    // an insertion could move the stored values.
    auto& map = out["commandMap"] = nlohmann::ordered_json::array();
    for (const auto& e : d.command_map) {
      nlohmann::ordered_json entry;
      entry["srcPath"] = e.source_command_path;
      entry["dstPath"] = e.destination_command_path;
      entry["overrides"] = e.overrides;
      entry["description"] = e.description;
      if (!e.aliases.empty()) entry["aliases"] = e.aliases;
      map.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace vuvedu::runtime::plugin
