/*
 * Provides regular-expression matching in two forms, one compiling the expression on every call
 * and one compiling it once for repeated use, plus a purely textual test for anchoring.
 */
#include "platform/policy/regex.h"

#include <re2/re2.h>

#include <memory>

namespace vuvedu::policy {
namespace {

errors::Result<std::shared_ptr<const RE2>> CompileExpression(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  // RE2 objects cannot be copied; sharing one lets a bound predicate hold it and still be copied.
  auto re =
      std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) {
    return errors::Fail("invalid regular expression {:?}: {}", std::string(expression),
                        re->error());
  }
  return re;
}

bool Search(const RE2& re, std::string_view value) {
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

}  // namespace

Function RegexMatch() {
  Function function;
  function.call = [](std::string_view value, std::string_view expression) -> errors::Result<bool> {
    auto re = CompileExpression(expression);
    if (!re) return std::unexpected(re.error());
    return Search(**re, value);
  };
  // Binding has no way to report an error, so a bad expression yields a predicate that returns the
  // compile error on each call.
  function.bind = [](std::string_view expression) -> Predicate {
    auto re = CompileExpression(expression);
    if (!re) {
      return [err = re.error()](std::string_view) -> errors::Result<bool> {
        return std::unexpected(err);
      };
    }
    return
        [re = *re](std::string_view value) -> errors::Result<bool> { return Search(*re, value); };
  };
  return function;
}

bool IsAnchored(std::string_view expression) {
  bool starts = expression.starts_with("^") || expression.starts_with("\\A");
  if (!starts) return false;
  if (expression.ends_with("\\z")) {
    // "\\z" is an escaped backslash followed by "z".
    size_t slashes = 0;
    // An odd run of backslashes before z leaves one to form the anchor: ^a\z has one and passes,
    // ^a\\z has two and fails.
    for (size_t i = expression.size() - 1; i-- > 0 && expression[i] == '\\';) ++slashes;
    return slashes % 2 == 1;
  }
  if (!expression.ends_with("$")) return false;
  size_t slashes = 0;
  // Here an odd run escapes the dollar: ^a\$ fails, ^a\\$ passes.
  for (size_t i = expression.size() - 1; i-- > 0 && expression[i] == '\\';) ++slashes;
  return slashes % 2 == 0;
}

}  // namespace vuvedu::policy
