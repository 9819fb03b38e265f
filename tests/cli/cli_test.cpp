/*
 * Checks the command line from its raw arguments to the exit code and the exact text on both
 * output streams. CliTest::run calls runCLI inside the test process, while the support archive
 * test starts the built executable. The port list and the argument scan are tested by direct
 * calls. The cases follow a command through its stages: usage errors end with code 2, engine
 * refusals with 1 and completed work with 0. The fixture sets the environment before a run,
 * because the program finds its folders and esptool through it.
 */
#include "app/app.hpp"
#include "cli/cli.hpp"
#include "engine/engine.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ordelt {
namespace {

using testing::ScopedEnv;

// The text is a separate copy and is not taken from cliUsage(), so any change in wording or
// spacing has to be made here too. Flags stand in alphabetical order with one dash, and each
// description follows on a line indented by four spaces and a tab.
const char kUsage[] =
    "Ordelt Tool — диагностика и восстановление мониторов Kestrel K3\n"
    "Использование: Ordelt-Tool --cli --operation <ports|diagnose|erase|flash|startup|support> "
    "[параметры]\n"
    "Опасные операции требуют --confirm ERASE или --confirm FLASH.\n"
    "  -cli\n"
    "    \tзапустить интерфейс командной строки\n"
    "  -confirm string\n"
    "    \tточное подтверждение ERASE или FLASH\n"
    "  -dry-run\n"
    "    \tпоказать команды без обращения к устройству\n"
    "  -json\n"
    "    \tвывести результат как JSON\n"
    "  -operation string\n"
    "    \tоперация: ports, diagnose, erase, flash, startup или support\n"
    "  -port string\n"
    "    \tпоследовательный порт\n"
    "  -self-test\n"
    "    \tпроверить манифест загрузки firmware и встроенный esptool без устройства\n"
    "  -version\n"
    "    \tпоказать версию\n";

// The code starts at -1, a value no test expects, so a result that was never filled in cannot
// pass.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// One command with its expected exit code and both streams in full. They are compared whole, so an
// extra line fails the case.
struct CliCase {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

// runCLI in this process, with the home and configuration directories inside a fresh temporary
// directory so that session records never land in the real home.
class CliTest : public ::testing::Test {
 protected:
  // Must stay the same path that config_ puts into XDG_CONFIG_HOME, since tests look here for what
  // a run has written.
  std::string configDir() const { return dir_.path() + "/config"; }

