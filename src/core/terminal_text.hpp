#pragma once
// Text for a terminal: what a device or esptool prints reaches the technician's terminal as
// characters to read, never as the terminal's own commands (a new title, a cleared screen, a
// cursor query whose answer the terminal types into the program's input, a clipboard write).
//
// Threads: a TerminalSafeBuffer belongs to whoever writes its stream, as the stream does.

#include <streambuf>
#include <string>
#include <string_view>

namespace ordelt {

// `text` with every control character but tab and line feed written as "\u00XX": the C0 ones
// (bytes 0x00 to 0x1F), DEL (0x7F), and the C1 ones (U+0080 to U+009F, in UTF-8 C2 80 to C2 9F).
// The escapes are JSON's own, so a JSON line stays valid JSON.
std::string escapeForTerminal(std::string_view text);

// A stream buffer that hands everything on to `target` as escapeForTerminal writes it, a C1
// character split between two writes included. The buffer flushes `target` when it is flushed.
class TerminalSafeBuffer : public std::streambuf {
 public:
  explicit TerminalSafeBuffer(std::streambuf* target) : target_(target) {}
  ~TerminalSafeBuffer() override;
  TerminalSafeBuffer(const TerminalSafeBuffer&) = delete;
  TerminalSafeBuffer& operator=(const TerminalSafeBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  std::streambuf* target_;
  bool heldLead_ = false; // a 0xC2 kept back until the next byte tells what it begins
};

} // namespace ordelt
