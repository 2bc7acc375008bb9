/*
 * Makes and recognises the repository-not-found error by one kind shared within the process, not
 * by its text.
 */
#include "applicationset/services/pull_request/types.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

const errors::Error& RepositoryNotFoundKind() {
  // Never freed, so it stays valid while other static objects are destroyed at exit.
  static const auto* kind = new errors::Error(errors::Error::Sentinel("repository not found"));
  return *kind;
}

}  // namespace

errors::Error NewRepositoryNotFoundError(errors::Error cause) {
  // Copied first, because the next statement moves `cause` away.
  std::string text = cause.message();
  return errors::Error::WithCause(std::move(text), std::move(cause))
      .AsKind(RepositoryNotFoundKind());
}

bool IsRepositoryNotFoundError(const errors::Error& err) {
  return errors::Is(err, RepositoryNotFoundKind());
}

}  // namespace vuvedu::applicationset::services::pull_request
