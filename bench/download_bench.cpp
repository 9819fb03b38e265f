// Download and check of one firmware asset: downloadFirmwareAsset followed by
// verifyFileContext, with the process's resident memory before and at its peak.
//
// Usage: download_bench URL SIZE SHA256 DIR [runs]
// Prints one line per run: "ordelt <bytes> <seconds> <idle-rss-KiB> <peak-rss-KiB>".

#include "bench_util.hpp"
#include "downloads/firmware_download.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s URL SIZE SHA256 DIR [runs]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const long long size = std::atoll(argv[2]);
  const std::string digest = argv[3];
  const std::string destination = std::string(argv[4]) + "/asset.bin";
  const int runs = argc > 5 ? std::atoi(argv[5]) : 3;
  const ordelt::HttpClient client;
  const ordelt::CancelToken token;

  for (int run = 0; run <= runs; ++run) {
    ::unlink(destination.c_str());
    bench::resetPeak();
    const long idle = bench::statusKiB("VmRSS");
    const auto start = Clock::now();
    ordelt::Status failed =
        ordelt::downloadFirmwareAsset(token, client, destination, size, "sha256:" + digest, url);
    if (!failed) failed = ordelt::verifyFileContext(token, destination, size, digest);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
      std::fprintf(stderr, "%s\n", failed->text().c_str());
      return 1;
    }
    // Run 0 warms up: curl, OpenSSL and the page cache are loaded afterwards.
    if (run > 0) {
      std::printf("ordelt %lld %.6f %ld %ld\n", size, seconds, idle, bench::statusKiB("VmHWM"));
    }
  }
  ::unlink(destination.c_str());
  return 0;
}
