/*
 * Keeps marks on disk for operations under way and, at a later start, turns the marks a dead
 * program left behind into operation.json records. A mark lies at runningDir/session/operation;
 * completeInterruptedOperations walks those that remain and hands them one by one to completeOne.
 * The session's lock file decides whether its marks may be touched, since a lock held elsewhere
 * means their program still runs. A mark goes once its record exists or there is nothing to
 * complete, so a failed attempt is repeated at the next start.
 */
#include "records/interrupted_operations.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_system.hpp"
#include "records/operation_json.hpp"
#include "records/session_records.hpp"
#include "records/time_stamp.hpp"

#include <map>
#include <memory>
#include <utility>

namespace ordelt {

namespace {

// A session's or operation's folder name as the program makes them: one plain element. Names
// starting with a dot are a writer's temporary files.
bool isPlainName(const std::string& name) {
  // The dot test also refuses "." and "..", and with both slashes refused a joined path stays one
  // level below its folder.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// "2026-12-18_14-05-34_erase-002" names an erase: what the stamp and the counter leave.
std::string kindFromName(const std::string& operationName) {
  // Past these 20 characters "erase-002" is left. Cutting at the last dash gives "erase", and a
  // kind with a dash of its own keeps it.
  constexpr std::size_t kStamp = 20; // "2026-12-18_14-05-34_"
  if (operationName.size() <= kStamp) return "";
  std::string kind = operationName.substr(kStamp);
  if (const std::size_t dash = kind.rfind('-'); dash != std::string::npos) kind.erase(dash);
  return kind;
}

// Never fails: an unreadable or malformed mark still yields the kind from the name, an empty
// device and `now` as the start. Fields read before an exception keep their values.
OperationMark readMark(const std::string& path, const std::string& operationName,
                       WallClock::time_point now) {
  OperationMark mark{kindFromName(operationName), "", now};
  Result<std::string> text = readWholeFile(path);
  if (!text) return mark;
  try {
    const nlohmann::json record = nlohmann::json::parse(*text);
    std::int64_t started = 0;
    jsonread::readString(record, "kind", "", mark.kind);
    jsonread::readString(record, "device", "", mark.device);
    jsonread::readInt64(record, "startedAtNs", "", started);
    // Zero, the value set before the read, or a negative number leaves `now` in place.
    if (started > 0) {
      mark.startedAt = WallClock::time_point(
          std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(started)));
    }
  } catch (const nlohmann::json::exception&) {
  } catch (const jsonread::JsonTypeMismatch&) {
  }
  return mark;
}

// Completes one operation's record. "" when there was nothing to do, else the warning for the
// starting program's log; `done` tells whether the mark may go.
std::string completeOne(const std::string& sessionDir, const std::string& operationName,
                        const std::string& markPath, WallClock::time_point now, bool& done) {
  done = false;
  const std::string operationDir = joinPath(sessionDir, operationName);
  Result<std::optional<FileInfo>> folder = linkInfoIfExists(operationDir);
  // An error is not absence: `done` stays false, so the mark survives for another try.
  if (!folder) return "папка операции недоступна, оставлена как есть: " + folder.error().text();
  // Removed since, or never a folder of ours: nothing to complete.
  if (!*folder || (*folder)->type != FileType::kDirectory) {
    done = true;
    return "";
  }
  const std::string recordPath = joinPath(operationDir, "operation.json");
  Result<std::optional<FileInfo>> record = linkInfoIfExists(recordPath);
  if (!record) return "папка операции недоступна, оставлена как есть: " + record.error().text();
  // An existing record is never overwritten. One can stand beside its mark when an earlier
  // completion ended after the write below but before the mark was removed.
  if (*record) {
    done = true;
    return "";
  }

  const OperationMark mark = readMark(markPath, operationName, now);
  OperationResult result;
  result.kind = mark.kind;
  result.device = mark.device;
  result.operationDir = operationDir;
  const std::string error = interruptedOperationError(mark.kind);
  // A Status that tests true holds an error. The check above takes any existing record as
  // complete, so this one must appear whole or not at all.
  if (Status written = writeFileAtomically(
          recordPath, operationJson(mark.startedAt, now, false, Error(error), result))) {
    return "не удалось дополнить запись прерванной операции: " + written->text();
  }
  // Logged only after the record is written, so retries after a failed write don't repeat the
  // line.
  appendPrivateLog(joinPath(sessionDir, "session.log"),
                   "[" + logTimeStamp(now) + "] [warning] Операция " + operationName +
                       " не завершена: " + error + "\n");
  done = true;
  return "Запись прерванной операции дополнена: " + operationDir;
}

} // namespace

std::string interruptedOperationError(const std::string& kind) {
  std::string text = "Ordelt Tool завершился до окончания операции (программа закрыта, "
                     "остановлена или компьютер выключен)";
  // Other kinds, including the empty one from a short name, get the first sentence alone.
  if (kind == "flash" || kind == "erase") {
    text += "; запись во flash могла остаться незавершенной — установите firmware на устройство "
            "заново";
  }
  return text;
}

// The lock lies beside the session's folder of marks, not in it, so removing that folder leaves
// the lock file alone.
std::string sessionLockPath(const std::string& runningDir, const std::string& sessionName) {
  return joinPath(runningDir, sessionName + ".lock");
}

// The file is named after the operation's folder, which is how completion finds that folder again
// and gets a kind when the content can't be read.
Status writeOperationMark(const std::string& runningDir, const std::string& sessionName,
                          const std::string& operationName, const OperationMark& mark) {
  const std::string dir = joinPath(runningDir, sessionName);
  if (Status made = makeDirectories(dir)) return made;
  const std::int64_t startedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mark.startedAt.time_since_epoch())
          .count();
  const JsonObject record = {
      {"kind", mark.kind}, {"device", mark.device}, {"startedAtNs", startedNs}};
  return writeFileAtomically(joinPath(dir, operationName), writeJson(record, JsonStyle::kCompact));
}

