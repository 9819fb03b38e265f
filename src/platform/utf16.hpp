#pragma once
// Text at the edge of Windows' wide-character calls: the program keeps UTF-8 inside and hands
// the system UTF-16. Only the Windows parts of this folder use it. Any thread.

#include <string>
#include <string_view>

namespace ordelt {

// Invalid UTF-8 becomes U+FFFD, as the system's conversion does.
std::wstring toWide(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string fromWide(std::wstring_view utf16);

} // namespace ordelt
