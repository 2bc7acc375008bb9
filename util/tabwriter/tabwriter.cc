#include "util/tabwriter/tabwriter.h"

#include <algorithm>

namespace vuvedu::tabwriter {
namespace {

int RuneCount(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Writer::Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar,
               unsigned flags)
    : out_(out),
      minwidth_(minwidth < 0 ? 0 : minwidth),
      tabwidth_(tabwidth < 0 ? 0 : tabwidth),
      padding_(padding < 0 ? 0 : padding),
      padchar_(padchar),
      // Tab padding can only align left.
      flags_(padchar == '\t' ? flags & ~unsigned{kAlignRight} : flags) {
  Reset();
}

Writer::~Writer() = default;

void Writer::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  end_char_ = 0;
  lines_.clear();
  widths_.clear();
  AddLine();
}

void Writer::AddLine() { lines_.emplace_back(); }

void Writer::Append(std::string_view text) {
  buf_ += text;
  cell_.size += static_cast<int>(text.size());
}

void Writer::UpdateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

void Writer::StartEscape(char ch) {
  switch (ch) {
    case kEscape:
      end_char_ = kEscape;
      break;
    case '<':
      end_char_ = '>';
      break;
    case '&':
      end_char_ = ';';
      break;
    default:
      break;
  }
}

// An escaped run counts its text (without the escape bytes); an HTML tag counts nothing and
// an entity one.
void Writer::EndEscape() {
  switch (end_char_) {
    case kEscape:
      UpdateWidth();
      if ((flags_ & kStripEscape) == 0) cell_.width -= 2;
      break;
    case ';':
      ++cell_.width;
      break;
    default:
      break;
  }
  pos_ = buf_.size();
  end_char_ = 0;
}

std::size_t Writer::TerminateCell(bool htab) {
  cell_.htab = htab;
  auto& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void Writer::WritePadding(int textw, int cellw, bool use_tabs) {
  if (padchar_ == '\t' || use_tabs) {
    if (tabwidth_ == 0) return;  // tabs without width cannot pad
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    int n = cellw - textw;
    out_ << std::string(static_cast<std::size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
    return;
  }
  if (cellw > textw) out_ << std::string(static_cast<std::size_t>(cellw - textw), padchar_);
}

std::size_t Writer::WriteLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    bool use_tabs = (flags_ & kTabIndent) != 0;
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & kDebug) != 0) out_ << '|';
      if (c.size == 0) {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], use_tabs);
      } else {
        use_tabs = false;
        std::string_view text =
            std::string_view(buf_).substr(pos, static_cast<std::size_t>(c.size));
        if ((flags_ & kAlignRight) == 0) {
          out_ << text;
          if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
        } else {
          if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
          out_ << text;
        }
        pos += static_cast<std::size_t>(c.size);
      }
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: write what there is of it.
      out_ << std::string_view(buf_).substr(pos, static_cast<std::size_t>(cell_.size));
      pos += static_cast<std::size_t>(cell_.size);
    } else {
      out_ << '\n';
    }
  }
  return pos;
}

// Formats lines [line0, line1) starting at buffer position `pos`. A column block is a run of
// consecutive lines that have a cell in the current column (a line's last cell ends at the
// newline and belongs to no column); its width is fixed before the columns to its right are
// formatted recursively.
std::size_t Writer::Format(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    pos = WriteLines(pos, line0, current);
    line0 = current;
    int width = minwidth_;
    bool discardable = true;
    for (; current < line1; ++current) {
      const auto& line = lines_[current];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      width = std::max(width, c.width + padding_);
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (column < column_widths_.size()) width = std::max(width, column_widths_[column]);
    if (discardable && (flags_ & kDiscardEmptyColumns) != 0) width = 0;
    widths_.push_back(width);
    pos = Format(pos, line0, current);
    widths_.pop_back();
    line0 = current;
    if (current >= line1) break;
  }
  return WriteLines(pos, line0, line1);
}

void Writer::FlushInternal() {
  if (cell_.size > 0) {
    if (end_char_ != 0) EndEscape();  // an unfinished escape counts as finished
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

void Writer::Flush() {
  FlushInternal();
  out_.flush();
}

void Writer::Measure() {
  // The last buffered line is the one still being written.
  for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
    const auto& line = lines_[i];
    if (measured_.size() + 1 < line.size()) measured_.resize(line.size() - 1, minwidth_);
    for (std::size_t j = 0; j + 1 < line.size(); ++j) {
      measured_[j] = std::max(measured_[j], line[j].width + padding_);
    }
  }
  if (lines_.back().empty() && cell_.size == 0 && end_char_ == 0) Reset();
}

errors::Status WriteTwoPass(
    std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags,
    const std::function<errors::Status(const std::function<void(std::string_view)>& sink)>& lines) {
  std::ostream nowhere(nullptr);
  Writer measure(nowhere, minwidth, tabwidth, padding, padchar, flags);
  if (auto st = lines([&](std::string_view line) {
        measure.Write(line);
        measure.Measure();
      });
      !st) {
    return st;
  }
  Writer w(out, minwidth, tabwidth, padding, padchar, flags);
  w.SetColumnWidths(measure.measured());
  std::size_t n = 0;
  auto st = lines([&](std::string_view line) {
    w.Write(line);
    // Each batch is a block of its own, as wide as the measured columns.
    if (++n % 1024 == 0) w.Flush();
  });
  w.Flush();
  return st;
}

void Writer::Write(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (end_char_ == 0) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i + 1;
          std::size_t ncells = TerminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            AddLine();
            // A line with a single cell cannot affect later lines' columns: flush early.
            if (ch == '\f' || ncells == 1) {
              FlushInternal();
              if (ch == '\f' && (flags_ & kDebug) != 0) out_ << "---\n";
            }
          }
          break;
        }
        case kEscape:
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i;
          if ((flags_ & kStripEscape) != 0) ++n;
          StartEscape(kEscape);
          break;
        case '<':
        case '&':
          if ((flags_ & kFilterHTML) != 0) {
            Append(text.substr(n, i - n));
            UpdateWidth();
            n = i;
            StartEscape(ch);
          }
          break;
        default:
          break;
      }
    } else if (ch == end_char_) {
      std::size_t j = i + 1;
      if (ch == kEscape && (flags_ & kStripEscape) != 0) j = i;
      Append(text.substr(n, j - n));
      n = i + 1;
      EndEscape();
    }
  }
  Append(text.substr(n));
}

}  // namespace vuvedu::tabwriter
