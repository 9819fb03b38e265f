// Readback verification: every region written by a flash is read back with esptool and must
// equal, in size and SHA-256, the bytes that were meant to land there.
#include "device/readback.hpp"

#include "core/context_io.hpp"
#include "core/duration.hpp"
#include "device/esptool_commands.hpp"
#include "device/image_header.hpp"
#include "device/slower_rate_retry.hpp"
#include "downloads/firmware_download.hpp"
#include "downloads/sha256.hpp"
#include "platform/file_system.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ordelt {

namespace {

constexpr int kStage = 4;
// Used when the configured limit is zero or negative, so an unset limit never means a deadline
// that has already passed.
constexpr std::chrono::nanoseconds kDefaultVerifyTime = std::chrono::minutes(5);

// What the bytes read back from one region must match.
struct Expected {
  std::int64_t size = 0;
  std::string sha256;
};

// What the region of `image` must read back as. Only the image at the chip's bootloader offset
// can differ from its file (esptool rewrites its header); its file is read once more and must
// still be the verified download, so that a file changed after the write is not trusted.
Result<Expected> expectedRegion(const CancelToken& token, const FirmwareTarget& target,
                                const FirmwareImage& image) {
  // The answer for every region esptool writes as is: the size and digest already known for the
  // file.
  Expected unchanged{image.size, image.sha256};
  const std::optional<std::uint64_t> bootloader = bootloaderOffset(target.chip);
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a value left by an earlier call would
  // look like a bad offset.
  errno = 0;
  // Base 0 lets the text choose its radix: "0x1000" gives 4096, and "4096" gives the same number.
  const unsigned long long offset = std::strtoull(image.offset.c_str(), &end, 0);
  // An offset that overflows, is empty or has trailing characters counts as an ordinary region, as
  // does any region of a chip without a known bootloader offset.
  if (!bootloader || errno != 0 || end == image.offset.c_str() || *end != '\0' ||
      offset != *bootloader) {
    return unchanged;
  }
  Result<std::string> file = readWholeFile(image.path, token);
  if (!file) return fail(file.error());
  Sha256 fileHash;
  fileHash.update(*file);
  Result<std::string> fileDigest = fileHash.hex();
  if (!fileDigest) return fail(fileDigest.error());
  // This has to come before the header rewrite: the digest computed below derives from these
  // bytes, so a changed file would otherwise set its own expectation.
  if (static_cast<std::int64_t>(file->size()) != image.size || *fileDigest != image.sha256) {
    return fail(Error("загруженный файл " + baseName(image.path) + " изменился после проверки"));
  }
  // The target's flash size stands in for the detected one, which matters only when the write
  // options say "detect". The file's contents are moved away here, so `file` must not be used
  // afterwards.
  const std::string written = imageAsWritten(std::move(*file), target.chip, offset,
                                             target.writeArguments, target.flashSize);
  Sha256 writtenHash;
  writtenHash.update(written);
  Result<std::string> writtenDigest = writtenHash.hex();
  if (!writtenDigest) return fail(writtenDigest.error());
  return Expected{static_cast<std::int64_t>(written.size()), *writtenDigest};
}

} // namespace

