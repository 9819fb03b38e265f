#pragma once
// Standard output and standard error as the program's own bytes: UTF-8 text with "\n" line ends,
// whatever the system would make of them.

namespace ordelt {

// Call once from main, before anything is written. On Windows the C runtime's text mode would
// turn every "\n" into "\r\n", so a script reading the JSON line or the messages would see other
// bytes than on Linux, and a console would show the UTF-8 in its own code page (866 for Russian)
// as mojibake. On Linux there is nothing to do.
void useStandardStreamsAsIs();
// Gives a console back what useStandardStreamsAsIs changed in it. It runs by itself when the
// program ends normally; call it before ending the process any other way.
void restoreStandardStreams();

// Whether standard output, or standard error, goes to a terminal (on Windows: a console), where
// control characters are commands rather than text.
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

} // namespace ordelt
