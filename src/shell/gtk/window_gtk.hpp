#pragma once
// The GTK + WebKitGTK window with the knobs that tests turn: other page files, and hooks that see
// the native window and its web view on the GTK thread.

#include "app/app.hpp"
#include "core/error.hpp"
#include "shell/page_files.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <string_view>
#include <webkit2/webkit2.h>

namespace ordelt {

// The address the page is served from; every other address is refused.
inline constexpr const char* kPageScheme = "ordelt";
inline constexpr const char* kPageHost = "app";
inline constexpr const char* kPageStartUri = "ordelt://app/index.html";

struct WindowOptions {
  // Looks up a page file by its path without the leading "/"; nullptr when there is none.
  std::function<const PageFile*(std::string_view path)> findFile = findPageFile;
  // On the GTK thread, after App::startup and before the page starts loading.
  std::function<void(GtkWindow*, WebKitWebView*)> onCreated;
  // On the GTK thread, each time a document has finished loading. gtk_window_close() on the
  // window closes it as the user would.
  std::function<void(GtkWindow*, WebKitWebView*)> onPageLoaded;
};

// runWindow with `options`; must be called on the thread that owns GTK in this process.
Status runWindow(App& app, const WindowOptions& options);

} // namespace ordelt
