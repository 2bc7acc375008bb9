/*
 * Runs ReadRecord over two tables: lines it must split, compared with their fields, and malformed
 * lines, compared with the exact error text.
 */
#include "platform/policy/csv.h"

#include <gtest/gtest.h>

namespace vuvedu::policy {
namespace {

TEST(ReadRecordTest, Fields) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"p, role:x, applications, get, */*, allow",
       {"p", "role:x", "applications", "get", "*/*", "allow"}},
      {"g,alice,role:x", {"g", "alice", "role:x"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {"a , b", {"a ", "b"}},  // blanks after a field are kept
      {R"(p, "a, b", "say ""hi""", "")", {"p", "a, b", R"(say "hi")", ""}},
      {"p,\t  \"x\"", {"p", "x"}},
  };
  for (const auto& c : cases) {
    // Names the failing line in the output, since the cases share the same assertions.
    SCOPED_TRACE(c.line);
    auto fields = ReadRecord(c.line);
    // ASSERT leaves the test here on a failed read, before *fields is used without a value.
    ASSERT_TRUE(fields) << fields.error().message();
    EXPECT_EQ(*fields, c.fields);
  }
}

TEST(ReadRecordTest, Errors) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The message quotes the line with its quotes escaped, and fields count from 1: in the first
  // case "p" is field 1 and the bad one field 2.
  const Case cases[] = {
      {R"(p, a"b, c)", R"(csv record "p, a\"b, c": quote inside unquoted field 2)"},
      {R"(p, "a"b, c)", R"(csv record "p, \"a\"b, c": text after the closing quote of field 2)"},
      {R"(p, a, "b)", R"(csv record "p, a, \"b": no closing quote in field 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto fields = ReadRecord(c.line);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vuvedu::policy
