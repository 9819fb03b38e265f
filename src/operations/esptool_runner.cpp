// Runs esptool: the per-operation copy of the program's resources, finding the executable, its
// commands with their lines in the log, and the self-test.
#include "core/text.hpp"
#include "operations/engine.hpp"
#include "platform/build_info.hpp"
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <re2/re2.h>
#include <thread>

namespace ordelt {

namespace {

// The exit status of the system-esptool launcher, as of a shell, when it found no esptool.
constexpr int kToolNotFoundExit = 127;

// Removes a directory tree when the scope ends, whatever the way out.
class TreeRemover {
 public:
  explicit TreeRemover(std::string path) : path_(std::move(path)) {}
  ~TreeRemover() { removeTree(path_); }
  // A copy would remove the same tree a second time, possibly while the other object's scope still
  // needs it.
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

 private:
  std::string path_;
};

// A failed lookup counts as absent. Anything but a directory passes, with no check that it can be
// executed.
bool isExistingNonDirectory(const std::string& path) {
  const Result<FileInfo> info = fileInfo(path);
  return info && info->type != FileType::kDirectory;
}

// Works on the text alone, without asking the disk: "/opt/app/bin" with "../lib" gives
// "/opt/app/lib". An absolute `rest` would replace `dir`, as the path operator does.
std::string cleanJoin(const std::string& dir, const std::string& rest) {
  std::string joined = (std::filesystem::path(dir) / rest).lexically_normal().string();
  // Normalising keeps a trailing slash; the size check leaves the root "/" whole.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? "." : joined;
}

// A set Status is a failure. The first one is returned, and the file is closed even after a failed
// write; an error from closing counts only when nothing failed before it.
Status writeWholeFile(const std::string& path, std::string_view content,
                      FilePermissions permissions) {
  Result<File> file = File::createOrTruncate(path, permissions);
  if (!file) return file.error();
  Status status = file->writeAll(content);
  if (!status) status = file->setPermissions(permissions);
  if (Status closed = file->close(); closed && !status) status = closed;
  return status;
}

// The compiled-in files as a tree, so it can be walked parents first, names in lexical order.
struct ResourceNode {
  std::map<std::string, ResourceNode> children;
  // Null for a directory. It points into the bundle, which must therefore outlive the tree.
  const EmbeddedFile* file = nullptr;
};

// Walks each path down from `top`, creating nodes as needed, so "resources/a/b.json" becomes a
// directory `a` holding `b.json`. After an error `top` may be partly filled.
Status buildResourceTree(const ResourceBundle& bundle, ResourceNode& top) {
  for (const EmbeddedFile& file : bundle.files) {
    std::string_view path = file.path;
    constexpr std::string_view kTop = "resources/";
    if (path.substr(0, kTop.size()) != kTop) continue; // outside the tree that is copied
    path.remove_prefix(kTop.size());
    ResourceNode* node = &top;
    std::size_t pos = 0;
    while (true) {
      const std::size_t slash = path.find('/', pos);
      const std::string_view name =
          path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      // A doubled or trailing slash gives an empty name, "." and ".." would not name an entry of
      // their own directory, and a node that is already a file cannot have children.
      if (name.empty() || name == "." || name == ".." || node->file != nullptr) {
        return Error("invalid resource path " + quote(file.path));
      }
      node = &node->children[std::string(name)];
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    // The path was listed twice, or it names a file where earlier entries made a directory:
    // "resources/a/b" followed by "resources/a". The reverse order is caught inside the loop.
    if (node->file != nullptr || !node->children.empty()) {
      return Error("invalid resource path " + quote(file.path));
    }
    node->file = &file;
  }
  return std::nullopt;
}

// Creates the directory before its entries and recurses into children without a file. The first
// error stops the walk and leaves what was already written for the caller to remove.
Status writeResourceNode(const ResourceNode& dir, const std::string& path) {
  if (auto err = makeDirectories(path, kPrivateDirectory)) return err;
  for (const auto& [name, child] : dir.children) {
    const std::string childPath = joinPath(path, name);
    Status err = child.file != nullptr
                     ? writeWholeFile(childPath, child.file->content, kPrivateFile)
                     : writeResourceNode(child, childPath);
    if (err) return err;
  }
  return std::nullopt;
}

// The whole tree is checked before the first write, so an invalid path leaves nothing on disk from
// this call.
Status copyResources(const ResourceBundle& bundle, const std::string& rootPath) {
  ResourceNode top;
  if (auto err = buildResourceTree(bundle, top)) return err;
  return writeResourceNode(top, joinPath(rootPath, "resources"));
}

// Used when a test built the engine without setting `run`.
const commandRunner& defaultRunner() {
  static const commandRunner runner = runCommand;
  return runner;
}

// The launcher of a system esptool says, when it finds none, where it looked and how to install
// one; that last line of its output travels with the error, which alone would only read
// "exit status 127".
Error withNotFoundMessage(const Error& error, const CommandOutput& out) {
  if (out.exitCode != kToolNotFoundExit) return error;
  std::string last;
  std::size_t start = 0;
  // Keeps the last line that is not blank, with or without a final newline: "not found\ninstall
  // it\n\n" yields "install it", and the error then ends in ": install it".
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

// On success the caller owns the returned directory and must remove it, as selfTest does with
// TreeRemover; every failure after its creation removes it here.
Result<std::string> operationEngine::resourceRoot() {
  Result<std::string> made = makePrivateTempDirectory("ordelt-tool-resources-");
  if (!made) return fail(made.error());
  const std::string rootPath = *made;
  if (auto err = copyResources(options_.resources, rootPath)) {
    removeTree(rootPath);
    return fail(Error::wrap("не удалось подготовить ресурсы: ", *err));
  }
  if (options_.resources.esptoolImage.empty()) {
    removeTree(rootPath);
    return fail(std::string("комплектный esptool недоступен для ") + buildOperatingSystem() + "/" +
                buildArchitecture());
  }
  const std::string toolsDir = joinPath(joinPath(rootPath, "resources"), "tools");
  // The bundle need not contain a "tools" directory, so it is made here.
  if (auto err = makeDirectories(toolsDir, kPrivateDirectory)) {
    removeTree(rootPath);
    return fail(Error::wrap("не удалось подготовить каталог esptool: ", *err));
  }
  // Written apart from the other resources because those get kPrivateFile, and this one has to be
  // executable.
  if (auto err = writeWholeFile(joinPath(toolsDir, "esptool"), options_.resources.esptoolImage,
                                kPrivateExecutable)) {
    removeTree(rootPath);
    return fail(Error::wrap("не удалось подготовить esptool: ", *err));
  }
  return rootPath;
}

// The first match wins: dry run, configured path, environment variable, then the directories
// below. The dry-run name is never executed, because invokeWithOutput returns before it reaches
// the runner.
Result<std::string> operationEngine::resolveTool(bool dryRun, const std::string& resourceRootPath) {
  if (dryRun) return std::string("esptool");
  // Returned without looking at the disk, so a wrong path shows only when the tool is run. The
  // environment variable differs: if it names no file, the search goes on.
  if (!options_.esptoolPath.empty()) return options_.esptoolPath;
  if (const char* env = std::getenv("ORDELT_ESPTOOL");
      env != nullptr && *env != '\0' && isExistingNonDirectory(env)) {
    return std::string(env);
  }
  std::string programDir = ".";
  if (auto exe = executablePath()) {
    programDir = std::filesystem::path(*exe).parent_path().string();
    if (programDir.empty()) programDir = ".";
  }
  // For a program in "/opt/x/bin" the last three are "/opt/x/bin/tools", "/opt/x/Resources/tools"
  // and "/opt/x/lib/ordelt-tool/tools".
  const std::string dirs[] = {
      cleanJoin(resourceRootPath, "resources/tools"),
      cleanJoin(programDir, "tools"),
      cleanJoin(programDir, "../Resources/tools"),
      cleanJoin(programDir, "../lib/ordelt-tool/tools"),
  };
  for (const std::string& dir : dirs) {
    // Both names are tried before the next directory, so an "esptool.py" in an earlier one beats
    // an "esptool" in a later one.
    for (const char* name : {"esptool", "esptool.py"}) {
      const std::string candidate = cleanJoin(dir, name);
      if (isExistingNonDirectory(candidate)) return candidate;
    }
  }
  return fail("комплектный esptool не найден; переустановите Ordelt Tool");
}

CommandOutput operationEngine::invoke(const CancelToken& token, const std::string& toolPath,
                                      const std::vector<std::string>& args, bool dryRun) {
  return invokeWithOutput(token, toolPath, args, dryRun, nullptr);
}

CommandOutput operationEngine::invokeWithOutput(const CancelToken& token,
                                                const std::string& toolPath,
                                                const std::vector<std::string>& args, bool dryRun,
                                                const LineFn& onLine,
                                                const EnvironmentEntries& environment) {
  // The tool's path is never shown: the log reads the same wherever esptool came from.
  event("command", "esptool " + join(args, " "), 0, 0);
  if (dryRun) {
    // A cancelled dry run still ends with the token's error, as a caller would expect of a real
    // command.
    if (Status err = token.err()) return {"", std::move(err)};
    event("warning", "DRY RUN: команда пропущена", 0, 0);
    // Stands in for the tool's output so that probe has a chip to look up in the manifest.
    return {"Chip is ESP32-S3\nDetected flash size: 16MB", std::nullopt};
  }
  // Holds `onLine` by reference, so it must not be called once this function has returned.
  const LineFn forward = [this, &onLine](const std::string& line) {
    event("tool", line, 0, 0);
    if (onLine) onLine(line);
  };
  const commandRunner& runner = options_.run ? options_.run : defaultRunner();
  CommandOutput out = runner(token, toolPath, args, environment, forward);
  // Only the error is reworded. The output stays as the tool gave it, since invokeTransfer
  // searches it for signs of a link failure.
  if (out.error)
    out.error = Error::wrap("esptool завершился с ошибкой: ", withNotFoundMessage(*out.error, out));
  return out;
}

// Calls the runner directly rather than through invoke, so the commands leave no events. The first
// failure ends the test, and its error names the arguments that failed.
Status operationEngine::selfTest(const CancelToken& token) {
  auto rootPath = resourceRoot();
  if (!rootPath) return rootPath.error();
  // Declared before the tool is resolved, so the copy outlives every command run from it and goes
  // on each return below.
  TreeRemover cleanup(*rootPath);
  // Not a dry run: the commands below need a real path, not the bare name.
  auto toolPath = resolveTool(false, *rootPath);
  if (!toolPath) return toolPath.error();
  if (Status err = validateFirmwareManifest(manifest_)) return err;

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
  const commandRunner& runner = options_.run ? options_.run : defaultRunner();
  for (const auto& args : kCommands) {
    CommandOutput out = runner(token, *toolPath, args, {}, [](const std::string&) {});
    if (out.error) {
      return Error::wrap("проверка esptool " + join(args, " ") + ": ",
                         withNotFoundMessage(*out.error, out));
    }
  }
  return std::nullopt;
}

} // namespace ordelt
