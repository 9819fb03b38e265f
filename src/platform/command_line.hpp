#pragma once
// The Windows command line: a program started there gets one string, which its C runtime splits
// back into arguments. Only the Windows parts of this folder and the esptool launcher
// (resources/windows/) use it. Any thread.

#include <string>
#include <string_view>

namespace ordelt {

// Appends `arg` to `line` so that the C runtime's parser reads it back unchanged: as it is, or in
// quotes when it holds a space, a tab, a line break or a quote (or is empty), with backslashes
// doubled only before a quote. The caller puts the space between arguments.
void appendQuotedArgument(std::wstring& line, std::wstring_view arg);

} // namespace ordelt
