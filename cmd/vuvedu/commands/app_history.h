// The deployment history of an application: finding the entry to roll back to and printing
// the history as IDs or as one table per source repository.
//
//   auto entry = FindRevisionHistory(app, -1);   // the deployment before the current one
//   PrintApplicationHistoryTable(app.status.history, std::cout);
#pragma once

#include <cstdint>
#include <ostream>

#include "pkg/apis/application/v1alpha1/types.h"
#include "util/errors/errors.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The entry with `id`, or for -1 the one before the last. Errors: "application '<name>' should
// have at least two successful deployments", "application '<name>' does not have deployment id
// '<id>' in history".
errors::Result<v1alpha1::RevisionHistory> FindRevisionHistory(const v1alpha1::Application& app,
                                                              int64_t id);

// One ID a line, oldest first.
void PrintApplicationHistoryIDs(const v1alpha1::RevisionHistories& history, std::ostream& out);

// Per repository URL, in the order first met: "SOURCE <url>", then ID, DATE and REVISION rows
// (the target revision with the first 7 characters of the resolved one in parentheses); an
// empty line between two tables.
void PrintApplicationHistoryTable(const v1alpha1::RevisionHistories& history,
                                  std::ostream& out);

}  // namespace vuvedu::commands
