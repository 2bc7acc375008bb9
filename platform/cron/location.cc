/*
 * Turns TZif bytes into Zone objects and answers which offset applies at a given instant.
 * LoadLocation checks the name, then reads and parses the file once under a lock and keeps the
 * Zone in a process-wide map, so later calls return the same pointer. Parsing fills a sorted list
 * of transitions, the type in effect from each one, and a footer rule for the time after the last.
 * At picks between these: the first type before the table, a binary search inside it, and
 * FromFooter beyond it. UTC is built without any file.
 */
#include "platform/cron/location.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace vuvedu::cron {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// Far enough out for any calendar arithmetic the callers do, yet clear of overflow when an
// offset is added.
constexpr Seconds kFirst{seconds{-(int64_t{1} << 59)}};
constexpr Seconds kLast{seconds{int64_t{1} << 59}};

// Reads big-endian integers from a byte string, remembering whether it ran past the end.
struct Reader {
  // `pos` never passes data.size(), so `data.size() - pos` cannot wrap around. A read that doesn't
  // fit clears `ok`, which stays cleared, and moves to the end, so a parser may read on and test
  // `ok` once afterwards.
  std::string_view data;
  size_t pos = 0;
  bool ok = true;

  uint64_t Unsigned(size_t size) {
    if (data.size() - pos < size) {
      ok = false;
      pos = data.size();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<uint8_t>(data[pos + i]);
    pos += size;
    return v;
  }
  // Sign-extends values shorter than eight bytes. The four bytes FF FF FF FE give 0xFFFFFFFE; bit
  // 31 is set, so the upper 32 bits are filled and the result is -2. Eight-byte values skip this
  // step, as shifting a 64-bit value by 64 is undefined.
  int64_t Signed(size_t size) {
    uint64_t v = Unsigned(size);
    if (size < 8 && (v >> (size * 8 - 1)) != 0) v |= ~uint64_t{0} << (size * 8);
    return static_cast<int64_t>(v);
  }
  void Skip(size_t size) {
    if (data.size() - pos < size) {
      ok = false;
      pos = data.size();
    } else {
      pos += size;
    }
  }
};

struct Counts {
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// Checks the magic and fills `c` with the six counts in the order the file stores them. At least
// one type is required because At falls back on types_.front(), and at most 256 because
// transitions name their type with a single byte.
bool ReadHeader(Reader& r, char& version, Counts& c) {
  if (r.data.substr(r.pos, 4) != "TZif") return false;
  r.Skip(4);
  // Only peeked at, not consumed: the skip of 16 below covers this byte and the 15 reserved ones
  // after it.
  version = r.pos < r.data.size() ? r.data[r.pos] : 0;
  r.Skip(16);
  c.isut = r.Unsigned(4);
  c.isstd = r.Unsigned(4);
  c.leap = r.Unsigned(4);
  c.time = r.Unsigned(4);
  c.type = r.Unsigned(4);
  c.chars = r.Unsigned(4);
  // Bounds well past any real file keep the sizes below from overflowing.
  return r.ok && c.time < (1u << 20) && c.type >= 1 && c.type <= 256 && c.chars < (1u << 16) &&
         c.leap < (1u << 20) && c.isut <= c.type && c.isstd <= c.type;
}

// Parses [+-]hh[:mm[:ss]] at the front of `s`, up to `max_hours`.
bool ParseClock(std::string_view& s, int max_hours, seconds& out) {
  // The sign covers the whole clock, not just the hours: "-1:30" gives -(3600 + 1800) = -5400
  // seconds. Up to three digits are read per part, since hours can go to 167 in a change time.
  // `out` is written only on success, but `s` may be partly consumed on failure.
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  std::array<int, 3> parts{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != ':') break;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0) return false;
    s.remove_prefix(n);
    parts[i] = v;
  }
  if (parts[0] > max_hours || parts[1] > 59 || parts[2] > 59) return false;
  out = sign * seconds{parts[0] * 3600 + parts[1] * 60 + parts[2]};
  return true;
}

