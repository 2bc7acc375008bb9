/*
 * Builds the Swagger JSON by walking the method table and turning each HTTP route into one
 * operation. OpenAPIDocument drives this and keeps one Document for the whole run, which turns
 * codec type information into schemas and gathers record definitions as they are first referred
 * to. Within a route, path variables come first, then the body, then the query parameters, because
 * the first two fill the `bound` set that the last one leaves out. The definitions are taken only
 * after every route has been visited.
 */
#include "server/openapi.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace vuvedu::server {

namespace cinternal = ::vuvedu::codec::internal;
using nlohmann::json;

namespace {

// Serves as the key in TakeDefinitions and as the target of the $ref strings in OpenAPIDocument,
// so both must use this constant.
constexpr char kErrorDefinition[] = "gatewayError";
// Query parameters reach no deeper into nested records than this.
constexpr int kMaxQueryDepth = 3;

// Collects the definitions shared by all operations. A Document is good for one output:
// TakeDefinitions moves the collected JSON out, so it has to be the last call.
class Document {
 public:
  // Recurses through optionals, lists and maps, but stops at a record with a $ref. Asking for a
  // record's schema therefore also adds its definition as a side effect.
  json Schema(const cinternal::TypeInfo& type) {
    using cinternal::Kind;
    switch (type.kind) {
      case Kind::kString:
        return {{"type", "string"}};
      case Kind::kBool:
        return {{"type", "boolean"}};
      case Kind::kInt32:
        return {{"type", "integer"}, {"format", "int32"}};
      // Values up to 4294967295 do not fit a signed 32-bit integer, hence the int64 format.
      case Kind::kUint32:
        return {{"type", "integer"}, {"format", "int64"}};
      // 64-bit integers are strings in protobuf's JSON form, since a JSON number read as a double
      // loses precision above 2^53.
      case Kind::kInt64:
        return {{"type", "string"}, {"format", "int64"}};
      case Kind::kUint64:
        return {{"type", "string"}, {"format", "uint64"}};
      case Kind::kDouble:
        return {{"type", "number"}, {"format", "double"}};
      case Kind::kFloat:
        return {{"type", "number"}, {"format", "float"}};
      case Kind::kBytes:
        return {{"type", "string"}, {"format", "byte"}};
      case Kind::kTime:
        return {{"type", "string"}, {"format", "date-time"}};
      case Kind::kIntOrString:
        return {{"type", "string"}, {"format", "int-or-string"}};
      case Kind::kRawJSON:
      case Kind::kFreeJSON:
        return {{"type", "object"}};
      // Optionality leaves no trace in the schema; a field looks the same with or without it.
      case Kind::kOptional:
        return Schema(*type.elem);
      case Kind::kVector:
        return {{"type", "array"}, {"items", Schema(*type.elem)}};
      case Kind::kMap:
        return {{"type", "object"}, {"additionalProperties", Schema(*type.elem)}};
      case Kind::kRecord:
        return {{"$ref", "#/definitions/" + Define(type.table())}};
    }
    return json::object();
  }

  // The name of a record's definition, defined on first use.
  std::string Define(const cinternal::TableBase& table) {
    // Records are told apart by the address of their table, not by name, so a table must stay at
    // one address while the document is built.
    if (auto it = names_.find(&table); it != names_.end()) return it->second;
    std::string name = table.name().empty() ? "message" : table.name();
    // Two different tables may share a name: the first "Foo" keeps it, the second becomes "Foo2"
    // and the third "Foo3".
    for (int n = 2; taken_.contains(name); ++n) name = table.name() + std::to_string(n);
    taken_.insert(name);
    // The name must be stored before the fields are visited. A record that contains itself then
    // finds its name here and ends in a $ref, where it would otherwise recurse without end.
    names_.emplace(&table, name);
    json properties = json::object();
    AddProperties(table, properties);
    json def = {{"type", "object"}};
    if (!properties.empty()) def["properties"] = std::move(properties);
    definitions_[name] = std::move(def);
    return name;
  }

