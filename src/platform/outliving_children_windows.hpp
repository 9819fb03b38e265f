#pragma once
// The children started to outlive the program (ChildrenOutliveProgram) that still run: an
// erase's or write's esptool, which the end of the user's session must not be let through
// unannounced. Kept by the process code, read by the stop requests' window. Any thread.

namespace ordelt {

// Keeps a handle of its own to `process`, a child just started inside a ChildrenOutliveProgram
// scope, until it has exited.
void noteOutlivingChild(void* process);

// Whether a child noted by noteOutlivingChild has not exited yet.
bool outlivingChildRuns();

} // namespace ordelt
