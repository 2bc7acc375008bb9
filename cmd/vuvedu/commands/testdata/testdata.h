// The files of the command tests' testdata folder.
#pragma once

#include <string>

namespace vuvedu::grpc {
class Registry;
}

namespace vuvedu::commands {

// The path of the testdata file `name`.
std::string TestdataPath(const std::string& name);
// The contents of the file at `path` ("" when it cannot be read).
std::string ReadAll(const std::string& path);
// Expects `actual` to equal testdata file `name`; with VUVEDU_UPDATE_GOLDENS set, rewrites the
// file instead.
void ExpectGolden(const std::string& name, const std::string& actual);
// Answers the version call of `registry` with server version `version`.
void ServeVersion(grpc::Registry& registry, const std::string& version = "v3.0.0");

}  // namespace vuvedu::commands
