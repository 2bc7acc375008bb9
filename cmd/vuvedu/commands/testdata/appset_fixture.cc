/*
 * Serves application sets from a map in memory, with the create rules a test needs to tell an
 * unchanged set, a conflict, an upsert and a dry run apart. A test fills `stored_`, `generated_`,
 * `conditions_` and `events_`, runs the program, then reads the recorded requests. `mu_` guards
 * these fields inside the handlers. SetUp also makes a folder for input files, which TearDown
 * removes.
 */
#include "cmd/vuvedu/commands/testdata/appset_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vuvedu::commands {

namespace setsvc = ::vuvedu::apiclient::applicationset;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

void AppSetTest::SetUp() {
  CommandServerTest::SetUp();
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
  // afterwards it holds the real path.
  std::string pattern = ::testing::TempDir() + "/appset-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  auto& r = harness_.registry();
  r.Unary(setsvc::kGet,
          [this](grpc::ServerCall&,
                 const setsvc::ApplicationSetGetQuery& q) -> errors::Result<v1alpha1::ApplicationSet> {
            std::lock_guard lock(mu_);
            auto it = stored_.find(q.name);
            if (it == stored_.end()) {
              return std::unexpected(errors::Error(errors::Code::kNotFound, "not found"));
            }
            return it->second;
          });
  r.Unary(setsvc::kCreate,
          [this](grpc::ServerCall&, const setsvc::ApplicationSetCreateRequest& q)
              -> errors::Result<v1alpha1::ApplicationSet> {
            std::lock_guard lock(mu_);
            creates_.push_back(q);
            v1alpha1::ApplicationSet set = *q.applicationset;
            auto it = stored_.find(set.metadata.name);
            if (it != stored_.end()) {
              // Status is left out of the comparison. Sending a stored set again unchanged returns
              // the stored one even without upsert, while changing one label without upsert gives
              // kInvalidArgument.
              bool same = it->second.spec == set.spec &&
                          it->second.metadata.labels == set.metadata.labels &&
                          it->second.metadata.annotations == set.metadata.annotations;
              if (same) return it->second;
              if (!q.upsert) {
                return std::unexpected(errors::Error(
                    errors::Code::kInvalidArgument,
                    "existing ApplicationSet spec is different, use upsert flag to force update"));
              }
            }
            // The scripted conditions are put on the reply for a dry run too, but only a real
            // create stores the set, so a later get does not find a set that was only tried.
            set.status.conditions = conditions_;
            if (!q.dry_run) stored_[set.metadata.name] = set;
            return set;
          });
  r.Unary(setsvc::kList,
          [this](grpc::ServerCall&, const setsvc::ApplicationSetListQuery& q)
              -> errors::Result<v1alpha1::ApplicationSetList> {
            std::lock_guard lock(mu_);
            lists_.push_back(q);
            v1alpha1::ApplicationSetList list;
            for (const auto& [name, set] : stored_) list.items.push_back(set);
            return list;
          });
  r.Unary(setsvc::kDelete,
          [this](grpc::ServerCall&, const setsvc::ApplicationSetDeleteRequest& q)
              -> errors::Result<setsvc::ApplicationSetResponse> {
            std::lock_guard lock(mu_);
            // Only records the request: the set stays in `stored_`, and a name that was never
            // stored also succeeds.
            deletes_.push_back(q);
            return setsvc::ApplicationSetResponse{};
          });
  r.Unary(setsvc::kGenerate,
          [this](grpc::ServerCall&, const setsvc::ApplicationSetGenerateRequest&)
              -> errors::Result<setsvc::ApplicationSetGenerateResponse> {
            std::lock_guard lock(mu_);
            return setsvc::ApplicationSetGenerateResponse{.applications = generated_};
          });
  r.ServerStream(setsvc::kWatch,
                 [this](grpc::ServerCall& call, const setsvc::ApplicationSetWatchQuery& q,
                        grpc::ServerWriter<v1alpha1::ApplicationSetWatchEvent>& w) -> errors::Status {
                   // The events are copied under the lock and sent after it is released. Holding
                   // `mu_` through the wait below would block the other handlers for as long as
                   // the watch is open.
                   std::vector<v1alpha1::ApplicationSetWatchEvent> events;
                   {
                     std::lock_guard lock(mu_);
                     watches_.push_back(q);
                     events = events_;
                   }
                   for (const auto& e : events) (void)w.Send(e);
                   // Keeps the stream open after the last event until the call ends, so the client
                   // sees a quiet watch and not a closed one.
                   call.context().Wait();
                   return {};
                 });
  ASSERT_TRUE(harness_.Start());
}

void AppSetTest::TearDown() { std::filesystem::remove_all(dir_); }

std::string AppSetTest::WriteFile(const std::string& name, std::string_view text) {
  std::string path = dir_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the path is handed to the program.
  std::ofstream(path) << text;
  return path;
}

}  // namespace vuvedu::commands
