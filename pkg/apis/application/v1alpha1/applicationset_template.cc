/*
 * Describes the application template and its metadata to the codec as static tables, where an
 * entry ties an encoded name and a field number to the struct member that holds the value.
 */
#include "pkg/apis/application/v1alpha1/applicationset_template.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;

const codec::Table<ApplicationSetTemplateMeta>& ApplicationSetTemplateMeta::CodecTable() {
  using T = ApplicationSetTemplateMeta;
  static const codec::Table<T> table(
      "ApplicationSetTemplateMeta",
      {Field("name", 1, &T::name), Field("namespace", 2, &T::namespace_),
       Field("labels", 3, &T::labels), Field("annotations", 4, &T::annotations),
       Field("finalizers", 5, &T::finalizers)});
  return table;
}

const codec::Table<ApplicationSetTemplate>& ApplicationSetTemplate::CodecTable() {
  using T = ApplicationSetTemplate;
  // Built on the first call and shared afterwards, so the returned reference outlives the call.
  static const codec::Table<T> table(
      "ApplicationSetTemplate",
      {Field("metadata", 1, &T::metadata).Always(), Field("spec", 2, &T::spec).Always()});
  return table;
}

}  // namespace vuvedu::application::v1alpha1
