#pragma once
// Steps that later work fills in; until then each refuses plainly.

#include "core/error.hpp"

namespace ordelt {

// An error while the readback verification is missing: the flash then stops before writing.
Status readbackUnavailable();

}  // namespace ordelt
