/*
 * Decodes and encodes what typed Kubernetes objects and lists have in common, and keeps the
 * registry that maps a kind to its REST resource. FromJSON on either base class goes through
 * DecodeTyped, which reads the header and metadata, runs a callback into the derived class, and
 * turns field and JSON exceptions into an error status. In the other direction, derived ToJSON
 * methods start from HeaderJSON and add their own keys. The metadata and condition converters also
 * serve the record files, through the instantiations at the end.
 */
#include "api/v1alpha1/meta.h"

#include "api/v1alpha1/json_fields.h"

namespace vuvedu::api::v1alpha1 {

using nlohmann::json;
using namespace fields;

std::string GroupVersionKind::APIVersion() const {
  return group.empty() ? version : group + "/" + version;
}

template <typename J>
void to_json(J& j, const ObjectMeta& m) {
  j = J::object();
  PutOmit(j, "name", m.name);
  PutOmit(j, "generateName", m.generate_name);
  PutOmit(j, "namespace", m.namespace_);
  PutOmit(j, "selfLink", m.self_link);
  PutOmit(j, "uid", m.uid);
  PutOmit(j, "resourceVersion", m.resource_version);
  PutOmit(j, "generation", m.generation);
  // creationTimestamp is written as null when unset, as the Kubernetes types do.
  if (m.creation_timestamp.empty()) {
    j["creationTimestamp"] = nullptr;
  } else {
    j["creationTimestamp"] = m.creation_timestamp;
  }
  PutOmit(j, "deletionTimestamp", m.deletion_timestamp);
  // PutOpt because 0 has a meaning of its own, deletion without delay, and must not be dropped.
  PutOpt(j, "deletionGracePeriodSeconds", m.deletion_grace_period_seconds);
  PutOmit(j, "labels", m.labels);
  PutOmit(j, "annotations", m.annotations);
  // A raw JSON value: IsEmptyValue drops it when it is null, which is its default, or an empty
  // list.
  PutOmit(j, "ownerReferences", m.owner_references);
  PutOmit(j, "finalizers", m.finalizers);
  PutOmit(j, "managedFields", m.managed_fields);
}

void from_json(const json& j, ObjectMeta& m) {
  // Clears what an earlier decode left, since Get skips absent and null keys. A null
  // creationTimestamp thus reads as "" and is written as null again.
  m = ObjectMeta{};
  Get(j, "name", m.name);
  Get(j, "generateName", m.generate_name);
  Get(j, "namespace", m.namespace_);
  Get(j, "selfLink", m.self_link);
  Get(j, "uid", m.uid);
  Get(j, "resourceVersion", m.resource_version);
  Get(j, "generation", m.generation);
  Get(j, "creationTimestamp", m.creation_timestamp);
  Get(j, "deletionTimestamp", m.deletion_timestamp);
  Get(j, "deletionGracePeriodSeconds", m.deletion_grace_period_seconds);
  Get(j, "labels", m.labels);
  Get(j, "annotations", m.annotations);
  Get(j, "ownerReferences", m.owner_references);
  Get(j, "finalizers", m.finalizers);
  Get(j, "managedFields", m.managed_fields);
}

template <typename J>
void to_json(J& j, const ListMeta& m) {
  j = J::object();
  PutOmit(j, "selfLink", m.self_link);
  PutOmit(j, "resourceVersion", m.resource_version);
  PutOmit(j, "continue", m.continue_);
  PutOpt(j, "remainingItemCount", m.remaining_item_count);
}

void from_json(const json& j, ListMeta& m) {
  m = ListMeta{};
  Get(j, "selfLink", m.self_link);
  Get(j, "resourceVersion", m.resource_version);
  Get(j, "continue", m.continue_);
  Get(j, "remainingItemCount", m.remaining_item_count);
}

template <typename J>
void to_json(J& j, const Condition& c) {
  j = J::object();
  Put(j, "type", c.type);
  Put(j, "status", c.status);
  PutOmit(j, "observedGeneration", c.observed_generation);
  // Both arms are wrapped in J because nullptr and a string have no common type for the
  // conditional.
  Put(j, "lastTransitionTime",
      c.last_transition_time.empty() ? J(nullptr) : J(c.last_transition_time));
  // An empty reason or message is still written; in this record just observedGeneration can be
  // left out.
  Put(j, "reason", c.reason);
  Put(j, "message", c.message);
}

void from_json(const json& j, Condition& c) {
  c = Condition{};
  Get(j, "type", c.type);
  Get(j, "status", c.status);
  Get(j, "observedGeneration", c.observed_generation);
  Get(j, "lastTransitionTime", c.last_transition_time);
  Get(j, "reason", c.reason);
  Get(j, "message", c.message);
}

template <typename J>
void to_json(J& j, const SecretReference& r) {
  j = J::object();
  PutOmit(j, "name", r.name);
  PutOmit(j, "namespace", r.namespace_);
}

void from_json(const json& j, SecretReference& r) {
  r = SecretReference{};
  Get(j, "name", r.name);
  Get(j, "namespace", r.namespace_);
}

namespace {

// Decodes a typed object or list: the type header and metadata (`Meta`, reset first), then the
// rest through `body`. `type_name` is the record's C++ name ("*v1alpha1.VuveDU") for the
// message about a value that is not an object.
template <typename Meta, typename Body>
errors::Status DecodeTyped(const json& value, const std::string& type_name,
                           std::string& api_version, std::string& kind, Meta& metadata, Body body) {
  try {
    // Checked first because find on a non-object finds nothing: without this, "[1]" would decode
    // as an empty record instead of failing with "expected an object, got array".
    if (!value.is_object()) {
      return errors::Fail("expected an object, got {}", value.type_name());
    }
    api_version.clear();
    kind.clear();
    Get(value, "apiVersion", api_version);
    Get(value, "kind", kind);
    metadata = Meta{};
    Get(value, "metadata", metadata);
    // Runs inside the try so that field and JSON errors from the derived class are caught below.
    // Header and metadata are already replaced by then, so a failure here leaves a partly new
    // record.
    body();
  } catch (const fields::FieldError& e) {
    return errors::Fail("{}", e.what());
  } catch (const json::exception& e) {
    return errors::Fail("{}", fields::TypeErrorReason(e));
  }
  return {};
}

template <typename Meta>
nlohmann::ordered_json TypedHeader(const std::string& api_version, const std::string& kind,
                                   const Meta& metadata) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutOmit(j, "apiVersion", api_version);
  PutOmit(j, "kind", kind);
  // Written without an omission check: an empty ListMeta gives {}, and an unset ObjectMeta still
  // carries its null creationTimestamp.
  j["metadata"] = metadata;
  return j;
}

}  // namespace

