#include "server/servicekit/create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vuvedu::server::servicekit {
namespace {

// Every way a create can end, with the steps each one ran.
TEST(CreateOrCompare, EndsAsTheStoreAndTheComparisonSay) {
  const errors::Error exists(errors::Code::kAlreadyExists, "project \"a\" already exists");
  struct Case {
    std::string name;
    errors::Result<int> create;
    errors::Result<int> existing;
    bool upsert;
    // What the call ends with: the value and outcome, or the error's code and text.
    errors::Result<int> want;
    CreateOutcome outcome = CreateOutcome::kCreated;
    bool updated = false;
  };
  const std::vector<Case> cases = {
      {"created", 1, 0, false, 1},
      {"other store failure unchanged", std::unexpected(errors::Error("disk full")), 0, false,
       std::unexpected(errors::Error("disk full"))},
      {"equal stored record", std::unexpected(exists), 7, false, 7, CreateOutcome::kUnchanged},
      {"equal stored record with upsert", std::unexpected(exists), 7, true, 7,
       CreateOutcome::kUnchanged},
      {"different without upsert", std::unexpected(exists), 8, false,
       std::unexpected(errors::Error(errors::Code::kInvalidArgument, "differs from 8"))},
      {"different with upsert", std::unexpected(exists), 8, true, 80, CreateOutcome::kUpserted,
       true},
      {"stored record unreadable", std::unexpected(exists),
       std::unexpected(errors::Error("timeout")), false,
       std::unexpected(errors::Error(errors::Code::kInternal,
                                     "unable to check existing project details: timeout"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool updated = false;
    auto got = CreateOrCompare<int>({
        .kind = "project",
        .upsert = c.upsert,
        .create = [&] { return c.create; },
        .get_existing = [&] { return c.existing; },
        .equal = [](const int& stored) { return stored == 7; },
        .difference = [](const int& stored) { return "differs from " + std::to_string(stored); },
        .update = [&](int stored) -> errors::Result<int> {
          updated = true;
          return stored * 10;
        },
    });
    EXPECT_EQ(updated, c.updated);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->object, *c.want);
      EXPECT_EQ(got->outcome, c.outcome);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
      EXPECT_EQ(got.error().code(), c.want.error().code());
    }
  }
}

}  // namespace
}  // namespace vuvedu::server::servicekit
