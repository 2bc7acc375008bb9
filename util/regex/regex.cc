/*
 * Matches text against PCRE2 patterns, compiling the pattern anew on each call. Both public
 * functions share one routine and differ in how they treat a failure: one returns the error, the
 * other logs it and reports no match.
 */
#include "util/regex/regex.h"

// Must come before the include, as pcre2.h uses it to choose the 8-bit function names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "util/log/log.h"

namespace vuvedu::regex {
namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Failures of the two stages are told apart for the log message.
struct Failure {
  bool compile;
  errors::Error error;
};

// The search is not anchored: pattern "b" matches "abc". Lengths are passed along, so neither view
// needs a terminating zero.
std::expected<bool, Failure> Run(std::string_view pattern, std::string_view text) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr),
      &pcre2_code_free);
  if (!re) {
    return std::unexpected(Failure{
        true, errors::New("{} at offset {} in pattern {}", ErrorText(code), offset, pattern)});
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       md.get(), nullptr);
  // No match is an ordinary result, so it is separated from the other negative codes, which are
  // errors.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return std::unexpected(Failure{false, errors::Error(ErrorText(rc))});
  return true;
}

}  // namespace

errors::Result<bool> MatchWithError(std::string_view pattern, std::string_view text) {
  auto r = Run(pattern, text);
  if (!r) return errors::Fail(std::move(r.error().error));
  return *r;
}

bool Match(std::string_view pattern, std::string_view text) {
  auto r = Run(pattern, text);
  if (r) return *r;
  log::Warn(fmt::format("failed to {} pattern {} due to error {}",
                        r.error().compile ? "compile" : "match", pattern,
                        r.error().error.message()));
  return false;
}

}  // namespace vuvedu::regex
