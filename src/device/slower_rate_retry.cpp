// The one retry of a transfer at the ROM's 115200 after the link did not hold at the faster rate.
#include "device/slower_rate_retry.hpp"

namespace ordelt {

namespace {

constexpr int kStage = 4; // the write and the read-back

} // namespace

CommandOutput runTransfer(const CancelToken& token, const DeviceOperation& operation,
                          const std::vector<std::string>& args, TransferRate& rate,
                          const LineFn& onLine) {
  CommandOutput out = operation.esptool.invoke(token, args, onLine, rate.environment());
  // A cancelled or timed-out command is never repeated, and only a failure of the link itself
  // is worth a slower second try: a wrong chip or a missing file fails the same way again.
  if (!out.error || !rate.mayFallBack() || token.done() || !isLinkFailure(out.output)) {
    return out;
  }
  operation.report("warning",
                   "Связь с загрузчиком на " + groupedDigits(rate.baud) +
                       " бод не удержалась, повторяю на " + groupedDigits(kRomBaud) +
                       " бод до конца операции",
                   kStage, kOperationSteps);
  rate.fallBack();
  return operation.esptool.invoke(token, args, onLine, rate.environment());
}

} // namespace ordelt
