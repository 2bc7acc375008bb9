// Kubernetes object machinery shared by the typed API records.
//
// A typed record (VuveDU, ManagedEntity, Project, ...) derives from `Object`: it carries the type
// header (apiVersion, kind) and the standard object metadata, and knows its own group, version
// and kind and its JSON form. Lists derive from `ObjectList`. A `Scheme` is the registry of the
// kinds a client may read and write, with the REST resource name and scope of each:
//
//   Scheme scheme;
//   AddToScheme(scheme);                       // the instance API's kinds
//   VuveDU instance;
//   auto mapping = scheme.MappingFor(instance);   // {"vuvedus", namespaced}
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/json_fields.h"
#include "util/errors/errors.h"

namespace vuvedu::api::v1alpha1 {

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  // "group/version", or "version" for the core group.
  std::string APIVersion() const;
  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

// Standard object metadata. Timestamps are kept as their RFC 3339 text.
struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string self_link;
  std::string uid;
  std::string resource_version;
  std::int64_t generation = 0;
  std::string creation_timestamp;
  std::string deletion_timestamp;
  std::optional<std::int64_t> deletion_grace_period_seconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  nlohmann::json owner_references;  // list, kept as read
  std::vector<std::string> finalizers;
  nlohmann::json managed_fields;  // list, kept as read
};

struct ListMeta {
  std::string self_link;
  std::string resource_version;
  std::string continue_;
  std::optional<std::int64_t> remaining_item_count;
};

// The standard condition record.
struct Condition {
  std::string type;
  std::string status;
  std::int64_t observed_generation = 0;
  std::string last_transition_time;
  std::string reason;
  std::string message;
};

// A reference to a secret by name and namespace.
struct SecretReference {
  std::string name;
  std::string namespace_;
};

template <typename J>
void to_json(J& j, const ObjectMeta& m);
void from_json(const nlohmann::json& j, ObjectMeta& m);
template <typename J>
void to_json(J& j, const ListMeta& m);
void from_json(const nlohmann::json& j, ListMeta& m);
template <typename J>
void to_json(J& j, const Condition& c);
void from_json(const nlohmann::json& j, Condition& c);
template <typename J>
void to_json(J& j, const SecretReference& r);
void from_json(const nlohmann::json& j, SecretReference& r);

// A typed Kubernetes object.
class Object {
 public:
  virtual ~Object() = default;

  // The kind this C++ type stands for (independent of the type header's current text).
  virtual GroupVersionKind GVK() const = 0;
  // The name of the C++ type as messages show it ("*v1alpha1.VuveDU").
  virtual std::string TypeName() const = 0;
  // The whole JSON form in declaration order, type header included when set.
  virtual nlohmann::ordered_json ToJSON() const = 0;
  // Replaces the record with the decoded JSON form; fails on a value of the wrong shape.
  errors::Status FromJSON(const nlohmann::json& value);

  std::string api_version;
  std::string kind;
  ObjectMeta metadata;

 protected:
  // Decodes the fields below the metadata; may throw nlohmann exceptions.
  virtual void DecodeBody(const nlohmann::json& value) = 0;
  // The type header and metadata.
  nlohmann::ordered_json HeaderJSON() const;
};

// A typed Kubernetes list.
class ObjectList {
 public:
  virtual ~ObjectList() = default;
  // The list kind ("VuveDUList").
  virtual GroupVersionKind GVK() const = 0;
  virtual std::string TypeName() const = 0;
  virtual nlohmann::ordered_json ToJSON() const = 0;
  errors::Status FromJSON(const nlohmann::json& value);

  std::string api_version;
  std::string kind;
  ListMeta metadata;

 protected:
  virtual void DecodeItems(const nlohmann::json& items) = 0;
  nlohmann::ordered_json HeaderJSON() const;
};

// A list of one typed kind.
template <typename T, const char* kListKind, const char* kTypeName>
class TypedList : public ObjectList {
 public:
  std::vector<T> items;

  GroupVersionKind GVK() const override {
    GroupVersionKind gvk = T().GVK();
    gvk.kind = kListKind;
    return gvk;
  }
  std::string TypeName() const override { return kTypeName; }
  nlohmann::ordered_json ToJSON() const override {
    nlohmann::ordered_json j = HeaderJSON();
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& item : items) j["items"].push_back(item.ToJSON());
    return j;
  }

 protected:
  void DecodeItems(const nlohmann::json& list) override {
    items.clear();
    size_t index = 0;
    for (const auto& value : list) {
      T item;
      if (auto st = item.FromJSON(value); !st) {
        throw fields::FieldError(fmt::format("items[{}]", index), st.error().message());
      }
      items.push_back(std::move(item));
      ++index;
    }
  }
};

// How a kind is reached over REST.
struct RESTMapping {
  GroupVersionKind gvk;
  std::string resource;  // plural, lower case ("vuvedus")
  bool namespaced = true;
};

// The registry of kinds a client may read and write.
class Scheme {
 public:
  // Registers a kind and its list kind (the kind's name followed by "List").
  void AddKnownType(const GroupVersionKind& gvk, std::string resource, bool namespaced);
  bool Recognizes(const GroupVersionKind& gvk) const;
  // The mapping of a registered kind or list kind; fails with "no kind %q is registered for
  // version %q in scheme" for others.
  errors::Result<RESTMapping> MappingFor(const GroupVersionKind& gvk) const;

 private:
  std::map<GroupVersionKind, RESTMapping> kinds_;
};

}  // namespace vuvedu::api::v1alpha1
