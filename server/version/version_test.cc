#include "server/version/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/version.h"

namespace vuvedu::server::version {
namespace {

// A caller that is neither logged in nor let in by the full-information test gets the version
// text alone; the others get the whole record with the tool versions.
TEST(VersionService, FullRecordOnlyForLoggedInCallersOrWhenAllowed) {
  struct Case {
    std::string name;
    bool full_info;
    bool logged_in;
    bool want_full;
  };
  for (const Case& c :
       std::vector<Case>{{"anonymous", false, false, false},
                         {"logged in", false, true, true},
                         {"anonymous access or authentication off", true, false, true}}) {
    SCOPED_TRACE(c.name);
    Server service({.kustomize_version = [] { return errors::Result<std::string>("v5.4.3"); },
                    .helm_version = [] { return errors::Result<std::string>("v3.17.0"); },
                    .jsonnet_version = [] { return std::string("v0.20.0"); },
                    .full_info = [&c] { return errors::Result<bool>(c.full_info); },
                    .logged_in = [&c](const context::Context&) { return c.logged_in; }});
    auto v = service.Version(context::Background());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->version, common::GetVersion().version);
    EXPECT_EQ(v->kustomize_version, c.want_full ? "v5.4.3" : "");
    EXPECT_EQ(v->helm_version, c.want_full ? "v3.17.0" : "");
    EXPECT_EQ(v->jsonnet_version, c.want_full ? "v0.20.0" : "");
    EXPECT_EQ(v->platform, c.want_full ? common::GetVersion().platform : "");
  }
}

// A tool that is missing leaves its error text in the version's place, and that answer is kept
// after the tool appears; the full-information test's failure is the call's answer.
TEST(VersionService, ToolErrorsAreKeptAndTestFailuresAnswered) {
  int helm_asked = 0;
  bool helm_installed = false;
  bool settings_broken = false;
  Server service({.helm_version = [&]() -> errors::Result<std::string> {
                    ++helm_asked;
                    if (!helm_installed) {
                      return std::unexpected(errors::Error("exec: \"helm\": not found"));
                    }
                    return "v3.17.0";
                  },
                  .full_info = [&]() -> errors::Result<bool> {
                    if (settings_broken) return std::unexpected(errors::Error("no settings"));
                    return true;
                  }});
  auto first = service.Version(context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->helm_version, "exec: \"helm\": not found");
  helm_installed = true;
  auto second = service.Version(context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->helm_version, "exec: \"helm\": not found");
  EXPECT_EQ(helm_asked, 1);

  settings_broken = true;
  auto failed = service.Version(context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no settings");
}

// Callers arriving together ask the tools once between them and all get the same answer.
TEST(VersionService, ConcurrentCallersAskTheToolsOnce) {
  std::atomic<int> asked = 0;
  Server service({.kustomize_version =
                      [&] {
                        ++asked;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return errors::Result<std::string>("v5.4.3");
                      },
                  .full_info = [] { return errors::Result<bool>(true); }});
  std::vector<std::thread> callers;
  std::atomic<int> right = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto v = service.Version(context::Background());
      if (v && v->kustomize_version == "v5.4.3") ++right;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(right, 8);
}

}  // namespace
}  // namespace vuvedu::server::version
