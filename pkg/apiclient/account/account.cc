/*
 * Binds each account API message to a codec table, whose entries pair a field name and number with
 * the struct member that holds the value. Each CodecTable() builds its table on the first call and
 * returns a reference to that same object from then on, so callers can keep the reference while
 * the program runs. Within a message the numbers start at 1 and none repeats.
 */
#include "pkg/apiclient/account/account.h"

namespace vuvedu::apiclient::account {

using codec::Field;

const codec::Table<UpdatePasswordRequest>& UpdatePasswordRequest::CodecTable() {
  // C++ initializes a local static once even when several threads make the first call together, so
  // no lock is needed. The entries hold pointers to members, not to an object, so one table serves
  // every instance of the message.
  static const codec::Table<UpdatePasswordRequest> table("UpdatePasswordRequest", {
      Field("newPassword", 1, &UpdatePasswordRequest::new_password),
      Field("currentPassword", 2, &UpdatePasswordRequest::current_password),
      Field("name", 3, &UpdatePasswordRequest::name),
  });
  return table;
}

const codec::Table<UpdatePasswordResponse>& UpdatePasswordResponse::CodecTable() {
  // A bare {} carries no element type, so the empty list is typed explicitly. The message has a
  // table but no fields.
  static const codec::Table<UpdatePasswordResponse> table("UpdatePasswordResponse", std::initializer_list<codec::FieldSpec<UpdatePasswordResponse>>{});
  return table;
}

const codec::Table<CanIRequest>& CanIRequest::CodecTable() {
  static const codec::Table<CanIRequest> table("CanIRequest", {
      Field("resource", 1, &CanIRequest::resource),
      Field("action", 2, &CanIRequest::action),
      Field("subresource", 3, &CanIRequest::subresource),
  });
  return table;
}

const codec::Table<CanIResponse>& CanIResponse::CodecTable() {
  static const codec::Table<CanIResponse> table("CanIResponse", {
      Field("value", 1, &CanIResponse::value),
  });
  return table;
}

const codec::Table<GetAccountRequest>& GetAccountRequest::CodecTable() {
  static const codec::Table<GetAccountRequest> table("GetAccountRequest", {
      Field("name", 1, &GetAccountRequest::name),
  });
  return table;
}

const codec::Table<Token>& Token::CodecTable() {
  static const codec::Table<Token> table("Token", {
      Field("id", 1, &Token::id),
      Field("issuedAt", 2, &Token::issued_at),
      Field("expiresAt", 3, &Token::expires_at),
  });
  return table;
}

const codec::Table<Account>& Account::CodecTable() {
  static const codec::Table<Account> table("Account", {
      Field("name", 1, &Account::name),
      Field("enabled", 2, &Account::enabled),
      Field("capabilities", 3, &Account::capabilities),
      Field("tokens", 4, &Account::tokens),
  });
  return table;
}

const codec::Table<AccountsList>& AccountsList::CodecTable() {
  static const codec::Table<AccountsList> table("AccountsList", {
      Field("items", 1, &AccountsList::items),
  });
  return table;
}

const codec::Table<TokensList>& TokensList::CodecTable() {
  static const codec::Table<TokensList> table("TokensList", {
      Field("items", 1, &TokensList::items),
  });
  return table;
}

const codec::Table<CreateTokenRequest>& CreateTokenRequest::CodecTable() {
  // The listed name is a literal, separate from the C++ member: "expiresIn" is bound to
  // expires_in, so renaming the member does not change the name in the table.
  static const codec::Table<CreateTokenRequest> table("CreateTokenRequest", {
      Field("name", 1, &CreateTokenRequest::name),
      Field("expiresIn", 2, &CreateTokenRequest::expires_in),
      Field("id", 3, &CreateTokenRequest::id),
  });
  return table;
}

const codec::Table<CreateTokenResponse>& CreateTokenResponse::CodecTable() {
  static const codec::Table<CreateTokenResponse> table("CreateTokenResponse", {
      Field("token", 1, &CreateTokenResponse::token),
  });
  return table;
}

const codec::Table<DeleteTokenRequest>& DeleteTokenRequest::CodecTable() {
  static const codec::Table<DeleteTokenRequest> table("DeleteTokenRequest", {
      Field("name", 1, &DeleteTokenRequest::name),
      Field("id", 2, &DeleteTokenRequest::id),
  });
  return table;
}

const codec::Table<ListAccountRequest>& ListAccountRequest::CodecTable() {
  static const codec::Table<ListAccountRequest> table("ListAccountRequest", std::initializer_list<codec::FieldSpec<ListAccountRequest>>{});
  return table;
}

const codec::Table<EmptyResponse>& EmptyResponse::CodecTable() {
  static const codec::Table<EmptyResponse> table("EmptyResponse", std::initializer_list<codec::FieldSpec<EmptyResponse>>{});
  return table;
}

}  // namespace vuvedu::apiclient::account
