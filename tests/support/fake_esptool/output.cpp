#include "output.hpp"

#include <cstdlib>

namespace ordelt::fake_esptool {

void Output::put(std::FILE* stream, const std::string& bytes) const {
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  if ((std::fflush(stream) != 0 || !written) && stopOnError_) std::_Exit(1);
}

void Output::line(const std::string& text) {
  endRedraw();
  put(stdout, text + "\n");
  if (mirrorStderr_) {
    ++stderrCount_;
    put(stderr, "Warning: stderr line " + std::to_string(stderrCount_) + "\n");
  }
}

// Leaves the bar flag alone, so a bar still open stays open.
void Output::raw(const std::string& bytes) {
  put(stdout, bytes);
}

void Output::redrawLine(const std::string& text) {
  put(stdout, "\r" + text);
  redraw_ = true;
}

void Output::endRedraw() {
  if (!redraw_) return;
  redraw_ = false;
  put(stdout, "\n");
}

void Output::error(const std::string& text) {
  endRedraw();
  put(stderr, text + "\n");
}

} // namespace ordelt::fake_esptool
