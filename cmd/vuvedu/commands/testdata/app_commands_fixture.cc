/*
 * Answers the program's read calls with data that a test has put into the fixture's members, and
 * records the queries that arrive for later checks. The queries, applications, events and log
 * scripts are guarded by mu_, which is released before a script runs or a stream is written to, so
 * a test can use these members meanwhile. SetUp registers the handlers before it starts the
 * harness.
 */
#include "cmd/vuvedu/commands/testdata/app_commands_fixture.h"

#include <stdexcept>
#include <utility>

#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/settings/settings.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;
namespace projsvc = ::vuvedu::apiclient::project;
namespace settingssvc = ::vuvedu::apiclient::settings;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

v1alpha1::Application AppFromFile(const std::string& file) {
  auto app = codec::FromJSON<v1alpha1::Application>(ReadAll(TestdataPath(file)));
  if (!app) throw std::runtime_error(file + ": " + app.error().message());
  return *app;
}

void AppCommandsTest::SetUp() {
  AppServerTest::SetUp();
  // A fatal failure in the base SetUp returns only from that function, so it has to be checked
  // here before the harness is used.
  if (HasFatalFailure()) return;
  auto& r = harness_.registry();
  r.Unary(settingssvc::kGet,
          [](grpc::ServerCall&,
             const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
            return settingssvc::Settings{.url = "https://cd.example.com"};
          });
  r.Unary(projsvc::kGet,
          [this](grpc::ServerCall& call,
                 const projsvc::ProjectQuery& q) -> errors::Result<v1alpha1::AppProject> {
            // Counted before the delay, so a test can see a request that is still held up.
            // project_delay_ is read without a lock and has to be set before requests arrive.
            ++project_gets_;
            if (project_delay_.count() > 0) call.context().WaitFor(project_delay_);
            v1alpha1::AppProject p;
            p.metadata.name = q.name.empty() ? "default" : q.name;
            return p;
          });
  r.Unary(appsvc::kGet,
          [this](grpc::ServerCall& call,
                 const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::Application> {
            // A scripted handler, when set, replaces app_ altogether. It runs as a copy outside
            // the lock, so it can block or take mu_ itself.
            GetHandler get;
            v1alpha1::Application app;
            {
              std::lock_guard lock(mu_);
              gets_.push_back(q);
              get = get_;
              app = app_;
            }
            if (get) return get(call, q);
            return app;
          });
  r.Unary(appsvc::kList,
          [this](grpc::ServerCall&,
                 const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::ApplicationList> {
            std::lock_guard lock(mu_);
            lists_.push_back(q);
            v1alpha1::ApplicationList list;
            // The whole list is returned whatever the query asks for.
            list.items = list_;
            return list;
          });
  r.Unary(appsvc::kResourceTree,
          [](grpc::ServerCall&,
             const appsvc::ResourcesQuery&) -> errors::Result<v1alpha1::ApplicationTree> {
            auto tree =
                codec::FromJSON<v1alpha1::ApplicationTree>(ReadAll(TestdataPath("tree.json")));
            if (!tree) return std::unexpected(tree.error());
            return *tree;
          });
  r.ServerStream(
      appsvc::kWatch,
      [this](grpc::ServerCall& call, const appsvc::ApplicationQuery&,
             grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& out) -> errors::Status {
        std::vector<v1alpha1::ApplicationWatchEvent> events;
        {
          std::lock_guard lock(mu_);
          // The events are taken, not copied: with two queued, the first watch sends both and a
          // second watch sends none.
          events = std::exchange(events_, {});
        }
        for (const auto& e : events) {
          if (auto st = out.Send(e); !st) return st;
        }
        // Returning would end the watch stream, so the handler stays in the call.
        call.context().Wait();
        return {};
      });
  r.ServerStream(appsvc::kPodLogs,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationPodLogsQuery& q,
                        grpc::ServerWriter<appsvc::LogEntry>& out) -> errors::Status {
                   LogScript script;
                   {
                     std::lock_guard lock(mu_);
                     log_queries_.push_back(q);
                     // Each call uses up one script, in order. With two scripts a third call gets
                     // an empty stream that ends without error.
                     if (log_scripts_.empty()) return {};
                     script = log_scripts_.front();
                     log_scripts_.erase(log_scripts_.begin());
                   }
                   (void)call;
                   return script(out);
                 });
  ASSERT_TRUE(harness_.Start());
}

}  // namespace vuvedu::commands
