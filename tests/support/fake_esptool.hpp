#pragma once
// Finds and configures the esptool stand-in (tests/support/fake_esptool.py; its settings are
// documented at the top of that file). The settings never touch this process's environment:
// they go into a small launcher script in the test's own directory, so tests stay independent
// when they share a process.
//
//   FakeEsptool fake(tmp.path());
//   fake.set("CHIP", "ESP32").set("EXIT_CODE", "2");
//   options.esptoolPath = fake.writeLauncher();     // or put launcherScript() in a bundle
//   ... fake.calls() == {{"--chip", "auto", "--port", "COM5", "chip_id"}, ...}

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ordelt::testing {

inline std::string fakeEsptoolPath() {
  return std::string(ORDELT_TEST_SOURCE_DIR) + "/tests/support/fake_esptool.py";
}

// The system's Python: a version manager's "python3" shim earlier in PATH can cost a second per
// start, which adds up over many runs of the stand-in.
inline std::string pythonInterpreter() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The text in single quotes for /bin/sh.
inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class FakeEsptool {
 public:
  // `dir` is the test's temporary directory; the simulated flash (flash.bin) and the call log
  // (esptool-calls.jsonl) are kept there.
  explicit FakeEsptool(std::string dir) : dir_(std::move(dir)) {
    set("FLASH", flashPath());
    set("LOG", logPath());
  }

  // Sets ORDELT_FAKE_<key> for every later run of the launcher.
  FakeEsptool& set(const std::string& key, const std::string& value) {
    settings_[key] = value;
    return *this;
  }

  std::string flashPath() const { return dir_ + "/flash.bin"; }
  std::string logPath() const { return dir_ + "/esptool-calls.jsonl"; }

  // A /bin/sh script that runs the stand-in with the current settings.
  std::string launcherScript() const {
    std::string script = "#!/bin/sh\n";
    for (const auto& [key, value] : settings_) {
      script +=
          "ORDELT_FAKE_" + key + "=" + shellQuote(value) + "; export ORDELT_FAKE_" + key + "\n";
    }
    script += "exec " + shellQuote(pythonInterpreter()) + " " + shellQuote(fakeEsptoolPath()) +
              " \"$@\"\n";
    return script;
  }

  // Writes the launcher into the test directory (mode 0700) and returns its path.
  std::string writeLauncher(const std::string& name = "esptool") const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << launcherScript();
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // One JSON object per run, in order: {"args": [...], "pid": N, "term": ..., "no_color": ...,
  // "esptool_baud": ...} (the last three null where the variable was unset).
  std::vector<nlohmann::json> callRecords() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(logPath());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    }
    return records;
  }

  // The argument list of every run, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& record : callRecords()) {
      out.push_back(record.at("args").get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> settings_;
};

} // namespace ordelt::testing
