/*
 * Checks the forwarders through a gateway whose handlers answer from data that each test sets. The
 * fixture registers those handlers, installs the forwarders and offers Call, which runs a request
 * in memory and gathers flushed and unflushed output into one body. Field pruning, the log file
 * name and the refusal of wrong message types are also checked by direct calls. Keep-alive output
 * depends on time and on a second thread, so that test runs a real server and reads it with curl.
 */
#include "server/forwarders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/project/project.h"
#include "server/services.h"
#include "util/duration/rfc3339.h"
#include "util/exec/exec.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace appsvc = ::vuvedu::apiclient::application;
namespace projectsvc = ::vuvedu::apiclient::project;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Each field set here shows up in some expectation or comparison. Operation state, labels and
// times stay unset, so a test adds only what it is about.
v1alpha1::Application App(const std::string& name) {
  v1alpha1::Application app;
  app.metadata.name = name;
  app.metadata.namespace_ = "vorncd";
  app.spec.project = "default";
  app.status.sync.status = "Synced";
  app.status.health.status = "Healthy";
  return app;
}

v1alpha1::ApplicationWatchEvent Event(std::string type, v1alpha1::Application app) {
  return {.type = std::move(type), .application = std::move(app)};
}

// A registry that answers the overridden methods from what the test set, behind a gateway with
// the forwarders installed (a short keep-alive).
class ForwardersTest : public ::testing::Test {
 protected:
  ForwardersTest() {
    // The handlers read the fixture's members when they are called, not when they are registered,
    // so a test may fill them after construction and change them between calls.
    registry_.Unary(appsvc::kList,
                    [this](grpc::ServerCall&, const appsvc::ApplicationQuery&)
                        -> errors::Result<v1alpha1::ApplicationList> { return list_; });
    registry_.Unary(
        projectsvc::kList,
        [](grpc::ServerCall&,
           const projectsvc::ProjectQuery&) -> errors::Result<v1alpha1::AppProjectList> {
          v1alpha1::AppProjectList list;
          list.metadata.resource_version = "7";
          for (std::string name : {"a", "b"}) {
            v1alpha1::AppProject p;
            p.metadata.name = name;
            // The description is there to be pruned: the selection in the test asks only for names
            // and list metadata.
            p.spec.description = "project " + name;
            list.items.push_back(p);
          }
          return list;
        });
    registry_.ServerStream(
        appsvc::kWatch,
        [this](grpc::ServerCall&, const appsvc::ApplicationQuery&,
               grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& out) -> errors::Status {
          for (const auto& e : events_) {
            // A failed send ends the handler, which is how a forwarder's refusal in Message stops
            // the call.
            if (auto st = out.Send(e); !st) return st;
            // The pause follows each event, the last one included, so the stream also stays open
            // for a while after the final event.
            if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
          }
          return {};
        });
    registry_.ServerStream(appsvc::kPodLogs,
                           [this](grpc::ServerCall&, const appsvc::ApplicationPodLogsQuery&,
                                  grpc::ServerWriter<appsvc::LogEntry>& out) -> errors::Status {
                             for (const auto& e : logs_) {
                               if (auto st = out.Send(e); !st) return st;
                               // Counts only entries whose send succeeded, so a test can see at
                               // which entry the forwarder stopped the call.
                               ++logs_sent_;
                             }
                             // Returned after all entries were sent. With entries it acts as a
                             // failure midway, and with none as a failure before any output.
                             return log_error_;
                           });
    RegisterUnimplemented(registry_);
    // With the default interval of 15 seconds no keep-alive line would appear during a test.
    // InstallForwarders sets the identities itself, so null here does not turn off de-duplication
    // of the watches.
    InstallForwarders(gateway_, {.identity = nullptr, .keep_alive = 50ms});
  }

  httpserver::Response Call(const std::string& target, http::Header header = {}) {
    httpserver::Request request;
    request.method = "GET";
    request.target = target;
    auto q = target.find('?');
    // Without a question mark the position is npos, substr takes the whole target as the path, and
    // the query stays empty.
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.header = std::move(header);
    httpserver::Response response;
    std::string sent;
    // Stands in for the connection: a flush moves the body away, as a real send would, so
    // forwarders see an empty body after it.
    response.flusher = [&sent](httpserver::Response& r) -> errors::Status {
      sent += r.body;
      r.body.clear();
      return {};
    };
    gateway_.Serve(request, response);
    // Streams leave their output in the flushed part, while a selected unary answer is only
    // assigned to the body. Joining the two gives the tests one place to look.
    response.body = sent + response.body;
    return response;
  }

