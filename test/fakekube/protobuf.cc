/*
 * Decodes Kubernetes protobuf bodies of the RBAC v1 kinds into the JSON form of the object.
 * DecodeProtobufObject strips the magic prefix, reads the Unknown envelope, and picks a record
 * type by the kind named there; Decode then parses the inner bytes and puts the type back. The
 * structs describe the messages through codec tables that pair a JSON name with a field number and
 * a member, so one table serves both reading protobuf and writing JSON. Input that does not fit
 * gives nullopt.
 */
#include "test/fakekube/protobuf.h"

#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/codec/codec.h"

namespace vuvedu::fakekube {
namespace {

using codec::Field;

// Names the type of the object in the envelope; the inner message does not repeat it.
struct TypeMeta {
  std::string api_version;
  std::string kind;
  bool operator==(const TypeMeta&) const = default;
  static const codec::Table<TypeMeta>& CodecTable() {
    // Built on the first call and shared by later ones, as are the tables of the other structs
    // here.
    static const codec::Table<TypeMeta> table(
        "TypeMeta",
        {Field("apiVersion", 1, &TypeMeta::api_version), Field("kind", 2, &TypeMeta::kind)});
    return table;
  }
};

// The envelope around an object: its type in clear, and the object itself as bytes in `raw`, which
// can be decoded only once the type is known.
struct Unknown {
  TypeMeta type_meta;
  codec::Bytes raw;
  bool operator==(const Unknown&) const = default;
  static const codec::Table<Unknown>& CodecTable() {
    static const codec::Table<Unknown> table(
        "Unknown", {Field("typeMeta", 1, &Unknown::type_meta), Field("raw", 2, &Unknown::raw)});
    return table;
  }
};

// The numbers in the table are the wire contract, while the strings are the JSON keys; changing
// either breaks the match with what clients send or what the store reads.
struct PolicyRule {
  std::vector<std::string> verbs, api_groups, resources, resource_names, non_resource_urls;
  bool operator==(const PolicyRule&) const = default;
  static const codec::Table<PolicyRule>& CodecTable() {
    using R = PolicyRule;
    static const codec::Table<R> table(
        "PolicyRule",
        {Field("verbs", 1, &R::verbs).Always(), Field("apiGroups", 2, &R::api_groups),
         Field("resources", 3, &R::resources), Field("resourceNames", 4, &R::resource_names),
         Field("nonResourceURLs", 5, &R::non_resource_urls)});
    return table;
  }
};

// Used for ClusterRole as well; the kind that ends up in the JSON comes from the envelope.
struct Role {
  metav1::ObjectMeta metadata;
  std::vector<PolicyRule> rules;
  bool operator==(const Role&) const = default;
  static const codec::Table<Role>& CodecTable() {
    static const codec::Table<Role> table(
        "Role", {Field("metadata", 1, &Role::metadata), Field("rules", 2, &Role::rules)});
    return table;
  }
};

struct Subject {
  // The trailing underscore avoids the C++ keyword; the table gives the JSON key as "namespace".
  std::string kind, api_group, name, namespace_;
  bool operator==(const Subject&) const = default;
  static const codec::Table<Subject>& CodecTable() {
    using R = Subject;
    static const codec::Table<R> table(
        "Subject", {Field("kind", 1, &R::kind).Always(), Field("apiGroup", 2, &R::api_group),
                    Field("name", 3, &R::name).Always(), Field("namespace", 4, &R::namespace_)});
    return table;
  }
};

struct RoleRef {
  std::string api_group, kind, name;
  bool operator==(const RoleRef&) const = default;
  static const codec::Table<RoleRef>& CodecTable() {
    using R = RoleRef;
    static const codec::Table<R> table(
        "RoleRef", {Field("apiGroup", 1, &R::api_group).Always(),
                    Field("kind", 2, &R::kind).Always(), Field("name", 3, &R::name).Always()});
    return table;
  }
};

// Also stands for ClusterRoleBinding, which has the same three fields.
struct RoleBinding {
  metav1::ObjectMeta metadata;
  std::vector<Subject> subjects;
  RoleRef role_ref;
  bool operator==(const RoleBinding&) const = default;
  static const codec::Table<RoleBinding>& CodecTable() {
    using R = RoleBinding;
    static const codec::Table<R> table(
        "RoleBinding", {Field("metadata", 1, &R::metadata), Field("subjects", 2, &R::subjects),
                        Field("roleRef", 3, &R::role_ref)});
    return table;
  }
};

// Parses `raw` as a T and returns it as a JSON object with apiVersion and kind from `type`, since
// T's table has neither. Returns nullopt when the bytes do not parse.
template <typename T>
std::optional<nlohmann::json> Decode(std::string_view raw, const TypeMeta& type) {
  auto record = codec::FromProto<T>(raw);
  if (!record) return std::nullopt;
  nlohmann::json object = codec::ToJSONValue(*record);
  object["apiVersion"] = type.api_version;
  object["kind"] = type.kind;
  // Drops a null creationTimestamp so that it looks unset rather than explicitly null. A missing
  // key also reads as null here, and erasing it does nothing.
  if (object.contains("metadata") &&
      object["metadata"].value("creationTimestamp", nlohmann::json()).is_null()) {
    object["metadata"].erase("creationTimestamp");
  }
  return object;
}

}  // namespace

bool IsProtobuf(std::string_view content_type) {
  // Compares the prefix only, so parameters after the media type do not matter.
  return content_type.starts_with("application/vnd.kubernetes.protobuf");
}

std::optional<nlohmann::json> DecodeProtobufObject(std::string_view body) {
  // The length is explicit because the prefix ends in a NUL byte; without it the view would stop
  // at three characters and the NUL would be left in front of the envelope.
  static constexpr std::string_view kMagic("k8s\0", 4);
  if (!body.starts_with(kMagic)) return std::nullopt;
  auto unknown = codec::FromProto<Unknown>(body.substr(kMagic.size()));
  // The group and version are checked before the kind, so a Role of another group or version is
  // not decoded with these tables.
  if (!unknown || unknown->type_meta.api_version != "rbac.authorization.k8s.io/v1")
    return std::nullopt;
  const std::string& kind = unknown->type_meta.kind;
  if (kind == "Role" || kind == "ClusterRole")
    return Decode<Role>(unknown->raw, unknown->type_meta);
  if (kind == "RoleBinding" || kind == "ClusterRoleBinding") {
    return Decode<RoleBinding>(unknown->raw, unknown->type_meta);
  }
  return std::nullopt;
}

}  // namespace vuvedu::fakekube
