/*
 * Binds the members of the GnuPG key messages to named and numbered codec fields. Each CodecTable
 * builds its table on the first call and returns a reference to the same object afterwards; the
 * table is a function-local static, whose initialisation C++ makes thread-safe.
 */
#include "pkg/apiclient/gpgkey/gpgkey.h"

namespace vuvedu::apiclient::gpgkey {

using codec::Field;

const codec::Table<GnuPGPublicKeyQuery>& GnuPGPublicKeyQuery::CodecTable() {
  // The field is named "keyID" although the member is key_id; kGet's path spells it the same way,
  // as {keyID}.
  static const codec::Table<GnuPGPublicKeyQuery> table("GnuPGPublicKeyQuery", {
      Field("keyID", 1, &GnuPGPublicKeyQuery::key_id),
  });
  return table;
}

const codec::Table<GnuPGPublicKeyCreateRequest>& GnuPGPublicKeyCreateRequest::CodecTable() {
  static const codec::Table<GnuPGPublicKeyCreateRequest> table("GnuPGPublicKeyCreateRequest", {
      Field("publickey", 1, &GnuPGPublicKeyCreateRequest::publickey),
      Field("upsert", 2, &GnuPGPublicKeyCreateRequest::upsert),
  });
  return table;
}

const codec::Table<GnuPGPublicKeyCreateResponse>& GnuPGPublicKeyCreateResponse::CodecTable() {
  static const codec::Table<GnuPGPublicKeyCreateResponse> table("GnuPGPublicKeyCreateResponse", {
      Field("created", 1, &GnuPGPublicKeyCreateResponse::created),
      Field("skipped", 2, &GnuPGPublicKeyCreateResponse::skipped),
  });
  return table;
}

const codec::Table<GnuPGPublicKeyResponse>& GnuPGPublicKeyResponse::CodecTable() {
  // The message has no fields, so the list is empty and its element type is spelled out.
  static const codec::Table<GnuPGPublicKeyResponse> table("GnuPGPublicKeyResponse", std::initializer_list<codec::FieldSpec<GnuPGPublicKeyResponse>>{});
  return table;
}

}  // namespace vuvedu::apiclient::gpgkey
