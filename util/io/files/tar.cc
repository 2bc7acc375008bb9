/*
 * Turns entries into 512-byte tar blocks and back. The writer puts values too big for a header's
 * fixed fields into an extended entry ahead of it, then counts the contents so that EndContents
 * can pad them. The reader gathers such extended entries until a real header arrives, lays their
 * values over it, and remembers how much content and padding follow, so that the next call can
 * skip whatever was left unread.
 */
#include "util/io/files/tar.h"

#include <algorithm>
#include <cstring>

#include "util/io/io.h"

namespace vuvedu::io::files {
namespace {

constexpr size_t kBlock = 512;

// A field of 8 holds 7 digits or 21 bits, so up to 2097151; a field of 12 holds 33 bits, so sizes
// below 8 GiB. The first test keeps the shift below 64, where it would be undefined.
bool FitsOctal(uint64_t value, size_t width) {
  // width - 1 digits and a terminating NUL.
  return (width - 1) * 3 >= 64 || value < (uint64_t{1} << ((width - 1) * 3));
}

// Fills from the right over leading zeros: 0644 in a field of 8 becomes "0000644" and a NUL.
// Digits that do not fit are dropped, so callers check or mask the value first.
void PutOctal(char* field, size_t width, uint64_t value) {
  std::memset(field, '0', width - 1);
  field[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0 && value > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// Adds no terminator: the zero-filled block supplies it, and a text of the full width has none.
// CText reads both forms.
void PutText(char* field, size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

void AddRecord(std::string& out, std::string_view key, std::string_view value) {
  // "<length> key=value\n", the length counting its own digits.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  // Adding the digits can itself add a digit, hence the loop. With a body of 98 the length goes
  // 99, 100, then 101, which is 3 digits plus 98 and stays.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// Numbers too large for their field are stored as 0; WriteHeader has by then written the real
// value in an extended record.
std::string Block(const TarHeader& h, std::string_view name, std::string_view link, uint64_t size) {
  std::string block(kBlock, '\0');
  char* b = block.data();
  PutText(b, 100, name);
  PutOctal(b + 100, 8, h.mode & 07777);
  PutOctal(b + 108, 8, FitsOctal(h.uid, 8) ? h.uid : 0);
  PutOctal(b + 116, 8, FitsOctal(h.gid, 8) ? h.gid : 0);
  PutOctal(b + 124, 12, FitsOctal(size, 12) ? size : 0);
  uint64_t mtime = h.mtime < 0 ? 0 : static_cast<uint64_t>(h.mtime);
  PutOctal(b + 136, 12, FitsOctal(mtime, 12) ? mtime : 0);
  b[156] = static_cast<char>(h.type);
  PutText(b + 157, 100, link);
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field counted as eight spaces, so they go in before
  // summing. The result then overwrites seven of them, as six digits and a NUL, and leaves the
  // last space.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  PutOctal(b + 148, 7, sum);
  return block;
}

// Clears *ok on a bad field but never sets it, so one flag can collect the outcome of several
// calls. A blank field reads as 0.
uint64_t ParseNumber(const char* field, size_t width, bool* ok) {
  auto f = reinterpret_cast<const unsigned char*>(field);
  if (f[0] & 0x80) {
    // Base-256, as some writers store large values.
    uint64_t v = f[0] & 0x3f;
    for (size_t i = 1; i < width; ++i) {
      // The shift by 8 would push set bits out of the top byte.
      if (v >> 56) {
        *ok = false;
        return 0;
      }
      v = (v << 8) | f[i];
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\0')) ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Stops before the multiplication by 8 can overflow 64 bits.
    if (v >> 60) {
      *ok = false;
      return 0;
    }
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  // After the digits just spaces and NULs may follow, so "12x" is refused and not read as 12.
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') *ok = false;
  }
  return v;
}

std::string CText(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

}  // namespace

errors::Error FileError(std::string_view op, std::string_view path, int err) {
  return errors::New("{} {}: {}", op, path, io::ErrnoText(err));
}

errors::Status TarWriter::WriteHeader(const TarHeader& h) {
  std::string records;
  if (h.name.size() > 100) AddRecord(records, "path", h.name);
  if (h.link_name.size() > 100) AddRecord(records, "linkpath", h.link_name);
  if (!FitsOctal(h.size, 12)) AddRecord(records, "size", std::to_string(h.size));
  if (!FitsOctal(h.uid, 8)) AddRecord(records, "uid", std::to_string(h.uid));
  if (!FitsOctal(h.gid, 8)) AddRecord(records, "gid", std::to_string(h.gid));
  if (h.mtime < 0 || !FitsOctal(static_cast<uint64_t>(h.mtime), 12)) {
    AddRecord(records, "mtime", std::to_string(h.mtime));
  }
  if (!records.empty()) {
    TarHeader pax{.type = static_cast<TarType>('x'), .mode = 0644, .mtime = h.mtime};
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string name = "PaxHeaders/" + h.name.substr(h.name.rfind('/') + 1);
    std::string out = Block(pax, name.substr(0, 100), "", records.size());
    out += records;
    // The outer modulo turns a pad of 512 into 0 when the records already end on a block boundary.
    out.append((kBlock - records.size() % kBlock) % kBlock, '\0');
    if (auto st = sink_.Write(out); !st) return st;
  }
  written_ = 0;
  return sink_.Write(Block(h, h.name.substr(0, 100), h.link_name.substr(0, 100), h.size));
}

// The count serves the padding alone; it is not compared with the size in the header, so the
// caller has to write exactly that many bytes.
errors::Status TarWriter::WriteContents(std::string_view data) {
  written_ += data.size();
  return sink_.Write(data);
}

errors::Status TarWriter::EndContents() {
  static const char kZeros[kBlock] = {};
  // After 1000 bytes 488 lie in the last block, so 24 zeros follow.
  size_t pad = (kBlock - written_ % kBlock) % kBlock;
  written_ = 0;
  if (pad == 0) return {};
  return sink_.Write(std::string_view(kZeros, pad));
}

errors::Status TarWriter::Close() {
  static const char kZeros[2 * kBlock] = {};
  return sink_.Write(std::string_view(kZeros, sizeof(kZeros)));
}

// Reads and discards, because a TarSource cannot seek.
errors::Status TarReader::Skip(uint64_t n) {
  char buf[4096];
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof(buf)));
    if (auto st = source_.ReadFull(buf, step); !st) return st;
    n -= step;
  }
  return {};
}

errors::Result<size_t> TarReader::ReadContents(char* out, size_t n) {
  size_t step = static_cast<size_t>(std::min<uint64_t>(n, left_));
  if (step == 0) return size_t{0};
  if (auto st = source_.ReadFull(out, step); !st) return errors::Fail(st.error());
  left_ -= step;
  return step;
}

errors::Result<std::optional<TarHeader>> TarReader::Next() {
  if (auto st = Skip(left_ + padding_); !st) return errors::Fail(st.error());
  left_ = padding_ = 0;
  // These outlive a turn of the loop: extended entries fill them, and the next real header uses
  // them up.
  std::optional<std::string> long_name, long_link;
  std::optional<uint64_t> pax_size;
  char b[kBlock];
  while (true) {
    if (auto st = source_.ReadFull(b, kBlock); !st) {
      // Even an end exactly between two entries is an error, so a truncated archive is not taken
      // for a complete one.
      if (errors::Is(st.error(), io::ErrEOF())) {
        return errors::Fail(errors::Error("tar: archive ends without its end marker"));
      }
      return errors::Fail(st.error());
    }
    // The first zero block ends the archive; nothing after it is read.
    if (std::all_of(b, b + kBlock, [](char c) { return c == '\0'; })) {
      return std::optional<TarHeader>();
    }
    bool ok = true;
    uint64_t want = ParseNumber(b + 148, 8, &ok);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    }
    if (!ok || want != sum) return errors::Fail(errors::Error("tar: invalid header checksum"));
    TarHeader h;
    h.name = CText(b, 100);
    // A ustar header can split a long path, with the leading folders in a second field that goes
    // in front of the name.
    if (std::memcmp(b + 257, "ustar", 5) == 0 && b[345] != '\0') {
      h.name = CText(b + 345, 155) + "/" + h.name;
    }
    h.link_name = CText(b + 157, 100);
    h.mode = static_cast<uint32_t>(ParseNumber(b + 100, 8, &ok));
    h.uid = ParseNumber(b + 108, 8, &ok);
    h.gid = ParseNumber(b + 116, 8, &ok);
    h.size = ParseNumber(b + 124, 12, &ok);
    h.mtime = static_cast<int64_t>(ParseNumber(b + 136, 12, &ok));
    if (!ok) return errors::Fail(errors::Error("tar: invalid number in header"));
    char type = b[156] == '\0' ? '0' : b[156];
    // Has to precede the padding, which depends on the true size; the header itself may hold 0 for
    // a size that did not fit.
    if (pax_size) h.size = *pax_size;
    uint64_t padding = (kBlock - h.size % kBlock) % kBlock;
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      // Checked before the allocation, so a huge size in a header cannot claim that much memory.
      if (h.size > max_meta_) {
        return errors::Fail(errors::New("tar: extended header of {} bytes exceeds the limit of {}",
                                        h.size, max_meta_));
      }
      std::string data(static_cast<size_t>(h.size), '\0');
      if (auto st = source_.ReadFull(data.data(), data.size()); !st)
        return errors::Fail(st.error());
      if (auto st = Skip(padding); !st) return errors::Fail(st.error());
      if (type == 'L' || type == 'K') {
        std::string text = data.substr(0, data.find('\0'));
        (type == 'L' ? long_name : long_link) = std::move(text);
        continue;
      }
      // Global records are read past but not applied.
      if (type == 'g') continue;
      std::string_view rest = data;
      while (!rest.empty()) {
        size_t space = rest.find(' ');
        if (space == std::string_view::npos) break;
        uint64_t len = 0;
        for (char c : rest.substr(0, space)) {
          // Testing len against the remaining bytes at each digit also keeps a long run of digits
          // from overflowing it.
          if (c < '0' || c > '9' || len > rest.size()) {
            return errors::Fail(errors::Error("tar: invalid extended header"));
          }
          len = len * 10 + static_cast<uint64_t>(c - '0');
        }
        if (len <= space + 1 || len > rest.size() || rest[len - 1] != '\n') {
          return errors::Fail(errors::Error("tar: invalid extended header"));
        }
        // For "12 path=abc\n" the space is at 2 and len is 12, so the record is the 8 characters
        // from position 3, without the newline.
        std::string_view record = rest.substr(space + 1, len - space - 2);
        rest.remove_prefix(len);
        size_t eq = record.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
          long_name = std::string(value);
        } else if (key == "linkpath") {
          long_link = std::string(value);
        } else if (key == "size") {
          uint64_t v = 0;
          for (char c : value) {
            // Below this bound v * 10 + 9 still fits in 64 bits.
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
              return errors::Fail(errors::Error("tar: invalid extended header"));
            }
            v = v * 10 + static_cast<uint64_t>(c - '0');
          }
          pax_size = v;
        }
      }
      continue;
    }
    // Type '7' is handed out as a plain file, as is a NUL type above. Other characters pass
    // through unchanged, so callers may see values that TarType does not name.
    h.type = static_cast<TarType>(type == '7' ? '0' : type);
    if (long_name) h.name = *long_name;
    if (long_link) h.link_name = *long_link;
    left_ = h.size;
    padding_ = padding;
    return std::optional<TarHeader>(std::move(h));
  }
}

}  // namespace vuvedu::io::files
