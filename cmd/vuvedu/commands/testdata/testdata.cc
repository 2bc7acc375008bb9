/*
 * Helpers that let command tests compare output with stored files and stand in for a server's
 * version call. ExpectGolden resolves a name to a path, then either rewrites that file or reads it
 * back and compares.
 */
#include "cmd/vuvedu/commands/testdata/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/apiclient/version/version.h"
#include "util/grpc/server.h"

namespace vuvedu::commands {

std::string TestdataPath(const std::string& name) {
  return std::string(VUVEDU_SOURCE_DIR) + "/cmd/vuvedu/commands/testdata/" + name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = TestdataPath(name);
  // Only the variable's presence counts, so even an empty value selects rewriting, and nothing is
  // compared in that mode.
  if (std::getenv("VUVEDU_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(path) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadAll(path)) << "golden " << name;
}

void ServeVersion(grpc::Registry& registry, const std::string& version) {
  namespace versionsvc = ::vuvedu::apiclient::version;
  // The handler captures its own copy of version, so it stays valid after the caller's string is
  // gone.
  registry.Unary(versionsvc::kVersion,
                 [version](grpc::ServerCall&,
                           const grpc::Empty&) -> errors::Result<versionsvc::VersionMessage> {
                   return versionsvc::VersionMessage{.version = version};
                 });
}

}  // namespace vuvedu::commands
