// Packing one session directory with zipDirectory, with the process's resident memory before
// and at its peak.
//
// Usage: archive_bench DIR [runs]
// Prints one line per run: "ordelt <archive-bytes> <seconds> <idle-rss-KiB> <peak-rss-KiB>";
// each archive is removed after it was measured.

#include "archive/zip_directory.hpp"
#include "bench_util.hpp"
#include "engine/engine.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [runs]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  for (int i = 0; i < runs; ++i) {
    bench::resetPeak();
    const long idle = bench::statusKiB("VmRSS");
    const auto start = Clock::now();
    ordelt::Result<std::string> archive = ordelt::zipDirectory(ordelt::CancelToken(), dir);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().text().c_str());
      return 1;
    }
    struct stat st {};
    ::stat(archive->c_str(), &st);
    std::printf("ordelt %lld %.6f %ld %ld\n", static_cast<long long>(st.st_size), seconds, idle,
                bench::statusKiB("VmHWM"));
    ::unlink(archive->c_str());
  }
  return 0;
}