bool ParseAbbrev(std::string_view& s, std::string& out) {
  // Takes either a run of letters or a name in angle brackets, which may hold digits and signs.
  // For "<+03>-3" the '>' is at 4, so `out` becomes "+03" and "-3" is left for the clock. Names
  // shorter than three characters are refused.
  size_t n = 0;
  if (!s.empty() && s[0] == '<') {
    n = s.find('>');
    if (n == std::string_view::npos) return false;
    out = std::string(s.substr(1, n - 1));
    s.remove_prefix(n + 1);
  } else {
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    out = std::string(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out.size() >= 3;
}

// Returns -1 when no digit is found, which the callers' range checks then reject. Stopping at four
// digits keeps the value far from overflow.
int ParseNumber(std::string_view& s) {
  int v = 0;
  size_t n = 0;
  while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  s.remove_prefix(n);
  return n == 0 ? -1 : v;
}

}  // namespace

// Consumes `s` from the left, so the steps must follow the order of the text.
// "CET-1CEST,M3.5.0,M10.5.0/3" gives CET at +3600, CEST at +7200 by the default of one hour ahead,
// a start at the default 02:00 and an end at 03:00. On failure `f` may be half filled, so the
// caller must drop it.
bool Zone::ParseFooter(std::string_view s, Footer& f) {
  seconds offset;
  if (!ParseAbbrev(s, f.standard.abbrev) || !ParseClock(s, 24, offset)) return false;
  f.standard.offset = -offset;  // the rule counts west of UTC as positive
  f.present = true;
  if (s.empty()) return true;
  f.has_dst = true;
  f.daylight.dst = true;
  if (!ParseAbbrev(s, f.daylight.abbrev)) return false;
  f.daylight.offset = f.standard.offset + seconds{3600};
  if (!s.empty() && s[0] != ',') {
    if (!ParseClock(s, 24, offset)) return false;
    f.daylight.offset = -offset;
  }
  // Without dates the customary United States rule applies.
  if (s.empty()) s = ",M3.2.0,M11.1.0";
  for (Rule* rule : {&f.start, &f.end}) {
    if (s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      rule->form = 'M';
      rule->month = ParseNumber(s);
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      rule->week = ParseNumber(s);
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      rule->day = ParseNumber(s);
      if (rule->month < 1 || rule->month > 12 || rule->week < 1 || rule->week > 5 ||
          rule->day < 0 || rule->day > 6) {
        return false;
      }
    } else if (!s.empty() && s[0] == 'J') {
      s.remove_prefix(1);
      rule->form = 'J';
      rule->day = ParseNumber(s);
      if (rule->day < 1 || rule->day > 365) return false;
    } else {
      rule->form = 'D';
      rule->day = ParseNumber(s);
      if (rule->day < 0 || rule->day > 365) return false;
    }
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      // A change may fall on another day than the one named: "/26" is 93600 seconds, 02:00 on the
      // day after. Negative times are accepted too.
      if (!ParseClock(s, 167, rule->time)) return false;
    }
  }
  return s.empty();
}

// Reads the blocks strictly in file order, and lets short input run on as zeros until the `ok`
// check after the last block. A failure at any point drops the partly built zone.
errors::Result<Zone> Zone::Parse(std::string_view name, std::string_view data) {
  auto bad = [&] { return errors::Fail("invalid time zone file for {}", name); };
  Reader r{data};
  char version = 0;
  Counts c;
  if (!ReadHeader(r, version, c)) return bad();
  size_t time_size = 4;
  if (version >= '2') {
    // Skip the 32-bit block: the 64-bit one after it covers the same data and more.
    r.Skip(c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut);
    if (!ReadHeader(r, version, c)) return bad();
    time_size = 8;
  }
  Zone zone;
  zone.name_ = std::string(name);
  for (uint64_t i = 0; i < c.time; ++i) {
    zone.transitions_.push_back(Seconds{seconds{r.Signed(time_size)}});
  }
  for (uint64_t i = 0; i < c.time; ++i) {
    auto type = static_cast<uint8_t>(r.Unsigned(1));
    if (type >= c.type) return bad();
    zone.type_of_.push_back(type);
  }
  // Each type names its abbreviation by a position in a character table that comes after all the
  // types, so the positions wait here until that table has been read.
  std::vector<std::pair<int32_t, uint8_t>> raw_types;
  for (uint64_t i = 0; i < c.type; ++i) {
    auto offset = static_cast<int32_t>(r.Signed(4));
    bool dst = r.Unsigned(1) != 0;
    auto index = static_cast<uint8_t>(r.Unsigned(1));
    zone.types_.push_back(Type{seconds{offset}, dst, ""});
    raw_types.emplace_back(offset, index);
  }
  std::string_view chars = r.data.substr(std::min(r.pos, r.data.size()), c.chars);
  r.Skip(c.chars);
  // Leap-second records and the standard/UT flags are not used, but must be stepped over to reach
  // the footer. A leap record is a time plus a four-byte correction, 12 bytes in the 64-bit block.
  r.Skip(c.leap * (time_size + 4) + c.isstd + c.isut);
  if (!r.ok || chars.size() != c.chars) return bad();
  for (size_t i = 0; i < zone.types_.size(); ++i) {
    // An abbreviation runs from its position to the next NUL, so types can share text: in
    // "LMT\0CET\0", position 4 gives "CET".
    size_t at = raw_types[i].second;
    if (at >= chars.size() && !chars.empty()) return bad();
    std::string_view rest = chars.substr(std::min(at, chars.size()));
    zone.types_[i].abbrev = std::string(rest.substr(0, rest.find('\0')));
  }
  // At searches this list by halves, which gives meaningless answers unless it is in ascending
  // order.
  if (!std::is_sorted(zone.transitions_.begin(), zone.transitions_.end())) return bad();
  // The footer is a line of text between two newlines, found only after a 64-bit block. An empty
  // line leaves footer_.present false, and the last transition's type then holds until kLast.
  if (time_size == 8) {
    std::string_view rest = r.data.substr(r.pos);
    if (rest.size() >= 2 && rest[0] == '\n') {
      size_t end = rest.find('\n', 1);
      if (end == std::string_view::npos) return bad();
      std::string_view text = rest.substr(1, end - 1);
      if (!text.empty() && !ParseFooter(text, zone.footer_)) return bad();
    }
  }
  return zone;
}

