// The files of the command tests' testdata folder.
#pragma once

#include <string>

namespace vuvedu::commands {

// The path of the testdata file `name`.
std::string TestdataPath(const std::string& name);
// The contents of the file at `path` ("" when it cannot be read).
std::string ReadAll(const std::string& path);

}  // namespace vuvedu::commands
