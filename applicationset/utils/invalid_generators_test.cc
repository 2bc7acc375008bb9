/*
 * Drives CheckInvalidGenerators through a table of application sets, all named "team", and checks
 * both the result and the log. Each case gets a fresh set and a fresh log capture, made before the
 * call. A case without an expected error must leave the log empty. The others must show the same
 * text in the error and in the log, and those whose annotation yields no names must also log the
 * step that failed.
 */
#include "applicationset/utils/invalid_generators.h"

#include <gtest/gtest.h>

#include "test/env/log_capture.h"

namespace vuvedu::applicationset::utils {
namespace {

namespace v1alpha1 = application::v1alpha1;

TEST(CheckInvalidGenerators, Table) {
  struct Case {
    std::string name;
    std::vector<v1alpha1::ApplicationSetGenerator> generators;
    std::string annotation;  // empty: none
    std::string want;        // empty: no error
    std::string warning = "";
  };
  // An emplaced section is present though empty, and presence is what makes an entry known. The
  // untouched `unknown` has no section, the state an unrecognized kind decodes to.
  v1alpha1::ApplicationSetGenerator list, unknown, selector_only;
  list.list.emplace();
  selector_only.selector.emplace();
  const std::vector<Case> cases = {
      {"known kinds", {list, selector_only}, "", ""},
      {"named by the annotation",
       {list, unknown, unknown},
       R"({"spec": {"generators": [{"list": {}}, {"zebra": {}}, {"acme": {"x": 1}}]}})",
       "ApplicationSet team contains unrecognized generators: acme, zebra"},
      {"no annotation",
       {unknown},
       "",
       "ApplicationSet team contains unrecognized generators",
       "could not unmarshal kubectl.kubernetes.io/last-applied-configuration: "},
      {"no spec",
       {unknown},
       R"({"metadata": {}})",
       "ApplicationSet team contains unrecognized generators",
       "could not get spec from kubectl.kubernetes.io/last-applied-configuration annotation"},
      {"no generators",
       {unknown},
       R"({"spec": {}})",
       "ApplicationSet team contains unrecognized generators",
       "could not get generators from kubectl.kubernetes.io/last-applied-configuration"},
      {"index out of range",
       {list, unknown},
       R"({"spec": {"generators": [{"list": {}}]}})",
       "ApplicationSet team contains unrecognized generators",
       "index 1 out of range 1 for generator in kubectl.kubernetes.io/last-applied-configuration"},
      {"element not a map",
       {unknown},
       R"({"spec": {"generators": ["list"]}})",
       "ApplicationSet team contains unrecognized generators",
       "could not get generator from kubectl.kubernetes.io/last-applied-configuration annotation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::ApplicationSet appset;
    appset.metadata.name = "team";
    appset.spec.generators = c.generators;
    if (!c.annotation.empty())
      appset.metadata.annotations[std::string(kLastAppliedConfigAnnotation)] = c.annotation;
    testenv::LogCapture logs;
    auto st = CheckInvalidGenerators(appset);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(logs.Text(), "");
      continue;
    }
    // ASSERT rather than EXPECT: on a success there is no error to read below. It ends the whole
    // test, so later rows do not run.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(logs.Contains(c.want)) << logs.Text();
    // Matched as a substring, so the "no annotation" row can stop at ": ", before the parser's own
    // cause.
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.Contains(c.warning)) << logs.Text();
    }
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
