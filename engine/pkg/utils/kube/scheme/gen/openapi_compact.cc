// Build tool: writes the compact OpenAPI v2 document of the built-in Kubernetes types that is
// compiled into the program.
//
//   openapi_compact <swagger.json> <types dir> <models dir> <list_strategies.json>
//                   <out.json> <out_stamp.h>
//
// Sources, all read as data:
// - <types dir>: the TypeScript declarations of the current release's types, one file per
//   group and version (`apps/v1.d.ts`): every structure type with its JSON field names, which
//   fields are required, the field types and, for kinds, the apiVersion and kind literals.
// - <models dir>: generated client models of the same API, whose attribute tables give the
//   number formats (int32, int64, double) and the byte and int-or-string formats that the
//   declarations lose.
// - <swagger.json>: an older OpenAPI document, kept for the patch strategies and list keys of
//   fields it already had, for the special types (times, quantities, raw extensions) and for
//   the older group/versions that the current release no longer serves.
// - <list_strategies.json>: hand-kept patch strategies and list keys of fields newer than the
//   older document, merged over the generated properties, and the structs that the current
//   release owns whole (`x-kubernetes-map-type: atomic`), merged over their definitions.
// Writes compact JSON plus a header with the output's hash (so that a compiler cache notices
// new data behind the embedded file).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "openapi_compact: " << message << "\n";
  std::exit(1);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json ReadJSON(const fs::path& path) {
  json j = json::parse(ReadText(path), nullptr, false);
  if (j.is_discarded()) Die(path.string() + " is not JSON");
  return j;
}

void StripDescriptions(json& node) {
  if (node.is_object()) {
    node.erase("description");
    for (auto& [k, v] : node.items()) {
      if (k != "properties")
        StripDescriptions(v);
      else
        for (auto& [name, prop] : v.items()) StripDescriptions(prop);
    }
  } else if (node.is_array()) {
    for (auto& v : node) StripDescriptions(v);
  }
}

// The definition-name prefix of a declaration module ("apps/v1", "meta/v1", "runtime").
std::string PrefixOf(const std::string& module) {
  if (module == "meta/v1") return "io.k8s.apimachinery.pkg.apis.meta.v1.";
  if (module == "runtime") return "io.k8s.apimachinery.pkg.runtime.";
  if (module == "api/resource") return "io.k8s.apimachinery.pkg.api.resource.";
  if (module == "version") return "io.k8s.apimachinery.pkg.version.";
  if (module == "util/intstr") return "io.k8s.apimachinery.pkg.util.intstr.";
  auto slash = module.find('/');
  std::string group = module.substr(0, slash), version = module.substr(slash + 1);
  if (group == "apiextensions") {
    return "io.k8s.apiextensions-apiserver.pkg.apis.apiextensions." + version + ".";
  }
  return "io.k8s.api." + group + "." + version + ".";
}

std::string Capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// One declared field.
struct Field {
  std::string name;
  std::string type;  // the TypeScript type text
  bool required = false;
};

struct Declaration {
  std::string name;
  bool alias = false;  // `export type X = ...`
  std::string alias_of;
  std::vector<Field> fields;
  std::string api_version, kind;  // literals of kinds
};

struct Module {
  std::string path;                            // "apps/v1"
  std::map<std::string, std::string> imports;  // type name -> module
  std::vector<Declaration> decls;
};

std::string Normalise(std::string module) {
  std::vector<std::string> parts;
  std::stringstream ss(module);
  for (std::string p; std::getline(ss, p, '/');) {
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// `text` without `prefix`, or none when it does not start with it.
std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == ';')) s.remove_suffix(1);
  return s;
}