  // The query parameters a request offers: its scalar and scalar-list fields, dotted below
  // nested records, leaving out `bound` (path variables and the body field).
  void QueryParameters(const cinternal::TableBase& table, const std::string& prefix, int depth,
                       const std::set<std::string>& bound, std::set<const void*>& seen, json& out) {
    // `seen` holds the records on the current branch, which stops a record nested in itself. The
    // depth test comes first, so a call cut off by depth leaves no entry behind.
    if (depth > kMaxQueryDepth || !seen.insert(&table).second) return;
    for (const auto& field : table.fields()) {
      // An inlined record's fields belong to the parent in JSON, so neither the prefix nor the
      // depth grows.
      if (field.inline_member && field.type->kind == cinternal::Kind::kRecord) {
        QueryParameters(field.type->table(), prefix, depth, bound, seen, out);
        continue;
      }
      if (field.key.empty()) continue;
      const std::string name = prefix + field.key;
      // Names are compared with their full dotted path. Binding "a.b" drops just that leaf, while
      // binding "a" drops all that lies below it.
      if (bound.contains(name)) continue;
      const cinternal::TypeInfo* type = field.type;
      while (type->kind == cinternal::Kind::kOptional) type = type->elem;
      if (type->kind == cinternal::Kind::kRecord) {
        // The caller starts at depth 1, so "a.b.c" at depth 3 is still offered and "a.b.c.d" is
        // not.
        QueryParameters(type->table(), name + ".", depth + 1, bound, seen, out);
        continue;
      }
      bool list = false;
      if (type->kind == cinternal::Kind::kVector) {
        list = true;
        type = type->elem;
        while (type->kind == cinternal::Kind::kOptional) type = type->elem;
      }
      // Maps, free JSON, and lists of records or of lists have no query form and are left out.
      if (!IsScalar(*type)) continue;
      json param = {{"name", name}, {"in", "query"}, {"required", false}};
      json schema = Schema(*type);
      if (list) {
        param["type"] = "array";
        param["items"] = schema;
        // "multi" means the key is repeated for each element, as in ?k=a&k=b.
        param["collectionFormat"] = "multi";
      } else {
        for (auto& [k, v] : schema.items()) param[k] = v;
      }
      out.push_back(std::move(param));
    }
    // Leaving the branch frees the record again, so two sibling fields of the same type both get
    // their parameters.
    seen.erase(&table);
  }