  Outcome run(std::vector<std::string> args) {
    // runCLI expects the program path as the first argument, as main receives it. The vector is
    // passed by value, so the caller's copy stays as it was.
    args.insert(args.begin(), "/usr/bin/ordelt-tool");
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.code = runCLI(CancelToken(), args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // An executable script in the temporary directory.
  std::string writeScript(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // Runs each command and goes on after a mismatch, since only EXPECT is used. The trace puts
  // every argument in brackets, which makes blank ones such as "[  ]" visible in a failure.
  void expectCases(const std::vector<CliCase>& cases) {
    for (const CliCase& c : cases) {
      std::string shown;
      for (const std::string& a : c.args)
        shown += "[" + a + "] ";
      SCOPED_TRACE(shown);
      const Outcome o = run(c.args);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
    }
  }

  // Has to be declared before the environment members: they use its path when they are built.
  // Members are destroyed in reverse order, so the directory also outlives them.
  testing::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path() + "/home"};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
  ScopedEnv esptool_{"ORDELT_ESPTOOL", ""};
};

TEST_F(CliTest, UsageTextIsExact) {
  EXPECT_EQ(cliUsage(), kUsage);
  const Outcome o = run({"--cli"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kUsage);
}

TEST_F(CliTest, RequestsAnsweredWithoutTheEngine) {
  // A std::string copy lets the table write "message" + usage, which two character arrays do not
  // allow.
  const std::string usage = kUsage;
  // Parser messages name the flag with one dash even when two were typed, so "--bogus" is reported
  // as "-bogus". The last rows show that the port check comes before the operation is recognised:
  // "Ports" and " support" are not the exact words, so they are asked for a port first.
  const std::vector<CliCase> cases = {
      // The version wins over everything after a clean parse.
      {{"--version"}, 0, "0.4.10\n", ""},
      {{"--cli", "--version"}, 0, "0.4.10\n", ""},
      {{"-version"}, 0, "0.4.10\n", ""},
      {{"--port", "/dev/ttyUSB0", "--version"}, 0, "0.4.10\n", ""},
      {{"--self-test", "--version", "--operation", "erase"}, 0, "0.4.10\n", ""},
      {{"--version=false", "--cli"}, 2, "", usage},
      // Help and parser failures: the line, then the usage text.
      {{"-h"}, 2, "", usage},
      {{"--help"}, 2, "", usage},
      {{"--cli", "-help", "--version"}, 2, "", usage},
      {{"--cli", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"--version", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"--cli", "--port"}, 2, "", "flag needs an argument: -port\n" + usage},
      {{"--cli", "--json=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -json: parse error\n" + usage},
      {{"---cli"}, 2, "", "bad flag syntax: ---cli\n" + usage},
      // Without the cli switch there is nothing to do.
      {{}, 2, "", usage},
      {{"--operation", "erase", "--port", "x"}, 2, "", usage},
      {{"--cli=0", "--operation", "erase", "--port", "x"}, 2, "", usage},
      // Parsing stops at the first non-flag, so a later --cli does not count.
      {{"erase", "--cli"}, 2, "", usage},
      // Empty or blank operation.
      {{"--cli", "--port", "/dev/ttyUSB0"}, 2, "", usage},
      {{"--cli", "--operation", " \t "}, 2, "", usage},
      // A port is needed for everything but the support archive.
      {{"--cli", "--operation", "diagnose"}, 2, "", "для операции нужен --port\n"},
      {{"--cli", "--operation", "erase", "--port", "  "}, 2, "", "для операции нужен --port\n"},
      {{"--cli", "--operation", "Ports"}, 2, "", "для операции нужен --port\n"},
      {{"--cli", "--operation", " support"}, 2, "", "для операции нужен --port\n"},
  };
  expectCases(cases);
}

TEST(PortListTest, TextAndJsonForms) {
  PortInfo espressif = makePortInfo({"/dev/ttyACM0", true, "303A", "1001", "F4", "", "JTAG"});
  // Set by hand to get the '*' marker. A port that is recognised but not recommended shows '+',
  // and an unknown one '!'.
  espressif.recommended = true;
  // The description repeats the port name in parentheses. The expected text drops "(COM5)" and
  // adds the manufacturer, giving "USB-SERIAL CH340 · wch.cn".
  const PortInfo wch =
      makePortInfo({"COM5", true, "1A86", "7523", "", "wch.cn", "USB-SERIAL CH340 (COM5)"});
  // With nothing known about the port, the description falls back to a general one and the
  // hardware column is empty, hence the two tabs in a row. The text form then says that the device
  // is unknown, while JSON keeps an empty recognition.
  const PortInfo plain = makePortInfo({"/dev/ttyS0", false, "", "", "", "", ""});
  struct Case {
    const char* what;
    std::vector<PortInfo> ports;
    bool json;
    std::string expected;
  };
  const Case cases[] = {
      {"no ports, text", {}, false, "Последовательные порты не найдены\n"},
      {"no ports, JSON", {}, true, "[]\n"},
      {"markers and the unknown device",
       {espressif, wch, plain},
       false,
       "* /dev/ttyACM0\tJTAG\tVID 303A · PID 1001 · SN F4\tEspressif\n"
       "+ COM5\tUSB-SERIAL CH340 · wch.cn\tVID 1A86 · PID 7523\tWCH CH34x/CH910x\n"
       "! /dev/ttyS0\tПоследовательный порт\t\tнеизвестное устройство\n"},
      {"one JSON array on one line",
       {espressif, plain},
       true,
       "[{\"device\":\"/dev/ttyACM0\",\"description\":\"JTAG\",\"hardwareId\":\"VID 303A · "
       "PID 1001 · SN F4\",\"recognition\":\"Espressif\",\"recognized\":true,"
       "\"recommended\":true},{\"device\":\"/dev/ttyS0\",\"description\":\"Последовательный "
       "порт\",\"hardwareId\":\"\",\"recognition\":\"\",\"recognized\":false,"
       "\"recommended\":false}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    writePortList(c.ports, c.json, out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// The machine's own ports, whatever they are (often none): the command prints exactly what an
// application object lists, and its log lines land in the session log.
TEST_F(CliTest, PortsOperationListsThisMachine) {
  // The three runs and the listing further down are compared with each other, so the test assumes
  // that no port appears or disappears meanwhile.
  const Outcome text = run({"--cli", "--operation", "ports"});
  const Outcome json = run({"--cli", "--operation", "ports", "--json"});
  // A port flag changes nothing for the listing.
  const Outcome withPort = run({"-cli", "-operation", "ports", "-port", "/dev/ttyUSB0"});

  bool logged = false;
  std::error_code ec;
  // With an error code the iterator does not throw if the folder is missing. It is then an end
  // iterator, the loop does nothing and the check on logged reports the problem.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(configDir(), ec)) {
    if (entry.path().filename() == "session.log" &&
        testing::readFile(entry.path().string()).find("] [app] found ") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // Lists the ports through the application object in the same environment. writePortList turns
  // that list into the expected output, so the test works with whatever hardware is present.
  auto ports = App::NewApp()->ListPorts();
  ASSERT_TRUE(ports) << ports.error().text();
  std::ostringstream expectedText;
  std::ostringstream expectedJson;
  writePortList(*ports, false, expectedText);
  writePortList(*ports, true, expectedJson);
  for (const Outcome* o : {&text, &json, &withPort}) {
    EXPECT_EQ(o->code, 0);
    EXPECT_EQ(o->err, "");
  }
  EXPECT_EQ(text.out, expectedText.str());
  EXPECT_EQ(withPort.out, expectedText.str());
  EXPECT_EQ(json.out, expectedJson.str());
  // On a machine without ports the fixed texts are checked too, because the comparison above would
  // not notice a wrong wording shared by both sides.
  if (ports->empty()) {
    EXPECT_EQ(text.out, "Последовательные порты не найдены\n");
    EXPECT_EQ(json.out, "[]\n");
  }
}

TEST_F(CliTest, SupportArchiveOfTheRun) {
  const testing::EnvOverrides env = {{"HOME", dir_.path() + "/home"},
                                     {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                                     {"TMPDIR", dir_.path()}};
  // Each call is a separate process, so the two commands share no engine and only the folders in
  // env connect them.
  const testing::ToolRun text =
      testing::runTool(ORDELT_TOOL_BINARY, {"--cli", "--operation", "support"}, env);
  ASSERT_EQ(text.exitCode, 0) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  const std::string marker = "Архив: ";
  // The last occurrence is wanted, the line that closes the output. The event line above it reads
  // "Архив сессии готов: " and does not contain the marker.
  const std::size_t at = text.out.rfind(marker);
  ASSERT_NE(at, std::string::npos) << text.out;
  // Cuts out what lies between the marker and the final newline, which the last - 1 removes.
  // Positions and sizes count bytes: the marker's 7 characters take 12 bytes in UTF-8, and size()
  // gives just that.
  const std::string archive =
      text.out.substr(at + marker.size(), text.out.size() - at - marker.size() - 1);
  EXPECT_EQ(archive.substr(archive.size() - 4), ".zip");
  EXPECT_TRUE(std::filesystem::exists(archive));
  // The path read from the last line is put back into the whole expected output, so the event and
  // the closing line must name the same file.
  EXPECT_EQ(text.out, "[info] Подготавливаю данные текущей сессии\n"
                      "[info] Добавляю журналы приложения и устройства\n"
                      "[info] Добавляю данные всех операций, включая повторные\n"
                      "[info] Упаковываю сессию в ZIP\n"
                      "[success] Архив сессии готов: " +
                          archive +
                          "\n"
                          "Архив текущей сессии собран\n"
                          "Архив: " +
                          archive + "\n");

  // A port given with it is not used; the JSON form is the result alone.
  const testing::ToolRun json = testing::runTool(
      ORDELT_TOOL_BINARY, {"--cli", "--operation", "support", "--port", "x", "--json"}, env);
  ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
  // The whole output is parsed at once, so a progress line before the object would make this
  // throw.
  const nlohmann::json result = nlohmann::json::parse(json.out);
  EXPECT_EQ(result.at("kind"), "support");
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("device"), "");
  EXPECT_EQ(result.at("summary"), "Архив текущей сессии собран");
  EXPECT_TRUE(std::filesystem::exists(result.at("archive").get<std::string>()));
  // A later run must make an archive of its own and leave the first one's name alone.
  EXPECT_NE(result.at("archive"), archive);
}

TEST_F(CliTest, EngineRefusalsInTextAndJson) {
  // The common end of each JSON refusal. Its fields are empty because the request is turned down
  // before any result is filled in, and it closes the outer object, so a case adds only the error
  // in front.
  const std::string emptyResult =
      "\"result\":{\"kind\":\"\",\"device\":\"\",\"success\":false,\"sessionDir\":\"\","
      "\"operationDir\":\"\",\"summary\":\"\"},\"success\":false}\n";
  // The engine trims and lowercases the operation before naming it: "Ports" is reported as "ports"
  // and " support " as "support". The command line compares the text as typed, so these spellings
  // miss the special handling of both words and reach the engine, which has no such kinds.
  const std::vector<CliCase> cases = {
      {{"--cli", "--operation", "erase", "--port", "/dev/ttyUSB0"},
       1,
       "[error] Операция завершилась ошибкой: операция стирания не подтверждена\n",
       "Ошибка: операция стирания не подтверждена\n"},
      // Dry run does not lift the confirmation, and it is compared as given.
      {{"--cli", "--operation", "erase", "--port", "/dev/ttyUSB0", "--confirm", "erase",
        "--dry-run"},
       1,
       "[error] Операция завершилась ошибкой: операция стирания не подтверждена\n",
       "Ошибка: операция стирания не подтверждена\n"},
      {{"--cli", "--operation", "erase", "--port", "/dev/ttyUSB0", "--json"},
       1,
       "{\"error\":\"операция стирания не подтверждена\"," + emptyResult,
       ""},
      // Only the exact word lists ports; any other spelling is an unknown engine kind.
      {{"--cli", "--operation", "Ports", "--port", "/dev/ttyUSB0"},
       1,
       "[error] Операция завершилась ошибкой: неизвестная операция \"ports\"\n",
       "Ошибка: неизвестная операция \"ports\"\n"},
      {{"--cli", "--operation", " support ", "--port", "x", "--json"},
       1,
       "{\"error\":\"неизвестная операция \\\"support\\\"\"," + emptyResult,
       ""},
  };
  expectCases(cases);
  // The session log of these refusals went to the temporary configuration directory.
  EXPECT_TRUE(std::filesystem::is_directory(configDir() + "/Ordelt Tool/diagnostics"));
}

TEST_F(CliTest, DryRunEraseSucceedsInText) {
  // The port does not have to exist: in a dry run the esptool command is printed and then skipped.
  const Outcome o = run({"--cli", "--operation", "erase", "--port", "/dev/ttyUSB0", "--confirm",
                         "ERASE", "--dry-run"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // Fatal, because front() and back() need a line to look at and the loop should have progress
  // lines to check.
  ASSERT_GE(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines.front().rfind("[info] Сессия: " + configDir() + "/Ordelt Tool/diagnostics/", 0),
            0u)
      << lines.front();
  EXPECT_NE(o.out.find("[warning] DRY RUN: команда пропущена\n"), std::string::npos);
  EXPECT_NE(o.out.find("[command] esptool --chip esp32s3 --port /dev/ttyUSB0 erase_flash\n"),
            std::string::npos)
      << o.out;
  // Progress lines, then the summary alone on the last line.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("[", 0), 0u);
  EXPECT_EQ(lines.back(), "DRY RUN: сценарий стирания завершен без обращения к устройству");
}

TEST_F(CliTest, DryRunEraseSucceedsInJson) {
  // Spaces around the operation and the port, and the capital letter, are there on purpose: the
  // result must show "erase" and "/dev/ttyUSB0". The confirmation gets no such freedom and is
  // given exactly.
  const Outcome o = run({"--cli", "--operation", " Erase ", "--port", " /dev/ttyUSB0 ", "--confirm",
                         "ERASE", "--dry-run", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Exactly one line, with no progress before it.
  ASSERT_FALSE(o.out.empty());
  // The first newline is also the last character, which proves that the output is a single
  // finished line.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
  EXPECT_EQ(o.out.rfind("{\"kind\":\"erase\",\"device\":\"/dev/ttyUSB0\",\"success\":true,", 0), 0u)
      << o.out;
  EXPECT_NE(o.out.find("\"sessionDir\":\"" + configDir() + "/Ordelt Tool/diagnostics/"),
            std::string::npos)
      << o.out;
  EXPECT_NE(
      o.out.find("\"summary\":\"DRY RUN: сценарий стирания завершен без обращения к устройству\"}"),
      std::string::npos)
      << o.out;
}

// An operation whose record could not be saved says so on standard error, in text and in JSON,
// and the JSON result carries the same words; the operation's own outcome stands.
TEST_F(CliTest, ARecordThatCouldNotBeSavedIsReported) {
  // The operation's folder gets a folder where operation.json belongs as soon as it is named.
  const EngineAdjust blockTheRecord = [](EngineOptions& options) {
    // The earlier callback is copied into the lambda before the assignment replaces it. Reading
    // options.emit inside the lambda instead would make it call itself without end.
    options.emit = [print = options.emit](const std::string& level, const std::string& message,
                                          int step, int total) {
      const std::string announced = "Операция: ";
      if (message.rfind(announced, 0) == 0) {
        // What follows the announcement is the folder's path. A directory called operation.json
        // stands there before the record is saved, and a file cannot be renamed over a directory.
        std::filesystem::create_directory(message.substr(announced.size()) + "/operation.json");
      }
      // The callback may be empty, and calling an empty std::function throws.
      if (print) print(level, message, step, total);
    };
  };
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {
        "/usr/bin/ordelt-tool", "--cli",     "--operation", "erase",    "--port",
        "/dev/ttyUSB0",         "--confirm", "ERASE",       "--dry-run"};
    if (json) args.emplace_back("--json");
    std::ostringstream out;
    std::ostringstream err;
    // The exit code stays that of the erase: a record that was not saved is a warning, not a
    // failure of the operation.
    EXPECT_EQ(runCLI(CancelToken(), args, out, err, blockTheRecord), kExitOk) << err.str();
    // The expected text stops after "(rename " because what follows depends on the paths of this
    // run and on the system's error text.
    const std::string said = "не удалось сохранить записи операции: operation.json (rename ";
    const std::string warned = err.str();
    EXPECT_EQ(warned.rfind("Предупреждение: " + said, 0), 0u) << warned;
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
    if (json) {
      // The leading comma shows that recordError is a further field of the result and not its
      // first one.
      EXPECT_NE(out.str().find(",\"recordError\":\"" + said), std::string::npos) << out.str();
    } else {
      EXPECT_NE(out.str().find("[warning] " + said), std::string::npos) << out.str();
    }
  }
}

TEST_F(CliTest, SelfTestPassesWithAWorkingEsptool) {
  // This guard replaces the fixture's value for the test body and is destroyed before the
  // fixture's own. The script accepts any arguments and exits with 0, so each esptool check
  // succeeds.
  ScopedEnv tool("ORDELT_ESPTOOL", writeScript("esptool-ok", "exit 0"));
  const Outcome o = run({"--self-test"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Манифест загрузки firmware и встроенный esptool проверены\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(CliTest, SelfTestReportsTheFailingCommand) {
  // The script fails with code 3 only when its first argument is erase_flash. The self-test has to
  // name just that command in its message.
  ScopedEnv tool("ORDELT_ESPTOOL",
                 writeScript("esptool-no-erase", "[ \"$1\" = erase_flash ] && exit 3\nexit 0"));
  // The self-test takes precedence over the port listing asked for in the same command, so
  // standard output stays empty.
  const Outcome o = run({"--self-test", "--cli", "--operation", "ports"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Ошибка самопроверки: проверка esptool erase_flash --help: ", 0), 0u)
      << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

// A full argument list, program path included, and whether it should count as a request for the
// command line.
struct ScanCase {
  std::vector<std::string> args;
  bool expected;
};

// The scan is stricter than the flag parser: "-cli" and "--cli=true" are valid flags there but do
// not match here. It knows nothing of flag values either, so "--cli" counts even where it is the
// value of --port. An empty list must give false without looking for a program path.
TEST(WantsCommandLineTest, ExactArgumentsAnywhere) {
  const ScanCase cases[] = {
      {{}, false},
      {{"ordelt-tool"}, false},
      {{"ordelt-tool", "--cli", "--operation", "ports"}, true},
      {{"ordelt-tool", "-cli"}, false},
      {{"ordelt-tool", "--port", "/dev/ttyUSB0", "--version"}, true},
      {{"ordelt-tool", "-h"}, true},
      {{"ordelt-tool", "--help"}, true},
      {{"ordelt-tool", "--self-test"}, true},
      {{"ordelt-tool", "--CLI"}, false},
      {{"ordelt-tool", "--cli=true"}, false},
      {{"ordelt-tool", "-version", "-help", "--h", "-self-test"}, false},
      {{"ordelt-tool", " --cli"}, false},
      // Only arguments after the program path count.
      {{"--cli"}, false},
      // Also where a flag's value or a stray word stands.
      {{"ordelt-tool", "--port", "--cli"}, true},
      {{"ordelt-tool", "window", "--", "--version"}, true},
  };
  for (const ScanCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args)
      shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(wantsCommandLine(c.args), c.expected);
  }
}

} // namespace
} // namespace ordelt
