/*
 * Ties each message struct of the application set service to its field table, which gives every
 * field a name, a number and the member that stores it. The codec uses such a table to turn a
 * message into protobuf or JSON and back, so both encodings follow from one list. Each table is a
 * function-local static: it is built on the first call, once even when threads race, and the
 * returned reference stays valid afterwards.
 */
#include "pkg/apiclient/applicationset/applicationset.h"

namespace vuvedu::apiclient::applicationset {

using codec::Field;

// The numbers identify fields on the wire and the names do so in JSON, so changing either breaks
// peers that use the old one. Reordering the struct members is harmless here, since each row
// points at its member.
const codec::Table<ApplicationSetGetQuery>& ApplicationSetGetQuery::CodecTable() {
  static const codec::Table<ApplicationSetGetQuery> table("ApplicationSetGetQuery", {
      Field("name", 1, &ApplicationSetGetQuery::name),
      Field("appsetNamespace", 2, &ApplicationSetGetQuery::appset_namespace),
  });
  return table;
}

// Numbers belong to one message only: projects is 1 here but 2 in the watch query, so the bytes of
// one query cannot be read as the other.
const codec::Table<ApplicationSetListQuery>& ApplicationSetListQuery::CodecTable() {
  static const codec::Table<ApplicationSetListQuery> table("ApplicationSetListQuery", {
      Field("projects", 1, &ApplicationSetListQuery::projects),
      Field("selector", 2, &ApplicationSetListQuery::selector),
      Field("appsetNamespace", 3, &ApplicationSetListQuery::appset_namespace),
  });
  return table;
}

// The namespace key is spelled appSetNamespace here, with a capital S, unlike appsetNamespace in
// the other queries. JSON callers have to use the spelling of the message they send.
const codec::Table<ApplicationSetWatchQuery>& ApplicationSetWatchQuery::CodecTable() {
  static const codec::Table<ApplicationSetWatchQuery> table("ApplicationSetWatchQuery", {
      Field("name", 1, &ApplicationSetWatchQuery::name),
      Field("projects", 2, &ApplicationSetWatchQuery::projects),
      Field("selector", 3, &ApplicationSetWatchQuery::selector),
      Field("appSetNamespace", 4, &ApplicationSetWatchQuery::app_set_namespace),
      Field("resourceVersion", 5, &ApplicationSetWatchQuery::resource_version),
  });
  return table;
}

// A message without fields still needs a table to be encoded. The list type is written out because
// an empty list has no row that would show its element type.
const codec::Table<ApplicationSetResponse>& ApplicationSetResponse::CodecTable() {
  static const codec::Table<ApplicationSetResponse> table("ApplicationSetResponse", std::initializer_list<codec::FieldSpec<ApplicationSetResponse>>{});
  return table;
}

// The name applicationset is also the body of the kCreate route in the header, so the two must be
// changed together.
const codec::Table<ApplicationSetCreateRequest>& ApplicationSetCreateRequest::CodecTable() {
  static const codec::Table<ApplicationSetCreateRequest> table("ApplicationSetCreateRequest", {
      Field("applicationset", 1, &ApplicationSetCreateRequest::applicationset),
      Field("upsert", 2, &ApplicationSetCreateRequest::upsert),
      Field("dryRun", 3, &ApplicationSetCreateRequest::dry_run),
  });
  return table;
}

const codec::Table<ApplicationSetDeleteRequest>& ApplicationSetDeleteRequest::CodecTable() {
  static const codec::Table<ApplicationSetDeleteRequest> table("ApplicationSetDeleteRequest", {
      Field("name", 1, &ApplicationSetDeleteRequest::name),
      Field("appsetNamespace", 2, &ApplicationSetDeleteRequest::appset_namespace),
  });
  return table;
}

const codec::Table<ApplicationSetTreeQuery>& ApplicationSetTreeQuery::CodecTable() {
  static const codec::Table<ApplicationSetTreeQuery> table("ApplicationSetTreeQuery", {
      Field("name", 1, &ApplicationSetTreeQuery::name),
      Field("appsetNamespace", 2, &ApplicationSetTreeQuery::appset_namespace),
  });
  return table;
}

// The key is applicationSet here, while the create request spells the same kind of field
// applicationset.
const codec::Table<ApplicationSetGenerateRequest>& ApplicationSetGenerateRequest::CodecTable() {
  static const codec::Table<ApplicationSetGenerateRequest> table("ApplicationSetGenerateRequest", {
      Field("applicationSet", 1, &ApplicationSetGenerateRequest::application_set),
  });
  return table;
}

const codec::Table<ApplicationSetGenerateResponse>& ApplicationSetGenerateResponse::CodecTable() {
  static const codec::Table<ApplicationSetGenerateResponse> table("ApplicationSetGenerateResponse", {
      Field("applications", 1, &ApplicationSetGenerateResponse::applications),
  });
  return table;
}

}  // namespace vuvedu::apiclient::applicationset
