// Names made from parameters: `normalize` and `slugify` of the application set templates.
//
//   utils::SanitizeName("Team_A/Guestbook")            // "team-a-guestbook"
//   utils::SlugifyName("feature/JIRA-1234 add a very long branch description", 20)
//                                                      // "feature-jira-1234"
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// A Kubernetes resource name from any text: lower case; every character other than "-", "a" to
// "z", "0" to "9" and "." becomes "-" (a multi-byte character counts as one); at most the first
// 253 characters; "-" and "." removed from both ends. May be empty.
std::string SanitizeName(std::string_view name);

// The default maximum length of SlugifyName.
inline constexpr std::size_t kDefaultSlugMaxSize = 50;

// A slug of `text`: SanitizeName, then "." becomes "-", runs of "-" become one and "-" is
// removed from both ends. At most `max_size` characters:
//   - with smart truncation (the default) and `max_size` above 0, a longer slug is cut before
//     its last "-" at a position not beyond `max_size`, or at `max_size` when there is none;
//     `max_size` 0 leaves the slug whole;
//   - without it, the sanitized text is cut to `max_size` before the dashes are collapsed and
//     trimmed, so the slug may come out shorter.
std::string SlugifyName(std::string_view text, std::size_t max_size = kDefaultSlugMaxSize,
                        bool smart_truncate = true);

// The template function `slugify` over its arguments: the last is the text; with two or more,
// the first is the maximum length (an integer, not negative) and, with three or more, the second
// switches smart truncation (a boolean). Arguments between the second and the last are
// ignored, each logged as the error "Bad 'slugify' arguments.". Fails without arguments and on
// an argument of the wrong type.
errors::Result<std::string> SlugifyArgs(std::span<const nlohmann::json> args);

}  // namespace vuvedu::applicationset::utils
