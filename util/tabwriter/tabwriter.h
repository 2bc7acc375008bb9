// A writer that aligns tab-separated cells into columns, as Go's text/tabwriter does.
//
// Text is cut into cells at '\t' (a cell is the text before a tab; the text after a line's
// last tab is a trailing cell that does not belong to a column). Adjacent lines whose cells
// share a column index form a column block; each block gets the width of its widest cell plus
// `padding`, at least `minwidth`. Output is produced on Flush (or when a line without tabs
// ends all blocks), so always Flush at the end.
//
//   tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
//   w.Printf("NAME\tSTATUS\n");
//   w.Printf("%s\t%s\n", app.name, app.status);
//   w.Flush();
//
// Width is counted in Unicode code points (UTF-8), as Go counts runes. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tabwriter {

// Formatting flags; combine with '|'.
enum Flags : unsigned {
  kFilterHTML = 1 << 0,           // HTML tags take no width, entities ("&amp;") one
  kStripEscape = 1 << 1,          // drop the 0xff escape bytes that protect text from cutting
  kAlignRight = 1 << 2,           // right-align cell contents
  kDiscardEmptyColumns = 1 << 3,  // columns whose cells are all empty take no room
  kTabIndent = 1 << 4,            // pad leading empty cells with tabs, whatever padchar is
  kDebug = 1 << 5,                // print a '|' between columns
};

// The byte that starts and ends an escaped run of text (tabs and newlines inside it do not
// cut cells).
inline constexpr char kEscape = '\xff';

class Writer {
 public:
  // `out` must outlive the writer. `minwidth`: minimal cell width including padding;
  // `tabwidth`: width of a tab when padchar is '\t' (cells then end at multiples of it);
  // `padding`: added to each cell's width; `padchar`: the padding byte ('\t' pads with tabs);
  // `flags`: see Flags.
  Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar,
         unsigned flags = 0);
  ~Writer();  // does not flush: text not flushed is dropped, as in Go
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds text. Cells and lines may be split across calls.
  void Write(std::string_view text);

  // Write(gofmt::Sprintf(format, values...)).
  template <typename... Ts>
  void Printf(std::string_view format, const Ts&... values) {
    Write(gofmt::Sprintf(format, values...));
  }

  // Aligns and writes everything buffered; a last line without newline is completed as is.
  void Flush();

  // Measuring instead of printing, for tables too long to hold (see WriteTwoPass): folds the
  // complete lines buffered so far into the widths their columns need and drops them.
  // Nothing is written.
  void Measure();
  // The widths measured so far, column by column (padding included).
  const std::vector<int>& measured() const { return measured_; }
  // Every column gets at least these widths (padding included), column by column.
  void SetColumnWidths(std::vector<int> widths) { column_widths_ = std::move(widths); }

 private:
  struct Cell {
    int size = 0;       // bytes in buf_
    int width = 0;      // code points
    bool htab = false;  // ended by '\t' (not by '\v', '\n' or '\f')
  };

  void Reset();
  void AddLine();
  void Append(std::string_view text);
  void UpdateWidth();
  void StartEscape(char ch);
  void EndEscape();
  std::size_t TerminateCell(bool htab);
  void FlushInternal();
  std::size_t Format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t WriteLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void WritePadding(int textw, int cellw, bool use_tabs);

  std::ostream& out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;
  unsigned flags_;

  std::string buf_;      // cell text without the tabs and newlines
  std::size_t pos_ = 0;  // where the width of the current cell has been counted up to
  Cell cell_;            // the current, unterminated cell
  char end_char_ = 0;    // the byte that ends the current escaped run, or 0
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;  // widths of the columns being formatted
  std::vector<int> measured_;
  std::vector<int> column_widths_;
};

// Prints a table too long to hold from two passes over its lines: `lines(sink)` must hand
// `sink` the same lines (each ending in '\n') both times it is called. The first pass measures
// the columns; the second prints the lines as they come, aligned to those widths. The output is
// what one Writer holding the whole table prints, when every line has the same number of cells;
// the memory is that of a few lines. An error of `lines` ends the call (when it comes in the
// first pass, nothing is printed).
errors::Status WriteTwoPass(
    std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags,
    const std::function<errors::Status(const std::function<void(std::string_view)>& sink)>& lines);

}  // namespace vuvedu::tabwriter
