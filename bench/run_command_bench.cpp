// Throughput of runCommand's line streaming against reading `cat` from a pipe with no line
// handling at all. Built and run by bench/run_command.sh; not part of the CMake build.
//
//   run_command_bench [megabytes]   (default 100)

#include "core/cancel_token.hpp"
#include "engine/engine.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double seconds = 0;
  std::size_t bytes = 0; // payload bytes seen (line bytes plus one per line end)
  std::size_t lines = 0;
  long peakRssKiB = 0;
  std::string error;
};

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// About 80 bytes per line, like esptool's longer lines, with some variety in length.
std::string writeInput(const std::string& path, std::size_t totalBytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot create " + path;
  std::string line;
  std::size_t written = 0;
  for (std::size_t n = 0; written < totalBytes; ++n) {
    char head[64];
    std::snprintf(head, sizeof head, "Writing at 0x%08zx... (%zu %%) ", n * 0x400, n % 101);
    line.assign(head);
    line.append(70 - line.size() + n % 21, 'x');
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
  return "";
}

// Reads `cat`'s output straight from the pipe: the ceiling for any line reader.
Sample rawCat(const std::string& input) {
  Sample s;
  const auto began = Clock::now();
  auto child = ordelt::ChildProcess::start("cat", {input}, {});
  if (!child) {
    s.error = child.error().text();
    return s;
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto got = (*child)->read(buf.data(), buf.size(), 100);
    if (!got) {
      s.error = got.error().text();
      break;
    }
    if (got->ended) break;
    s.bytes += got->bytes;
    for (std::size_t i = 0; i < got->bytes; ++i)
      s.lines += buf[i] == '\n';
  }
  if (auto err = (*child)->wait()) s.error = err->text();
  s.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  s.peakRssKiB = peakRssKiB();
  return s;
}

Sample streamed(const std::string& input, bool collect) {
  Sample s;
  ordelt::RunOptions options;
  options.collectOutput = collect;
  const auto began = Clock::now();
  ordelt::CommandOutput out = ordelt::runCommandWithOptions(
      ordelt::CancelToken(), "cat", {input},
      [&](const std::string& line) {
        s.bytes += line.size() + 1;
        ++s.lines;
      },
      options);
  s.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (out.error) s.error = out.error->text();
  s.peakRssKiB = peakRssKiB();
  return s;
}

// The same lines appended to one string with no process at all: what collecting the output
// text costs by itself on this machine (mostly first touches of fresh memory).
Sample appendOnly(const std::string& input) {
  Sample s;
  FILE* f = std::fopen(input.c_str(), "rb");
  if (f == nullptr) {
    s.error = "cannot open " + input;
    return s;
  }
  std::string data;
  char buf[64 * 1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    data.append(buf, n);
  std::fclose(f);
  const auto began = Clock::now();
  std::string text;
  std::size_t start = 0;
  for (std::size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    text.append(data, start, nl - start);
    text.push_back('\n');
    ++s.lines;
  }
  s.bytes = text.size();
  s.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  s.peakRssKiB = peakRssKiB();
  return s;
}

template <class Fn> Sample best(Fn run, int rounds = 3) {
  Sample top;
  for (int i = 0; i < rounds; ++i) {
    Sample s = run();
    if (!s.error.empty()) return s;
    if (top.seconds == 0 || s.seconds < top.seconds) top = s;
  }
  return top;
}

void row(const char* name, const Sample& s, double catMBps) {
  if (!s.error.empty()) {
    std::printf("%-38s error: %s\n", name, s.error.c_str());
    return;
  }
  const double mbps = s.bytes / 1e6 / s.seconds;
  std::printf("%-38s %9.1f %12.0f %8.1f%% %12ld\n", name, mbps, s.lines / s.seconds,
              100.0 * mbps / catMBps, s.peakRssKiB / 1024);
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::string dir = (std::filesystem::temp_directory_path() / "ordelt-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string input = dir + "/output.txt";
  if (std::string err = writeInput(input, megabytes * 1000 * 1000); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }

  // Order matters for the RSS column: it is the process's peak so far, so the run that keeps
  // no output goes before the one that collects all of it.
  const Sample cat = best([&] { return rawCat(input); });
  const Sample lean = best([&] { return streamed(input, false); });
  const Sample full = best([&] { return streamed(input, true); });
  const Sample append = best([&] { return appendOnly(input); });
  std::filesystem::remove_all(dir);

  if (!cat.error.empty()) {
    std::fprintf(stderr, "cat: %s\n", cat.error.c_str());
    return 1;
  }
  const double catMBps = cat.bytes / 1e6 / cat.seconds;
  std::printf("%zu MB of ~80-byte lines, best of 3 runs\n\n", megabytes);
  std::printf("%-38s %9s %12s %9s %12s\n", "", "MB/s", "lines/s", "of cat", "peak RSS MiB");
  row("cat into a pipe (raw reads)", cat, catMBps);
  row("runCommand, lines to the callback", lean, catMBps);
  row("runCommand, callback + output text", full, catMBps);
  row("(output text alone: string appends)", append, catMBps);
  const double leanMBps = lean.bytes / 1e6 / lean.seconds;
  const bool met = lean.error.empty() && leanMBps >= 0.5 * catMBps;
  std::printf("\ntarget: streaming lines through the callback >= 50%% of cat: %s (%.1f%%)\n",
              met ? "met" : "NOT met", 100.0 * leanMBps / catMBps);
  std::printf("memory: while streaming, the reader holds one buffer of 64 KiB that grows only\n"
              "for a longer line (at most 1 MiB); the peak RSS of the second row shows it. The\n"
              "output text the engine parses afterwards holds all %zu MB; its cost is that of\n"
              "the plain string appends in the last row.\n",
              megabytes);
  return met ? 0 : 2;
}
