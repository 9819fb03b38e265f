// firmwareLogHasFailure on a captured device log. Checked: the verdict on the whole log is the
// verdict on its lines, one at a time ("some line shows a failure"), whatever the line ends.
#include "device/capture.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  const bool whole = firmwareLogHasFailure(log);

  bool anyLine = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = log.find('\n', start);
    const std::string_view line =
        log.substr(start, feed == std::string_view::npos ? feed : feed - start);
    const bool failed = firmwareLogHasFailure(line);
    require(failed == firmwareLogHasFailure(std::string(line) + "\r\n"),
            "a CR LF line end changed the verdict on a line", line);
    anyLine = anyLine || failed;
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  require(whole == anyLine, "the verdict on the log is not the verdict on its lines", log);
  return 0;
}