// With no transitions and no footer, At returns this single type for the whole range from kFirst
// to kLast.
Zone Zone::Fixed(std::string_view name, seconds offset) {
  Zone zone;
  zone.name_ = std::string(name);
  zone.types_.push_back(Type{offset, false, std::string(name)});
  return zone;
}

namespace {

// The local day a footer rule names in `year`.
std::chrono::sys_days RuleDay(char form, int day, int week, int month, int year) {
  using namespace std::chrono;
  std::chrono::year y{year};
  // 'J' days skip February 29, so day 60 is March 1 in every year. In a leap year January 1 plus
  // 59 days is February 29, hence the extra day from 60 on.
  if (form == 'J') {
    sys_days d = sys_days{y / January / 1} + days{day - 1};
    if (y.is_leap() && day >= 60) d += days{1};
    return d;
  }
  if (form == 'D') return sys_days{y / January / 1} + days{day};
  sys_days first = sys_days{y / std::chrono::month(month) / 1};
  int first_weekday = static_cast<int>(weekday{first}.c_encoding());
  // First matching weekday of the month, then whole weeks. M3.2.0 in 2024: March 1 is a Friday
  // (5), so (0 - 5 + 7) % 7 = 2 gives Sunday the 3rd, and one more week the 10th. Week 5 means the
  // last such day: M10.5.0 in 2024 first lands on November 3, and the loop below steps back to
  // October 27.
  sys_days d = first + days{(day - first_weekday + 7) % 7 + (week - 1) * 7};
  sys_days last = sys_days{y / std::chrono::month(month) / std::chrono::last};
  while (d > last) d -= days{7};
  return d;
}

}  // namespace

// Lists the changes of the year around `at` and of both its neighbours, then takes the last one
// not after `at`. The neighbours are needed because a span usually crosses New Year. `floor` is
// where the footer's reign begins.
Span Zone::FromFooter(Seconds at, Seconds floor) const {
  const Footer& f = footer_;
  if (!f.has_dst) return Span{floor, kLast, f.standard.offset, f.standard.dst, f.standard.abbrev};
  int year = static_cast<int>(
      std::chrono::year_month_day{std::chrono::floor<days>(at + f.standard.offset)}.year());
  // Leaves room for the years on either side within the range of std::chrono::year, which ends at
  // 32767.
  year = std::clamp(year, -30000, 30000);
  struct Change {
    Seconds when;
    bool to_dst;
  };
  std::vector<Change> changes;
  for (int y = year - 1; y <= year + 1; ++y) {
    const Rule& s = f.start;
    const Rule& e = f.end;
    // Each change is given in the local time before it, so the start is converted with the
    // standard offset and the end with the daylight one. New York in 2024 starts at 02:00 + 5 h =
    // 07:00 UTC and ends at 02:00 + 4 h = 06:00 UTC.
    changes.push_back(
        {Seconds{RuleDay(s.form, s.day, s.week, s.month, y)} + s.time - f.standard.offset, true});
    changes.push_back(
        {Seconds{RuleDay(e.form, e.day, e.week, e.month, y)} + e.time - f.daylight.offset, false});
  }
  // In the southern hemisphere the end comes before the start within a year, so the order of
  // insertion is not enough. The sort is stable for zones on daylight time all year: one year's
  // end and the next year's start fall on the same instant, and the start, inserted later, must
  // win.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.when < b.when; });
  size_t i = 0;
  while (i + 1 < changes.size() && changes[i + 1].when <= at) ++i;
  if (changes[i].when > at) i = 0;  // before every change: unreachable, the years bracket `at`
  const Type& type = changes[i].to_dst ? f.daylight : f.standard;
  // The span must not reach back over the last listed transition, before which the table decides.
  Seconds begin = std::max(floor, changes[i].when);
  Seconds end = i + 1 < changes.size() ? changes[i + 1].when : kLast;
  return Span{begin, end, type.offset, type.dst, type.abbrev};
}