  json TakeDefinitions() {
    // The error record has no table to derive it from, so it is written by hand.
    definitions_[kErrorDefinition] = {
        {"type", "object"},
        {"properties",
         {{"code", {{"type", "integer"}, {"format", "int32"}}},
          {"message", {{"type", "string"}}},
          {"details", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}};
    return std::move(definitions_);
  }

  // An optional counts as scalar here whatever it wraps, so callers strip optionals first.
  static bool IsScalar(const cinternal::TypeInfo& type) {
    using cinternal::Kind;
    return type.kind != Kind::kRecord && type.kind != Kind::kVector && type.kind != Kind::kMap &&
           type.kind != Kind::kRawJSON && type.kind != Kind::kFreeJSON;
  }

 private:
  void AddProperties(const cinternal::TableBase& table, json& properties) {
    for (const auto& field : table.fields()) {
      // Fields of inlined records land in the parent's own property object, at any depth of
      // inlining.
      if (field.inline_member && field.type->kind == cinternal::Kind::kRecord) {
        AddProperties(field.type->table(), properties);
        continue;
      }
      if (field.key.empty()) continue;
      properties[field.key] = Schema(*field.type);
    }
  }

  // names_ maps a table to its definition name, and taken_ holds the names in use so that Define
  // can avoid a clash.
  std::map<const cinternal::TableBase*, std::string> names_;
  std::set<std::string> taken_;
  json definitions_ = json::object();
};

// Follows a dotted path such as "metadata.name" one key at a time and returns the type found
// there, without its optional wrappers. The result is null for a null `type`, an unknown key, or a
// path that goes on below something that is not a record.
const cinternal::TypeInfo* FieldTypeAt(const cinternal::TypeInfo* type, std::string_view path) {
  while (!path.empty() && type != nullptr) {
    while (type->kind == cinternal::Kind::kOptional) type = type->elem;
    if (type->kind != cinternal::Kind::kRecord) return nullptr;
    auto dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const cinternal::TypeInfo* next = nullptr;
    // Inlined records are queued and searched only after the current table has been scanned, so a
    // record's own field wins over an inlined one with the same key.
    std::vector<const cinternal::TableBase*> tables{&type->table()};
    while (!tables.empty() && next == nullptr) {
      const auto* table = tables.back();
      tables.pop_back();
      for (const auto& field : table->fields()) {
        if (field.inline_member && field.type->kind == cinternal::Kind::kRecord) {
          tables.push_back(&field.type->table());
        } else if (field.key == key) {
          next = field.type;
          break;
        }
      }
    }
    type = next;
  }
  while (type != nullptr && type->kind == cinternal::Kind::kOptional) type = type->elem;
  return type;
}

// OpenAPI wants the verbs as lower-case keys, so "GET" becomes "get".
std::string VerbLower(std::string_view verb) {
  std::string out(verb);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string OpenAPIDocument(std::span<const grpc::MethodInfo> methods) {
  Document doc;
  json paths = json::object();
  for (const auto& info : methods) {
    // "notification.NotificationService" gives "NotificationService". With no dot, rfind returns
    // npos, npos + 1 wraps to 0, and the whole name is kept.
    const std::string service(info.Service().substr(info.Service().rfind('.') + 1));
    const cinternal::TypeInfo* request = info.request_type ? &info.request_type() : nullptr;
    const cinternal::TypeInfo* response = info.response_type ? &info.response_type() : nullptr;
    for (size_t i = 0; i < info.RouteCount(); ++i) {
      const grpc::HttpRule& rule = info.http[i];
      // Operation ids must be unique, so further routes of a method are numbered from 2: "S_Get",
      // then "S_Get2".
      json op = {{"tags", {service}},
                 {"operationId", service + "_" + std::string(info.Name()) +
                                     (i == 0 ? "" : std::to_string(i + 1))}};
      json parameters = json::array();
      std::set<std::string> bound;
      std::string_view path = rule.path;
      for (size_t open = path.find('{'); open != std::string_view::npos;
           open = path.find('{', open + 1)) {
        auto close = path.find('}', open);
        std::string field(path.substr(open + 1, close - open - 1));
        // A variable may carry a pattern: "{name=**}" is the field "name".
        field = field.substr(0, field.find('='));
        bound.insert(field);
        json param = {{"name", field}, {"in", "path"}, {"required", true}};
        // A variable that matches no scalar field of the request, or a method without a request
        // type, falls back to a plain string.
        const cinternal::TypeInfo* type = FieldTypeAt(request, field);
        json schema = type != nullptr && Document::IsScalar(*type) ? doc.Schema(*type)
                                                                   : json{{"type", "string"}};
        // In OpenAPI 2.0 only a body parameter has a "schema"; the others hold type and format
        // directly.
        for (auto& [k, v] : schema.items()) param[k] = v;
        parameters.push_back(std::move(param));
      }
      if (!rule.body.empty()) {
        json schema = json::object();
        if (rule.body == "*") {
          if (request) schema = doc.Schema(*request);
        } else if (const auto* type = FieldTypeAt(request, rule.body)) {
          schema = doc.Schema(*type);
          // A field sent as the body must not be offered again as query parameters, so it is bound
          // before those are collected.
          bound.insert(std::string(rule.body));
        }
        parameters.push_back({{"name", rule.body == "*" ? "body" : std::string(rule.body)},
                              {"in", "body"},
                              {"required", true},
                              {"schema", std::move(schema)}});
      }
      // With body "*" the whole request travels in the body and nothing remains for the query.
      if (rule.body != "*" && request != nullptr && request->kind == cinternal::Kind::kRecord) {
        std::set<const void*> seen;
        doc.QueryParameters(request->table(), "", 1, bound, seen, parameters);
      }
      if (!parameters.empty()) op["parameters"] = std::move(parameters);

      json ok = response ? doc.Schema(*response) : json{{"type", "object"}};
      // Only calls that stream their answers get the result/error wrapper; a client stream ends in
      // one plain message.
      const bool stream = info.kind == grpc::StreamKind::kServerStream ||
                          info.kind == grpc::StreamKind::kBidiStream;
      if (stream) {
        ok = {{"type", "object"},
              {"title", "Stream result of " + std::string(info.Name())},
              {"properties",
               {{"result", ok},
                {"error", {{"$ref", std::string("#/definitions/") + kErrorDefinition}}}}}};
      }
      op["responses"] = {
          {"200",
           {{"description",
             stream ? "A successful response.(streaming responses)" : "A successful response."},
            {"schema", ok}}},
          {"default",
           {{"description", "An unexpected error response."},
            {"schema", {{"$ref", std::string("#/definitions/") + kErrorDefinition}}}}}};
      // Routes that share a path but differ in verb end up under the same path entry.
      paths[std::string(rule.path)][VerbLower(rule.verb)] = std::move(op);
    }
  }
  json out = {{"swagger", "2.0"},
              {"info",
               {{"description", "Description of all APIs"},
                {"title", "Consolidate Services"},
                {"version", "version not set"}}},
              {"consumes", {"application/json"}},
              {"produces", {"application/json"}},
              {"paths", std::move(paths)},
              {"definitions", doc.TakeDefinitions()}};
  // nlohmann::json keeps object keys sorted, so the same method table gives the same text each
  // time.
  return out.dump(2);
}

}  // namespace vuvedu::server
