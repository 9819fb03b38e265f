// Runs esptool: finding the executable, its commands with their lines in the log, and the
// self-test's commands.
#include "device/esptool_runner.hpp"

#include "core/text.hpp"
#include "platform/build_info.hpp"
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

namespace ordelt {

namespace {

// The exit status of the system-esptool launcher, as of a shell, when it found no esptool.
constexpr int kToolNotFoundExit = 127;

bool isExistingNonDirectory(const std::string& path) {
  const Result<FileInfo> info = fileInfo(path);
  return info && info->type != FileType::kDirectory;
}

// The launcher of a system esptool says, when it finds none, where it looked and how to install
// one; that last line of its output travels with the error, which alone would only read
// "exit status 127".
Error withNotFoundMessage(const Error& error, const CommandOutput& out) {
  if (out.exitCode != kToolNotFoundExit) return error;
  std::string last;
  std::size_t start = 0;
  while (start < out.output.size()) {
    std::size_t end = out.output.find('\n', start);
    if (end == std::string::npos) end = out.output.size();
    std::string line = trimSpace(std::string_view(out.output).substr(start, end - start));
    if (!line.empty()) last = std::move(line);
    start = end + 1;
  }
  return last.empty() ? error : Error::wrap("", error, ": " + last);
}

} // namespace

Result<std::string> findEsptool(bool dryRun, const std::string& fixedPath,
                                const std::string& resourceRoot) {
  if (dryRun) return std::string("esptool");
  if (!fixedPath.empty()) return fixedPath;
  if (const char* env = std::getenv("ORDELT_ESPTOOL");
      env != nullptr && *env != '\0' && isExistingNonDirectory(env)) {
    return std::string(env);
  }
  std::string programDir = ".";
  if (auto exe = executablePath()) {
    programDir = parentPath(*exe);
    if (programDir.empty()) programDir = ".";
  }
  const std::string dirs[] = {
      joinNormalized(resourceRoot, "resources/tools"),
      joinNormalized(programDir, "tools"),
      joinNormalized(programDir, "../Resources/tools"),
      joinNormalized(programDir, "../lib/ordelt-tool/tools"),
  };
  // A script runs by its "#!" line only where executables need no suffix; on Windows only
  // esptool.exe can be started.
  const std::string suffix = executableSuffix();
  std::vector<std::string> names = {"esptool" + suffix};
  if (suffix.empty()) names.push_back("esptool.py");
  for (const std::string& dir : dirs) {
    for (const std::string& name : names) {
      const std::string candidate = joinNormalized(dir, name);
      if (isExistingNonDirectory(candidate)) return candidate;
    }
  }
  return fail(Error("комплектный esptool не найден; переустановите Ordelt Tool", ErrorKind::kLink));
}

EsptoolRunner::EsptoolRunner(commandRunner run, EmitFn event, std::string toolPath, bool dryRun)
    : run_(run ? std::move(run) : commandRunner(runCommand)), event_(std::move(event)),
      toolPath_(std::move(toolPath)), dryRun_(dryRun) {}

CommandOutput EsptoolRunner::invoke(const CancelToken& token, const std::vector<std::string>& args,
                                    const LineFn& onLine,
                                    const EnvironmentEntries& environment) const {
  const auto event = [this](const std::string& level, const std::string& message) {
    if (event_) event_(level, message, 0, 0);
  };
  // The tool's path is never shown: the log reads the same wherever esptool came from.
  event("command", "esptool " + join(args, " "));
  if (dryRun_) {
    if (Status err = token.err()) return {"", std::move(err)};
    event("warning", "DRY RUN: команда пропущена");
    return {"Chip is ESP32-S3\nDetected flash size: 16MB", std::nullopt};
  }
  const LineFn forward = [&event, &onLine](const std::string& line) {
    event("tool", line);
    if (onLine) onLine(line);
  };
  CommandOutput out = run_(token, toolPath_, args, environment, forward);
  if (out.error)
    out.error = Error::wrap(ErrorKind::kLink,
                            "esptool завершился с ошибкой: ", withNotFoundMessage(*out.error, out));
  return out;
}

Status checkEsptoolCommands(const CancelToken& token, const commandRunner& run,
                            const std::string& toolPath) {
  // The two last lines equal the write options of the shipped targets; they are fixed here so
  // the self-test does not depend on the manifest's content.
  static const std::vector<std::vector<std::string>> kCommands = {
      {"version"},
      {"chip_id", "--help"},
      {"flash_id", "--help"},
      {"read_flash", "--help"},
      {"write_flash", "--help"},
      {"erase_flash", "--help"},
      {"write_flash", "--flash_mode", "dio", "--flash_freq", "40m", "--flash_size", "4MB",
       "--help"},
      {"write_flash", "--flash_mode", "qio", "--flash_freq", "80m", "--flash_size", "16MB",
       "--help"},
  };
  const commandRunner& runner = run ? run : commandRunner(runCommand);
  for (const auto& args : kCommands) {
    CommandOutput out = runner(token, toolPath, args, {}, [](const std::string&) {});
    if (out.error) {
      return Error::wrap(ErrorKind::kLink, "проверка esptool " + join(args, " ") + ": ",
                         withNotFoundMessage(*out.error, out));
    }
  }
  return std::nullopt;
}

} // namespace ordelt
