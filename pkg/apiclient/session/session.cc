/*
 * Supplies the codec tables for the session messages, mapping the names and numbers of fields to
 * struct members. Each table is a function-local static, created on first request and then reused
 * by reference for the rest of the program. Two of the messages have no fields, and their tables
 * are built from empty lists.
 */
#include "pkg/apiclient/session/session.h"

namespace vuvedu::apiclient::session {

using codec::Field;

const codec::Table<SessionCreateRequest>& SessionCreateRequest::CodecTable() {
  // Here token has number 3, while in SessionResponse it is number 1; the numbers count within one
  // message only.
  static const codec::Table<SessionCreateRequest> table("SessionCreateRequest", {
      Field("username", 1, &SessionCreateRequest::username),
      Field("password", 2, &SessionCreateRequest::password),
      Field("token", 3, &SessionCreateRequest::token),
  });
  return table;
}

const codec::Table<SessionDeleteRequest>& SessionDeleteRequest::CodecTable() {
  // An empty list with a stated element type, because a bare {} would leave the constructor
  // argument open to another reading.
  static const codec::Table<SessionDeleteRequest> table("SessionDeleteRequest", std::initializer_list<codec::FieldSpec<SessionDeleteRequest>>{});
  return table;
}

const codec::Table<SessionResponse>& SessionResponse::CodecTable() {
  static const codec::Table<SessionResponse> table("SessionResponse", {
      Field("token", 1, &SessionResponse::token),
  });
  return table;
}

const codec::Table<GetUserInfoRequest>& GetUserInfoRequest::CodecTable() {
  static const codec::Table<GetUserInfoRequest> table("GetUserInfoRequest", std::initializer_list<codec::FieldSpec<GetUserInfoRequest>>{});
  return table;
}

const codec::Table<GetUserInfoResponse>& GetUserInfoResponse::CodecTable() {
  // The entry iss keeps its short spelling in both places; groups is the only repeated field.
  static const codec::Table<GetUserInfoResponse> table("GetUserInfoResponse", {
      Field("loggedIn", 1, &GetUserInfoResponse::logged_in),
      Field("username", 2, &GetUserInfoResponse::username),
      Field("iss", 3, &GetUserInfoResponse::iss),
      Field("groups", 4, &GetUserInfoResponse::groups),
  });
  return table;
}

}  // namespace vuvedu::apiclient::session
