// Base64 (RFC 4648): the one encoder and decoder every part of the program uses.
//
//   base64::Encode("hi")                                   // "aGk="
//   base64::Decode("aGk=")                                 // "hi"; nullopt on bad text
//   base64::Decode("aGk", {.padded = false})               // "hi"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vuvedu::base64 {

// Standard alphabet ("+", "/") with "=" fill to whole groups of four.
std::string Encode(std::string_view data);

// URL-safe alphabet ("-", "_") without fill, as JSON Web Tokens carry their parts.
std::string EncodeRawURL(std::string_view data);

// How strictly Decode reads its text. The defaults read what Encode writes, skipping line
// breaks anywhere.
struct DecodeOptions {
  // The text must be whole groups of four, the last one filled out with one or two "=". When
  // false the fill may be missing, short or long, but nothing but fill may follow it.
  bool padded = true;
  // The unused bits of the last character must be zero.
  bool strict = false;
  // "-" and "_" are read as "+" and "/", so URL-safe text decodes too (either alphabet, mixed).
  bool url_alphabet = false;
  // Characters passed over wherever they stand.
  std::string_view ignore = "\r\n";
};

// Fill optional and any white space skipped: for text people paste into configuration files.
inline constexpr DecodeOptions kLenient{.padded = false, .ignore = " \t\r\n"};

// The bytes the text encodes; nullopt when a character is outside the alphabet (and not
// ignored), or the text breaks the rules `options` sets.
std::optional<std::string> Decode(std::string_view text, const DecodeOptions& options = {});

}  // namespace vuvedu::base64
