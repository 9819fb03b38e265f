#pragma once
// The stand-in's two streams, flushed after every piece so a reader sees each line as it is
// printed and the order of both on a shared pipe is fixed.

#include <string>

namespace ordelt::fake_esptool {

class Output {
 public:
  // `mirrorStderr`: after every stdout line, "Warning: stderr line N" on stderr.
  explicit Output(bool mirrorStderr) : mirrorStderr_(mirrorStderr) {}

  void line(const std::string& text);
  // Bytes as given, with nothing mirrored.
  void raw(const std::string& bytes);
  // A progress bar drawn over the last one: a carriage return, no line feed.
  void redrawLine(const std::string& text);
  // Ends a bar drawn in place with its line feed.
  void endRedraw();
  // A line on stderr.
  void error(const std::string& text);

 private:
  bool mirrorStderr_;
  int stderrCount_ = 0;
  bool redraw_ = false;
};

} // namespace ordelt::fake_esptool
