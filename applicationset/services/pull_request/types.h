// What every pull request service (one repository on a Git hosting service) delivers to the pull
// request generator: the pull request record, the one operation List, and the error that says the
// repository does not exist. The generator narrows the list with the filters of listing.h.
//
//   class MyHostService final : public pull_request::PullRequestService {
//    public:
//     errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override {
//       ...
//       if (status == 404) return errors::Fail(pull_request::NewRepositoryNotFoundError(cause));
//     }
//   };
//
//   auto prs = service->List(ctx);
//   if (!prs && pull_request::IsRepositoryNotFoundError(prs.error())) ...   // through wrapping
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::services::pull_request {

// One pull request (merge request) as every service reports it.
struct PullRequest {
  int64_t number = 0;  // within the repository, as the service numbers it
  std::string title;
  std::string branch;               // the source (head) branch
  std::string target_branch;        // the branch it is to be merged into
  std::string head_sha;             // the commit at the head of `branch`
  std::vector<std::string> labels;  // label names in the service's order (some report none)
  std::string author;               // the author's user name, as the service gives it

  bool operator==(const PullRequest&) const = default;
};

// The service contract. A service is made per generation and used on one task.
class PullRequestService {
 public:
  virtual ~PullRequestService() = default;

  // The pull requests of the repository as the service lists them (each service says which
  // state it asks for). A repository that does not exist: NewRepositoryNotFoundError(cause).
  // Any other failure is an error in the service's own words.
  virtual errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) = 0;
};

using PullRequestServicePtr = std::unique_ptr<PullRequestService>;

// An error whose text is exactly `cause`'s and that IsRepositoryNotFoundError recognises, also
// once wrapped by callers.
errors::Error NewRepositoryNotFoundError(errors::Error cause);

// Whether `err`, or any error it wraps, was made by NewRepositoryNotFoundError.
bool IsRepositoryNotFoundError(const errors::Error& err);

}  // namespace vuvedu::applicationset::services::pull_request
