// Test stand-in for esptool. Never shipped; tests only.
//
// It accepts exactly the command lines Ordelt Tool issues, keeps the simulated board's flash in a
// file and prints esptool's own phrasing, in the current (v5) or the older (v4) style:
//
//     [--chip C] [--port P] [--after A] chip_id
//     [--chip C] [--port P] [--after A] flash_id
//     [--chip C] [--port P] [--after A] read_flash OFFSET SIZE FILE
//     [--chip C] [--port P] [--after A] write_flash [--flash_mode M] [--flash_freq F]
//                                       [--flash_size S] OFFSET FILE [OFFSET FILE ...]
//     [--chip C] [--port P] [--after A] erase_flash
//     version
//     COMMAND [write_flash options] --help          (the self-test's forms)
//
// Global options may come in any order, each at most once; --port is required for a device
// command. C is auto, esp32, esp32s3 or esp32c3; a chip other than the board's fails like esptool
// ("This chip is ESP32 not ESP32-S3. Wrong --chip argument?"). A is hard_reset, soft_reset or
// no_reset. OFFSET and SIZE are decimal or 0x-hexadecimal. Anything else exits 2 with an
// argparse-like usage error on stderr.
//
// Control. Every setting is a key of a JSON object in the file beside the program that has its
// name with the extension ".json" (esptool.json for esptool, and for esptool.exe), so a hard link
// or copy of the program with such a file beside it needs no launcher script; an environment
// variable ORDELT_FAKE_<KEY> overrides it. A JSON object in the file named by the setting
// SCENARIO (ORDELT_FAKE_SCENARIO) may set the same keys, below both. In a file a key may be
// written as "KEY", "key" or the full variable name; true counts as "1", false as "".
//
//     FLASH               path of the flash image file (needed by read_flash, write_flash and
//                         erase_flash). Created on first use filled with 0xFF (erased) at the
//                         board's capacity; a shorter file is extended with 0xFF.
//     LOG                 path of a file that gets one JSON line per call, appended before anything
//                         else happens: {"args": [...], "pid": N, "term": TERM or null,
//                         "no_color": NO_COLOR or null, "esptool_baud": ESPTOOL_BAUD or null,
//                         "python_utf8", "python_io_encoding", "python_unbuffered": PYTHONUTF8,
//                         PYTHONIOENCODING, PYTHONUNBUFFERED or null}.
//     CHIP                ESP32-S3 (default), ESP32 or ESP32-C3.
//     FLASH_SIZE          text after "Detected flash size: " (default 16MB for ESP32-S3, 4MB for
//                         the others). When it reads <n>MB it is also the flash capacity.
//     STYLE               v5 (default) or v4.
//                         v5 prints "Chip type:          ESP32-S3 (QFN56) (revision v0.2)" and
//                         progress such as "\rReading from 0x00008c00 [====>   ] 45.2% 1024/3072
//                         bytes... " (each begins with a carriage return). While TERM is not
//                         "dumb" and NO_COLOR is unset, v5 redraws progress in place (no line
//                         feed until the end of the bar), as the real one does.
//                         v4 prints "Chip is ESP32-S3 (QFN56) (revision v0.2)",
//                         "Writing at 0x00010000... (45 %)" and "1024 (33 %)" while reading.
//     EXIT_CODE           fail with this exit code: after its first two lines (version and
//                         "Connecting....") a device command prints "A fatal error occurred:
//                         <FAIL_MESSAGE>" on stderr; nothing on the board changes.
//     FAIL_COMMAND        only this command fails with EXIT_CODE (chip_id, flash_id, read_flash,
//                         write_flash, erase_flash, version; a --help form counts as its command).
//     FAIL_MESSAGE        text of the fatal error (default "Failed to connect to <chip>: No serial
//                         data received.").
//     PORTS               comma-separated ports that exist; another --port fails with exit 2 and
//                         "Could not open <port>, the port is busy or doesn't exist." Unset: every
//                         port exists.
//     HANG                "1": every command sleeps for ever after its connection lines; a command
//                         name: only that command does.
//     LONG_LINE           print one line of this many "A" bytes first ("1" means 1.5 MiB).
//     STDERR              "1": after every stdout line, write "Warning: stderr line N" to stderr
//                         (N counts from 1); both streams are flushed line by line, so the order
//                         on a shared pipe is fixed.
//     STOP_ON_OUTPUT_ERROR  "1": as Python's esptool when its output goes away (SIGPIPE ignored,
//                         so a write fails with EPIPE; on Windows the write fails): the first
//                         write to stdout or stderr that fails ends the stand-in at once with
//                         exit status 1, before any more of the flash is written. Otherwise
//                         write errors are ignored.
//     GRANDCHILD_PID_FILE start a grandchild that sleeps (600 s) with the same stdout, stderr and
//                         process group (on Windows: job), and write its pid to this file before
//                         anything is printed; the stand-in does not wait for it.
//     PROGRESS_DELAY_MS   pause between progress lines, in milliseconds (default 0).
//     PROGRESS_DELAY_COMMAND  read_flash or write_flash: only that command's progress lines are
//                         paused (unset: every command's).
//     ERASE_MS            how long erase_flash takes between its two lines, in milliseconds
//                         (default 0).
//     CORRUPT_READ        read_flash returns the region with its middle byte inverted (the flash
//                         itself stays intact): "1" for every read, or an offset (decimal or
//                         0x-hexadecimal) for only the read that starts there.
//     PAUSE_COMMAND       read_flash or write_flash: that command stops for ever in the middle of
//                         its first region, once PAUSE_AFTER_BYTES (default 1) of it have been
//                         transferred (written to the flash file, or read) and their progress line
//                         printed; the read-back file is not written then. Just before it stops it
//                         writes its pid to PAUSE_FILE (through a rename, so the file is whole once
//                         it exists), for a test that ends it from outside at that moment.
//
// The link rate. Like esptool, a device command takes the rate of its data transfers from
// ESPTOOL_BAUD (decimal or 0x-hexadecimal; absent means 115200): it connects at 115200 and, when
// the rate is higher, prints "Changing baud rate to <rate>" (v5: followed by "...") and "Changed."
// after the stub's lines. The call log records the variable as "esptool_baud" (null when unset).
//
//     LINK_FAIL_ABOVE     a device command whose rate is above this number fails like esptool on a
//                         link that does not hold: after its connection lines and, for write_flash
//                         and read_flash, the first progress step (write_flash has by then erased
//                         the first image's sectors and written that step, so a partly written
//                         region stays behind), it prints "A fatal error occurred: <message>" on
//                         stderr and exits 2. 0 makes every rate fail, 115200 every rate above it.
//     LINK_FAILURE        which message (default stream_stopped), in esptool's v4 or v5 wording as
//                         STYLE says; see kLinkFailures in board.cpp for the names. baud_change
//                         fails the rate change itself, before "Changed."; garbled (what real
//                         esptool 4.12 and 5.3 print when every byte at the rate is lost) fails
//                         right after "Changed.", before any progress.
//     LINK_FAIL_COMMAND   only this command fails so (write_flash, read_flash, ...).
//     WIRE_FACTOR         models the serial wire: every transfer takes its bytes x 10 / rate
//                         seconds times this factor (1 is real time): the stub's upload at 115200
//                         for each device command (STUB_BYTES), the compressed bytes of a write
//                         and the bytes of a read at the command's rate, spread over its progress
//                         steps. Unset or 0: no wire time.
//
// write_flash updates an application image it writes at the board's bootloader offset (0x1000 on
// ESP32, 0x0 on ESP32-S3 and ESP32-C3) as esptool does: when the image starts with 0xE9 and is a
// valid image (segments within the file, checksum right, an appended SHA-256 right), header byte 2
// becomes the --flash_mode code and byte 3 the --flash_size and --flash_freq codes ("keep" or an
// absent option keeps a field), printing "Flash parameters set to 0x004f." (v4: "Flash params set
// to 0x004f"); when extended-header byte 23 is 1 the appended SHA-256 is recomputed over the
// updated image, printing "SHA digest in image updated." (v4 without the full stop).

