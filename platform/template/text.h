// UTF-8 and Unicode helpers of the template engine: code points, their classes and case, the
// way the language's string functions see them.
//
//   std::size_t len = 0;
//   char32_t r = DecodeRune("é!", 0, &len);   // U+00E9, len 2
//   ToUpperRune(U'é');                        // U+00C9
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/gofmt/rune.h"

namespace vuvedu::tmpl {

// The code point at byte `i` of `s` and its length in `*len`; an invalid byte decodes to
// U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);
void AppendRune(std::string& out, char32_t r);
// `v` as a code point: U+FFFD when out of range or a surrogate.
char32_t ValidRune(long long v);

std::size_t RuneCount(std::string_view s);
// The first `n` code points of `s`.
std::string_view TruncateRunes(std::string_view s, std::size_t n);

using gofmt::IsSpaceRune;       // Unicode white space
bool IsLetterRune(char32_t r);  // Unicode letters
bool IsDigitRune(char32_t r);   // Unicode decimal digits
bool IsUpperRune(char32_t r);
bool IsTitleRune(char32_t r);  // title-case letters (U+01C5 and the like)
bool IsLowerRune(char32_t r);
bool IsPunctRune(char32_t r);   // ASCII punctuation and symbols
bool IsPrintRune(char32_t r);
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);
char32_t ToTitleRune(char32_t r);

// Every code point of `s` mapped by `fn`.
std::string MapRunes(std::string_view s, char32_t (*fn)(char32_t));

// Go's strconv.Quote with only ASCII in the result (the "%+q" form).
std::string QuoteASCII(std::string_view s);
// Whether `s` can be written between back quotes unchanged.
bool CanBackquote(std::string_view s);

}  // namespace vuvedu::tmpl
