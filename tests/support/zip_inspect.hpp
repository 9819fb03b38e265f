#pragma once
// Reads an archive back with tests/support/zip_inspect.py (Python's zipfile) for tests.

#include "support/python.hpp"
#include "support/run_tool.hpp"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ordelt::testing {

// The archive's description, or a JSON null when it could not be read (the reason then goes
// to `why`).
inline nlohmann::json inspectZip(const std::string& archive, std::string* why = nullptr) {
  const ToolRun run =
      runTool(pythonInterpreter(),
              {std::string(ORDELT_TEST_SOURCE_DIR) + "/tests/support/zip_inspect.py", archive}, {});
  if (run.exitCode != 0) {
    if (why) *why = run.err;
    return nullptr;
  }
  return nlohmann::json::parse(run.out);
}

// Takes every name the archive of `directory` could have (`directory`.zip and -001 to -999), so
// that building it fails before it begins.
inline void takeEveryArchiveName(const std::string& directory) {
  std::ofstream(directory + ".zip").put('x');
  for (int i = 1; i <= 999; ++i) {
    char suffix[24]; // room for any int, which the compiler cannot always rule out
    std::snprintf(suffix, sizeof suffix, "-%03d.zip", i);
    std::ofstream(directory + suffix).put('x');
  }
}

// The entries' names of an inspectZip description, in archive order.
inline std::vector<std::string> zipEntryNames(const nlohmann::json& archive) {
  std::vector<std::string> names;
  for (const nlohmann::json& entry : archive.at("entries"))
    names.push_back(entry.at("name"));
  return names;
}

} // namespace ordelt::testing