#include "board.hpp"
#include "os.hpp"
#include "output.hpp"
#include "platform/append_file.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ordelt::fake_esptool {
namespace {

const std::vector<std::string> kCommands = {"chip_id", "flash_id", "read_flash", "write_flash",
                                            "erase_flash"};
const std::vector<std::string> kFlashModes = {"keep", "qio", "qout", "dio", "dout"};
const std::vector<std::string> kFlashFreqs = {"keep", "80m", "60m", "48m", "40m", "30m",
                                              "26m",  "24m", "20m", "16m", "15m", "12m"};
const std::vector<std::string> kFlashSizes = {"keep", "detect", "1MB",  "2MB",  "4MB",
                                              "8MB",  "16MB",   "32MB", "64MB", "128MB"};
const std::vector<std::string> kAfter = {"hard_reset", "soft_reset", "no_reset"};
const std::vector<std::string> kChipArgs = {"auto", "esp32", "esp32s3", "esp32c3"};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : separator) + item;
  return text;
}

const std::vector<std::string>* writeOptionChoices(const std::string& name) {
  if (name == "--flash_mode") return &kFlashModes;
  if (name == "--flash_freq") return &kFlashFreqs;
  if (name == "--flash_size") return &kFlashSizes;
  return nullptr;
}

struct Parsed {
  std::string command;
  Options options;
  std::vector<std::string> args;
  bool help = false;
};

