// The answers of services whose records are keyed by URLs: a repository URL may be written
// with a password ("https://user:password@host/repo.git"), and the records' own URLs stay as
// clients address them, but no error text of theirs shows the password.
//
//   registry.Unary(repositorypkg::kGet, [this](grpc::ServerCall& call, const RepoQuery& q) {
//     return servicekit::HidingURLSecrets(Get(call.context(), q));
//   });
#pragma once

#include <expected>
#include <utility>

#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::server::servicekit {

// `answer` unchanged on success; on failure its error with the user information of every URL
// in its text hidden (http::RedactURLs), its code kept.
template <typename T>
errors::Result<T> HidingURLSecrets(errors::Result<T> answer) {
  if (!answer) return std::unexpected(http::RedactURLs(answer.error()));
  return answer;
}

}  // namespace vuvedu::server::servicekit
