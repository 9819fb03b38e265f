#pragma once
// The window shell: one native window whose whole content is the embedded page, bound to the
// application object. Blocks until the window is closed.

#include "app/app.hpp"
#include "core/error.hpp"

namespace ordelt {

// Runs the window with the program's settings; an error when it could not be created.
Status runWindow(App& app);

// Whether an error of runWindow fails the start (exit status 1). The Windows window is a page in
// a browser, and a start that got no page has shown the person nothing at all; the GTK window
// ends with 0, as it always has.
bool windowErrorFailsTheStart();

} // namespace ordelt
