#include "cli/cli.hpp"

#include "app/app.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "device/embedded_resources.hpp"
#include "engine/engine.hpp"
#include "engine/types.hpp"
#include "platform/stop_signals.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace ordelt {

namespace {

// The model designation of the vehicle whose monitors the device serves.
constexpr std::string_view kVehicleModel = "Kestrel K3";

constexpr std::string_view kModeSwitches[] = {"--cli", "--help", "-h", "--version", "--self-test"};

// What a stop signal does during one request. The answer runs on the watcher's thread; the
// request's own thread keeps writing progress meanwhile.
class StopAnswer {
 public:
  enum class Work {
    // Nothing a signal could leave half-done on the device: it ends the program as it always
    // did.
    kNone,
    // The support archive: the packing is ended first, so that its temporary file and its
    // record are cleaned up, and then the signal ends the program as it would have.
    kSupportArchive,
    kDeviceOperation, // decided by the operation guard, as the page's stop button is
    kDone,            // the operation has ended and reports now: nothing left to stop
  };

  StopAnswer(const CancelToken& parent, std::ostream& err)
      : tokenAndCancel_(CancelToken::withCancel(parent)), err_(err) {}

  const CancelToken& token() const { return tokenAndCancel_.first; }
  // The request's cancel function for the operation guard, which calls it at once for a stop
  // in a phase that may be cancelled, or later, on the request's thread, for a stop that waited
  // for the erase or write to end. Either way the person is told.
  CancelFn cancel() {
    return [this] {
      {
        const std::lock_guard lock(errMu_);
        if (work_.load() == Work::kDeviceOperation) {
          err_ << OperationGuard::kCancelling << '\n' << std::flush;
        }
      }
      tokenAndCancel_.second();
    };
  }
  // The slot whose phase decides over a stop during a device operation; set before begin.
  void decideBy(OperationGuard& guard) { guard_.store(&guard); }
  void begin(Work work) { work_.store(work); }
  // From here on only the request's thread writes to the error stream.
  void end() {
    const std::lock_guard lock(errMu_);
    work_.store(Work::kDone);
  }
  // A signal that came while the support archive was packed ends the program now that the
  // packing has cleaned up after itself.
  void endByDeferredSignal() {
    if (const int stored = deferred_.load(); stored != 0) {
      endProcessBySignal(static_cast<StopSignal>(stored - 1));
    }
  }

  void answer(StopSignal signal) {
    const Work work = work_.load();
    if (work == Work::kNone) endProcessBySignal(signal);
    if (work == Work::kSupportArchive) {
      deferred_.store(static_cast<int>(signal) + 1);
      tokenAndCancel_.second();
      return;
    }
    if (work == Work::kDone) return;
    // A stop refused during the erase or write is carried out by the guard once that ends; the
    // cancel function says so when it runs.
    std::string said;
    if (token().cancelled()) {
      said = OperationGuard::kAlreadyStopping;
    } else if (Result<std::string> answer = guard_.load()->stopWhenCancelable()) {
      if (*answer == OperationGuard::kCancelling) return;
      said = *answer;
    } else {
      said = "Операцию сейчас нельзя прервать, дождитесь её завершения (" + answer.error().text() +
             ")";
    }
    const std::lock_guard lock(errMu_);
    if (work_.load() != Work::kDeviceOperation) return;
    // A closed standard error only loses the line.
    err_ << said << '\n' << std::flush;
  }