// The declarations of one file. The files are machine-written in one layout: imports, then
// documented interfaces (one field a line, four spaces in; maps spread over three lines) and
// type aliases.
Module ParseModule(const fs::path& file, const std::string& path) {
  Module m;
  m.path = path;
  std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  std::stringstream in(ReadText(file));
  Declaration* current = nullptr;
  Field* open_map = nullptr;
  bool in_comment = false;
  for (std::string text; std::getline(in, text);) {
    std::string_view line = text;
    std::string_view trimmed = Trim(line);
    if (in_comment) {
      if (trimmed.find("*/") != std::string_view::npos) in_comment = false;
      continue;
    }
    if (trimmed.starts_with("/*")) {
      in_comment = trimmed.find("*/") == std::string_view::npos;
      continue;
    }
    if (auto rest = After(line, "import { ")) {
      auto close = rest->find(" } from \"");
      if (close == std::string_view::npos) Die("unreadable import in " + path);
      std::string_view from = rest->substr(close + 9);
      from = from.substr(0, from.find('"'));
      std::string module =
          Normalise(dir.empty() ? std::string(from) : dir + "/" + std::string(from));
      std::stringstream names{std::string(rest->substr(0, close))};
      for (std::string n; std::getline(names, n, ',');) m.imports[std::string(Trim(n))] = module;
    } else if (auto rest = After(line, "export interface ")) {
      std::string_view name = rest->substr(0, rest->find(' '));
      m.decls.push_back({std::string(name)});
      current = rest->ends_with("{}") ? nullptr : &m.decls.back();
    } else if (auto rest = After(line, "export type ")) {
      auto eq = rest->find(" = ");
      Declaration d{std::string(rest->substr(0, eq))};
      d.alias = true;
      d.alias_of = std::string(Trim(rest->substr(eq + 3)));
      m.decls.push_back(std::move(d));
      current = nullptr;
    } else if (line == "}") {
      current = nullptr;
    } else if (current != nullptr && open_map != nullptr) {
      if (auto rest = After(line, "        [")) {
        open_map->type = "map:" + std::string(Trim(rest->substr(rest->find("]: ") + 3)));
      } else if (line == "    };") {
        open_map = nullptr;
      }
    } else if (current != nullptr && line.starts_with("    ") && line[4] != ' ') {
      std::string_view rest = line.substr(4);
      if (auto r = After(rest, "readonly ")) rest = *r;
      auto colon = rest.find(": ");
      if (colon == std::string_view::npos) Die("unreadable field in " + path + ": " + text);
      std::string_view name = rest.substr(0, colon);
      bool optional = name.ends_with('?');
      if (optional) name.remove_suffix(1);
      if (name.size() > 1 && name.front() == '"') name = name.substr(1, name.size() - 2);
      Field f{std::string(name), std::string(Trim(rest.substr(colon + 2))), !optional};
      if (f.type == "{") {
        current->fields.push_back(std::move(f));
        open_map = &current->fields.back();
        continue;
      }
      if (f.name == "apiVersion" && f.type.starts_with('"')) {
        current->api_version = f.type.substr(1, f.type.size() - 2);
        f.type = "string";
      } else if (f.name == "kind" && f.type.starts_with('"')) {
        current->kind = f.type.substr(1, f.type.size() - 2);
        f.type = "string";
      }
      current->fields.push_back(std::move(f));
    }
  }
  return m;
}

// The attribute tables of the client models: model name -> JSON name -> (type, format).
using Formats = std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>>;

Formats ReadModels(const fs::path& dir) {
  Formats out;
  constexpr std::string_view kTable = ".attributeTypeMap = ";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& p = entry.path();
    if (p.extension() != ".js") continue;
    std::string text = ReadText(p);
    auto start = text.find(kTable);
    if (start == std::string::npos) continue;
    start += kTable.size();
    // The table is a JSON array written as a script literal.
    json table =
        json::parse(text.substr(start, text.find("];", start) + 1 - start), nullptr, false);
    if (!table.is_array()) Die("unreadable attribute table in " + p.string());
    auto& fields = out[p.stem().string()];
    for (const json& a : table) {
      fields[a.value("baseName", "")] = {a.value("type", ""), a.value("format", "")};
    }
  }
  if (out.empty()) Die("no client models with attribute tables in " + dir.string());
  return out;
}

struct Generator {
  json old_defs;
  Formats formats;
  std::map<std::string, Module> modules;  // by path
  json defs = json::object();

  // The client model of a declaration: named by group and version, with the group left out
  // where no other group has a type of that name.
  const std::map<std::string, std::pair<std::string, std::string>>* ModelOf(
      const std::string& module, const std::string& type) const {
    auto slash = module.find('/');
    if (slash == std::string::npos) return nullptr;
    std::string group = module.substr(0, slash), version = module.substr(slash + 1);
    for (const std::string& name :
         {Capitalised(group) + Capitalised(version) + type, Capitalised(version) + type}) {
      if (auto it = formats.find(name); it != formats.end()) return &it->second;
    }
    return nullptr;
  }

  // The old definition that stands for `type` of `module`: the same name, or the same type in
  // another version of the same group.
  const json* OldDefinition(const std::string& module, const std::string& type) const {
    std::string name = PrefixOf(module) + type;
    if (auto it = old_defs.find(name); it != old_defs.end()) return &*it;
    std::string prefix = PrefixOf(module);
    std::string group_prefix = prefix.substr(0, prefix.rfind('.', prefix.size() - 2) + 1);
    const json* found = nullptr;
    for (auto& [k, v] : old_defs.items()) {
      if (!k.starts_with(group_prefix)) continue;
      std::string rest = k.substr(group_prefix.size());
      auto dot = rest.find('.');
      if (dot != std::string::npos && rest.substr(dot + 1) == type) found = &v;
    }
    return found;
  }

