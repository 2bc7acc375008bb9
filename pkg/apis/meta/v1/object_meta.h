// Kubernetes object and list metadata, as the Kubernetes API machinery defines them.
//
// Every resource record of the system embeds `ObjectMeta` as `metadata` (protobuf field 1) and
// every list embeds `ListMeta`. The JSON keys, omission rules and protobuf numbers are those of
// Kubernetes, so the records travel unchanged between the API, the cluster and the CLI:
//
//   struct Widget {
//     std::string api_version, kind;      // JSON only: codec::Field("apiVersion", 0, ...)
//     metav1::ObjectMeta metadata;         // codec::Field("metadata", 1, &Widget::metadata)
//     ...
//   };
//
// Namespace: vuvedu::metav1 (folder pkg/apis/meta/v1).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"

namespace vuvedu::metav1 {

using Time = codec::Time;

// A link from an object to the object that owns it.
// Protobuf: kind 1, name 3, uid 4, apiVersion 5, controller 6, blockOwnerDeletion 7.
struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  bool operator==(const OwnerReference&) const = default;
  static const codec::Table<OwnerReference>& CodecTable();
};

// One field manager's record of the fields it set.
// Protobuf: manager 1, operation 2, apiVersion 3, time 4, fieldsType 6, fieldsV1 7,
// subresource 8.
struct ManagedFieldsEntry {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::optional<Time> time;
  std::string fields_type;                 // "FieldsV1"
  std::optional<codec::RawJSON> fields_v1;  // the field set as JSON
  std::string subresource;

  bool operator==(const ManagedFieldsEntry&) const = default;
  static const codec::Table<ManagedFieldsEntry>& CodecTable();
};

// Object metadata. Protobuf: name 1, generateName 2, namespace 3, selfLink 4, uid 5,
// resourceVersion 6, generation 7, creationTimestamp 8, deletionTimestamp 9,
// deletionGracePeriodSeconds 10, labels 11, annotations 12, ownerReferences 13, finalizers 14,
// managedFields 17. In JSON every key is omitted when empty except `creationTimestamp`, which is
// written as null when unset.
struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string self_link;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  Time creation_timestamp;
  std::optional<Time> deletion_timestamp;
  std::optional<int64_t> deletion_grace_period_seconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;
  std::vector<std::string> finalizers;
  std::vector<ManagedFieldsEntry> managed_fields;

  // The annotation's value, or empty text when absent.
  std::string GetAnnotation(const std::string& key) const;
  // The label's value, or empty text when absent.
  std::string GetLabel(const std::string& key) const;

  bool operator==(const ObjectMeta&) const = default;
  static const codec::Table<ObjectMeta>& CodecTable();
};

// List metadata. Protobuf: selfLink 1, resourceVersion 2, continue 3, remainingItemCount 4.
struct ListMeta {
  std::string self_link;
  std::string resource_version;
  std::string continue_;
  std::optional<int64_t> remaining_item_count;

  bool operator==(const ListMeta&) const = default;
  static const codec::Table<ListMeta>& CodecTable();
};

}  // namespace vuvedu::metav1