 private:
  std::pair<CancelToken, CancelFn> tokenAndCancel_;
  std::atomic<OperationGuard*> guard_{nullptr};
  std::atomic<Work> work_{Work::kNone};
  std::atomic<int> deferred_{0}; // the signal that ended the packing, plus one; 0 for none
  std::mutex errMu_;             // the error stream while the request runs
  std::ostream& err_;
};

int printOutcome(const ExecuteOutcome& outcome, bool json, std::ostream& out, std::ostream& err) {
  // Success or not, records that were not saved are said where a person or script looks for
  // trouble; the JSON result carries the same words.
  if (!outcome.result.recordError.empty()) {
    err << "Предупреждение: " << outcome.result.recordError << '\n' << std::flush;
  }
  if (outcome.error) {
    if (json) {
      const JsonObject failure{
          {"error", outcome.error->text()}, {"result", toJson(outcome.result)}, {"success", false}};
      out << writeJson(failure, JsonStyle::kCompact) << '\n' << std::flush;
    } else {
      err << "Ошибка: " << outcome.error->text() << '\n' << std::flush;
    }
    return kExitFailed;
  }
  if (json) {
    out << writeJson(toJson(outcome.result), JsonStyle::kCompact) << '\n';
  } else {
    out << outcome.result.summary << '\n';
    if (!outcome.result.archive.empty()) out << "Архив: " << outcome.result.archive << '\n';
  }
  out << std::flush;
  return kExitOk;
}

// The listing runs on an application object of its own, as the window's would, so its log lines
// reach the session log.
int listPorts(bool json, std::ostream& out, std::ostream& err) {
  std::unique_ptr<App> app = App::NewApp();
  Result<std::vector<PortInfo>> ports = app->ListPorts();
  if (!ports) {
    err << ports.error().text() << '\n' << std::flush;
    return kExitFailed;
  }
  writePortList(*ports, json, out);
  return kExitOk;
}

Status selfTest(const CancelToken& token) {
  auto engine = newOperationEngine(EmitFn());
  if (!engine) return engine.error();
  return (*engine)->selfTest(token);
}

int reportSelfTest(const Status& error, std::ostream& out, std::ostream& err) {
  if (error) {
    err << "Ошибка самопроверки: " << error->text() << '\n' << std::flush;
    return kExitFailed;
  }
  out << "Манифест загрузки firmware и встроенный esptool проверены\n" << std::flush;
  return kExitOk;
}

} // namespace

void writePortList(const std::vector<PortInfo>& ports, bool json, std::ostream& out) {
  if (json) {
    JsonArray list;
    list.reserve(ports.size());
    for (const PortInfo& port : ports)
      list.emplace_back(toJson(port));
    out << writeJson(list, JsonStyle::kCompact) << '\n' << std::flush;
    return;
  }
  if (ports.empty()) {
    out << "Последовательные порты не найдены\n" << std::flush;
    return;
  }
  for (const PortInfo& port : ports) {
    const char* marker = port.recommended ? "*" : port.recognized ? "+" : "!";
    out << marker << ' ' << port.device << '\t' << port.description << '\t' << port.hardwareId
        << '\t' << (port.recognized ? port.recognition : "неизвестное устройство") << '\n';
  }
  out << std::flush;
}

bool wantsCommandLine(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const std::string_view s : kModeSwitches) {
      if (args[i] == s) return true;
    }
  }
  return false;
}

FlagSet cliFlags() {
  FlagSet flags;
  flags.define("cli", FlagKind::kSwitch, "запустить интерфейс командной строки");
  flags.define("operation", FlagKind::kText,
               "операция: ports, diagnose, erase, flash, startup или support");
  flags.define("port", FlagKind::kText, "последовательный порт");
  flags.define("confirm", FlagKind::kText, "точное подтверждение ERASE или FLASH");
  flags.define("dry-run", FlagKind::kSwitch, "показать команды без обращения к устройству");
  flags.define("json", FlagKind::kSwitch, "вывести результат как JSON");
  flags.define("version", FlagKind::kSwitch, "показать версию");
  flags.define("self-test", FlagKind::kSwitch,
               "проверить манифест загрузки firmware и встроенный esptool без устройства");
  return flags;
}

std::string cliUsage() {
  std::string usage = "Ordelt Tool — диагностика и восстановление мониторов ";
  usage += kVehicleModel;
  usage += "\n";
  usage += "Использование: Ordelt-Tool --cli --operation "
           "<ports|diagnose|erase|flash|startup|support> [параметры]\n";
  usage += "Опасные операции требуют --confirm ERASE или --confirm FLASH.\n";
  usage += cliFlags().defaults();
  return usage;
}

int runCLI(const CancelToken& token, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  return runCLI(token, args, out, err, nullptr);
}

int runCLI(const CancelToken& token, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, const EngineAdjust& adjust) {
  return runCLI(token, args, out, err, adjust, StopSignals::kLeave);
}