// Regions are checked one at a time in the target's order, and the first failure ends the run; an
// empty Status means every region passed. Each image needs its path, which names the readback file
// and lets the bootloader image be read again.
Status verifyReadback(const CancelToken& token, const DeviceOperation& operation,
                      const FirmwareTarget& target, TransferRate& rate) {
  const std::chrono::nanoseconds verifyLimit = operation.settings.verifyLimit;
  const std::chrono::nanoseconds limit =
      verifyLimit < std::chrono::nanoseconds(1) ? kDefaultVerifyTime : verifyLimit;
  const std::string& operationDir = operation.operationDir;
  const bool dryRun = operation.dryRun();
  const auto event = [&operation](const std::string& level, const std::string& message, int step,
                                  int total) { operation.report(level, message, step, total); };
  // One deadline covers all regions together, including hashing, rather than starting afresh for
  // each. The token derives from the caller's, so cancelling the operation also stops the check.
  auto [verifyToken, release] = CancelToken::withTimeout(token, limit);
  // Releases the timeout on every return path, including the early error returns in the loop.
  struct ReleaseOnExit {
    CancelFn& release;
    ~ReleaseOnExit() { release(); }
  } releaseOnExit{release};

  const std::vector<FirmwareImage>& images = target.images;
  const auto count = static_cast<std::int64_t>(images.size());
  bool allSizesKnown = true;
  std::int64_t total = 0;
  for (const FirmwareImage& image : images) {
    // A single image without a size makes the total meaningless, so the opening message then
    // leaves it out.
    allSizesKnown = allSizesKnown && image.size > 0;
    total += image.size;
  }
  if (allSizesKnown) {
    event("info",
          "Начинаю сверку flash: областей — " + std::to_string(count) + ", объем — " +
              std::to_string(total) + " байт, таймаут — " + formatDurationRU(limit),
          kStage, kOperationSteps);
  } else {
    event("info",
          "Начинаю сверку flash: областей — " + std::to_string(count) + ", таймаут — " +
              formatDurationRU(limit) + "; размеры будут взяты из проверенного GitHub Release",
          kStage, kOperationSteps);
  }

  std::int64_t verified = 0;
  for (std::size_t n = 0; n < images.size(); ++n) {
    const FirmwareImage& image = images[n];
    const std::string sizeText =
        image.size > 0 ? std::to_string(image.size) + " байт" : "размер из GitHub Release";
    event("info",
          "Сверка " + std::to_string(n + 1) + "/" + std::to_string(count) + ": " + image.asset +
              ", область " + image.offset + ", " + sizeText,
          kStage, kOperationSteps);

    const std::string readbackPath = joinPath(operationDir, "readback-" + baseName(image.path));
    // Starts below any real percentage so that a first "0%" is still reported.
    int lastPercent = -1;
    const LineFn onProgress = [&](const std::string& line) {
      const auto [percent, found] = readProgressPercent(line);
      // Lines without a percentage and repeats of the last one are dropped, so the log gets one
      // entry per change.
      if (!found || percent == lastPercent) return;
      lastPercent = percent;
      // Bytes are estimated from the percentage with integer division: 45% of 1001 bytes shows as
      // 450.
      event("info",
            image.asset + ": прочитано " + std::to_string(percent * image.size / 100) + " из " +
                std::to_string(image.size) + " байт (" + std::to_string(percent) + "%)",
            kStage, kOperationSteps);
    };
    // `rate` is shared by reference across the loop, so a change made during one region stays in
    // force for the next.
    const CommandOutput read =
        runTransfer(verifyToken, operation,
                    readArguments(target.chip, operation.port, image.offset,
                                  readbackLengthArgument(image.size), readbackPath),
                    rate, onProgress);
    if (read.error) {
      // Only this check's own deadline is reported as a timeout. If the caller's token is done
      // too, the failure is reported as an ordinary read error.
      if (verifyToken.expired() && !token.done()) {
        return Error("сверка flash превысила общий таймаут " + formatDurationRU(limit) +
                         " на файле " + image.asset,
                     ErrorKind::kTimeout);
      }
      return Error::wrap(
          "не удалось прочитать область " + image.asset + " (" + image.offset + "): ", *read.error);
    }
    // A dry run starts no esptool and so leaves no readback file; going further would fail on the
    // missing file.
    if (dryRun) {
      event("success", image.asset + ": DRY RUN, команда чтения и проверки SHA-256 подготовлена",
            kStage, kOperationSteps);
      continue;
    }

    Result<FileInfo> readInfo = fileInfo(readbackPath);
    if (!readInfo) {
      return Error::wrap("не удалось проверить прочитанный файл " + image.asset + ": ",
                         readInfo.error());
    }
    const std::int64_t readSize = readInfo->size;
    event("info",
          image.asset + ": прочитано " + std::to_string(readSize) + " из " +
              std::to_string(image.size) + " байт, проверяю SHA-256",
          kStage, kOperationSteps);

    const std::string failedPrefix =
        "проверка после записи " + image.asset + " (" + image.offset + ") не пройдена: ";
    // Worked out after the read and under the same deadline, so the time spent rereading the
    // bootloader file counts too.
    Result<Expected> expected = expectedRegion(verifyToken, target, image);
    if (!expected) return Error::wrap(failedPrefix, expected.error());
    if (Status mismatch =
            verifyFileContext(verifyToken, readbackPath, expected->size, expected->sha256)) {
      return Error::wrap(failedPrefix, *mismatch);
    }
    // Added only once the region has matched: with regions of 100 and 200 bytes the log shows
    // 100/300, then 300/300.
    verified += readSize;
    event("success",
          image.asset + ": размер и SHA-256 совпали (" + std::to_string(verified) + "/" +
              std::to_string(total) + " байт)",
          kStage, kOperationSteps);
  }

  if (dryRun) {
    event("success",
          "DRY RUN: сценарий сверки всех областей завершен, областей — " + std::to_string(count),
          kStage, kOperationSteps);
  } else {
    // Reached only when no region failed, so the full total can be reported as matched.
    event("success",
          "Сверка завершена: областей — " + std::to_string(count) + ", совпало — " +
              std::to_string(total) + " байт",
          kStage, kOperationSteps);
  }
  return std::nullopt;
}

} // namespace ordelt