  std::string Ref(const Module& m, const std::string& type) const {
    auto it = m.imports.find(type);
    return "#/definitions/" + PrefixOf(it == m.imports.end() ? m.path : it->second) + type;
  }

  json Schema(const Module& m, const std::string& decl, const Field& f, std::string type) const {
    auto model = ModelOf(m.path, decl);
    std::string format;
    std::string model_type;
    if (model != nullptr) {
      if (auto it = model->find(f.name); it != model->end()) {
        model_type = it->second.first;
        format = it->second.second;
      }
    }
    return SchemaOf(m, type, format, model_type);
  }

  json SchemaOf(const Module& m, const std::string& type, const std::string& format,
                const std::string& model_type) const {
    if (type == "string") {
      json s = {{"type", "string"}};
      if (format == "byte") s["format"] = "byte";
      return s;
    }
    if (type == "boolean") return {{"type", "boolean"}};
    if (type == "number") {
      if (format == "double" || format == "float") return {{"type", "number"}, {"format", format}};
      return {{"type", "integer"}, {"format", format.empty() ? "int64" : format}};
    }
    if (type == "number | string") {
      return {{"$ref", "#/definitions/io.k8s.apimachinery.pkg.util.intstr.IntOrString"}};
    }
    if (type.starts_with("Array<") && type.ends_with(">")) {
      std::string inner_type = model_type.starts_with("Array<")
                                   ? model_type.substr(6, model_type.size() - 7)
                                   : std::string();
      return {{"type", "array"},
              {"items", SchemaOf(m, type.substr(6, type.size() - 7), format, inner_type)}};
    }
    if (type.starts_with("map:")) {
      std::string inner = type.substr(4);
      if (inner.starts_with("Array<") || inner == "string" || inner == "number" ||
          inner == "boolean") {
        return {{"type", "object"}, {"additionalProperties", SchemaOf(m, inner, format, "")}};
      }
      return {{"type", "object"}, {"additionalProperties", {{"$ref", Ref(m, inner)}}}};
    }
    if (!type.empty() && std::isupper(static_cast<unsigned char>(type[0])) &&
        type.find_first_of(" <|[") == std::string::npos) {
      return {{"$ref", Ref(m, type)}};
    }
    Die("unknown field type `" + type + "` in " + m.path);
  }

  void Build() {
    for (auto& [path, m] : modules) {
      const std::string prefix = PrefixOf(path);
      for (const Declaration& d : m.decls) {
        const std::string name = prefix + d.name;
        const json* old = OldDefinition(path, d.name);
        if (d.alias || d.fields.empty()) {
          // Special types (times, quantities, raw extensions, free JSON) keep the older form.
          if (old != nullptr)
            defs[name] = *old;
          else if (d.alias && d.alias_of == "string")
            defs[name] = {{"type", "string"}};
          else if (d.alias)
            defs[name] = json::object();
          else
            defs[name] = {{"type", "object"}};
          continue;
        }
        // Definitions with properties are objects without saying so (the older document's
        // form too): the data stays small, and loading it cheap.
        json def = {{"properties", json::object()}};
        json required = json::array();
        const json* old_props = nullptr;
        if (old != nullptr) {
          if (auto it = old->find("properties"); it != old->end()) old_props = &*it;
        }
        for (const Field& f : d.fields) {
          json s = Schema(m, d.name, f, f.type);
          if (old_props != nullptr) {
            if (auto it = old_props->find(f.name); it != old_props->end()) {
              for (auto& [k, v] : it->items()) {
                if (k.starts_with("x-kubernetes-") || k == "default") s[k] = v;
              }
            }
          }
          def["properties"][f.name] = std::move(s);
          if (f.required && f.name != "apiVersion" && f.name != "kind") required.push_back(f.name);
        }
        if (!required.empty()) def["required"] = std::move(required);
        // A struct owned whole (an atomic map) keeps that marker of the older document.
        if (old != nullptr && old->contains("x-kubernetes-map-type")) {
          def["x-kubernetes-map-type"] = (*old)["x-kubernetes-map-type"];
        }
        if (!d.kind.empty()) {
          std::string group, version = d.api_version;
          if (auto slash = version.find('/'); slash != std::string::npos) {
            group = version.substr(0, slash);
            version = version.substr(slash + 1);
          }
          def["x-kubernetes-group-version-kind"] =
              json::array({{{"group", group}, {"kind", d.kind}, {"version", version}}});
        } else if (old != nullptr && old->contains("x-kubernetes-group-version-kind")) {
          def["x-kubernetes-group-version-kind"] = (*old)["x-kubernetes-group-version-kind"];
        }
        defs[name] = std::move(def);
      }
    }
    // Older group/versions the current release no longer serves stay as they were; older
    // types of a current group/version that the release dropped go with it, and so do the
    // deprecated aliases under io.k8s.kubernetes.pkg (references to the io.k8s.api names).
    std::set<std::string> current_prefixes;
    for (auto& [path, m] : modules) current_prefixes.insert(PrefixOf(path));
    for (auto& [name, def] : old_defs.items()) {
      if (defs.contains(name) || name.starts_with("io.k8s.kubernetes.pkg.")) continue;
      std::string prefix = name.substr(0, name.rfind('.') + 1);
      if (current_prefixes.contains(prefix)) continue;
      defs[name] = def;
    }
    // Definitions of older group/versions may point at types the current release dropped:
    // those keep their older form.
    for (bool added = true; added;) {
      added = false;
      std::vector<std::string> missing;
      std::function<void(const json&)> walk = [&](const json& node) {
        if (node.is_object()) {
          if (auto it = node.find("$ref"); it != node.end() && it->is_string()) {
            std::string target =
                it->get<std::string>().substr(std::string("#/definitions/").size());
            if (!defs.contains(target)) missing.push_back(target);
          }
          for (auto& [k, v] : node.items()) walk(v);
        } else if (node.is_array()) {
          for (auto& v : node) walk(v);
        }
      };
      walk(defs);
      for (const auto& name : missing) {
        if (defs.contains(name)) continue;
        if (!old_defs.contains(name)) Die("no definition for reference " + name);
        defs[name] = old_defs[name];
        added = true;
      }
    }
  }

