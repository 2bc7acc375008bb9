// The create step that the API services' Create methods share: store the record; when the
// store answers AlreadyExists, read the stored one back and compare. An equal record counts as
// created; a different one is refused with the "spec is different" text unless the request asks
// for an upsert, which then updates it.
//
//   auto created = servicekit::CreateOrCompare<v1alpha1::AppProject>({
//       .kind = "project",
//       .upsert = req.upsert,
//       .create = [&] { return Store(requested); },
//       .get_existing = [&] { return ReadStored(name); },
//       .equal = [&](const v1alpha1::AppProject& stored) { return SameSpec(stored, requested); },
//       .difference = [&](const v1alpha1::AppProject& stored) {
//         return vorn::GenerateSpecIsDifferentErrorMessage("project", stored.spec, requested.spec);
//       },
//       .update = [&](v1alpha1::AppProject stored) { return Upsert(std::move(stored)); },
//   });
//   if (!created) return std::unexpected(created.error());
//   if (created->outcome != servicekit::CreateOutcome::kUnchanged) RecordEvent(created->object);
//
// The frame decides nothing about rights: a service that needs a further check before an
// upsert writes makes it inside `update`. Nothing here locks; two creates of the same record
// race in the store and the loser takes the AlreadyExists path.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/errors/errors.h"

namespace vuvedu::server::servicekit {

// How a create ended.
enum class CreateOutcome {
  kCreated,    // the store took the new record
  kUnchanged,  // an equal record was stored already: nothing was written
  kUpserted,   // a different record was stored and `update` replaced it
};

template <typename T>
struct CreateResult {
  T object;  // what the store answered (created or updated), or the stored record when unchanged
  CreateOutcome outcome = CreateOutcome::kCreated;
};

// The steps of one create. Every function must be set except `update`, which is needed only
// when `upsert` is on.
template <typename T>
struct CreateSteps {
  // The record's noun in the texts: "unable to check existing <kind> details: ..." (Internal)
  // when the stored record cannot be read.
  std::string_view kind;
  // Whether a different stored record is to be replaced.
  bool upsert = false;
  // Stores the new record. A failure with the gRPC code AlreadyExists starts the comparison;
  // any other failure is the answer, unchanged.
  std::function<errors::Result<T>()> create;
  // Reads the stored record back.
  std::function<errors::Result<T>()> get_existing;
  // Whether the stored record equals the requested one.
  std::function<bool(const T& stored)> equal;
  // The text of the refusal (InvalidArgument) for a different stored record without upsert;
  // usually vorn::GenerateSpecIsDifferentErrorMessage's.
  std::function<std::string(const T& stored)> difference;
  // Replaces the different stored record; its failure is the answer, unchanged.
  std::function<errors::Result<T>(T stored)> update;
};

// Internal "unable to check existing <kind> details: <cause>".
errors::Error ExistingDetailsError(std::string_view kind, const errors::Error& cause);

// Runs the steps: the created, stored or updated record with how it ended, or the failure.
template <typename T>
errors::Result<CreateResult<T>> CreateOrCompare(const CreateSteps<T>& steps) {
  auto created = steps.create();
  if (created) return CreateResult<T>{std::move(*created), CreateOutcome::kCreated};
  if (errors::CodeOf(created.error()) != errors::Code::kAlreadyExists) {
    return std::unexpected(std::move(created.error()));
  }
  auto stored = steps.get_existing();
  if (!stored) return std::unexpected(ExistingDetailsError(steps.kind, stored.error()));
  if (steps.equal(*stored)) return CreateResult<T>{std::move(*stored), CreateOutcome::kUnchanged};
  if (!steps.upsert) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument, steps.difference(*stored)));
  }
  auto updated = steps.update(std::move(*stored));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return CreateResult<T>{std::move(*updated), CreateOutcome::kUpserted};
}

}  // namespace vuvedu::server::servicekit
