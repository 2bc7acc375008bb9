/*
 * Maps Kubernetes object and list metadata to JSON keys and protobuf numbers, and looks up single
 * labels and annotations. The tables are local statics, built on first use and then shared by
 * reference.
 */
#include "pkg/apis/meta/v1/object_meta.h"

namespace vuvedu::metav1 {

using codec::Field;

const codec::Table<OwnerReference>& OwnerReference::CodecTable() {
  using R = OwnerReference;
  // The numbers follow the Kubernetes schema and not the row order; renumbering them in sequence
  // would break exchange with it. Always marks the four keys that are written even when empty,
  // while the two optional flags can be left out.
  static const codec::Table<R> table("OwnerReference", {
      Field("apiVersion", 5, &R::api_version).Always(),
      Field("kind", 1, &R::kind).Always(),
      Field("name", 3, &R::name).Always(),
      Field("uid", 4, &R::uid).Always(),
      Field("controller", 6, &R::controller),
      Field("blockOwnerDeletion", 7, &R::block_owner_deletion),
  });
  return table;
}

const codec::Table<ManagedFieldsEntry>& ManagedFieldsEntry::CodecTable() {
  using R = ManagedFieldsEntry;
  // Number 5 is skipped on purpose to stay with the Kubernetes numbering.
  static const codec::Table<R> table("ManagedFieldsEntry", {
      Field("manager", 1, &R::manager),
      Field("operation", 2, &R::operation),
      Field("apiVersion", 3, &R::api_version),
      Field("time", 4, &R::time),
      Field("fieldsType", 6, &R::fields_type),
      Field("fieldsV1", 7, &R::fields_v1),
      Field("subresource", 8, &R::subresource),
  });
  return table;
}

const codec::Table<ObjectMeta>& ObjectMeta::CodecTable() {
  using R = ObjectMeta;
  // Numbers 15 and 16 are unused here, so managedFields must stay at 17.
  static const codec::Table<R> table("ObjectMeta", {
      Field("name", 1, &R::name),
      Field("generateName", 2, &R::generate_name),
      Field("namespace", 3, &R::namespace_),
      Field("selfLink", 4, &R::self_link),
      Field("uid", 5, &R::uid),
      Field("resourceVersion", 6, &R::resource_version),
      Field("generation", 7, &R::generation),
      Field("creationTimestamp", 8, &R::creation_timestamp),
      Field("deletionTimestamp", 9, &R::deletion_timestamp),
      Field("deletionGracePeriodSeconds", 10, &R::deletion_grace_period_seconds),
      Field("labels", 11, &R::labels),
      Field("annotations", 12, &R::annotations),
      Field("ownerReferences", 13, &R::owner_references),
      Field("finalizers", 14, &R::finalizers),
      Field("managedFields", 17, &R::managed_fields),
  });
  return table;
}

// Returns a copy. An absent key and an empty value look the same, so search the map directly where
// that matters.
std::string ObjectMeta::GetAnnotation(const std::string& key) const {
  auto it = annotations.find(key);
  return it == annotations.end() ? std::string() : it->second;
}

std::string ObjectMeta::GetLabel(const std::string& key) const {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

const codec::Table<ListMeta>& ListMeta::CodecTable() {
  using R = ListMeta;
  // The member is continue_ because continue is a C++ keyword; the JSON key has no underscore.
  static const codec::Table<R> table("ListMeta", {
      Field("selfLink", 1, &R::self_link),
      Field("resourceVersion", 2, &R::resource_version),
      Field("continue", 3, &R::continue_),
      Field("remainingItemCount", 4, &R::remaining_item_count),
  });
  return table;
}

}  // namespace vuvedu::metav1
