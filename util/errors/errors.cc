/*
 * Builds error values and searches them. Wrapping moves the cause into a shared constant node, so
 * copying an error shares the rest of its chain instead of duplicating it. Is and CodeOf walk that
 * chain from the outermost error inwards, until Unwrap gives null.
 */
#include "util/errors/errors.h"

namespace vuvedu::errors {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOK: return "OK";
    case Code::kCanceled: return "Canceled";
    case Code::kUnknown: return "Unknown";
    case Code::kInvalidArgument: return "InvalidArgument";
    case Code::kDeadlineExceeded: return "DeadlineExceeded";
    case Code::kNotFound: return "NotFound";
    case Code::kAlreadyExists: return "AlreadyExists";
    case Code::kPermissionDenied: return "PermissionDenied";
    case Code::kResourceExhausted: return "ResourceExhausted";
    case Code::kFailedPrecondition: return "FailedPrecondition";
    case Code::kAborted: return "Aborted";
    case Code::kOutOfRange: return "OutOfRange";
    case Code::kUnimplemented: return "Unimplemented";
    case Code::kInternal: return "Internal";
    case Code::kUnavailable: return "Unavailable";
    case Code::kDataLoss: return "DataLoss";
    case Code::kUnauthenticated: return "Unauthenticated";
  }
  // Reached by a number outside the enum, such as 99 cast to Code.
  return "Unknown";
}

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(Code code, std::string message) : message_(std::move(message)), code_(code) {}

Error Error::Sentinel(std::string message) {
  Error err(std::move(message));
  // The address of this allocation is the identity and its value is not used. Copies share the
  // pointer, so they still match the sentinel.
  err.identity_ = std::make_shared<const int>(0);
  return err;
}

Error Error::Sentinel(Code code, std::string message) {
  Error err(code, std::move(message));
  err.identity_ = std::make_shared<const int>(0);
  return err;
}

Error Error::Wrap(std::string prefix, Error cause) {
  // Reads the cause's message before the next statement moves the cause away. An empty prefix adds
  // no separator, so "" around "no such key" stays "no such key".
  Error err(prefix.empty() ? cause.message_ : prefix + ": " + cause.message_);
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::WithCause(std::string message, Error cause) {
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::WithCode(Code code) const {
  Error copy = *this;
  copy.code_ = code;
  return copy;
}

Error Error::AsKind(const Error& kind) const {
  Error copy = *this;
  copy.identity_ = kind.identity_;
  return copy;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    // Pointers are compared here, so equal text does not make two sentinels equal. A plain target
    // in turn skips every link that has an identity.
    if (target.identity_) {
      if (e->identity_ == target.identity_) return true;
    } else if (!e->identity_ && e->message_ == target.message_ && e->code_ == target.code_) {
      return true;
    }
  }
  return false;
}

Code CodeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    // The outermost code wins: kAborted around kInternal gives kAborted.
    if (e->code()) return *e->code();
  }
  return Code::kUnknown;
}

}  // namespace vuvedu::errors
