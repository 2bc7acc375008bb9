/*
 * Translates API server failures into errors and builds the matching `Status` bodies. One table,
 * kReasons, ties each reason to an error code and an HTTP status, and the lookups scan it from the
 * top. ErrorFromStatus and ErrorFromResponse settle on a reason, turn it into a code and mark the
 * error as an API answer; the classifiers at the end then look at the code alone. The New...
 * functions build a body and parse it again, so their errors take the same path as a real answer.
 */
#include "platform/kube/status.h"

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

using errors::Code;

namespace {

// One row of the table. Several reasons can share a code, so going from reason to code and back
// loses detail: Expired becomes kOutOfRange and reads back as Gone, and ServerTimeout reads back
// as ServiceUnavailable. Moving rows that share a code changes what ReasonForCode answers.
struct ReasonInfo {
  std::string_view reason;
  Code code;
  int http;
};

// The first entry for a code is the reason that code reads back as.
constexpr ReasonInfo kReasons[] = {
    {reason::kNotFound, Code::kNotFound, 404},
    {reason::kAlreadyExists, Code::kAlreadyExists, 409},
    {reason::kConflict, Code::kAborted, 409},
    {reason::kForbidden, Code::kPermissionDenied, 403},
    {reason::kUnauthorized, Code::kUnauthenticated, 401},
    {reason::kInvalid, Code::kInvalidArgument, 422},
    {reason::kGone, Code::kOutOfRange, 410},
    {reason::kExpired, Code::kOutOfRange, 410},
    {reason::kBadRequest, Code::kFailedPrecondition, 400},
    {reason::kMethodNotAllowed, Code::kUnimplemented, 405},
    {reason::kTimeout, Code::kDeadlineExceeded, 504},
    {reason::kTooManyRequests, Code::kResourceExhausted, 429},
    {reason::kInternalError, Code::kInternal, 500},
    {reason::kServiceUnavailable, Code::kUnavailable, 503},
    {reason::kServerTimeout, Code::kUnavailable, 500},
    {reason::kNotAcceptable, Code::kFailedPrecondition, 406},
    {reason::kUnsupportedMediaType, Code::kFailedPrecondition, 415},
    {reason::kRequestEntityTooLarge, Code::kFailedPrecondition, 413},
};

std::string_view ReasonOfChain(const errors::Error& err) {
  return ReasonForCode(errors::CodeOf(err));
}

// What marks an error as the API server's answer.
const errors::Error& APIErrorKind() {
  // Allocated on first use and never freed, so the reference stays valid even while other statics
  // are being destroyed at exit.
  static const errors::Error* kind =
      new errors::Error(errors::Error::Sentinel("kubernetes api error"));
  return *kind;
}

// Both error builders come through here once a code is known; without the mark set here,
// IsAPIError would not recognise their errors.
errors::Error APIError(Code code, std::string message) {
  return errors::Error(code, std::move(message)).AsKind(APIErrorKind());
}

}  // namespace

// Compares the reason exactly, including case. Callers take kUnknown to mean that the reason has
// no row.
Code CodeForReason(std::string_view r) {
  for (const auto& info : kReasons) {
    if (info.reason == r) return info.code;
  }
  return Code::kUnknown;
}

// The first matching row wins: kFailedPrecondition gives BadRequest although three later rows
// carry the same code.
std::string_view ReasonForCode(Code code) {
  for (const auto& info : kReasons) {
    if (info.code == code) return info.reason;
  }
  return reason::kUnknown;
}

// Kept apart from the table because statuses repeat there: the first row with 409 is
// AlreadyExists, while a bare 409 is read here as Conflict.
std::string_view ReasonForHTTPStatus(int http) {
  switch (http) {
    case 400:
      return reason::kBadRequest;
    case 401:
      return reason::kUnauthorized;
    case 403:
      return reason::kForbidden;
    case 404:
      return reason::kNotFound;
    case 405:
      return reason::kMethodNotAllowed;
    case 406:
      return reason::kNotAcceptable;
    case 409:
      return reason::kConflict;
    case 410:
      return reason::kGone;
    case 413:
      return reason::kRequestEntityTooLarge;
    case 415:
      return reason::kUnsupportedMediaType;
    case 422:
      return reason::kInvalid;
    case 429:
      return reason::kTooManyRequests;
    case 500:
      return reason::kInternalError;
    case 503:
      return reason::kServiceUnavailable;
    case 504:
      return reason::kTimeout;
    default:
      return reason::kUnknown;
  }
}

// Each reason has a single row, so row order does not matter for this lookup.
int HTTPStatusForReason(std::string_view r) {
  for (const auto& info : kReasons) {
    if (info.reason == r) return info.http;
  }
  return 500;
}

