/*
 * Looks up the embedded page files by path and picks a Content-Type from the end of the name.
 */
#include "shell/page_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ordelt {

const PageFile* findPageFile(std::string_view path) {
  const auto& files = pageFiles();
  const auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [](const PageFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one asked for, which may be a later name;
  // it relies on the list being sorted.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view pageContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json; charset=utf-8"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [ext, type] : types) {
    // The size check comes first because a shorter path would wrap the subtraction and make substr
    // throw.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

} // namespace ordelt
