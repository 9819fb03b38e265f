#pragma once
// The files compiled into the program: the resource tree (top directory "resources") and the
// esptool image written beside it for every operation.

#include <string_view>
#include <vector>

namespace ordelt {

struct EmbeddedFile {
  std::string_view path; // "/"-separated, starting with "resources/"
  std::string_view content;
};

struct ResourceBundle {
  std::vector<EmbeddedFile> files; // in lexical order of path
  std::string_view esptoolImage;   // empty when the build carries none
  // The release of the carried esptool; empty with the system-esptool launcher or an image whose
  // release the build was not told.
  std::string_view esptoolVersion = {};
};

// The bundle generated from the source tree at build time.
const ResourceBundle& bundledResources();

} // namespace ordelt
