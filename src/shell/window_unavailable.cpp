// Stand-in for the window shell until the GTK + WebKitGTK backend is built: it says so plainly
// instead of pretending a window opened.
#include "shell/window.hpp"

namespace ordelt {

Status runWindow(App&) {
  return Error("окно ещё не входит в эту сборку; запустите Ordelt-Tool --cli --help");
}

}  // namespace ordelt
