// Text for a terminal: control characters become visible escapes, everything else passes.

#include "core/terminal_text.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>

namespace ordelt {
namespace {

TEST(EscapeForTerminal, ControlCharactersBecomeEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text and Cyrillic", "Chip is ESP32-S3, ошибка\n", "Chip is ESP32-S3, ошибка\n"},
      {"tab and line feed stay", "a\tb\n", "a\tb\n"},
      {"window title", "\x1b]0;x\x07", "\\u001b]0;x\\u0007"},
      {"carriage return and NUL", std::string("a\rb\0c", 5), "a\\u000db\\u0000c"},
      {"DEL", "a\x7f", "a\\u007f"},
      {"C1 control sequence introducer",
       "\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"C1 range ends", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"Latin-1 letters after C1 stay", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"a lone lead byte at the end", "x\xc2", "x\xc2"},
      {"a lead byte before a control", "\xc2\x1b", "\xc2\\u001b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeForTerminal(c.text), c.shown);
  }
}

// Through a stream, a C1 character split between two writes is still found, and what is held
// back reaches the target once the next byte or the end comes.
TEST(TerminalSafeBuffer, EscapesAcrossWrites) {
  std::ostringstream target;
  {
    TerminalSafeBuffer safe(target.rdbuf());
    std::ostream out(&safe);
    out << "a\xc2" << std::flush;
    out << "\x9b" << 'b' << '\x1b' << "\xc2";
    out << "\xa9" << std::flush;
    out << "\xc2";
  }
  EXPECT_EQ(target.str(), "a\\u009bb\\u001b\xc2\xa9\xc2");
}

} // namespace
} // namespace ordelt
