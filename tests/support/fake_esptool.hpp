#pragma once
// Configures the esptool stand-in (the program ordelt-fake-esptool, built from
// tests/support/fake_esptool/; its settings are documented at the top of fake_esptool.cpp).
// The settings never touch this process's environment: the stand-in is linked (or copied) into
// the test's own directory with its settings in a JSON file beside it, so tests stay independent
// when they share a process, and no shell is needed to start it.
//
//   FakeEsptool fake(tmp.path());
//   fake.set("CHIP", "ESP32").set("EXIT_CODE", "2");
//   options.esptoolPath = fake.writeLauncher();     // or put launcherImage() in a bundle
//   ... fake.calls() == {{"--chip", "auto", "--port", "COM5", "chip_id"}, ...}

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace ordelt::testing {

// The built stand-in.
inline std::string fakeEsptoolPath() {
  return ORDELT_FAKE_ESPTOOL;
}

// A UTF-8 path for the file functions, which would read a plain string in the system's code page
// on Windows.
inline std::filesystem::path fakeEsptoolFile(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class FakeEsptool {
 public:
  // `dir` is the test's temporary directory; the simulated flash (flash.bin) and the call log
  // (esptool-calls.jsonl) are kept there.
  explicit FakeEsptool(std::string dir) : dir_(std::move(dir)) {
    set("FLASH", flashPath());
    set("LOG", logPath());
  }

  // Sets <key> (ORDELT_FAKE_<key> as a variable) for every later written launcher.
  FakeEsptool& set(const std::string& key, const std::string& value) {
    settings_[key] = value;
    return *this;
  }

  std::string flashPath() const { return dir_ + "/flash.bin"; }
  std::string logPath() const { return dir_ + "/esptool-calls.jsonl"; }

  // The current settings as the JSON object the stand-in reads from the file beside it.
  std::string settingsJson() const { return nlohmann::json(settings_).dump(2) + "\n"; }

  // Where the settings of a stand-in at `program` go: its name with the extension ".json".
  static std::string settingsPathFor(const std::string& program) {
    const std::u8string path =
        fakeEsptoolFile(program).replace_extension(".json").generic_u8string();
    return std::string(path.begin(), path.end());
  }

  // The stand-in's own bytes, for a resource bundle that writes them as its esptool; the bundle
  // then carries settingsJson() at settingsPathFor() of that esptool's path.
  static std::string launcherImage() {
    std::ifstream in(fakeEsptoolPath(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }

  // Puts the stand-in into the test directory under `name` (a hard link, or a copy where none
  // can be made) with the current settings beside it, and returns its path. On Windows the
  // program's name ends in ".exe", which is added where `name` lacks it.
  std::string writeLauncher(const std::string& name = "esptool") const {
    namespace fs = std::filesystem;
    std::string path = dir_ + "/" + name;
#ifdef _WIN32
    if (!path.ends_with(".exe")) path += ".exe";
#endif
    const fs::path program = fakeEsptoolFile(path);
    const fs::path settings = fakeEsptoolFile(settingsPathFor(path));
    fs::path temporary = settings;
    temporary += ".tmp";
    // Through a rename, so a stand-in starting meanwhile reads old or new settings, never half.
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << settingsJson();
    fs::rename(temporary, settings);
    std::error_code ec;
    if (fs::exists(program, ec) && isStandIn(program)) return path;
    fs::remove(program, ec);
    fs::create_hard_link(fakeEsptoolPath(), program, ec);
    if (ec) {
      fs::copy_file(fakeEsptoolPath(), program, fs::copy_options::overwrite_existing);
      fs::permissions(program, fs::perms::owner_all);
    }
    return path;
  }

  // One JSON object per run, in order: {"args": [...], "pid": N, "term": ..., "no_color": ...,
  // "esptool_baud": ..., "python_utf8": ..., "python_io_encoding": ..., "python_unbuffered": ...}
  // (each variable's value, null where it was unset).
  std::vector<nlohmann::json> callRecords() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(fakeEsptoolFile(logPath()));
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
  // Whether `program` is the stand-in already, linked or copied. On Windows equivalent() also
  // compares drive letters, and under Wine a link from the build tree into the temporary folder
  // joins two letters of one disk; there the same size and time count as the same program.
  static bool isStandIn(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(program, fakeEsptoolPath(), ec)) return true;
#ifdef _WIN32
    std::error_code sizes[2], times[2];
    const bool sameSize =
        fs::file_size(program, sizes[0]) == fs::file_size(fakeEsptoolPath(), sizes[1]);
    const bool sameTime =
        fs::last_write_time(program, times[0]) == fs::last_write_time(fakeEsptoolPath(), times[1]);
    return sameSize && sameTime && !sizes[0] && !sizes[1] && !times[0] && !times[1];
#else
    return false;
#endif
  }

  std::string dir_;
  std::map<std::string, std::string> settings_;
};

} // namespace ordelt::testing
