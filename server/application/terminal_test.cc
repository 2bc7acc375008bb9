// The pod terminal through a real websocket client (the ws package, run by node) and real
// shells, which the fake cluster runs in a pseudo-terminal for the exec.
#include "server/application/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "server/application/live_fixture.h"
#include "test/env/eventually.h"
#include "util/exec/exec.h"
#include "util/httpserver/httpserver.h"
#include "util/session/state.h"
#include "util/settings/record.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs the terminal end to end: a real HTTP server on loopback, a real websocket client and a
// shell in a pseudo-terminal. The fixture stores the pod, the policy and the accounts, then Serve
// puts the handler behind the session check and the feature switch. Get sends plain requests to
// see how the checks answer, while Terminal hands a JSON script of steps to the node client and
// returns the events it printed. Tests that must change something during a session run the client
// on a second thread and meet it through marker files under tmp_.
const std::filesystem::path kNodeDir = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";

class TerminalTest : public LiveFixture {
 protected:
  void SetUp() override {
    LiveFixture::SetUp();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below is set
    // up without the ws package.
    if (!std::filesystem::exists(kNodeDir / "node_modules" / "ws")) {
      GTEST_SKIP() << "test/node/node_modules lacks ws: run scripts/setup";
    }
    // Only alice gets the exec right, and from a line outside kPolicy. Setting kPolicy alone later
    // therefore withdraws exec from her but leaves her right to get applications.
    ASSERT_TRUE(
        enf_->SetUserPolicy(kPolicy + std::string("p, alice, exec, create, default/*, allow\n")));
    SetConfig("exec.enabled", "true");
    SetConfig("accounts.alice", "login");
    SetConfig("accounts.carol", "login");
    ASSERT_TRUE(settings_->UpdateSecret([](::vuvedu::settings::Secret& s) -> errors::Status {
      s.data["server.secretkey"] = "terminal-test-signature";
      return {};
    }));
    auto mgr =
        ::vuvedu::session::SessionManager::New(settings_.get(), project_lister_.get(), cp_.ns(),
                                               ::vuvedu::session::NewUserStateStorage(nullptr));
    ASSERT_TRUE(mgr) << mgr.error().message();
    sessions_ = std::move(*mgr);
    // Both pods are live under the same name, but only the one in "default" is put in guestbook's
    // tree. A request for web-0 in "other" must thus fail because the pod is not the
    // application's, not because it is absent.
    pod_ = AddLive(Pod("web-0", "default"));
    AddLive(Pod("web-0", "other"));
    PublishTree("guestbook", {NodeOf(pod_)});
    // The process id and the test's name keep the marker files of parallel or repeated runs apart;
    // a leftover "ready" would release a waiting test too early.
    tmp_ = std::filesystem::path(::testing::TempDir()) /
           ("terminal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
    // The first shell does not exist, so a session that asks for no allowed shell gets a prompt
    // only if the handler goes on to "sh".
    Serve({"nosuchshell", "sh"});
  }

  void TearDown() override {
    // The server goes first: its handler holds plain pointers to sessions_ and to the service, and
    // the base TearDown destroys the service.
    http_.reset();
    std::filesystem::remove_all(tmp_);
    LiveFixture::TearDown();
  }

  // Neither user may exec here. Carol keeps exactly these rights, which makes her the caller who
  // passes the application check and fails the exec check.
  static constexpr char kPolicy[] =
      "p, alice, applications, get, default/*, allow\n"
      "p, carol, applications, get, default/*, allow\n";

  // The statuses give the container checks their three cases: "main" is running, "sidecar" is
  // waiting and must be refused, and "init" is an init container that runs and must be accepted.
  static json Pod(const std::string& name, const std::string& ns) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"containers", {{{"name", "main"}, {"image", "busybox"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"containerStatuses",
               {{{"name", "main"}, {"state", {{"running", json::object()}}}},
                {{"name", "sidecar"}, {"state", {{"waiting", json::object()}}}}}},
              {"initContainerStatuses",
               {{{"name", "init"}, {"state", {{"running", json::object()}}}}}}}}};
  }

  // Stops a server that is still up before replacing the handler its route uses, so a test may
  // call this again with other shells. Port 0 lets the system pick a free port; clients must take
  // the real one from http_->address().
  void Serve(std::vector<std::string> shells) {
    http_.reset();
    handler_ = NewTerminalHandler({.service = &service(),
                                   .allowed_shells = std::move(shells),
                                   .session_manager = sessions_.get(),
                                   .disable_auth = false});
    auto protect = sessions_->AuthMiddlewareFunc(false, false);
    auto* settings = settings_.get();
    http_ = std::make_unique<httpserver::Server>(
        "127.0.0.1:0",
        protect(handler_->WithFeatureFlagMiddleware(
            [settings]()
                -> errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>> {
              // Read inside the callback, not once in Serve, so that a switch changed by SetConfig
              // reaches requests to the running server.
              auto read = settings->GetSettings();
              if (!read) return std::unexpected(*read.err);
              return read.settings;
            })));
    ASSERT_TRUE(http_->Start());
  }

  // The default of an hour stays well clear of the last five minutes, in which the session manager
  // renews a token; pass fewer seconds to provoke a renewal. A failure is recorded and gives "",
  // which Get sends as no cookie.
  std::string Token(const std::string& user, int64_t seconds = 3600) {
    auto token = sessions_->Create(user + ":login", seconds, "");
    EXPECT_TRUE(token) << token.error().message();
    return token ? *token : "";
  }

  // The text is appended as it stands, so `extra` must bring its own "&", as in "&shell=sh".
  static std::string Query(const std::string& extra = "") {
    return "pod=web-0&container=main&appName=guestbook&projectName=default&namespace=default&"
           "appNamespace=vorncd" +
           extra;
  }

  // A plain HTTP request by curl: "<status> <body>".
  std::string Get(const std::string& query, const std::string& token) {
    std::vector<std::string> args = {"-s", "-w", " %{http_code}",
                                     "http://" + http_->address() + "/terminal?" + query};
    // An empty token leaves the header out altogether, which is how the case without a session
    // cookie is made.
    if (!token.empty()) args.insert(args.begin(), {"-H", "Cookie: vuvedu.token=" + token});
    auto out = exec::Run({.program = "curl", .args = args});
    if (!out) return out.error().message();
    // curl writes the status after the body, so the last space is the border even when the body
    // has spaces: "App not found\n 404" becomes "404 App not found\n". An empty body gives " 404"
    // and so "404 ", with the space kept.
    auto space = out->rfind(' ');
    return out->substr(space + 1) + " " + out->substr(0, space);
  }

  // Runs the websocket client with `steps`; answers its events.
  std::vector<json> Terminal(const std::string& query, const std::string& token,
                             const json& steps) {
    // Blocks until the client process exits. The steps and the headers travel as JSON arguments,
    // and the client answers with one JSON event per line.
    auto out = exec::Run({.program = "node",
                          .args = {(kNodeDir / "terminal_peer.js").string(),
                                   "ws://" + http_->address() + "/terminal?" + query, steps.dump(),
                                   json{{"Cookie", "vuvedu.token=" + token}}.dump()}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::vector<json> events;
    // A failed run yields no events, so tests assert that the list is not empty before they look
    // at its front or back.
    if (!out) return events;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) events.push_back(json::parse(line));
    }
    return events;
  }

  // Joins the pieces, since the shell's output may be split over several messages at any point.
  // Each event's data is itself JSON text and is parsed a second time; {"Code":1} has no operation
  // and adds nothing.
  static std::string Output(const std::vector<json>& events) {
    std::string text;
    for (const auto& e : events) {
      if (e["event"] != "message") continue;
      auto m = json::parse(e["data"].get<std::string>());
      if (m.contains("operation")) text += m["data"].get<std::string>();
    }
    return text;
  }

  // The shell acts on a line only once it ends, so commands need their "\n" in `data`.
  static json Stdin(const std::string& data) {
    return {{"send", {{"operation", "stdin"}, {"data", data}, {"rows", 0}, {"cols", 0}}}};
  }

  std::string Path(const std::string& name) const { return (tmp_ / name).string(); }

  // Members are destroyed in reverse order, so the server goes before the handler, and the handler
  // before the session manager it points to.
  std::unique_ptr<::vuvedu::session::SessionManager> sessions_;
  std::shared_ptr<TerminalHandler> handler_;
  std::unique_ptr<httpserver::Server> http_;
  json pod_;
  std::filesystem::path tmp_;
};

