#pragma once
// This program's claim on a serial port for a whole device operation or monitor session. esptool
// locks the port only while each of its commands runs; between the write and the read-back, or
// while a start check waits for the device, another run of this program (a second window, a
// script) could otherwise open the port and turn a correct flash into a failed one. Programs
// other than this one do not know the claim; esptool's own exclusive open still guards each
// command against them.

#include "core/error.hpp"
#include "platform/file_lock.hpp"

#include <memory>
#include <string>

namespace ordelt {

// Let go when the last copy ends.
using PortClaim = std::shared_ptr<FileLock>;

// Claims `device` for `what` (what the run does, in the person's words), from `since` (the
// time it began, as the records write it), with a lock file in `dir`, made when missing. When
// another run holds it: "порт <device> занят другим запуском Ordelt Tool (процесс <id>: <what>,
// с <since>)", or without the parenthesis when its note cannot be read.
//
// A claim this process already holds on the port is shared, its note kept: within one run the
// App keeps its own order (an operation closes the monitor first), and a monitor opened again
// while the last one is still finishing its record is no other run.
Result<PortClaim> claimPort(const std::string& dir, const std::string& device,
                            const std::string& what, const std::string& since);

// What a run of `kind` ("flash", "erase", "diagnose", "startup", "monitor") does, as a refused
// run names it; `kind` itself for any other.
std::string portClaimPurpose(const std::string& kind);

// The lock file of `device` in `dir`: "port-", the port's identity with every byte but letters,
// digits, '.', '-' and '_' written as %XX (so two ports never share a file and no name leaves
// `dir`), and ".lock".
std::string portLockPath(const std::string& dir, const std::string& device);

} // namespace ordelt
