/*
 * Gives each request and response struct of the matching header a table that pairs a field's name
 * and number with a pointer to the member holding it. Each CodecTable() builds its table in a
 * function-local static on the first call and returns a reference to that same object afterwards.
 * Calls may therefore come in any order, and concurrent first calls still build the table once.
 */
#include "pkg/apiclient/repocreds/repocreds.h"

namespace vuvedu::apiclient::repocreds {

using codec::Field;

const codec::Table<RepoCredsQuery>& RepoCredsQuery::CodecTable() {
  static const codec::Table<RepoCredsQuery> table("RepoCredsQuery", {
      Field("url", 1, &RepoCredsQuery::url),
  });
  return table;
}

const codec::Table<RepoCredsDeleteRequest>& RepoCredsDeleteRequest::CodecTable() {
  static const codec::Table<RepoCredsDeleteRequest> table("RepoCredsDeleteRequest", {
      Field("url", 1, &RepoCredsDeleteRequest::url),
  });
  return table;
}

const codec::Table<RepoCredsResponse>& RepoCredsResponse::CodecTable() {
  // With no fields to list, the empty list is spelled out with its element type, since a bare {}
  // has none and could match a different constructor parameter.
  static const codec::Table<RepoCredsResponse> table("RepoCredsResponse", std::initializer_list<codec::FieldSpec<RepoCredsResponse>>{});
  return table;
}

const codec::Table<RepoCredsCreateRequest>& RepoCredsCreateRequest::CodecTable() {
  static const codec::Table<RepoCredsCreateRequest> table("RepoCredsCreateRequest", {
      Field("creds", 1, &RepoCredsCreateRequest::creds),
      Field("upsert", 2, &RepoCredsCreateRequest::upsert),
  });
  return table;
}

const codec::Table<RepoCredsUpdateRequest>& RepoCredsUpdateRequest::CodecTable() {
  static const codec::Table<RepoCredsUpdateRequest> table("RepoCredsUpdateRequest", {
      Field("creds", 1, &RepoCredsUpdateRequest::creds),
  });
  return table;
}

}  // namespace vuvedu::apiclient::repocreds
