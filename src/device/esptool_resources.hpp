#pragma once
// The per-operation copy of the compiled-in resources: the tree under "resources/" and the
// esptool image as resources/tools/esptool (esptool.exe on Windows), in a new private temporary
// directory.

#include "core/error.hpp"
#include "device/embedded_resources.hpp"

#include <string>

namespace ordelt {

// The new directory holding the copy; the caller removes it when the operation ends. Leaves no
// directory behind when it fails ("комплектный esptool недоступен для <os>/<arch>" for a bundle
// without an esptool image).
Result<std::string> prepareResourceRoot(const ResourceBundle& resources);

} // namespace ordelt
