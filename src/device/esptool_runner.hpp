#pragma once
// One operation's esptool: where it is found, its commands with their lines in the log, and the
// self-test's commands.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "device/command_runner.hpp"

#include <string>
#include <vector>

namespace ordelt {

// The esptool of one operation: the tool's path, the runner that starts it and the callback that
// receives its command lines and output. A dry run starts nothing.
class EsptoolRunner {
 public:
  // An empty `run` means runCommand; an empty `event` drops the lines.
  EsptoolRunner(commandRunner run, EmitFn event, std::string toolPath, bool dryRun);

  const std::string& toolPath() const { return toolPath_; }
  bool dryRun() const { return dryRun_; }

  // Announces the command ("esptool <args>", never the tool's path), then runs it with every
  // output line reported as "tool" and passed to `onLine`. `environment` goes to the child only.
  // A failure reads "esptool завершился с ошибкой: <error>".
  CommandOutput invoke(const CancelToken& token, const std::vector<std::string>& args,
                       const LineFn& onLine = nullptr,
                       const EnvironmentEntries& environment = {}) const;

 private:
  commandRunner run_;
  EmitFn event_;
  std::string toolPath_;
  bool dryRun_ = false;
};

// The esptool an operation runs: "esptool" for a dry run, else `fixedPath` when set, else
// ORDELT_ESPTOOL when it names an existing file, else the first esptool or esptool.py (on
// Windows: esptool.exe) in the resource root's tools and beside the program.
Result<std::string> findEsptool(bool dryRun, const std::string& fixedPath,
                                const std::string& resourceRoot);

// Runs the self-test's fixed commands (version and the help of every command the program uses)
// with `run`, stopping at the first failure: "проверка esptool <args>: <error>".
Status checkEsptoolCommands(const CancelToken& token, const commandRunner& run,
                            const std::string& toolPath);

} // namespace ordelt
