// The URL-safe slug of a branch name that the pull request generator hands to templates
// ("branch_slug", "target_branch_slug"): ASCII letters, digits and "-", at most 50 characters.
//
//   BranchSlug("feature/ABC_123 Fix")   // "feature-abc-123-fix"
//   BranchSlug("Tom & Jerry")           // "tom-and-jerry"
//   BranchSlug("résumé-ёлка")           // "resume-elka"
//
// Non-ASCII letters are transliterated with our own table (Latin-1, Latin Extended-A, Greek,
// Cyrillic; TransliterateToASCII); other characters become separators. The settings are fixed
// and belong to this function alone (the `slugify` template function has its own).
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::applicationset::generators {

inline constexpr std::size_t kBranchSlugMaxLength = 50;

std::string BranchSlug(std::string_view branch);

// `text` with every character our table knows replaced by its ASCII form; ASCII stays, other
// characters are dropped, and invalid UTF-8 bytes are dropped.
std::string TransliterateToASCII(std::string_view text);

}  // namespace vuvedu::applicationset::generators