Parsed parse(const std::vector<std::string>& argv) {
  if (argv == std::vector<std::string>{"version"}) return {"version", {}, {}, false};
  if (!argv.empty() && contains(kCommands, argv.front()) && argv.back() == "--help") {
    std::vector<std::string> rest(argv.begin() + 1, argv.end() - 1);
    if (argv.front() == "write_flash") {
      std::vector<std::string> after;
      parseWriteOptions(rest, after);
      rest = after;
    }
    if (!rest.empty()) throw Usage("unrecognized arguments: " + joined(rest, " "));
    return {argv.front(), {}, {}, true};
  }
  Parsed parsed;
  std::size_t i = 0;
  while (i < argv.size() && (argv[i] == "--chip" || argv[i] == "--port" || argv[i] == "--after")) {
    const std::string& name = argv[i];
    if (parsed.options.count(name) != 0) throw Usage("argument " + name + ": given twice");
    if (i + 1 >= argv.size()) throw Usage("argument " + name + ": expected one argument");
    parsed.options[name] = argv[i + 1];
    i += 2;
  }
  const auto& options = parsed.options;
  if (options.count("--chip") != 0 && !contains(kChipArgs, options.at("--chip")))
    throw Usage("argument --chip/-c: invalid choice: '" + options.at("--chip") + "'");
  if (options.count("--after") != 0 && !contains(kAfter, options.at("--after")))
    throw Usage("argument --after/-a: invalid choice: '" + options.at("--after") + "'");
  if (i >= argv.size()) throw Usage("the following arguments are required: command");
  parsed.command = argv[i];
  parsed.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
  const std::string& command = parsed.command;
  const auto& rest = parsed.args;
  if (!contains(kCommands, command))
    throw Usage("argument command: invalid choice: '" + command + "'");
  if (options.count("--port") == 0) throw Usage("argument --port/-p is required by this stand-in");
  if ((command == "chip_id" || command == "flash_id" || command == "erase_flash") && !rest.empty())
    throw Usage("unrecognized arguments: " + joined(rest, " "));
  if (command == "read_flash") {
    if (rest.size() != 3) throw Usage("read_flash: expected <address> <size> <filename>");
    parseNumber(rest[0], "address");
    if (rest[1] != "ALL") parseNumber(rest[1], "size");
  }
  if (command == "write_flash") {
    std::vector<std::string> pairs;
    parseWriteOptions(rest, pairs);
    if (pairs.empty() || pairs.size() % 2 != 0) {
      throw Usage("argument <address> <filename>: Must be pairs of an address and the binary "
                  "filename to write there");
    }
    for (std::size_t p = 0; p < pairs.size(); p += 2)
      parseNumber(pairs[p], "<address> <filename>");
  }
  return parsed;
}