errors::Status Object::FromJSON(const json& value) {
  return DecodeTyped(value, TypeName(), api_version, kind, metadata, [&] { DecodeBody(value); });
}

nlohmann::ordered_json Object::HeaderJSON() const {
  return TypedHeader(api_version, kind, metadata);
}

errors::Status ObjectList::FromJSON(const json& value) {
  return DecodeTyped(value, TypeName(), api_version, kind, metadata, [&] {
    // A missing or null "items" decodes as an empty list. TypedList adds the index to an item's
    // error, as in "items[1]: metadata.labels: expected object, got array".
    auto items = value.find("items");
    DecodeItems(items != value.end() && items->is_array() ? *items : json::array());
  });
}

nlohmann::ordered_json ObjectList::HeaderJSON() const {
  return TypedHeader(api_version, kind, metadata);
}

void Scheme::AddKnownType(const GroupVersionKind& gvk, std::string resource, bool namespaced) {
  RESTMapping mapping{gvk, std::move(resource), namespaced};
  // Stores a copy, so the changes to mapping below don't reach this entry. For "VuveDU" the second
  // entry is "VuveDUList", with the same resource and scope.
  kinds_[gvk] = mapping;
  GroupVersionKind list = gvk;
  list.kind += "List";
  mapping.gvk = list;
  kinds_[list] = mapping;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return kinds_.contains(gvk); }

errors::Result<RESTMapping> Scheme::MappingFor(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) {
    return errors::Fail("no kind \"{}\" is registered for version \"{}\" in scheme", gvk.kind,
                        gvk.APIVersion());
  }
  return it->second;
}

// The JSON forms used by other files.
template void to_json<nlohmann::json>(nlohmann::json&, const ObjectMeta&);
// The definitions are in this file alone, so a use from elsewhere with a JSON type not listed here
// fails at link time.
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const ObjectMeta&);
template void to_json<nlohmann::json>(nlohmann::json&, const ListMeta&);
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const ListMeta&);
template void to_json<nlohmann::json>(nlohmann::json&, const Condition&);
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const Condition&);
template void to_json<nlohmann::json>(nlohmann::json&, const SecretReference&);
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const SecretReference&);

}  // namespace vuvedu::api::v1alpha1
