/*
 * Compares the column writer's whole output with the expected text, byte for byte. A list of cases
 * feeds a fresh Writer one or more pieces of text, flushes it and reads the string stream behind
 * it. Another test goes on using one Writer after a flush and expects the column widths to start
 * afresh. The last one runs WriteTwoPass beside a single Writer over the same lines, demands equal
 * output, and then checks how an error from the table function comes back.
 */
#include "util/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace vuvedu::tabwriter {
namespace {

// The numbers, padchar and flags go to the Writer's constructor in this order. Each element of
// writes is a Write call of its own, so a cell may be cut in two between calls.
struct Case {
  std::string name;
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
  std::vector<std::string> writes;
  std::string want;
};

TEST(Writer, AlignsLikeGo) {
  // A column is as wide as its widest cell plus the padding. In "table", "guestbook" has 9
  // characters and the padding is 2, so the column takes 11 and "NAME" gets 7 spaces. In "tabs",
  // widths round up to multiples of 8: "123456789" needs 16, so "d" is followed by two tabs. In
  // "code points not bytes", the first cell is 5 bytes but counts as 3 wide.
  const Case cases[] = {
      {"table",
       0,
       0,
       2,
       ' ',
       0,
       {"NAME\tSTATUS\tHEALTH\n", "guestbook\tSynced\tHealthy\n", "a\tOutOfSync\tMissing\n"},
       "NAME       STATUS     HEALTH\n"
       "guestbook  Synced     Healthy\n"
       "a          OutOfSync  Missing\n"},
      {"tabs",
       0,
       8,
       0,
       '\t',
       0,
       {"a\tb\tc\td\t.\n", "123\t12345\t1234567\t123456789\t.\n"},
       "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n"},
      {"right aligned with minwidth",
       5,
       0,
       1,
       ' ',
       kAlignRight,
       {"a\tb\tc\td\t.\n", "123\t12345\t1234567\t123456789\t.\n"},
       "    a     b       c         d.\n  123 12345 1234567 123456789.\n"},
      {"elastic",
       0,
       0,
       1,
       '.',
       kAlignRight | kDebug,
       {"a\tb\tc\n", "aa\tbb\tcc\n", "aaa\t\n", "aaaa\tdddd\teeee\n"},
       "....a|..b|c\n...aa|.bb|cc\n..aaa|\n.aaaa|.dddd|eeee\n"},
      {"trailing tab",
       0,
       0,
       3,
       '-',
       kAlignRight | kDebug,
       {"a\tb\taligned\t\n", "aa\tbb\taligned\t\n", "aaa\tbbb\tunaligned\n",
        "aaaa\tbbbb\taligned\t\n"},
       "------a|------b|---aligned|\n"
       "-----aa|-----bb|---aligned|\n"
       "----aaa|----bbb|unaligned\n"
       "---aaaa|---bbbb|---aligned|\n"},
      {"empty column keeps its padding",
       0,
       0,
       2,
       ' ',
       0,
       {"a\t\tb\n", "aa\t\tbb\n"},
       "a     b\naa    bb\n"},
      {"soft empty column discarded",
       0,
       0,
       1,
       ' ',
       kDiscardEmptyColumns,
       {"a\v\vb\n", "aa\v\vbb\n"},
       "a  b\naa bb\n"},
      {"line without tabs ends the block",
       0,
       0,
       1,
       ' ',
       0,
       {"x\ty\n", "header\n", "longer\tz\n"},
       "x y\nheader\nlonger z\n"},
      {"split writes and no final newline",
       0,
       0,
       1,
       ' ',
       0,
       {"ke", "y\tval", "ue\nk\tv"},
       "key value\nk   v"},
      {"code points not bytes",
       0,
       0,
       1,
       ' ',
       0,
       {"\xc3\xa9t\xc3\xa9\tx\n", "abcd\ty\n"},
       "\xc3\xa9t\xc3\xa9  x\nabcd y\n"},
      {"escaped tab",
       0,
       0,
       1,
       ' ',
       kStripEscape,
       {"\xff"
        "a\tb\xff\tc\n",
        "x\ty\n"},
       "a\tb c\nx   y\n"},
      {"tab indent",
       0,
       4,
       1,
       ' ',
       kTabIndent,
       {"\tx\ty\n", "\tlonger\tz\n"},
       "\tx      y\n\tlonger z\n"},
      {"html filter",
       0,
       0,
       1,
       ' ',
       kFilterHTML,
       {"<b>a</b>\t&amp;\tz\n", "bb\tc\tz\n"},
       "<b>a</b>  &amp; z\nbb c z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    Writer w(out, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags);
    for (const std::string& text : c.writes) w.Write(text);
    // The last line of a case may lack its newline, and a column still open can grow, so the
    // output is complete only after the flush.
    w.Flush();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(Writer, PrintfAndReuseAfterFlush) {
  std::ostringstream out;
  Writer w(out, 0, 0, 2, ' ', 0);
  w.Printf("%s\t%d\n", "one", 1);
  w.Printf("%s\t%d\n", "three", 3);
  w.Flush();
  // The width of "three" must not carry over: "x" is padded to 1 + 2 = 3, not to the earlier 5 + 2
  // = 7.
  w.Printf("x\ty\n");
  w.Flush();
  EXPECT_EQ(out.str(), "one    1\nthree  3\nx  y\n");
}

// Two passes over a table print it as one Writer holding all of it, batch after batch.
TEST(Writer, TwoPassesPrintAsOneWriter) {
  std::vector<std::string> lines = {"NAME\tSTATUS\tNOTE\n"};
  for (int i = 0; i < 3000; ++i) {
    // Every seventh row has an empty middle cell; the others hold a two-byte letter and 0 to 12
    // more, so that byte counts and widths differ.
    lines.push_back("n" + std::to_string(i) + "\t" +
                    (i % 7 == 0 ? "" : "é" + std::string(i % 13, 'x')) + "\t" +
                    std::string(i % 5, 'z') + "\n");
  }
  std::ostringstream whole;
  Writer w(whole, 0, 0, 2, ' ', 0);
  for (const auto& line : lines) w.Write(line);
  w.Flush();

  int passes = 0;
  // Counts its runs and gives the same lines each time.
  auto table = [&](const std::function<void(std::string_view)>& sink) -> errors::Status {
    ++passes;
    for (const auto& line : lines) sink(line);
    return {};
  };
  std::ostringstream streamed;
  ASSERT_TRUE(WriteTwoPass(streamed, 0, 0, 2, ' ', 0, table));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(streamed.str(), whole.str());

  std::ostringstream failed;
  auto st = WriteTwoPass(failed, 0, 0, 2, ' ', 0,
                         [](const auto&) -> errors::Status { return errors::Fail("bad answer"); });
  // The error comes back without added text, and nothing has been written.
  EXPECT_EQ(st.error().message(), "bad answer");
  EXPECT_EQ(failed.str(), "");
}

}  // namespace
}  // namespace vuvedu::tabwriter
