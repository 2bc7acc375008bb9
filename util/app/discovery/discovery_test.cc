#include "util/app/discovery/discovery.h"

#include <gtest/gtest.h>

#include "test/env/temp_dir.h"

namespace vuvedu::app::discovery {
namespace {

TEST(AppTypeTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    EnabledSourceTypes enabled;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", {"deploy.yaml"}, {}, "Directory"},
      {"chart", {"Chart.yaml", "values.yaml"}, {}, "Helm"},
      {"chart by suffix", {"MyChart.yaml"}, {}, "Helm"},
      {"chart beside kustomization", {"Chart.yaml", "kustomization.yaml"}, {}, "Kustomize"},
      {"Kustomization", {"Kustomization"}, {}, "Kustomize"},
      {"chart in a subfolder", {"sub/Chart.yaml", "a.yaml"}, {}, "Directory"},
      {"helm off", {"Chart.yaml"}, {{"Helm", false}}, "Directory"},
      {"kustomize off", {"Chart.yaml", "kustomization.yml"}, {{"Kustomize", false}}, "Helm"},
      {"helm on explicitly", {"Chart.yaml"}, {{"Helm", true}}, "Helm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "x: 1\n");
    auto got = AppType(dir.root(), c.enabled);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(AppType("/nonexistent/app", {}));
}

}  // namespace
}  // namespace vuvedu::app::discovery