Span Zone::At(Seconds at) const {
  auto span = [&](Seconds begin, Seconds end, const Type& t) {
    return Span{begin, end, t.offset, t.dst, t.abbrev};
  };
  if (transitions_.empty()) {
    if (footer_.present) return FromFooter(at, kFirst);
    return span(kFirst, kLast, types_.front());
  }
  if (at < transitions_.front()) return span(kFirst, transitions_.front(), types_.front());
  // upper_bound finds the first transition after `at`, so the one before it is in effect. With
  // transitions 100, 200, 300 and `at` 200 it gives index 2, then 1, and the span [200, 300). The
  // check above ensures the index is at least 1 before the decrement.
  size_t i = std::upper_bound(transitions_.begin(), transitions_.end(), at) - transitions_.begin();
  --i;
  if (i + 1 == transitions_.size()) {
    if (footer_.present) return FromFooter(at, transitions_.back());
    return span(transitions_.back(), kLast, types_[type_of_.back()]);
  }
  return span(transitions_[i], transitions_[i + 1], types_[type_of_[i]]);
}

namespace {

// A file that opens but does not parse gives the same message as one that cannot be opened; the
// parser's own error is dropped.
errors::Result<Zone> ReadZone(std::string_view name, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("unknown time zone {}", name);
  std::ostringstream data;
  data << in.rdbuf();
  auto zone = Zone::Parse(name, data.str());
  if (!zone) return errors::Fail("unknown time zone {}", name);
  return zone;
}

std::string ZoneFolder() {
  const char* dir = std::getenv("ZONEINFO");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

bool SafeName(std::string_view name) {
  // Refuses ".." anywhere, even inside a longer part. A NUL is refused because the system would
  // end the path there, while the cache key would keep the rest.
  return !name.empty() && name.find("..") == std::string_view::npos && name.front() != '/' &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The machine's zone is named "Local" when it comes from /etc/localtime, after $TZ when $TZ
// names a zone, and is UTC itself (named and abbreviated "UTC") when $TZ is empty, "UTC" or
// names no readable zone.
errors::Result<Zone> ReadLocal() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    auto zone = ReadZone("Local", "/etc/localtime");
    return zone ? std::move(zone) : Zone::Fixed("UTC", seconds{0});
  }
  std::string_view name = tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return Zone::Fixed("UTC", seconds{0});
  // An absolute path in $TZ is read as it stands and becomes the zone's name; other names are
  // looked up in the zone folder. Any failure here ends in UTC, so this function always returns a
  // zone.
  auto zone = name.front() == '/' ? ReadZone(name, std::string(name))
              : SafeName(name)    ? ReadZone(name, ZoneFolder() + "/" + std::string(name))
                                  : errors::Fail("invalid location name");
  return zone ? std::move(zone) : Zone::Fixed("UTC", seconds{0});
}

}  // namespace

const Zone* UTC() {
  static const Zone kUTC = Zone::Fixed("UTC", seconds{0});
  return &kUTC;
}

// Failures are not remembered, so a later call tries the file again. "Local" is remembered like
// any other name, so a change to $TZ after the first successful lookup has no effect.
errors::Result<const Zone*> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (!SafeName(name)) return errors::Fail("invalid location name");
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Zone>, std::less<>> loaded;
  // Held while the file is read as well, so two threads asking for the same new zone cannot both
  // load it and replace a Zone whose pointer was already handed out.
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second.get();
  auto zone =
      name == "Local" ? ReadLocal() : ReadZone(name, ZoneFolder() + "/" + std::string(name));
  if (!zone) return errors::Fail(zone.error());
  auto& slot = loaded[std::string(name)];
  slot = std::make_unique<Zone>(std::move(*zone));
  return slot.get();
}

std::chrono::seconds OffsetAt(const Zone* zone, std::chrono::system_clock::time_point at) {
  // Rounds down rather than toward zero: half a second before the epoch becomes -1, not 0, and so
  // stays on the right side of a transition at 0. `zone` must not be null.
  return zone->At(std::chrono::floor<seconds>(at)).offset;
}

}  // namespace vuvedu::cron
