#pragma once
// The page compiled into the program: "index.html" at the root, its script, stylesheet and fonts
// under "assets/". Nothing of the page is ever loaded from the network.

#include <string_view>
#include <vector>

namespace ordelt {

struct PageFile {
  std::string_view path; // "index.html", "assets/app.js", ...
  std::string_view content;
};

// Every page file, in lexical order of path.
const std::vector<PageFile>& pageFiles();

// The file at `path` (no leading "/"), or nullptr.
const PageFile* findPageFile(std::string_view path);

// The Content-Type for a page file, from its extension.
std::string_view pageContentType(std::string_view path);

} // namespace ordelt