errors::Error ErrorFromStatus(const nlohmann::json& status, int http_status) {
  std::string r = jsonread::String(status, "reason");
  int64_t code = jsonread::Int(status, "code", http_status);
  // The body's number is 64 bits wide and may be anything. One outside 0 to 999 gives way to the
  // real HTTP status, so 70000 on a 404 answer counts as 404 and the cast to int below loses
  // nothing.
  if (code < 0 || code > 999) code = http_status;
  // A reason in the body wins over the status, which is what keeps AlreadyExists distinct from
  // Conflict when both arrive as 409. Only without one is it derived from the code, or from the
  // HTTP status when the code is 0.
  if (r.empty()) r = std::string(ReasonForHTTPStatus(code ? static_cast<int>(code) : http_status));
  std::string message = jsonread::String(status, "message");
  if (message.empty()) {
    message = fmt::format(
        "the server responded with the status code {} but did not return more "
        "information",
        code);
  }
  // A reason outside the table still keeps the server's message, but the error gets neither a code
  // from the table nor the API mark.
  Code c = CodeForReason(r);
  return c == Code::kUnknown ? errors::Error(message) : APIError(c, std::move(message));
}

// The reason comes from ReasonForHTTPStatus and the message from the switch, independently: 406,
// 413 and 415 use the general message below yet still get their own reasons, and so a code.
errors::Error ErrorFromResponse(int http, std::string_view body, std::string_view method) {
  std::string_view r = ReasonForHTTPStatus(http);
  std::string message;
  switch (http) {
    case 400:
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      message = "the server does not allow access to the requested resource";
      break;
    case 404:
      message = "the server could not find the requested resource";
      break;
    case 405:
      message = "the server does not allow this method on the requested resource";
      break;
    case 409:
      message = "the server reported a conflict";
      break;
    case 410:
      message = "the server has asked for the client to retry with a fresh resource version";
      break;
    case 422:
      message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      message = "the server has received too many requests and has asked us to try again later";
      break;
    case 500:
      message = "an error on the server has prevented the request from succeeding";
      break;
    case 503:
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the request";
      break;
    default:
      message = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                            http);
      break;
  }
  std::string_view text = body;
  // Trimming comes before the empty check, so a body of nothing but newlines adds no empty
  // parentheses to the message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // Keeps a long body, such as a proxy's HTML page, from flooding the message; the limit counts
  // bytes.
  if (text.size() > 256) text = text.substr(0, 256);
  if (!text.empty()) {
    // A GET answered 404 with "no such page\n" ends in "(GET no such page)".
    message += fmt::format(" ({} {})", method, text);
  }
  Code c = CodeForReason(r);
  return c == Code::kUnknown ? errors::Error(message) : APIError(c, std::move(message));
}