// Leaves the session's folder behind even when empty; completeInterruptedOperations clears it
// later.
void removeOperationMark(const std::string& runningDir, const std::string& sessionName,
                         const std::string& operationName) {
  removeFileQuietly(joinPath(joinPath(runningDir, sessionName), operationName));
}

// `now` becomes the end time of every record completed here. Trouble with one session adds a
// warning and the others still get their turn.
std::vector<std::string> completeInterruptedOperations(const std::string& sessionsRoot,
                                                       const std::string& runningDir,
                                                       WallClock::time_point now) {
  std::vector<std::string> warnings;
  Result<std::optional<FileInfo>> running = linkInfoIfExists(runningDir);
  if (!running || !*running || (*running)->type != FileType::kDirectory) return warnings;
  Result<std::vector<DirectoryEntry>> entries = walkDirectory(runningDir);
  if (!entries) {
    warnings.push_back("не удалось проверить прерванные операции: " + entries.error().text());
    return warnings;
  }
  // Each session's folder of marks, with the marks in it.
  std::map<std::string, std::vector<const DirectoryEntry*>> sessions;
  for (const DirectoryEntry& entry : *entries) {
    const std::size_t slash = entry.name.find('/');
    if (slash == std::string::npos) {
      // The bare lookup creates an empty list, so a session folder without marks is cleaned up
      // below too.
      if (entry.type == FileType::kDirectory && isPlainName(entry.name)) sessions[entry.name];
      continue;
    }
    const std::string session = entry.name.substr(0, slash);
    const std::string operation = entry.name.substr(slash + 1);
    // For "s1/a/b" the operation part is "a/b", which isPlainName refuses, so deeper files are
    // never taken for marks.
    if (entry.type == FileType::kRegular && isPlainName(session) && isPlainName(operation)) {
      sessions[session].push_back(&entry);
    }
  }

  for (const auto& [session, marks] : sessions) {
    const std::string lockPath = sessionLockPath(runningDir, session);
    Result<std::unique_ptr<FileLock>> lock = FileLock::tryTake(lockPath);
    if (!lock) {
      warnings.push_back("не удалось проверить прерванные операции: " + lock.error().text());
      continue;
    }
    if (!*lock) continue; // its program still runs
    const std::string sessionDir = joinPath(sessionsRoot, session);
    // A session folder that has gone, or is no folder of ours (a link): nothing to complete.
    Result<std::optional<FileInfo>> folder = linkInfoIfExists(sessionDir);
    const bool ours = folder && *folder && (*folder)->type == FileType::kDirectory;
    if (!folder) {
      warnings.push_back("папка сессии недоступна, оставлена как есть: " + folder.error().text());
      continue;
    }
    // When the session folder is not ours the loop runs over nothing and this stays true, so its
    // marks are dropped.
    bool all = true;
    for (const DirectoryEntry* mark : ours ? marks : std::vector<const DirectoryEntry*>{}) {
      // Skips the session's name and the slash: for "s1/x" that is 3 characters, leaving "x".
      const std::string operation = mark->name.substr(session.size() + 1);
      bool done = false;
      std::string warning = completeOne(sessionDir, operation, mark->path, now, done);
      if (!warning.empty()) warnings.push_back(std::move(warning));
      if (done) {
        removeFileQuietly(mark->path);
      } else {
        all = false;
      }
    }
    // One unfinished mark keeps the folder and the lock file; the completed ones are already gone,
    // so the next start repeats only the rest.
    if (all) {
      removeTree(joinPath(runningDir, session));
      // Removed while held: a start that opened it before finds no marks behind it.
      removeFileQuietly(lockPath);
    }
  }
  return warnings;
}

} // namespace ordelt
