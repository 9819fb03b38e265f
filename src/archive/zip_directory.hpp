#pragma once
// A directory packed into one ZIP file, as the support archive sends a session to the developer.

#include "core/cancel_token.hpp"
#include "core/error.hpp"

#include <map>
#include <string>
#include <vector>

namespace ordelt {

// `directory`.zip, or the first free `directory`-NNN.zip up to 999; a name is free when neither
// it nor its ".partial" temporary file exists.
Result<std::string> uniqueArchivePath(const std::string& directory);
// Every regular file under `directory` into a new archive (Deflate, names relative with "/", no
// times, no attributes), each with at most the bytes it had when the directory was walked.
// Anything else there (a symbolic link, a FIFO, a device) is left out and named in `skipped`
// when given: a link could bring any file of the machine into the archive, a FIFO or device
// would keep the packing waiting or growing for ever. The archive is built as its path +
// ".partial" and renamed into place once complete and on disk, so the archive's name never holds
// a partial archive; a failed build leaves no file (a process killed while packing leaves only
// the ".partial" one). A file named in `replaced` (relative name as in the archive) is packed
// with the given content instead of what is on disk.
Result<std::string> zipDirectory(const CancelToken& token, const std::string& directory,
                                 const std::map<std::string, std::string>& replaced = {},
                                 std::vector<std::string>* skipped = nullptr);

} // namespace ordelt