TEST_F(TerminalTest, ChecksAnswerPlainHTTP) {
  const std::string alice = Token("alice"), carol = Token("carol");
  struct Case {
    std::string name, query, token, want;
  };
  // Each case is meant to fail at one check. `want` starts with the status and is matched as a
  // substring, because some answers end in text that varies, such as carol's issue time after
  // "iat: ".
  const std::vector<Case> cases = {
      {"no session cookie", Query(), "", "400 Auth cookie not found\n"},
      {"a parameter missing", "pod=web-0&container=main", alice,
       "400 Missing required parameters\n"},
      {"no application namespace",
       "pod=web-0&container=main&appName=guestbook&projectName=default&namespace=default", alice,
       "400 App namespace name is not valid\n"},
      {"a pod name that is no object name",
       "pod=Web_0&container=main&appName=guestbook&projectName=default&namespace=default&"
       "appNamespace=vorncd",
       alice, "400 Pod name is not valid\n"},
      {"a namespace not enabled",
       "pod=web-0&container=main&appName=hidden&projectName=default&namespace=default&"
       "appNamespace=elsewhere",
       alice, "403 namespace 'elsewhere' is not permitted\n"},
      {"no right to exec", Query(), carol,
       "401 permission denied: exec, create, default/guestbook, sub: carol, iat: "},
      {"no such application",
       "pod=web-0&container=main&appName=nosuch&projectName=default&namespace=default&"
       "appNamespace=vorncd",
       alice, "404 App not found\n"},
      {"an application without project is not in project default",
       "pod=web-0&container=main&appName=legacy&projectName=default&namespace=default&"
       "appNamespace=vorncd",
       alice, "400 The wrong project was specified for the app\n"},
      {"the pod of that name in another namespace",
       "pod=web-0&container=main&appName=guestbook&projectName=default&namespace=other&"
       "appNamespace=vorncd",
       alice, "400 Pod doesn't belong to specified app\n"},
      {"a container that is not running",
       "pod=web-0&container=sidecar&appName=guestbook&projectName=default&namespace=default&"
       "appNamespace=vorncd",
       alice, "400 container find running\n"},
      {"a running init container passes the checks; a plain request is no handshake",
       "pod=web-0&container=init&appName=guestbook&projectName=default&namespace=default&"
       "appNamespace=vorncd",
       alice, "400 Bad Request\nFailed to start terminal session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Get(c.query, c.token), HasSubstr(c.want));
  }
  // The switch is read on every request: anything but "true" turns the route off.
  for (const char* off : {"True", "false"}) {
    SetConfig("exec.enabled", off);
    // Polled, because the changed setting may take a moment to show. The comparison is exact: "404
    // " is the status with an empty body.
    EXPECT_TRUE(testenv::Eventually([&] { return Get(Query(), alice) == "404 "; })) << off;
  }
}

// The prompt is awaited first, so the resize meets a running shell. stty prints rows before
// columns, so cols 120 and rows 40 read "40 120", text that the echo of the typed command cannot
// supply.
TEST_F(TerminalTest, ShellFallbackResizeAndOutput) {
  // "zsh" is not allowed: the allowed shells are tried in order, and the first is missing.
  const auto events = Terminal(Query("&shell=zsh"), Token("alice"),
                               {// The prompt: the shell that runs is "sh".
                                {{"wait", "$ "}},
                                {{"send", {{"operation", "resize"}, {"cols", 120}, {"rows", 40}}}},
                                Stdin("stty size\n"),
                                {{"wait", "40 120"}},
                                Stdin("exit\n"),
                                {{"waitClose", true}}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "open");
  EXPECT_EQ(events.back()["event"], "close");
  EXPECT_THAT(Output(events), HasSubstr("40 120"));
  for (const auto& e : events) {
    if (e["event"] != "message") continue;
    // Output keeps its four keys in order, with no window size.
    const std::string data = e["data"];
    EXPECT_TRUE(data.starts_with("{\"operation\":\"stdout\",\"data\":")) << data;
    EXPECT_TRUE(data.ends_with(",\"rows\":0,\"cols\":0}")) << data;
  }
}

// Waiting for "up" proves that input was being passed on, so the close that follows comes from
// "paste" and not from a failed start.
TEST_F(TerminalTest, AnUnknownOperationEndsTheSession) {
  const auto events = Terminal(Query("&shell=sh"), Token("alice"),
                               {Stdin("echo up\n"),
                                {{"wait", "up"}},
                                {{"send", {{"operation", "paste"}, {"data", "x"}}}},
                                {{"waitClose", true}}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "close");
}

TEST_F(TerminalTest, WithoutTheWebsocketExecutorNoShellRuns) {
  // The exec speaks only the websocket protocol; turned off, no shell starts and the session
  // closes.
  testenv::ScopedEnv off("KUBECTL_REMOTE_COMMAND_WEBSOCKETS", "FALSE");
  const auto events = Terminal(Query(), Token("alice"), {{{"waitClose", true}}});
  // Exactly two events: the handshake succeeds, since the exec starts only after it, and no
  // message comes between open and close.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "open");
  EXPECT_EQ(events[1]["event"], "close");
}

TEST_F(TerminalTest, ARenewedTokenIsAskedToReconnect) {
  // Less than five minutes left: the session manager renews the token on the next check.
  const auto events = Terminal(Query("&shell=sh"), Token("alice", 120),
                               {Stdin("echo typed\n"), {{"wait", "Reconnect"}}, {{"close", true}}});
  // Kept as raw text, because the notice and the code are compared byte for byte, including key
  // order.
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e["event"] == "message") messages.push_back(e["data"]);
  }
  ASSERT_GE(messages.size(), 2u);
  // The search skips a prompt that may arrive earlier; the code must then be the very next
  // message. The check on notice + 1 guards the dereference after it. Since a terminal echoes its
  // input, the absence of "typed" also shows that the line never got that far.
  auto notice = std::find(messages.begin(), messages.end(),
                          "{\"operation\":\"stdout\",\"data\":\"\\nReconnect because the token was "
                          "refreshed...\\n\",\"rows\":0,\"cols\":0}");
  ASSERT_NE(notice, messages.end());
  ASSERT_NE(notice + 1, messages.end());
  EXPECT_EQ(*(notice + 1), "{\"Code\":1}");
  // The stale token's input never reached the shell.
  EXPECT_THAT(Output(events), ::testing::Not(HasSubstr("typed")));
}

TEST_F(TerminalTest, PermissionLossEndsTheSessionAtTheNextMessage) {
  const std::string ready = Path("ready"), go = Path("go");
  // Terminal blocks, so the client needs its own thread while the test changes the policy.
  // std::launch::async matters: a deferred call would start only at run.get(), and "ready" would
  // never appear.
  auto run = std::async(std::launch::async, [&] {
    return Terminal(Query("&shell=sh"), Token("alice"),
                    {Stdin("echo before\n"),
                     {{"wait", "before"}},
                     {{"touch", ready}},
                     {{"await", go}},
                     Stdin("echo after\n"),
                     {{"waitClose", true}}});
  });
  ASSERT_TRUE(testenv::Eventually([&] { return std::filesystem::exists(ready); },
                                  std::chrono::seconds(60)));
  // The right must be gone before "go" exists, because that file releases the client's next
  // message. The other order would let "echo after" race the policy change.
  ASSERT_TRUE(enf_->SetUserPolicy(kPolicy));
  std::ofstream(go).put('\n');
  const auto events = run.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "close");
  const std::string output = Output(events);
  EXPECT_THAT(output, HasSubstr("Permission denied"));
  // Even the terminal's echo of the command would contain "after", so this shows that the message
  // was checked before it was passed on.
  EXPECT_THAT(output, ::testing::Not(HasSubstr("after")));
}

TEST_F(TerminalTest, TheServersShutdownEndsTheSession) {
  const std::string ready = Path("ready");
  auto run = std::async(std::launch::async, [&] {
    return Terminal(
        Query("&shell=sh"), Token("alice"),
        {Stdin("echo up\n"), {{"wait", "up"}}, {{"touch", ready}}, {{"waitClose", true}}});
  });
  // Shutdown starts only once the shell has answered; otherwise it could hit a connection that is
  // not yet a websocket.
  ASSERT_TRUE(testenv::Eventually([&] { return std::filesystem::exists(ready); },
                                  std::chrono::seconds(60)));
  // Bounds the wait for the open session to ten seconds. It must come before run.get(), as the
  // client leaves only when the server closes.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(http_->Shutdown(ctx));
  cancel();
  const auto events = run.get();
  ASSERT_FALSE(events.empty());
  // 1001 is the websocket code for an endpoint that is going away, which sets this close apart
  // from one caused by the shell's end.
  EXPECT_EQ(events.back(), (json{{"event", "close"}, {"code", 1001}}));
}

}  // namespace
}  // namespace vuvedu::server::application
