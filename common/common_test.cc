/*
 * Checks the defaults, overrides and fallback warnings of the environment getters, then the shared
 * errors. Variables are set and cleared within one process, so the order of steps matters and each
 * override is removed after use.
 */
#include "common/common.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "util/log/log.h"

namespace vuvedu::common {
namespace {

using namespace std::chrono_literals;

TEST(CommonTest, EnvironmentGetters) {
  std::ostringstream logged;
  log::SetOutput(&logged);

  // Cleared first because the test may inherit a value from the shell that starts it.
  unsetenv("VUVEDU_GNUPGHOME");
  EXPECT_EQ(GetGnuPGHomePath(), "/app/config/gpg/keys");
  setenv("VUVEDU_GNUPGHOME", "/tmp/gpg", 1);
  EXPECT_EQ(GetGnuPGHomePath(), "/tmp/gpg");
  unsetenv("VUVEDU_GNUPGHOME");
  EXPECT_EQ(GetPluginSockFilePath(), "/home/vuvedu/cmp-server/plugins");

  EXPECT_EQ(GetCMPChunkSize(), 1024);
  setenv("VUVEDU_CMP_CHUNK_SIZE", "2048", 1);
  EXPECT_EQ(GetCMPChunkSize(), 2048);
  setenv("VUVEDU_CMP_CHUNK_SIZE", "big", 1);
  EXPECT_EQ(GetCMPChunkSize(), 1024);
  // The extra backslashes are expected: the logger escapes the quotes around "big" when it writes
  // the message.
  EXPECT_NE(logged.str().find("invalid env var value for VUVEDU_CMP_CHUNK_SIZE: not a valid int: "
                              "\\\"big\\\" is not a whole number. Default value "
                              "will be used."),
            std::string::npos)
      << logged.str();
  unsetenv("VUVEDU_CMP_CHUNK_SIZE");

  EXPECT_EQ(GetGRPCKeepAliveEnforcementMinimum(), 10s);
  EXPECT_EQ(GetGRPCKeepAliveTime(), 20s);
  setenv("VUVEDU_GRPC_KEEP_ALIVE_MIN", "30s", 1);
  // Twice the 30s just set, which also shows that the value is not cached from the earlier 20s
  // check.
  EXPECT_EQ(GetGRPCKeepAliveTime(), 60s);
  setenv("VUVEDU_GRPC_KEEP_ALIVE_MIN", "soon", 1);
  EXPECT_EQ(GetGRPCKeepAliveEnforcementMinimum(), 10s);
  EXPECT_NE(logged.str().find("invalid env var value for VUVEDU_GRPC_KEEP_ALIVE_MIN: cannot "
                              "parse: time: invalid duration"),
            std::string::npos)
      << logged.str();
  EXPECT_NE(logged.str().find("Default value 10s will be used."), std::string::npos);
  unsetenv("VUVEDU_GRPC_KEEP_ALIVE_MIN");
  // Detaches the logger before the local stream it points to is destroyed.
  log::SetOutput(nullptr);
}

TEST(CommonTest, SharedErrors) {
  EXPECT_EQ(TokenVerificationError().message(), "failed to verify the token");
  EXPECT_EQ(CodeOf(PermissionDeniedAPIError()), errors::Code::kPermissionDenied);
  // This value is read once per process, so the check holds only if the variable was unset at the
  // first call.
  EXPECT_EQ(WatchAPIBufferSize(), 1000);
}

}  // namespace
}  // namespace vuvedu::common
