// The program against bad files, hostile input and servers that misbehave: every case ends in a
// clear error that names what was wrong, never in a crash, a hang or a leaked secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/version/version.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"
#include "test/grpcweb/endpoint.h"
#include "test/loopback/server.h"

namespace vuvedu::e2e {
namespace {

namespace fs = std::filesystem;
namespace appsvc = ::vuvedu::apiclient::application;
namespace versionsvc = ::vuvedu::apiclient::version;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using ::testing::HasSubstr;
using ::testing::Not;

// Handlers of a small API server: the version, and one application "web" to get and list.
void ServeApplications(grpc::Registry& r, bool answer_get = true) {
  // The registry comes in by reference, so the same handlers can serve behind the gRPC harness and
  // behind the gRPC-web endpoint.
  r.Unary(versionsvc::kVersion,
          [](grpc::ServerCall&, const grpc::Empty&) -> errors::Result<versionsvc::VersionMessage> {
            return versionsvc::VersionMessage{.version = "v3.0.0"};
          });
  r.Unary(appsvc::kGet,
          [answer_get](grpc::ServerCall& call,
                       const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::Application> {
            // answer_get is captured by value because the handler runs after ServeApplications has
            // returned. When it is false the handler holds the call open, and the error below is
            // produced only once the call's context has ended.
            if (!answer_get) {
              call.context().Wait();  // a server that never answers
              return std::unexpected(errors::Error(errors::Code::kCanceled, "gone"));
            }
            v1alpha1::Application app;
            // The reply echoes the requested name, so a get finds an application under whatever
            // name is asked for; there is no "not found" answer here.
            app.metadata.name = q.name;
            return app;
          });
  // The list is empty, so tests that run "app list" judge the exit status and the messages, not
  // the rows.
  r.Unary(appsvc::kList,
          [](grpc::ServerCall&, const appsvc::ApplicationQuery&)
              -> errors::Result<v1alpha1::ApplicationList> { return v1alpha1::ApplicationList{}; });
}

// Nine levels of nine aliases: a few hundred bytes that would expand to 387 million values.
std::string AliasBomb() {
  // Level 0 is a list of one string, and each later level lists the one below it nine times. Level
  // 1 thus stands for 9 strings, level 2 for 81 and level 9 for 9^9 = 387,420,489.
  std::string text = "a0: &a0 [\"x\"]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string items;
    // The comma goes before every alias but the first, so level 1 becomes "a1: &a1 [*a0,*a0,...]"
    // with nine entries and no trailing comma.
    for (int i = 0; i < 9; ++i) items += (i ? ",*a" : "*a") + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + items + "]\n";
  }
  return text;
}

// Each test gets its own harness and its own Program, hence a fresh home. The scratch folder lies
// inside that home and is removed together with it when the Program is destroyed.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeApplications(harness_.registry());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // listening server.
    ASSERT_TRUE(harness_.Start());
    scratch_ = vuvedu_.home() + "/scratch";
    fs::create_directories(scratch_ + "/folder");
  }

  std::string Write(const std::string& name, const std::string& text, unsigned mode = 0600) {
    std::string path = scratch_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode is set and the path is handed to a command. Setting the mode afterwards also makes
    // it exact, whatever the umask is.
    std::ofstream(path) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path;
  }

  // The command against the harness, in plaintext.
  Result Run(std::vector<std::string> args) {
    // The server flags go after the test's own words, so args[1] and args[2] in a case keep their
    // places. Tests that need another server call vuvedu_.Run directly.
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return vuvedu_.Run(args);
  }

  grpcharness::Harness harness_;
  Program vuvedu_;
  std::string scratch_;
};

