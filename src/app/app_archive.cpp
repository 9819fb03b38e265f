// The support archive as the page asks for it: refused while a device operation runs, built
// after the serial monitor has been closed, then shown in the file manager.
#include "app/app.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <sys/stat.h>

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
  if (operation_.taken()) return fail("дождитесь завершения текущей операции");
  // Its record is then finished inside the archive.
  if (Status closeFailed = closeMonitorForWork()) return fail(*closeFailed);

  // The user cannot cancel the packing: CancelOperation does not reach this token.
  ExecuteOutcome built = engine_->createSupportArchive(rootToken_);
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
    if (Result<std::string> session = engine_->ensureSessionDir()) archive.sessionDir = *session;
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
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0) {
    return Error::wrap("архив недоступен: ", Error::fromErrno("stat " + trimmed, errno));
  }
  const std::size_t slash = trimmed.find_last_of('/');
  const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::size_t dot = last.find_last_of('.');
  const std::string extension = dot == std::string::npos ? "" : last.substr(dot);
  if (S_ISDIR(st.st_mode) || toLowerUnicode(extension) != ".zip") {
    return Error("указанный путь не является ZIP-архивом");
  }
  return revealPath ? revealPath(trimmed) : Error("file manager not available");
}

} // namespace ordelt
