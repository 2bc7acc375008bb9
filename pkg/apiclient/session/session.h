// Messages and methods of the session service: logins by password and the caller's identity.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::session {

// Holds either kind of login data without enforcing a choice: a request may carry a username and
// password, a token, or all three. Unset members are empty strings, so absent and empty look the
// same.
struct SessionCreateRequest {
  std::string username{};
  std::string password{};
  std::string token{};

  bool operator==(const SessionCreateRequest&) const = default;
  static const codec::Table<SessionCreateRequest>& CodecTable();
};

struct SessionDeleteRequest {
  bool operator==(const SessionDeleteRequest&) const = default;
  static const codec::Table<SessionDeleteRequest>& CodecTable();
};

// Reply of both kCreate and kDelete, so code that handles it can't assume that token is filled.
struct SessionResponse {
  std::string token{};

  bool operator==(const SessionResponse&) const = default;
  static const codec::Table<SessionResponse>& CodecTable();
};

struct GetUserInfoRequest {
  bool operator==(const GetUserInfoRequest&) const = default;
  static const codec::Table<GetUserInfoRequest>& CodecTable();
};

struct GetUserInfoResponse {
  // Starts as false, so a response that was never filled in reads as not logged in.
  bool logged_in{};
  std::string username{};
  std::string iss{};
  // An empty vector stands both for no groups and for groups that weren't supplied.
  std::vector<std::string> groups{};

  bool operator==(const GetUserInfoResponse&) const = default;
  static const codec::Table<GetUserInfoResponse>& CodecTable();
};

// The service "session.SessionService".
inline constexpr std::string_view kServiceName = "session.SessionService";

inline constexpr grpc::Method<GetUserInfoRequest, GetUserInfoResponse> kGetUserInfo{
    "/session.SessionService/GetUserInfo", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/session/userinfo", ""}}};
// The "*" takes the whole request from the HTTP body, which keeps the password and token out of
// the URL.
inline constexpr grpc::Method<SessionCreateRequest, SessionResponse> kCreate{
    "/session.SessionService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/session", "*"}}};
// The request has no fields, so the session concerned must be identified by something outside the
// message, such as call metadata.
inline constexpr grpc::Method<SessionDeleteRequest, SessionResponse> kDelete{
    "/session.SessionService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/session", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 3> kMethods = {
    kGetUserInfo.info, kCreate.info, kDelete.info};

}  // namespace vuvedu::apiclient::session