// Both kinds of path can be opened and fail only when read: a folder gives "is a directory", and
// /proc/self/mem fails at offset 0, where nothing is mapped. The errors must therefore come from
// checking the read and not just the open.
TEST_F(HardeningTest, UnreadableFilesAreErrorsThatNameTheFile) {
  const std::string dir = scratch_ + "/folder";
  struct Case {
    std::vector<std::string> args;
    int status;  // 20 for command input, 1 while the client is made
    std::string err;
  };
  const Case cases[] = {
      {{"app", "create", "-f", dir}, 20, "read " + dir + ": is a directory"},
      {{"app", "create", "-f", "/proc/self/mem"}, 20, "read /proc/self/mem: input/output error"},
      {{"app", "list", "--server-crt", dir}, 1, "read " + dir + ": is a directory"},
      {{"app", "list", "--client-crt", dir, "--client-crt-key", dir},
       1,
       "read " + dir + ": is a directory"},
      {{"app", "create", "x", "--repo", "r", "--path", "p", "--values-literal-file", dir},
       20,
       "read " + dir + ": is a directory"},
      {{"app", "set", "x", "--values-literal-file", dir}, 20, "read " + dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    // The trace reads args[2], so a case added here needs at least three arguments.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }

  // A configuration path that is a folder is not an empty configuration.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_write);
  // The folder has mode 0600 during this run, the mode Write gives its files by default, so it
  // differs from a usual configuration file in its kind and not in its permissions.
  auto config = Run({"app", "list", "--config", dir});
  // The owner's full rights come back before the checks, so removing the home at the end does not
  // depend on the narrowed mode.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(config.status, 1);
  EXPECT_THAT(config.err, HasSubstr("read " + dir + ": is a directory"));
  // A complaint about current-context would mean that the command went on past the failed read as
  // if the configuration had no entries.
  EXPECT_THAT(config.err, Not(HasSubstr("current-context")));
}

TEST_F(HardeningTest, StandardInputThatCannotBeReadIsAnError) {
  // The folder path is opened as standard input. The empty path makes Program::Spawn start the
  // child with standard input closed.
  for (const std::string& from : {scratch_ + "/folder", std::string()}) {
    SCOPED_TRACE(from.empty() ? "closed" : "folder");
    // The choice of standard input stays with a Program for its later runs, so each round uses a
    // new one and leaves the fixture's alone.
    Program program;
    program.StdinFrom(from);
    auto run =
        program.Run({"app", "create", "-f", "-", "--server", harness_.address(), "--plaintext"});
    EXPECT_EQ(run.status, 20) << run.err;
    // The check stops at the common prefix because the system's reason after it can differ between
    // a folder and a closed descriptor.
    EXPECT_THAT(run.err, HasSubstr("read standard input: "));
  }
}

TEST_F(HardeningTest, AliasBombsAreRefusedQuickly) {
  const std::string bomb = Write("bomb.yaml", AliasBomb());
  // Counted in strings, level 6 expands to 531,441 and level 7 to 4,782,969, so the bomb passes
  // the limit two levels before its top.
  const std::string refused = "its aliases expand to more than 1000000 values";
  auto from_file = Run({"app", "create", "-f", bomb});
  EXPECT_EQ(from_file.status, 20);
  EXPECT_THAT(from_file.err, HasSubstr(refused));
  auto as_config = Run({"app", "list", "--config", bomb});
  EXPECT_EQ(as_config.status, 1);
  EXPECT_THAT(as_config.err, HasSubstr(refused));

  // A bomb in the default local configuration does not slow the help down.
  fs::create_directories(vuvedu_.home() + "/.config/vuvedu");
  // This is the path read when no --config is given. copy_file takes over the 0600 mode along with
  // the text.
  fs::copy_file(bomb, vuvedu_.home() + "/.config/vuvedu/config");
  // Expanding it would take gigabytes and minutes; reading the help takes seconds.
  auto start = std::chrono::steady_clock::now();
  auto help = vuvedu_.Run({"--help"});
  // The same text that ended both commands above must not end the help, so the status has to be 0
  // here.
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(HardeningTest, DownloadsAreCappedAndRedacted) {
  loopback::Server web([](const loopback::Request& req, loopback::Conn& conn) {
    if (req.target == "/endless") {
      // The header announces no length and no chunked coding, so the body lasts until the
      // connection closes. The client cannot refuse it from the header and has to count what
      // arrives.
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
      // One chunk is 1 MiB, so the 200 MiB limit is passed after a little more than 200 writes.
      const std::string chunk(1 << 20, '#');
      // The loop ends when the client hangs up and Write fails. The Stopping check lets the server
      // shut down even if a client stays connected.
      while (!conn.Stopping() && conn.Write(chunk)) {
      }
      return;
    }
    // Any other target gets a 404, so the second download below fails and its error has to quote
    // the URL.
    conn.Write(loopback::Response(404, "text/plain", "no"));
  });
  ASSERT_TRUE(web.Start());
  const std::string base = "http://" + web.address();

  auto endless = Run({"app", "create", "-f", base + "/endless"});
  EXPECT_EQ(endless.status, 20);
  EXPECT_THAT(endless.err,
              HasSubstr("response body of " + base + "/endless is larger than 200 MiB"));

  auto secret = Run({"app", "create", "-f", "http://user:SECRET@" + web.address() + "/missing"});
  EXPECT_EQ(secret.status, 20);
  EXPECT_THAT(secret.err, HasSubstr("http://user:xxxxx@" + web.address() + "/missing"));
  // Both streams are searched, because a password printed on standard output would leak just as
  // well.
  EXPECT_THAT(secret.err + secret.out, Not(HasSubstr("SECRET")));
  // A server that answers nothing fails the download after the idle bound (30 s): the reader's
  // own test shows it with a bound of a second.
}

TEST_F(HardeningTest, AReplyThatIsNotHTTP2IsAVerdictThatNamesTheServer) {
  // A web server that answers HTTP/1.1 to anything, and one that opens HTTP/2 and hangs up.
  loopback::Server http1([](const loopback::Request&, loopback::Conn& conn) {
    conn.Write(loopback::Response(400, "text/plain", "not here"));
  });
  ASSERT_TRUE(http1.Start());
  loopback::Server hangs_up([](const loopback::Request&, loopback::Conn& conn) {
    // A frame header of nine bytes: length 0, type 4 (SETTINGS), no flags, stream 0. The explicit
    // size is needed because the bytes begin with a zero, and a string built from the bare literal
    // would be empty.
    conn.Write(std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));  // SETTINGS, then gone
  });
  ASSERT_TRUE(hangs_up.Start());

  for (const auto* server : {&http1, &hangs_up}) {
    SCOPED_TRACE(server->address());
    auto start = std::chrono::steady_clock::now();
    auto run = vuvedu_.Run({"app", "list", "--server", server->address(), "--plaintext"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr(server->address()));
    // gRPC writes a local socket's address with "unix:". The user has to read the address given to
    // --server, not the name of a socket inside the client.
    EXPECT_THAT(run.err, Not(HasSubstr("unix:")));
    EXPECT_THAT(run.err, Not(HasSubstr("vuvedu-grpc-")));
    EXPECT_THAT(run.err, Not(HasSubstr("error dial proxy")));
  }
}

TEST_F(HardeningTest, AServerThatSpeaksOnlyGRPCWebIsReachedByTheFallback) {
  grpc::Registry registry;
  ServeApplications(registry);
  grpcweb::Endpoint web(registry);
  ASSERT_TRUE(web.Start());
  auto start = std::chrono::steady_clock::now();
  // Nothing asks for gRPC-web here, so the hint expected on standard error shows that the command
  // tried gRPC first and then switched.
  auto run = vuvedu_.Run({"app", "list", "--server", web.address(), "--plaintext"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Use flag --grpc-web in grpc calls"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(HardeningTest, FailedGRPCWebCommandsLeaveNoSocketFolders) {
  // The folder belongs to this test alone, so whatever is found in it afterwards was left by the
  // two commands below.
  const std::string tmp = scratch_ + "/tmp";
  fs::create_directories(tmp);
  vuvedu_.Setenv("TMPDIR", tmp);
  loopback::Server refuses([](const loopback::Request&, loopback::Conn& conn) {
    conn.Write(loopback::Response(502, "text/plain", ""));
  });
  ASSERT_TRUE(refuses.Start());
  for (int i = 0; i < 2; ++i) {
    auto run = vuvedu_.Run(
        {"app", "get", "web", "--grpc-web", "--server", refuses.address(), "--plaintext"});
    EXPECT_NE(run.status, 0);
  }
  // The streamed message is evaluated only when the check fails. The folder then has an entry, so
  // the iterator may be dereferenced.
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

TEST_F(HardeningTest, AGetTimeoutNeverWaitsForever) {
  grpcharness::Harness silent;
  // Only the get stays unanswered; version and list still reply, so the time is spent in the call
  // that --timeout is meant to bound.
  ServeApplications(silent.registry(), /*answer_get=*/false);
  ASSERT_TRUE(silent.Start());
  auto start = std::chrono::steady_clock::now();
  auto run = vuvedu_.Run(
      {"app", "get", "web", "--timeout", "2", "--server", silent.address(), "--plaintext"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  // The timeout is 2 seconds and the bound above 40, which leaves room for a slow machine. The
  // notice is expected on standard output, not on standard error.
  EXPECT_EQ(run.status, 20) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Timeout function: cancelling context manually"));
}

TEST_F(HardeningTest, BadArgumentsAreNamedBeforeTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"app", "bogus"}, "Error: unknown command \"bogus\" for "},
      {{"app", "create", "", "--repo", "r", "--path", "p"}, "Error: the application name is empty"},
      {{"app", "create", "ns/", "--repo", "r", "--path", "p"},
       "Error: \"ns/\" names no application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    // StartsWith is stricter than a search: the error has to be the first thing on standard error,
    // ahead of any help text.
    EXPECT_THAT(run.err, ::testing::StartsWith(c.err));
  }
}

TEST_F(HardeningTest, ExamplesUseTheSystemsOwnNames) {
  auto wait = vuvedu_.Run({"app", "wait", "--help"});
  EXPECT_THAT(wait.out, HasSubstr("dovivudu.re:Rollout:my-rollout"));
  // Every Rollout the examples name is this system's own kind.
  const std::regex rollout(R"(([A-Za-z0-9.-]*):Rollout:)");
  // With no match this loop would check nothing; the HasSubstr check above makes sure that there
  // is at least one.
  for (auto it = std::sregex_iterator(wait.out.begin(), wait.out.end(), rollout);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1].str(), "dovivudu.re");
  }
  auto get = vuvedu_.Run({"app", "get", "--help"});
  // "vuvedu app get" does not contain this text, so it turns up only when an example leaves out
  // the family name.
  EXPECT_THAT(get.out, Not(HasSubstr("vuvedu get ")));
  for (const char* command : {"create", "list", "delete", "get-cluster"}) {
    auto help = vuvedu_.Run({"instance", command, "--help"});
    EXPECT_THAT(help.out, HasSubstr("qmv vuvedu instance ")) << command;
    EXPECT_THAT(help.out, Not(HasSubstr("vorncd instance"))) << command;
  }
}

}  // namespace
}  // namespace vuvedu::e2e