namespace {

int runRequest(StopAnswer& stops, const FlagValues& flags, std::ostream& out, std::ostream& err,
               const EngineAdjust& adjust);

} // namespace

int runCLI(const CancelToken& token, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, const EngineAdjust& adjust, StopSignals signals) {
  const std::vector<std::string> flagArgs(args.empty() ? args.end() : args.begin() + 1, args.end());
  const FlagParse parsed = cliFlags().parse(flagArgs);
  switch (parsed.outcome) {
  case FlagParse::Outcome::kParsed:
    break;
  case FlagParse::Outcome::kHelp:
    err << cliUsage() << std::flush;
    return kExitUsage;
  case FlagParse::Outcome::kFailed:
    err << parsed.errorLine << '\n' << cliUsage() << std::flush;
    return kExitUsage;
  }
  StopAnswer stops(token, err);
  // Declared after what its answers use, so that it is stopped and joined first.
  std::optional<StopSignalWatcher> watcher;
  if (signals == StopSignals::kAnswer)
    watcher.emplace([&stops](StopSignal signal) { stops.answer(signal); });
  const int code = runRequest(stops, parsed.values, out, err, adjust);
  stops.end();
  stops.endByDeferredSignal();
  return code;
}

namespace {

int runRequest(StopAnswer& stops, const FlagValues& flags, std::ostream& out, std::ostream& err,
               const EngineAdjust& adjust) {
  using Work = StopAnswer::Work;
  const CancelToken& token = stops.token();

  if (flags.on("version")) {
    // The first line stays the version alone: scripts read it.
    out << kToolVersion << '\n';
    if (const std::string_view esptool = bundledResources().esptoolVersion; !esptool.empty())
      out << "esptool " << esptool << '\n';
    out << std::flush;
    return kExitOk;
  }
  if (flags.on("self-test")) return reportSelfTest(selfTest(token), out, err);
  if (!flags.on("cli")) {
    err << cliUsage() << std::flush;
    return kExitUsage;
  }

  const std::string& operation = flags.text("operation");
  const std::string& port = flags.text("port");
  const bool json = flags.on("json");

  // Only the exact lower-case word lists ports; "Ports" goes on to the engine and fails there.
  if (operation == "ports") return listPorts(json, out, err);
  if (trimSpace(operation).empty()) {
    err << cliUsage() << std::flush;
    return kExitUsage;
  }
  if (trimSpace(port).empty() && operation != "support") {
    err << "для операции нужен --port\n" << std::flush;
    return kExitUsage;
  }

  // Declared before the engine so that it outlives every call of the emit callback.
  std::mutex outMu;
  EngineOptions options;
  options.emit = [&out, &outMu, json](const std::string& level, const std::string& message, int,
                                      int) {
    if (json) return; // standard output carries the one JSON document only
    const std::lock_guard<std::mutex> lock(outMu);
    out << '[' << level << "] " << message << '\n' << std::flush;
  };
  if (adjust) adjust(options);
  auto engine = operationEngine::create(std::move(options));
  if (!engine) {
    err << engine.error().text() << '\n' << std::flush;
    return kExitFailed;
  }

  ExecuteOutcome outcome;
  if (operation == "support") {
    stops.begin(Work::kSupportArchive);
    outcome = (*engine)->createSupportArchive(token);
  } else {
    OperationRequest request;
    request.kind = operation;
    request.device = port;
    request.confirmation = flags.text("confirm");
    request.dryRun = flags.on("dry-run");
    // The engine's slot decides on stop signals as it does on the window's stop button; the
    // phases are written to the session log alone.
    Result<OperationGuard::Slot> slot =
        (*engine)->guard().take(OperationGuard::Work::kDeviceOperation, stops.cancel());
    if (!slot) {
      outcome.error = slot.error();
    } else {
      stops.decideBy((*engine)->guard());
      stops.begin(Work::kDeviceOperation);
      outcome = (*engine)->execute(*slot, token, request);
    }
  }
  stops.end();
  return printOutcome(outcome, json, out, err);
}

} // namespace

} // namespace ordelt
