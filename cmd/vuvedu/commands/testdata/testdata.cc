#include "cmd/vuvedu/commands/testdata/testdata.h"

#include <fstream>
#include <sstream>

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

}  // namespace vuvedu::commands
