// logExternal throughput: every line is opened, appended and closed on its own, once for
// session.log and once more for operation.log while an operation is current.
//
// Usage: log_external_bench [lines]
// Prints one line per case: "<case> <lines> <seconds>".

#include "platform/dirs.hpp"
#include "records/session_records.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double logLines(ordelt::SessionRecords& records, long lines) {
  const std::string text = "I (1234) wifi: station connected, rssi -54, channel 6";
  const auto start = Clock::now();
  for (long i = 0; i < lines; ++i)
    records.logExternal("device", text);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 20000;
  std::string dir = ordelt::tempDir() + "/log-external-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  ordelt::RecordsOptions options;
  options.root = dir;
  ordelt::SessionRecords records(options);
  ordelt::OperationDirs op = records.newOperationDir("monitor");
  if (op.error) {
    std::fprintf(stderr, "%s\n", op.error->text().c_str());
    return 1;
  }

  const double sessionOnly = logLines(records, lines);
  ordelt::CurrentOperationLog current =
      records.makeOperationLogCurrent(op.operationDir + "/operation.log");
  const double withOperation = logLines(records, lines);
  current.close();

  std::printf("session.log %ld %.6f\n", lines, sessionOnly);
  std::printf("session.log+operation.log %ld %.6f\n", lines, withOperation);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
