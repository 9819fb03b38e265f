/*
 * Rewrites control characters as visible escapes, byte by byte. A 0xC2 may begin either a C1
 * control or an ordinary character, so escapeInto holds it back until the next byte decides.
 * escapeForTerminal keeps that state for one call and TerminalSafeBuffer across writes; both put
 * out a 0xC2 that nothing followed.
 */
#include "core/terminal_text.hpp"

#include <cstdio>

namespace ordelt {

namespace {

constexpr unsigned char kC1Lead = 0xC2; // UTF-8's first byte of U+0080 to U+00BF

bool isControl(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
}

bool isC1Tail(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F;
}

void appendEscape(std::string& out, unsigned code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", code);
  out += escape;
}

// Escapes `data` into `out`; `heldLead` carries a trailing 0xC2 from one call to the next.
void escapeInto(std::string& out, std::string_view data, bool& heldLead) {
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (heldLead) {
      heldLead = false;
      if (isC1Tail(byte)) {
        appendEscape(out, byte);
        continue;
      }
      // The held byte goes out first, then the current one gets the usual checks; it may itself be
      // a new 0xC2.
      out.push_back(static_cast<char>(kC1Lead));
    }
    if (byte == kC1Lead) {
      heldLead = true;
    } else if (isControl(byte)) {
      appendEscape(out, byte);
    } else {
      out.push_back(c);
    }
  }
}

} // namespace

std::string escapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool heldLead = false;
  escapeInto(out, text, heldLead);
  if (heldLead) out.push_back(static_cast<char>(kC1Lead));
  return out;
}

TerminalSafeBuffer::~TerminalSafeBuffer() {
  // The target must still exist when this buffer is destroyed.
  if (heldLead_) target_->sputc(static_cast<char>(kC1Lead));
  target_->pubsync();
}

TerminalSafeBuffer::int_type TerminalSafeBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TerminalSafeBuffer::xsputn(const char* data, std::streamsize size) {
  std::string out;
  escapeInto(out, std::string_view(data, static_cast<std::size_t>(size)), heldLead_);
  const auto wanted = static_cast<std::streamsize>(out.size());
  // Success is reported in input bytes, not escaped ones: a lone 0x1B sends six characters and
  // returns 1.
  return target_->sputn(out.data(), wanted) == wanted ? size : 0;
}

int TerminalSafeBuffer::sync() {
  return target_->pubsync();
}

} // namespace ordelt