std::string helpText(const std::string& command) {
  if (command == "write_flash") {
    return "usage: esptool write_flash [-h] [--flash_freq {" + joined(kFlashFreqs, ",") +
           "}] [--flash_mode {" + joined(kFlashModes, ",") +
           "}]\n"
           "                           [--flash_size {" +
           joined(kFlashSizes, ",") +
           "}]\n"
           "                           <address> <filename> [<address> <filename> ...]";
  }
  if (command == "read_flash") return "usage: esptool read_flash [-h] address size filename";
  return "usage: esptool " + command + " [-h]";
}

nlohmann::json environmentValue(const char* name) {
  const char* value = environment(name);
  return value != nullptr ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// One JSON line per call, in the key order and spacing of Python's json.dumps.
void logCall(const Settings& settings, const std::vector<std::string>& argv) {
  const std::string path = settings.get("LOG");
  if (path.empty()) return;
  auto dump = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  std::string args;
  for (const std::string& arg : argv)
    args += (args.empty() ? "" : ", ") + dump(arg);
  const std::string line =
      "{\"args\": [" + args + "], \"pid\": " + std::to_string(processId()) +
      ", \"term\": " + dump(environmentValue("TERM")) +
      ", \"no_color\": " + dump(environmentValue("NO_COLOR")) +
      ", \"esptool_baud\": " + dump(environmentValue("ESPTOOL_BAUD")) +
      ", \"python_utf8\": " + dump(environmentValue("PYTHONUTF8")) +
      ", \"python_io_encoding\": " + dump(environmentValue("PYTHONIOENCODING")) +
      ", \"python_unbuffered\": " + dump(environmentValue("PYTHONUNBUFFERED")) + "}\n";
  appendOnce(path, line);
}

int run(const std::string& programPath, const std::vector<std::string>& argv) {
  const Settings settings = Settings::load(programPath);
  logCall(settings, argv);
  const bool stopOnOutputError = settings.get("STOP_ON_OUTPUT_ERROR") == "1";
  if (stopOnOutputError) ignoreBrokenPipeSignal();
  Output out(settings.get("STDERR") == "1", stopOnOutputError);
  Parsed parsed;
  std::optional<Board> board;
  try {
    parsed = parse(argv);
    board.emplace(settings, out, parsed.command);
  } catch (const Usage& e) {
    std::vector<std::string> commands = kCommands;
    commands.push_back("version");
    out.error("usage: esptool [-h] [--chip {" + joined(kChipArgs, ",") +
              "}] [--port PORT] [--after {" + joined(kAfter, ",") + "}] {" + joined(commands, ",") +
              "} ...");
    out.error(std::string("esptool: error: ") + e.what());
    return 2;
  }
  const std::string& command = parsed.command;

  if (const std::string pidFile = settings.get("GRANDCHILD_PID_FILE"); !pidFile.empty()) {
    writePidFile(pidFile, startSleeper(600));
  }
  if (const std::string longLine = settings.get("LONG_LINE"); !longLine.empty()) {
    const std::int64_t count = longLine == "1" ? kMiB * 3 / 2 : std::stoll(longLine);
    out.raw(std::string(static_cast<std::size_t>(count), 'A') + "\n");
  }

  std::int64_t exitCode = 0;
  if (!settings.get("EXIT_CODE").empty() && !readInteger(settings.get("EXIT_CODE"), exitCode))
    throw std::runtime_error("ORDELT_FAKE_EXIT_CODE: not a number");
  const std::string failCommand = settings.get("FAIL_COMMAND");
  const bool failing = exitCode != 0 && (failCommand.empty() || failCommand == command);
  const std::string hangSetting = settings.get("HANG");
  const bool hanging = hangSetting == "1" || (!hangSetting.empty() && hangSetting == command);
  const std::string fatal =
      !settings.get("FAIL_MESSAGE").empty()
          ? settings.get("FAIL_MESSAGE")
          : "Failed to connect to " + board->chip().name + ": No serial data received.";
  const auto exitStatus = static_cast<int>(exitCode);

  if (command == "version" || parsed.help) {
    if (hanging) hang();
    if (failing) {
      out.error("A fatal error occurred: " + fatal);
      return exitStatus;
    }
    if (command == "version") {
      out.line(board->v5() ? "esptool v5.0.2" : "esptool.py v4.8.1");
      out.line(board->v5() ? "5.0.2" : "4.8.1");
    } else {
      std::string text = helpText(command);
      for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out.line(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return 0;
  }

  const std::string& port = parsed.options.at("--port");
  if (const std::string ports = settings.get("PORTS"); !ports.empty()) {
    bool exists = false;
    for (std::size_t start = 0; start <= ports.size();) {
      std::size_t end = ports.find(',', start);
      if (end == std::string::npos) end = ports.size();
      std::string name = ports.substr(start, end - start);
      const auto first = name.find_first_not_of(" \t\r\n\v\f");
      const auto last = name.find_last_not_of(" \t\r\n\v\f");
      name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
      exists = exists || name == port;
      start = end + 1;
    }
    if (!exists) {
      out.error("A fatal error occurred: Could not open " + port +
                ", the port is busy or doesn't exist.");
      return 2;
    }
  }
  try {
    const auto chipOption = parsed.options.find("--chip");
    const std::string chipArg = chipOption == parsed.options.end() ? "auto" : chipOption->second;
    const bool wrongChip = chipArg != "auto" && chipArg != board->chip().arg;
    if (failing || wrongChip) {
      out.line(board->v5() ? "esptool v5.0.2" : "esptool.py v4.8.1");
      out.line("Connecting....");
    }
    if (failing) throw Fatal(fatal);
    if (wrongChip) {
      throw Fatal("This chip is " + board->chip().name + " not " + chipByArg(chipArg)->name +
                  ". Wrong --chip argument?");
    }
    if (hanging) {
      board->banner(parsed.options);
      hang();
    }
    board->run(parsed.options, parsed.args);
  } catch (const Fatal& e) {
    out.error("");
    out.error(std::string("A fatal error occurred: ") + e.what());
    return failing ? exitStatus : 2;
  } catch (const Usage& e) {
    out.error(std::string("esptool: error: ") + e.what());
    return 2;
  }
  return 0;
}

} // namespace

std::map<std::string, std::string> parseWriteOptions(const std::vector<std::string>& args,
                                                     std::vector<std::string>& rest) {
  std::map<std::string, std::string> options;
  std::size_t i = 0;
  while (i < args.size() && writeOptionChoices(args[i]) != nullptr) {
    const std::string& name = args[i];
    if (options.count(name) != 0) throw Usage("argument " + name + ": given twice");
    if (i + 1 >= args.size()) throw Usage("argument " + name + ": expected one argument");
    const std::string& value = args[i + 1];
    if (!contains(*writeOptionChoices(name), value))
      throw Usage("argument " + name + ": invalid choice: '" + value + "'");
    options[name] = value;
    i += 2;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

} // namespace ordelt::fake_esptool

int main(int argc, char** argv) {
  using namespace ordelt::fake_esptool;
  const std::vector<std::string> args = arguments(argc, argv);
  if (runAsSleeper(args)) return 0;
  useBinaryOutput();
  try {
    return run(executablePath(argc > 0 ? argv[0] : nullptr), args);
  } catch (const std::exception& e) {
    // A broken setting or file: the stand-in itself fails, as an uncaught error would.
    std::fprintf(stderr, "fake esptool: %s\n", e.what());
    return 1;
  }
}
