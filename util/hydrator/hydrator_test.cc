#include "util/hydrator/hydrator.h"

#include <gtest/gtest.h>

#include <map>

namespace vuvedu::hydrator {
namespace {

TEST(TemplateFunctions, DropsEnvironmentAndHostLookups) {
  const std::map<std::string, int> generic = {
      {"env", 1}, {"expandenv", 2}, {"getHostByName", 3}, {"upper", 4}, {"Env", 5}};
  EXPECT_EQ(TemplateFunctions(generic), (std::map<std::string, int>{{"Env", 5}, {"upper", 4}}));
}

}  // namespace
}  // namespace vuvedu::hydrator