nlohmann::json StatusBody(int code, std::string_view r, std::string message,
                          const nlohmann::json* details) {
  // The JSON library turns a brace list into an object only when every element is a pair that
  // starts with a string; one entry of another shape would make this an array.
  nlohmann::json s = {{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", nlohmann::json::object()},
                      {"status", "Failure"},
                      {"message", std::move(message)},
                      {"reason", std::string(r)},
                      {"code", code}};
  // The details are copied, so callers may pass the address of a local; null leaves the key out.
  if (details) s["details"] = *details;
  return s;
}

namespace {

// Splits "deployments.apps" into resource and group for the details block.
nlohmann::json Details(std::string_view resource, std::string_view name) {
  nlohmann::json d = nlohmann::json::object();
  std::string_view group;
  // Splits at the first dot only, as groups contain dots themselves: "ingresses.networking.k8s.io"
  // gives "ingresses" and "networking.k8s.io". The group must be cut out before `resource` is
  // shortened.
  if (auto dot = resource.find('.'); dot != std::string_view::npos) {
    group = resource.substr(dot + 1);
    resource = resource.substr(0, dot);
  }
  if (!name.empty()) d["name"] = std::string(name);
  if (!group.empty()) d["group"] = std::string(group);
  d["kind"] = std::string(resource);
  return d;
}

}  // namespace

nlohmann::json NotFoundStatus(std::string_view resource, std::string_view name) {
  auto d = Details(resource, name);
  // The message keeps the full "deployments.apps" form; only the details are split. Without a name
  // it reads "pods not found".
  std::string msg = name.empty() ? fmt::format("{} not found", resource)
                                 : fmt::format("{} \"{}\" not found", resource, name);
  return StatusBody(404, reason::kNotFound, std::move(msg), &d);
}

nlohmann::json AlreadyExistsStatus(std::string_view resource, std::string_view name) {
  auto d = Details(resource, name);
  return StatusBody(409, reason::kAlreadyExists,
                    fmt::format("{} \"{}\" already exists", resource, name), &d);
}

nlohmann::json ConflictStatus(std::string_view resource, std::string_view name,
                              std::string_view why) {
  auto d = Details(resource, name);
  return StatusBody(
      409, reason::kConflict,
      fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", resource, name, why), &d);
}

nlohmann::json InvalidStatus(std::string_view kind, std::string_view name, std::string_view why) {
  // Takes a kind rather than a resource, so nothing is split at a dot and no group is written.
  nlohmann::json d = {{"kind", std::string(kind)}, {"name", std::string(name)}};
  return StatusBody(422, reason::kInvalid, fmt::format("{} \"{}\" is invalid: {}", kind, name, why),
                    &d);
}

nlohmann::json BadRequestStatus(std::string message) {
  return StatusBody(400, reason::kBadRequest, std::move(message));
}

nlohmann::json GoneStatus(std::string message) {
  // Sends Expired with status 410. IsGone accepts the resulting error, and ReasonOf reports it as
  // Gone, because the two reasons share a code.
  return StatusBody(410, reason::kExpired, std::move(message));
}

nlohmann::json MethodNotSupportedStatus(std::string_view resource, std::string_view verb) {
  auto d = Details(resource, "");
  return StatusBody(405, reason::kMethodNotAllowed,
                    fmt::format("{} is not supported on resources of kind \"{}\"", verb, resource),
                    &d);
}

errors::Error NewNotFound(std::string_view resource, std::string_view name) {
  // The body already holds a code and a reason, so the 404 is only a fallback. The details do not
  // reach the error, which keeps just the message and the code.
  return ErrorFromStatus(NotFoundStatus(resource, name), 404);
}
errors::Error NewAlreadyExists(std::string_view resource, std::string_view name) {
  return ErrorFromStatus(AlreadyExistsStatus(resource, name), 409);
}
errors::Error NewConflict(std::string_view resource, std::string_view name, std::string_view why) {
  // Becomes kAborted, the code IsConflict looks for and so the one that makes RetryOnConflict try
  // again.
  return ErrorFromStatus(ConflictStatus(resource, name, why), 409);
}
errors::Error NewMethodNotSupported(std::string_view resource, std::string_view verb) {
  return ErrorFromStatus(MethodNotSupportedStatus(resource, verb), 405);
}

std::string_view ReasonOf(const errors::Error& err) { return ReasonOfChain(err); }

bool IsAPIError(const errors::Error& err) {
  for (const errors::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    // Wrappers without a code are passed over; the first error that has one decides the answer,
    // whatever lies deeper.
    if (!e->code()) continue;
    // Is looks down the chain too: the mark must be on this error, not only on a cause.
    const errors::Error* cause = e->Unwrap();
    // When a gRPC status wraps a NotFound from the API server, the first test finds the mark
    // through the cause and the second sees that it belongs there, so the answer is false.
    return errors::Is(*e, APIErrorKind()) &&
           (cause == nullptr || !errors::Is(*cause, APIErrorKind()));
  }
  return false;
}

// These classifiers test the code and not the API mark, so a gRPC status of other origin with the
// same code matches too; ask IsAPIError when the origin matters.
bool IsNotFound(const errors::Error& e) { return errors::HasCode(e, Code::kNotFound); }
bool IsAlreadyExists(const errors::Error& e) { return errors::HasCode(e, Code::kAlreadyExists); }
bool IsConflict(const errors::Error& e) { return errors::HasCode(e, Code::kAborted); }
bool IsForbidden(const errors::Error& e) { return errors::HasCode(e, Code::kPermissionDenied); }
bool IsUnauthorized(const errors::Error& e) { return errors::HasCode(e, Code::kUnauthenticated); }
bool IsInvalid(const errors::Error& e) { return errors::HasCode(e, Code::kInvalidArgument); }
// Gone and Expired share kOutOfRange, so this and IsResourceExpired always agree.
bool IsGone(const errors::Error& e) { return errors::HasCode(e, Code::kOutOfRange); }
bool IsResourceExpired(const errors::Error& e) { return errors::HasCode(e, Code::kOutOfRange); }
// Also true for NotAcceptable, UnsupportedMediaType and RequestEntityTooLarge, which map to the
// same code.
bool IsBadRequest(const errors::Error& e) { return errors::HasCode(e, Code::kFailedPrecondition); }
bool IsMethodNotSupported(const errors::Error& e) {
  return errors::HasCode(e, Code::kUnimplemented);
}
// Does not cover ServerTimeout, which maps to kUnavailable.
bool IsTimeout(const errors::Error& e) { return errors::HasCode(e, Code::kDeadlineExceeded); }
bool IsTooManyRequests(const errors::Error& e) {
  return errors::HasCode(e, Code::kResourceExhausted);
}
bool IsInternalError(const errors::Error& e) { return errors::HasCode(e, Code::kInternal); }
bool IsServiceUnavailable(const errors::Error& e) { return errors::HasCode(e, Code::kUnavailable); }

}  // namespace vuvedu::kube
