// The one retry of a transfer at the ROM's 115200 after the link did not hold at the faster rate.
#include "device/transfer_rate.hpp"
#include "operations/engine.hpp"

namespace ordelt {

namespace {

constexpr int kStage = 4; // the write and the read-back

} // namespace

CommandOutput operationEngine::invokeTransfer(const CancelToken& token, const std::string& toolPath,
                                              const std::vector<std::string>& args, bool dryRun,
                                              TransferRate& rate, const LineFn& onLine) {
  CommandOutput out = invokeWithOutput(token, toolPath, args, dryRun, onLine, rate.environment());
  // A cancelled or timed-out command is never repeated, and only a failure of the link itself
  // is worth a slower second try: a wrong chip or a missing file fails the same way again.
  if (!out.error || !rate.mayFallBack() || token.done() || !isLinkFailure(out.output)) {
    return out;
  }
  event("warning",
        "Связь с загрузчиком на " + groupedDigits(rate.baud) + " бод не удержалась, повторяю на " +
            groupedDigits(kRomBaud) + " бод до конца операции",
        kStage, kOperationSteps);
  rate.fallBack();
  return invokeWithOutput(token, toolPath, args, dryRun, onLine, rate.environment());
}

} // namespace ordelt