  void ApplyHandKept(const json& kept) {
    // Markers of whole definitions ("x-kubernetes-map-type": "atomic" for the structs the
    // current release owns whole).
    if (auto it = kept.find("definitions"); it != kept.end()) {
      for (auto& [name, markers] : it->items()) {
        if (!defs.contains(name)) Die("no definition " + name + " for the hand-kept data");
        for (auto& [k, x] : markers.items()) {
          if (x.is_null())
            defs[name].erase(k);
          else
            defs[name][k] = x;
        }
      }
    }
    for (auto& [name, props] : kept.at("properties").items()) {
      if (!defs.contains(name)) Die("no definition " + name + " for the hand-kept list data");
      json& def = defs[name];
      for (auto& [p, v] : props.items()) {
        if (!def["properties"].contains(p)) {
          if (!v.contains("type") && !v.contains("$ref")) {
            Die("no property " + p + " of " + name + " for the hand-kept list data");
          }
          def["properties"][p] = json::object();
        }
        json& prop = def["properties"][p];
        for (auto& [k, x] : v.items()) {
          if (x.is_null())
            prop.erase(k);
          else
            prop[k] = x;
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: openapi_compact <swagger.json> <types dir> <models dir> "
                 "<list_strategies.json> <out.json> <stamp.h>\n";
    return 2;
  }
  Generator gen;
  json doc = ReadJSON(argv[1]);
  gen.old_defs = std::move(doc["definitions"]);
  StripDescriptions(gen.old_defs);
  const fs::path types_dir = argv[2];
  for (const auto& entry : fs::recursive_directory_iterator(types_dir)) {
    std::string file = entry.path().lexically_relative(types_dir).string();
    if (!file.ends_with(".d.ts") || file == "index.d.ts") continue;
    std::string module = file.substr(0, file.size() - 5);
    gen.modules[module] = ParseModule(entry.path(), module);
  }
  if (!gen.modules.contains("core/v1")) Die("no core/v1 declarations in " + types_dir.string());
  gen.formats = ReadModels(argv[3]);
  gen.Build();
  gen.ApplyHandKept(ReadJSON(argv[4]));

  std::string release = ReadJSON(types_dir / "package.json").value("version", "");
  json out = {{"swagger", "2.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "v" + release}}},
              {"paths", json::object()},
              {"definitions", std::move(gen.defs)}};
  std::string text = out.dump();
  std::ofstream(argv[5], std::ios::binary) << text;
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  std::ofstream(argv[6]) << "// Generated by openapi_compact.\n#define VUVEDU_OPENAPI_FILE \""
                         << argv[5] << "\"\n#define VUVEDU_OPENAPI_STAMP \"" << std::hex << hash
                         << "\"\n";
  return 0;
}
