#pragma once
// The window shell: one native window whose whole content is the embedded page, bound to the
// application object. Blocks until the window is closed.

#include "app/app.hpp"
#include "core/error.hpp"

namespace ordelt {

// Runs the window with the program's settings; an error when it could not be created.
Status runWindow(App& app);

} // namespace ordelt
