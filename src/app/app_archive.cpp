// The support archive as the page asks for it: refused while a device operation runs, built
// after the serial monitor has been closed, then shown in the file manager.
#include "app/app.hpp"
#include "core/text.hpp"
#include "platform/file_system.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace ordelt {

JsonObject toJson(const SupportArchive& archive) {
  JsonObject out = {
      {"path", archive.path},
      {"sessionDir", archive.sessionDir},
      {"opened", archive.opened},
  };
  if (!archive.openError.empty()) out.push_back({"openError", archive.openError});
  return out;
}

Result<SupportArchive> App::CreateSupportArchive() {
  if (!engine_) return fail(kResourcesNotLoaded);
  // A second archive meanwhile is refused by the engine, as the command line's is.
  if (engine_->guard().holder() == OperationGuard::Work::kDeviceOperation) {
    return fail("дождитесь завершения текущей операции");
  }
  // Its record is then finished inside the archive.
  if (Status closeFailed = closeMonitorForWork()) return fail(*closeFailed);

  // The user cannot cancel the packing: CancelOperation does not reach this token; only the
  // program's shutdown does.
  ExecuteOutcome built = engine_->createSupportArchive(packing_.first);
  reopenMonitor();
  if (built.error) {
    return fail(Error::wrap("не удалось собрать архив сессии: ", *built.error));
  }
  SupportArchive archive = revealArchive(built.result.archive);
  emitEvent("archive:ready", toJson(archive));
  return archive;
}

SupportArchive App::revealArchive(const std::string& path) {
  SupportArchive archive;
  archive.path = path;
  if (engine_) {
    if (Result<std::string> session = engine_->records().ensureSessionDir())
      archive.sessionDir = *session;
  }
  if (path.empty()) {
    archive.openError = "путь к архиву не указан";
    return archive;
  }
  const Status failed = revealPath ? revealPath(path) : Error("file manager not available");
  if (failed) {
    logError("failed to reveal support archive " + path + ": " + failed->text());
    archive.openError = failed->text();
    return archive;
  }
  archive.opened = true;
  return archive;
}

Status App::RevealArchive(const std::string& path) {
  const std::string trimmed = trimSpace(path);
  if (trimmed.empty()) return Error("путь к архиву не указан");
  // The page only ever asks for an archive this program built, so anything else is refused
  // with one text, whether it exists or not: the bridge must not become a way to show, or
  // probe for, arbitrary files.
  std::string root;
  if (engine_) {
    if (Result<std::string> session = engine_->records().ensureSessionDir()) {
      root = parentPath(*session);
    }
  }
  if (root.empty() || !isArchiveUnderRoot(root, trimmed)) return Error(kNotASessionArchive);
  return revealPath ? revealPath(trimmed) : Error("file manager not available");
}

bool isArchiveUnderRoot(const std::string& root, const std::string& path) {
  if (!isAbsolutePath(path)) return false;
  // Compared element by element, without resolving anything: a "." or ".." could walk out of
  // the root, and a symbolic link below it could point anywhere.
  std::vector<std::string> rootParts;
  for (std::string& part : pathElements(joinNormalized(root, "."))) {
    if (!part.empty()) rootParts.push_back(std::move(part));
  }
  const std::vector<std::string> parts = pathElements(path);
  if (parts.size() <= rootParts.size()) return false;
  if (!std::equal(rootParts.begin(), rootParts.end(), parts.begin())) return false;
  std::string walked = root;
  for (std::size_t i = rootParts.size(); i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == "." || part == "..") return false;
    walked = joinPath(walked, part);
    const Result<std::optional<FileInfo>> info = linkInfoIfExists(walked);
    if (!info || !info->has_value()) return false;
    const FileType type = (*info)->type;
    const bool last = i + 1 == parts.size();
    if (!last && type != FileType::kDirectory) return false;
    if (last && type != FileType::kRegular) return false;
  }
  const std::string& name = parts.back();
  const std::size_t dot = name.find_last_of('.');
  return dot != std::string::npos && toLowerUnicode(name.substr(dot)) == ".zip";
}

} // namespace ordelt
