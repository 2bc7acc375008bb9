/*
 * Describes the destination, info and ignore-difference records to the codec, one table for each
 * type. An entry ties a field name and number to a struct member, and each table is built on the
 * first call and shared afterwards.
 */
#include "pkg/apis/application/v1alpha1/destination.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Table;

const Table<ApplicationDestination>& ApplicationDestination::CodecTable() {
  using R = ApplicationDestination;
  static const Table<R> table("ApplicationDestination", {
      Field("server", 1, &R::server),
      Field("namespace", 2, &R::namespace_),
      Field("name", 3, &R::name),
  });
  return table;
}

const Table<Info>& Info::CodecTable() {
  static const Table<Info> table("Info", {
      Field("name", 1, &Info::name).Always(),
      Field("value", 2, &Info::value).Always(),
  });
  return table;
}

const Table<ResourceIgnoreDifferences>& ResourceIgnoreDifferences::CodecTable() {
  using R = ResourceIgnoreDifferences;
  // Only the kind is marked Always. Names are spelled out because they differ from the members, as
  // with "namespace" and namespace_.
  static const Table<R> table("ResourceIgnoreDifferences", {
      Field("group", 1, &R::group),
      Field("kind", 2, &R::kind).Always(),
      Field("name", 3, &R::name),
      Field("namespace", 4, &R::namespace_),
      Field("jsonPointers", 5, &R::json_pointers),
      Field("jqPathExpressions", 6, &R::jq_path_expressions),
      Field("managedFieldsManagers", 7, &R::managed_fields_managers),
  });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
