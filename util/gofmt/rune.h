// UTF-8 encoding of single code points, and the validity of UTF-8 text, as Go's unicode/utf8
// package sees them.
//
//   std::string out;
//   gofmt::AppendRune(out, 0x1F600);   // "\xF0\x9F\x98\x80"
//   gofmt::InvalidUTF8Offset("a\xff");  // 1
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vuvedu::gofmt {

// Decodes the UTF-8 sequence at the front of `text` (not empty): the code point and its length
// in bytes, or -1 and length 1 for a byte that begins no valid sequence (overlong forms,
// surrogates and code points past U+10FFFF are invalid).
std::pair<char32_t, int> DecodeRune(std::string_view text);

// Whether `r` is Unicode white space (the ASCII spaces, U+0085, U+00A0 and the separators).
bool IsSpaceRune(char32_t r);

// Whether Go prints `r` as it is when quoting: not a control, a format character, a separator
// other than the ASCII space, private use or a non-character. (Unassigned code points, which Go
// also escapes, count as printable.)
bool IsPrint(char32_t r);

// Appends the UTF-8 encoding of the code point `cp` to `out`.
void AppendRune(std::string& out, char32_t cp);

// The offset of the first byte of `text` that does not begin a valid UTF-8 sequence (overlong
// forms, surrogates and code points past U+10FFFF are invalid), or npos when all of it is valid.
std::size_t InvalidUTF8Offset(std::string_view text);

}  // namespace vuvedu::gofmt