  // The objects of a stream's JSON lines.
  static std::vector<json> Lines(const std::string& body) {
    std::vector<json> out;
    std::istringstream in(body);
    // Parsing throws on a line that is not JSON, so a stray keep-alive line or event framing in a
    // plain stream fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  grpc::Registry registry_;
  // Must come after the registry, as members are built in the order they are declared and the
  // gateway is built from the registry.
  Gateway gateway_{registry_, APIMethods()};
  v1alpha1::ApplicationList list_;
  std::vector<v1alpha1::ApplicationWatchEvent> events_;
  std::chrono::milliseconds pause_{0};
  std::vector<appsvc::LogEntry> logs_;
  int logs_sent_ = 0;
  errors::Status log_error_;
};

// Generic pruning, by include and exclude lists, through arrays, and through the gateway.
TEST_F(ForwardersTest, GenericFieldSelection) {
  // The second item has no "spec", which shows what pruning leaves of an element that lacks the
  // selected field.
  const json doc = {{"items", {{{"name", "a"}, {"spec", {{"x", 1}, {"y", 2}}}}, {{"name", "b"}}}},
                    {"metadata", {{"resourceVersion", "7"}}}};
  struct Case {
    std::string query;
    json want;
  };
  // Take "items.spec.y,metadata": "items" begins a listed path and is walked, the first item keeps
  // "spec" with y only, the second loses "name" and becomes an empty object, and "metadata" is
  // kept whole. Pruned array elements are emptied, not removed, so the array keeps its length.
  const Case cases[] = {
      {"", doc},
      {"fields=", doc},
      {"fields=items.name", {{"items", {{{"name", "a"}}, {{"name", "b"}}}}}},
      {"fields=items.spec.y,metadata",
       {{"items", {{{"spec", {{"y", 2}}}}, json::object()}}, {"metadata", doc["metadata"]}}},
      // A listed path's beginning as text keeps a key, and prunes it in turn.
      {"fields=items.na", {{"items", {json::object(), json::object()}}}},
      {"fields=-items.spec.x,metadata",
       {{"items", {{{"name", "a"}, {"spec", {{"y", 2}}}}, {{"name", "b"}}}}}},
      {"fields=nothing", json::object()},
      {"other=1&fields=-items", {{"metadata", doc["metadata"]}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Pruning works in place, so each case starts from a fresh copy.
    json got = doc;
    PruneFields(got, ParseFieldSelection(c.query));
    EXPECT_EQ(got, c.want);
  }

  // The same pruning through the gateway: the project list has no processor, so the descriptions
  // must be gone by the generic path.
  auto projects = Call("/api/v1/projects?fields=items.metadata.name,metadata");
  ASSERT_EQ(projects.status, 200) << projects.body;
  EXPECT_EQ(json::parse(projects.body),
            (json{{"items", {{{"metadata", {{"name", "a"}}}}, {{"metadata", {{"name", "b"}}}}}},
                  {"metadata", {{"resourceVersion", "7"}}}}));
}

// The application list builds its items from the table of selectable fields.
TEST_F(ForwardersTest, ApplicationListFields) {
  list_.metadata.resource_version = "42";
  auto plain = App("plain");
  plain.metadata.labels["tier"] = "front";
  plain.metadata.creation_timestamp = *duration::ParseRFC3339("2024-05-01T12:00:00Z");
  auto running = App("running");
  // Operation state with only a phase and a start time, and below it an operation without a sync
  // part: these give the null values and the left-out keys checked later.
  running.status.operation_state.emplace();
  running.status.operation_state->phase = "Running";
  running.status.operation_state->started_at = *duration::ParseRFC3339("2024-05-01T12:30:00Z");
  running.operation.emplace();
  running.status.resources.push_back({.kind = "Service", .name = "web"});
  list_.items = {plain, running};

  auto items = [&](const std::string& fields) {
    auto r = Call("/api/v1/applications?fields=" + fields);
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body);
    // Checked on each call although no selection here names the metadata, because the list's
    // processor adds it whatever was asked.
    EXPECT_EQ(body["metadata"], (json{{"resourceVersion", "42"}}));
    return body["items"];
  };

  EXPECT_EQ(
      items("items.metadata.name,items.status.sync.status"),
      (json{
          {{"metadata", {{"name", "plain"}}}, {"status", {{"sync", {{"status", "Synced"}}}}}},
          {{"metadata", {{"name", "running"}}}, {"status", {{"sync", {{"status", "Synced"}}}}}}}));
  // Neither name is in the table, so nothing is selected, yet there is still one empty object per
  // application.
  EXPECT_EQ(items("items.nothing,items.status.history"), (json{json::object(), json::object()}));

  // Without operation state there is no operationState object even when its fields are
  // asked for; a running operation has no finish time.
  EXPECT_EQ(items("items.status.operationState.startedAt,items.status.operationState.finishedAt,"
                  "items.status.operationState.phase"),
            (json{json::object(),
                  {{"status",
                    {{"operationState",
                      {{"startedAt", "2024-05-01T12:30:00Z"},
                       {"finishedAt", nullptr},
                       {"phase", "Running"}}}}}}}));

  // Everything but each item's desired state: the other entries, those without value left out
  // or null.
  json all = items("-items.spec");
  // Stops the test on a wrong size, since the elements are accessed by index below.
  ASSERT_EQ(all.size(), 2u);
  const json& first = all[0];
  EXPECT_FALSE(first.contains("spec"));
  // The plain application has no operation, so the key is missing altogether; the running one has
  // it with a null sync.
  EXPECT_FALSE(first.contains("operation"));
  // Unset annotations and deletion time come out as null keys, while labels, which have an entry,
  // come out as an object.
  EXPECT_EQ(first["metadata"], (json{{"name", "plain"},
                                     {"namespace", "vorncd"},
                                     {"annotations", nullptr},
                                     {"labels", {{"tier", "front"}}},
                                     {"creationTimestamp", "2024-05-01T12:00:00Z"},
                                     {"deletionTimestamp", nullptr}}));
  EXPECT_EQ(first["status"]["health"]["status"], "Healthy");
  // Present even though the test never set them: an entry read through Member answers an empty
  // object when the encoding leaves the part out.
  EXPECT_TRUE(first["status"].contains("summary"));
  EXPECT_TRUE(first["status"].contains("sourceHydrator"));
  EXPECT_FALSE(first["status"].contains("resources"));
  EXPECT_FALSE(first["status"].contains("operationState"));
  const json& second = all[1];
  EXPECT_EQ(second["metadata"]["creationTimestamp"], nullptr);
  EXPECT_EQ(second["operation"], (json{{"sync", nullptr}}));
  EXPECT_EQ(second["status"]["resources"][0]["name"], "web");
  EXPECT_EQ(second["status"]["operationState"]["operation"], (json{{"sync", nullptr}}));
  // All 16 entries: 6 of metadata, 9 below status, operation.sync.
  const json& status = second["status"];
  EXPECT_EQ(second["metadata"].size(), 6u);
  // The status object has six keys. Taking away "sync" and "operationState" leaves four, to which
  // come the one entry inside "sync" and the four inside "operationState": 6 - 2 + 1 + 4 = 9.
  EXPECT_EQ(status.size() - 2 + status["sync"].size() + status["operationState"].size(), 9u);

  // Another answer is refused.
  const grpc::MethodHandler* projects = registry_.Find(projectsvc::kList.info.full_name);
  // Empty bytes are enough, because the response type is checked before anything is decoded.
  auto refused = ProcessApplicationListField(*projects, "", ParseFieldSelection("fields=a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not an application list");
}

// A watch forwards an event only when it differs, after field selection, from the last one of
// the same application.
TEST_F(ForwardersTest, WatchDeduplicatesByApplication) {
  auto a = App("a");
  auto a_moved = a;
  a_moved.spec.project = "other";
  // Six events, four of them sent whole. The second differs from the first in its type. The fourth
  // repeats the second and is dropped, although an event of b came between, since the last
  // encoding is kept per name. The fifth has another project, and the sixth repeats it.
  events_ = {Event("ADDED", a),    Event("MODIFIED", a),       Event("ADDED", App("b")),
             Event("MODIFIED", a), Event("MODIFIED", a_moved), Event("MODIFIED", a_moved)};
  auto names = [](const httpserver::Response& r) {
    std::vector<std::string> out;
    for (const json& line : Lines(r.body)) {
      out.push_back(line["result"]["type"].get<std::string>() + " " +
                    line["result"]["application"]["metadata"]["name"].get<std::string>());
    }
    return out;
  };
  auto whole = Call("/api/v1/stream/applications");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header["Content-Type"], std::vector<std::string>{"application/json"});
  // Whole events: the type is part of the encoding, so only exact repeats are dropped.
  EXPECT_EQ(names(whole),
            (std::vector<std::string>{"ADDED a", "MODIFIED a", "ADDED b", "MODIFIED a"}));
  // The fourth line is the moved application, which shows that the event dropped was the repeat
  // and not the change.
  EXPECT_EQ(Lines(whole.body)[3]["result"]["application"]["spec"]["project"], "other");

  // Selected down to the name: every later event of a is the same.
  auto selected = Call("/api/v1/stream/applications?fields=result.application.metadata.name");
  auto lines = Lines(selected.body);
  ASSERT_EQ(lines.size(), 2u) << selected.body;
  EXPECT_EQ(lines[0], (json{{"result", {{"application", {{"metadata", {{"name", "a"}}}}}}}}));
  EXPECT_EQ(lines[1]["result"]["application"]["metadata"]["name"], "b");

  // The identity functions refuse other messages.
  const grpc::MethodHandler* logs = registry_.Find(appsvc::kPodLogs.info.full_name);
  for (auto* identity : {ApplicationIdentity, ApplicationSetIdentity}) {
    // Empty bytes again: a pod-log handler answers another type, and that is refused before
    // decoding.
    auto refused = identity(*logs, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unexpected message type");
  }
}

// Server-sent events over a real connection, read by curl: events framed as "data:", and the
// keep-alive line while none arrives.
TEST_F(ForwardersTest, EventStreamWithKeepAlive) {
  events_ = {Event("ADDED", App("a")), Event("MODIFIED", App("b"))};
  // At 50 ms per keep-alive, 400 ms leaves room for about seven lines, so a slow machine should
  // still show at least one between the events.
  pause_ = 400ms;  // many keep-alive intervals
  // Port 0 lets the system pick a free port, which server.address() then gives to curl.
  httpserver::Server server(
      "127.0.0.1:0",
      [this](const httpserver::Request& r, httpserver::Response& w) { gateway_.Serve(r, w); });
  ASSERT_TRUE(server.Start());
  auto out = exec::Run(
      {.program = "curl",
       .args = {"-sS", "-N", "-i", "-H", "Accept: text/event-stream",
                "http://" + server.address() +
                    "/api/v1/stream/applications?fields=result.application.metadata.name"}});
  ASSERT_TRUE(out) << out.error().message();
  const std::string text = *out + "\n";  // the runner took the last line feed off
  EXPECT_THAT(text, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(text, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  // An empty line ends the headers; the four characters of that mark are skipped.
  const std::string body = text.substr(text.find("\r\n\r\n") + 4);
  const std::string first = R"(data: {"result":{"application":{"metadata":{"name":"a"}}}} )";
  const std::string second = R"(data: {"result":{"application":{"metadata":{"name":"b"}}}} )";
  // Keep-alive lines around and between the two events, and at least one between them.
  const auto at_first = body.find(first + "\n\n");
  const auto at_second = body.find(second + "\n\n");
  ASSERT_NE(at_first, std::string::npos) << body;
  ASSERT_NE(at_second, std::string::npos) << body;
  // Accepts text made only of two-character keep-alive lines. Empty text passes too, which suits
  // the parts before the first event and after the second, so the part between them is also
  // checked for not being empty.
  auto keep_alives = [](const std::string& text) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      if (text.compare(i, 2, ":\n") != 0) return false;
    }
    return true;
  };
  // The 2 stands for the two line feeds that close an event and are not part of the strings above.
  const std::string between =
      body.substr(at_first + first.size() + 2, at_second - at_first - first.size() - 2);
  EXPECT_FALSE(between.empty());
  EXPECT_TRUE(keep_alives(between)) << body;
  EXPECT_TRUE(keep_alives(body.substr(0, at_first))) << body;
  EXPECT_TRUE(keep_alives(body.substr(at_second + second.size() + 2))) << body;

  // The pod-log stream takes the same framing and drops nothing.
  logs_ = {{.content = "same"}, {.content = "same"}};
  auto logs = Call("/api/v1/applications/web/logs", {{"Accept", {"text/event-stream"}}});
  EXPECT_EQ(logs.header["Content-Type"], std::vector<std::string>{"text/event-stream"});
  // Cut off after the content, so the check does not depend on which further fields of an entry
  // the encoding writes.
  const std::string entry = R"(data: {"result":{"content":"same")";
  EXPECT_EQ(logs.body.find(entry), 0u) << logs.body;
  // Searching from position 1 skips the entry at the start, so a match is the second, equal one.
  EXPECT_NE(logs.body.find(entry, 1), std::string::npos) << logs.body;
}

// Downloads: the file name from the query, each entry's content on a line, the last entry ends
// the file, a failure after the first line ends it with the error's text, and a failure before
// answers as an error.
TEST_F(ForwardersTest, PodLogDownload) {
  struct Name {
    std::string query, want;
  };
  // Each fallback case breaks one part: an upper-case letter, a missing container, a dot, a
  // leading dash, and a namespace of 64 characters where 63 still pass.
  const Name names[] = {
      {"namespace=default&podName=web-1&container=app", "default-web-1-app"},
      {"namespace=default&podName=web-1&container=App", "log"},
      {"namespace=default&podName=web-1", "log"},
      {"namespace=default&podName=web.1&container=app", "log"},
      {"namespace=default&podName=-web&container=app", "log"},
      {"namespace=" + std::string(63, 'n') + "&podName=p&container=c",
       std::string(63, 'n') + "-p-c"},
      {"namespace=" + std::string(64, 'n') + "&podName=p&container=c", "log"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.query);
    EXPECT_EQ(PodLogFileName(n.query), n.want);
  }

  logs_ = {{.content = "one"},
           {.content = "two"},
           {.content = "", .last = true},
           {.content = "after the end"}};
  auto got = Call(
      "/api/v1/applications/web/logs?download=true&namespace=default&podName=web-1&container=app");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header["Content-Type"], std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(got.header["Content-Disposition"],
            std::vector<std::string>{"attachment;filename=\"default-web-1-app.log\""});
  // The text of the fourth entry is missing because the handler returned when the send of the
  // last-marked entry failed.
  EXPECT_EQ(got.body, "one\ntwo\n");
  EXPECT_EQ(logs_sent_, 2);  // the send of the last entry failed: the call ended

  logs_ = {{.content = "one"}};
  log_error_ = std::unexpected(errors::Error(errors::Code::kUnavailable, "pod went away"));
  // The file name comes from the query alone, not from the path.
  auto broken = Call("/api/v1/applications/web/pods/web-1/logs?download=true&namespace=default");
  // The first line had already gone out with status 200, so the failure can only show in the body.
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.header["Content-Disposition"],
            std::vector<std::string>{"attachment;filename=\"log.log\""});
  EXPECT_EQ(broken.body, "one\npod went away");

  // With no entries the same error arrives before any output, so it gets a status of its own and a
  // JSON body. The attachment header has to go, or a client would save the error as a file.
  logs_.clear();
  auto refused = Call("/api/v1/applications/web/logs?download=true");
  EXPECT_EQ(refused.status, 503);
  EXPECT_FALSE(refused.header.contains("Content-Disposition"));
  EXPECT_EQ(json::parse(refused.body)["message"], "pod went away");

  // Without download=true: the stream of entries.
  logs_ = {{.content = "one"}};
  // Cleared because the failure set above would otherwise add an error object as a second line of
  // the stream.
  log_error_ = {};
  auto streamed = Call("/api/v1/applications/web/logs?download=false");
  ASSERT_EQ(Lines(streamed.body).size(), 1u) << streamed.body;
  EXPECT_EQ(Lines(streamed.body)[0]["result"]["content"], "one");
}

}  // namespace
}  // namespace vuvedu::server
