/*
 * Writes gathered families as exposition text, appending everything to one string. ExpositionText
 * estimates the size and calls AppendFamily for each family, which writes the header lines and
 * then one line per sample, or several per histogram. Label values and help texts share one
 * escaping routine that also repairs invalid UTF-8. The writers do not check the shape of samples:
 * they rely on Gather having matched label counts and histogram data to the family.
 */
#include "platform/metrics/text.h"

#include <charconv>
#include <cmath>

namespace vuvedu::metrics {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  // The byte is made unsigned because char may be signed, which would break the range comparisons
  // below. The text must not be empty, since byte 0 is read at once.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut off by the end of the text fail instead of reading past
  // it.
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only begin overlong forms, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes from 0x80 up stop the plain run too, not to be escaped but to have their UTF-8 checked.
bool NeedsEscape(char c, bool quote) {
  return c == '\\' || c == '\n' || (quote && c == '"') || static_cast<unsigned char>(c) >= 0x80;
}

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run that needs nothing done in one piece.
    size_t start = i;
    while (i < text.size() && !NeedsEscape(text[i], quote)) ++i;
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      size_t n = Utf8Length(text.substr(i));
      if (n == 0) {
        // Only one byte is replaced and the scan resumes at the next, so a cut E2 82 yields two
        // replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
  }
}

// name{a="1",b="2"[,le="0.5"]} value
void AppendLine(std::string& out, std::string_view name, std::string_view suffix,
                const std::vector<std::string>& label_names, const Sample& sample,
                const std::string* le, double value) {
  out += name;
  out += suffix;
  if (!label_names.empty() || le) {
    out += '{';
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i) out += ',';
      out += label_names[i];
      out += "=\"";
      // Indexes the values by the position of the names, so both lists must have the same length.
      AppendEscaped(out, sample.label_values[i], true);
      out += '"';
    }
    if (le) {
      if (!label_names.empty()) out += ',';
      out += "le=\"";
      out += *le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  AppendEscaped(out, value, true);
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  AppendEscaped(out, help, false);
  return out;
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

void AppendFamily(std::string& out, const MetricFamily& family) {
  // Without samples even the HELP and TYPE lines are left out.
  if (family.samples.empty()) return;
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
  for (const Sample& sample : family.samples) {
    if (family.type != MetricType::kHistogram) {
      AppendLine(out, family.name, "", family.label_names, sample, nullptr, sample.value);
      continue;
    }
    const HistogramValue& h = *sample.histogram;
    // Counts are stored per bucket but written cumulatively: 1, 1, 0, 1 over three bounds becomes
    // 1, 2, 2, 3.
    uint64_t cumulative = 0;
    std::string le;
    for (size_t i = 0; i < h.bounds.size(); ++i) {
      cumulative += h.counts[i];
      le = FormatValue(h.bounds[i]);
      AppendLine(out, family.name, "_bucket", family.label_names, sample, &le,
                 static_cast<double>(cumulative));
    }
    // The count is the sum of the buckets, so that it always equals the "+Inf" bucket even
    // while observations land during the scrape.
    cumulative += h.counts.back();
    le = "+Inf";
    AppendLine(out, family.name, "_bucket", family.label_names, sample, &le,
               static_cast<double>(cumulative));
    AppendLine(out, family.name, "_sum", family.label_names, sample, nullptr, h.sum);
    AppendLine(out, family.name, "_count", family.label_names, sample, nullptr,
               static_cast<double>(cumulative));
  }
}

std::string ExpositionText(const std::vector<MetricFamily>& families) {
  // The text's size, closely enough that it is written without growing.
  size_t size = 0;
  for (const auto& family : families) {
    // The fixed parts of both header lines take 18 characters, which leaves 14 of the 32 for the
    // type name.
    size += 2 * family.name.size() + family.help.size() + 32;
    size_t names = 0;
    for (const auto& name : family.label_names) names += name.size() + 4;
    for (const auto& sample : family.samples) {
      size_t line = family.name.size() + names + 40;
      for (const auto& value : sample.label_values) line += value.size();
      // A histogram has a line per bound plus three: the +Inf bucket, the sum and the count.
      size += sample.histogram ? line * (sample.histogram->bounds.size() + 3) : line;
    }
  }
  std::string out;
  // The extra eighth leaves room for escapes, which the estimate does not count. Too low a guess
  // costs a reallocation, nothing else.
  out.reserve(size + size / 8);
  for (const auto& family : families) AppendFamily(out, family);
  return out;
}

}  // namespace vuvedu::metrics
