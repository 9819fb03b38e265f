#include "device/port_claim.hpp"

#include "core/version.hpp"
#include "platform/file_system.hpp"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>

namespace ordelt {

std::string portClaimPurpose(const std::string& kind) {
  if (kind == "flash") return "прошивка";
  if (kind == "erase") return "стирание flash";
  if (kind == "diagnose") return "диагностика";
  if (kind == "startup") return "проверка запуска";
  if (kind == "monitor") return "чтение порта";
  return kind;
}

std::string portLockPath(const std::string& dir, const std::string& device) {
  std::string name;
  for (const unsigned char c : portIdentity(device)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (plain) {
      name.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  // Never the port's bare name: Windows takes "COM3.lock" for the port COM3 itself.
  return joinPath(dir, "port-" + name + ".lock");
}

namespace {

// The claims this process holds, by lock file. An entry stays until its lock file is closed,
// so a claim made while the last copy of the previous one ends waits for that close instead of
// finding its own process in the way.
struct HeldClaims {
  std::mutex mu;
  std::condition_variable released;
  std::map<std::string, std::weak_ptr<FileLock>> byPath; // guarded by mu
};

HeldClaims& heldClaims() {
  static HeldClaims* held = new HeldClaims; // never destroyed: claims may end after main
  return *held;
}

} // namespace

Result<PortClaim> claimPort(const std::string& dir, const std::string& device,
                            const std::string& what, const std::string& since) {
  if (Status made = makeDirectories(dir)) return fail(std::move(*made));
  const std::string path = portLockPath(dir, device);
  HeldClaims& held = heldClaims();
  std::unique_lock guard(held.mu);
  for (auto entry = held.byPath.find(path); entry != held.byPath.end();
       entry = held.byPath.find(path)) {
    if (PortClaim shared = entry->second.lock()) return shared;
    held.released.wait(guard);
  }
  Result<std::unique_ptr<FileLock>> lock = FileLock::tryTake(path);
  if (!lock) return fail(lock.error());
  if (!*lock) {
    // The holder writes its note right after it takes the lock; a note still empty or torn
    // names nobody.
    std::istringstream note(readLockNote(path));
    std::string pid, holderWhat, holderSince;
    std::string refusal = "порт " + device + " занят другим запуском " + kToolTitle;
    if (std::getline(note, pid) && std::getline(note, holderWhat) &&
        std::getline(note, holderSince) && !pid.empty()) {
      refusal += " (процесс " + pid + ": " + holderWhat + ", с " + holderSince + ")";
    }
    return fail(Error(refusal));
  }
  // The claim holds without its note: only the refusal of another run would miss the names.
  (void)(*lock)->setNote(std::to_string(currentProcessId()) + "\n" + what + "\n" + since + "\n");
  PortClaim claim((*lock).release(), [path](FileLock* last) {
    HeldClaims& claims = heldClaims();
    std::lock_guard done(claims.mu);
    delete last;
    claims.byPath.erase(path);
    claims.released.notify_all();
  });
  held.byPath[path] = claim;
  return claim;
}

} // namespace ordelt
