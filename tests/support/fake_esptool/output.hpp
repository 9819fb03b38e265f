#pragma once
// The stand-in's two streams, flushed after every piece so a reader sees each line as it is
// printed and the order of both on a shared pipe is fixed.

#include <cstdio>
#include <string>

namespace ordelt::fake_esptool {

class Output {
 public:
  // `mirrorStderr`: after every stdout line, "Warning: stderr line N" on stderr.
  // `stopOnError`: a piece that cannot be written ends the process at once with exit status 1,
  // as Python's esptool dies of a broken pipe; otherwise write errors are ignored.
  Output(bool mirrorStderr, bool stopOnError)
      : mirrorStderr_(mirrorStderr), stopOnError_(stopOnError) {}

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
  void put(std::FILE* stream, const std::string& bytes) const;

  bool mirrorStderr_;
  bool stopOnError_;
  int stderrCount_ = 0;
  bool redraw_ = false;
};

} // namespace ordelt::fake_esptool
