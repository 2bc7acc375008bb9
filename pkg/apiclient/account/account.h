// Messages and methods of the account service: local accounts, passwords, API tokens and
// permission questions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::account {

// Travels whole in the body of the PUT to /api/v1/account/password. The path has no variable, so
// over HTTP the account name is read from the body too, unlike in the other account requests.
struct UpdatePasswordRequest {
  std::string new_password{};
  std::string current_password{};
  std::string name{};

  bool operator==(const UpdatePasswordRequest&) const = default;
  static const codec::Table<UpdatePasswordRequest>& CodecTable();
};

// Holds no data: a call that returns without error is the whole answer.
struct UpdatePasswordResponse {
  bool operator==(const UpdatePasswordResponse&) const = default;
  static const codec::Table<UpdatePasswordResponse>& CodecTable();
};

// Over HTTP the fields are cut from the path. The pattern `{subresource=**}` may span several
// segments, so GET /api/v1/account/can-i/applications/get/default/web gives resource
// "applications", action "get" and subresource "default/web".
struct CanIRequest {
  std::string resource{};
  std::string action{};
  std::string subresource{};

  bool operator==(const CanIRequest&) const = default;
  static const codec::Table<CanIRequest>& CodecTable();
};

// "yes" or "no".
struct CanIResponse {
  std::string value{};

  bool operator==(const CanIResponse&) const = default;
  static const codec::Table<CanIResponse>& CodecTable();
};

// The name fills the last path segment of the HTTP form, so GET /api/v1/account/alice asks for
// "alice".
struct GetAccountRequest {
  std::string name{};

  bool operator==(const GetAccountRequest&) const = default;
  static const codec::Table<GetAccountRequest>& CodecTable();
};

// Times in Unix seconds; expiresAt 0 means never.
struct Token {
  std::string id{};
  std::int64_t issued_at{};
  std::int64_t expires_at{};

  bool operator==(const Token&) const = default;
  static const codec::Table<Token>& CodecTable();
};

// Serves both as the direct reply of GetAccount and as the element of AccountsList, so a field
// added here shows up in both replies.
struct Account {
  std::string name{};
  bool enabled{};
  std::vector<std::string> capabilities{};
  std::vector<Token> tokens{};

  bool operator==(const Account&) const = default;
  static const codec::Table<Account>& CodecTable();
};

struct AccountsList {
  std::vector<Account> items{};

  bool operator==(const AccountsList&) const = default;
  static const codec::Table<AccountsList>& CodecTable();
};

struct TokensList {
  std::vector<Token> items{};

  bool operator==(const TokensList&) const = default;
  static const codec::Table<TokensList>& CodecTable();
};

// expiresIn in seconds.
struct CreateTokenRequest {
  std::string name{};
  // A length of time, whereas Token::expires_at is a moment: 3600 here means one hour, not a
  // second in 1970.
  std::int64_t expires_in{};
  std::string id{};

  bool operator==(const CreateTokenRequest&) const = default;
  static const codec::Table<CreateTokenRequest>& CodecTable();
};

struct CreateTokenResponse {
  std::string token{};

  bool operator==(const CreateTokenResponse&) const = default;
  static const codec::Table<CreateTokenResponse>& CodecTable();
};

// Both fields come from the path: DELETE /api/v1/account/alice/token/ci gives name "alice" and id
// "ci". The token is addressed by its id, not by the token string that CreateTokenResponse
// carries.
struct DeleteTokenRequest {
  std::string name{};
  std::string id{};

  bool operator==(const DeleteTokenRequest&) const = default;
  static const codec::Table<DeleteTokenRequest>& CodecTable();
};

struct ListAccountRequest {
  bool operator==(const ListAccountRequest&) const = default;
  static const codec::Table<ListAccountRequest>& CodecTable();
};

struct EmptyResponse {
  bool operator==(const EmptyResponse&) const = default;
  static const codec::Table<EmptyResponse>& CodecTable();
};

// The service "account.AccountService".
inline constexpr std::string_view kServiceName = "account.AccountService";

// The template arguments tie the request type to its reply type. The last part of the HTTP rule
// selects the body; it is empty here because a GET takes its fields from the URL.
inline constexpr grpc::Method<CanIRequest, CanIResponse> kCanI{
    "/account.AccountService/CanI", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/account/can-i/{resource}/{action}/{subresource=**}", ""}}};
inline constexpr grpc::Method<UpdatePasswordRequest, UpdatePasswordResponse> kUpdatePassword{
    "/account.AccountService/UpdatePassword", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/account/password", "*"}}};
inline constexpr grpc::Method<ListAccountRequest, AccountsList> kListAccounts{
    "/account.AccountService/ListAccounts", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/account", ""}}};
inline constexpr grpc::Method<GetAccountRequest, Account> kGetAccount{
    "/account.AccountService/GetAccount", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/account/{name}", ""}}};
// The name comes from the path, and "*" maps the body to the fields that the path does not bind,
// here expires_in and id.
inline constexpr grpc::Method<CreateTokenRequest, CreateTokenResponse> kCreateToken{
    "/account.AccountService/CreateToken", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/account/{name}/token", "*"}}};
inline constexpr grpc::Method<DeleteTokenRequest, EmptyResponse> kDeleteToken{
    "/account.AccountService/DeleteToken", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/account/{name}/token/{id}", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 6> kMethods = {
    kCanI.info, kUpdatePassword.info, kListAccounts.info, kGetAccount.info, kCreateToken.info, kDeleteToken.info};

}  // namespace vuvedu::apiclient::account
