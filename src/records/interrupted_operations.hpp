#pragma once
// Operations whose program ended before them: killed, its console closed, the laptop's power
// cut. Their folder has no operation.json, and without one nobody reading the session later can
// tell an erase cut half-way from one still running. Each program holds a lock for its
// session's life and leaves a mark for every operation until the operation's record is written,
// both in one folder beside the sessions' ("running"). A later start completes the record of
// every mark whose session lock is free; a running program's marks are never touched, and
// finding them costs one look at that folder however many sessions there are.

#include "core/clock.hpp"
#include "core/error.hpp"

#include <string>
#include <vector>

namespace ordelt {

// The error an interrupted operation of `kind` is recorded with.
std::string interruptedOperationError(const std::string& kind);

// What a mark keeps of its operation for the record a later start may have to write.
struct OperationMark {
  std::string kind;
  std::string device;
  WallClock::time_point startedAt;
};

// The mark of operation `operationName` of session `sessionName`, and its removal; the lock of
// the session is "<runningDir>/<sessionName>.lock".
Status writeOperationMark(const std::string& runningDir, const std::string& sessionName,
                          const std::string& operationName, const OperationMark& mark);
void removeOperationMark(const std::string& runningDir, const std::string& sessionName,
                         const std::string& operationName);
std::string sessionLockPath(const std::string& runningDir, const std::string& sessionName);

// Completes the records of the marks in `runningDir` whose session lock is free: an
// operation.json with success false and interruptedOperationError, finished at `now`, and one
// warning line in that session's session.log; an operation that has its operation.json keeps
// it. Nothing else in the session changes. Returns the warnings for the starting program's own
// log: one per completed operation, and one per folder that could not be read (left alone).
std::vector<std::string> completeInterruptedOperations(const std::string& sessionsRoot,
                                                       const std::string& runningDir,
                                                       WallClock::time_point now);

} // namespace ordelt
