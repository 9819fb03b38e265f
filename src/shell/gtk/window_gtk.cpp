// The window shell on GTK 3 and WebKitGTK: one window whose whole content is a web view showing
// the compiled-in page, bound to the application object through PageChannel.
//
// Every GTK and WebKit call happens on the thread that runs runWindow. Other threads reach it
// only through the wake source, whose ready time GLib lets any thread set.
#include "shell/gtk/window_gtk.hpp"

#include "core/json_writer.hpp"
#include "core/version.hpp"
#include "platform/stop_signals.hpp"
#include "shell/page_channel.hpp"
#include "shell/window.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <libsoup/soup.h>
#include <memory>
#include <string>
#include <utility>

namespace ordelt {

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 840;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 680;
constexpr GdkRGBA kBackground{13.0 / 255.0, 18.0 / 255.0, 24.0 / 255.0, 1.0};
constexpr const char* kWindowCss = "window { background-color: #0D1218; }";
constexpr const char* kMessageHandler = "ordelt";
constexpr const char* kIconName = "ordelt-tool";

// Navigations are refused in decide-policy, but a page's own fetches, images and fonts never pass
// through it; the policy keeps them on the page's scheme too. Inline styles stay allowed because
// the page's script sets them; the stylesheet carries one font subset as a data: address.
constexpr const char* kContentSecurityPolicy =
    "default-src ordelt:; script-src ordelt:; style-src ordelt: 'unsafe-inline'; "
    "img-src ordelt: data:; font-src ordelt: data:; connect-src ordelt:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-src ordelt:";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// The page's own address: the scheme and host the page is served from. Returns the file path
// without its leading "/" ("index.html" for the bare host), or false for any other address.
bool pagePath(const char* uri, std::string& path) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ours = scheme != nullptr && g_ascii_strcasecmp(scheme, kPageScheme) == 0 &&
                    host != nullptr && g_ascii_strcasecmp(host, kPageHost) == 0;
  if (ours) {
    path = g_uri_get_path(parsed);
    while (!path.empty() && path.front() == '/')
      path.erase(0, 1);
    if (path.empty()) path = "index.html";
  }
  g_uri_unref(parsed);
  return ours;
}

// A source that is dispatched once each time some thread sets its ready time to now.
gboolean dispatchWake(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback != nullptr ? callback(data) : G_SOURCE_CONTINUE;
}
GSourceFuncs kWakeFuncs = {nullptr, nullptr, dispatchWake, nullptr, nullptr, nullptr};

class GtkWindowShell {
 public:
  GtkWindowShell(App& app, const WindowOptions& options) : app_(app), options_(options) {}
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  Status run();

 private:
  void createWebView();
  void createWindow();
  void finish();
  void send(const std::string& text);
  void closeWindow();

  static void onPageRequest(WebKitURISchemeRequest* request, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onWake(gpointer self);

  App& app_;
  const WindowOptions& options_;
  std::shared_ptr<PageChannel> channel_;
  std::shared_ptr<GSource> wakeSource_;

  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> contentManager_;
  GtkWidget* window_ = nullptr;   // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view_ = nullptr; // owned by window_
  bool closing_ = false;
  bool destroyed_ = false;
  // A stop signal came: the window closes at the next wake, as if the user had closed it.
  std::atomic<bool> stopRequested_{false};
};

Status GtkWindowShell::run() {
  if (g_get_prgname() == nullptr) g_set_prgname(kIconName);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
      return Error("не удалось открыть окно: дисплей не задан (нет DISPLAY и WAYLAND_DISPLAY); "
                   "без окна работает ordelt-tool --cli");
    }
    return Error(std::string("не удалось открыть окно: нет доступа к дисплею \"") +
                 (display != nullptr && *display != '\0' ? display : wayland) +
                 "\"; без окна работает ordelt-tool --cli");
  }

  // The source's memory lives as long as the channel, which App keeps after the window is gone;
  // a thread that wakes a destroyed source does nothing.
  GSource* wake = g_source_new(&kWakeFuncs, sizeof(GSource));
  g_source_set_callback(wake, onWake, this, nullptr);
  g_source_attach(wake, nullptr);
  wakeSource_ = std::shared_ptr<GSource>(wake, [](GSource* s) { g_source_unref(s); });
  channel_ = std::make_shared<PageChannel>(
      app_, [source = wakeSource_] { g_source_set_ready_time(source.get(), 0); },
      [this](const std::string& text) { send(text); });

  // SIGINT, SIGTERM and SIGHUP (caught by main) close the window as the user does; an erase or
  // write refuses them as the command line does and runs to its end, and the program ends once
  // the operation has stopped after it. Destroyed after finish(), so the requests that come
  // while the calls finish are answered too.
  StopSignalWatcher stops([this, source = wakeSource_](StopSignal) {
    if (const Result<std::string> said = app_.requestStop()) std::cerr << *said << std::endl;
    stopRequested_.store(true);
    g_source_set_ready_time(source.get(), 0);
  });

  createWebView();
  createWindow();
  gtk_widget_show_all(window_);

  app_.startup(channel_);
  if (options_.onCreated) options_.onCreated(GTK_WINDOW(window_), view_);
  if (!closing_) {
    webkit_web_view_load_uri(view_, kPageStartUri);
    gtk_main();
  }
  finish();
  return std::nullopt;
}

void GtkWindowShell::createWebView() {
  context_.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(context_.get(), kPageScheme, onPageRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // The page's own scheme counts as secure and may answer the page's requests to itself, as
  // http(s) pages may.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  contentManager_.reset(webkit_user_content_manager_new());
  g_signal_connect(contentManager_.get(), "script-message-received::ordelt",
                   G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(contentManager_.get(),
                                                              kMessageHandler);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", contentManager_.get(), nullptr));
  webkit_web_view_set_background_color(view_, &kBackground);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

void GtkWindowShell::createWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kToolTitle);
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_icon_name(window, kIconName);

  // Painted before the web view's first frame, so the window never flashes white.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kWindowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
}

// The window is closed: wait for the calls still running (a write that refuses cancellation
// finishes first), then take the window down.
void GtkWindowShell::finish() {
  channel_->close();
  channel_->joinWorkers();
  g_source_destroy(wakeSource_.get());
  if (!destroyed_) gtk_widget_destroy(window_);
  // Lets WebKit and GTK finish what the destruction queued; none of it can reach this object now.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  view_ = nullptr;
  window_ = nullptr;
}

void GtkWindowShell::send(const std::string& text) {
  if (view_ == nullptr || closing_) return;
  std::string script = "window.__ordeltBridge?.receive(";
  // A JSON string with U+2028 and U+2029 escaped is also a valid JavaScript string literal.
  appendJsonString(script, text);
  script += ");";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWindowShell::closeWindow() {
  if (closing_) return;
  closing_ = true;
  if (!destroyed_) gtk_widget_hide(window_);
  channel_->close();
  app_.shutdown();
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkWindowShell::onPageRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkWindowShell*>(self);
  std::string path;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const PageFile* file = pagePath(uri, path) ? shell->options_.findFile(path) : nullptr;
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A copy: WebKit may still read the stream after the window is gone.
  GBytes* bytes = g_bytes_new(file->content.data(), file->content.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->content.size())));
  const std::string contentType(pageContentType(file->path));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkWindowShell::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                           : jsc_value_to_json(value, 0));
  if (text) static_cast<GtkWindowShell*>(self)->channel_->handleMessage(text.get());
}

gboolean GtkWindowShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string path;
    if (pagePath(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), path)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    webkit_policy_decision_ignore(decision);
    return TRUE;
  default:
    return FALSE;
  }
}

void GtkWindowShell::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkWindowShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) shell->channel_->pageStarted();
  if (event == WEBKIT_LOAD_FINISHED && shell->options_.onPageLoaded && !shell->closing_) {
    shell->options_.onPageLoaded(GTK_WINDOW(shell->window_), view);
  }
}

gboolean GtkWindowShell::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer self) {
  static_cast<GtkWindowShell*>(self)->channel_->logError(
      std::string("page failed to load: ") + (uri != nullptr ? uri : "") + ": " +
      (error != nullptr ? error->message : "unknown error"));
  return FALSE;
}

void GtkWindowShell::onWebProcessTerminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  static_cast<GtkWindowShell*>(self)->channel_->logError(
      std::string("the page's web process ended: ") +
      (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated"));
}

gboolean GtkWindowShell::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowShell*>(self)->closeWindow();
  return TRUE; // destroyed in finish(), once the calls have returned
}

void GtkWindowShell::onDestroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkWindowShell*>(self);
  shell->destroyed_ = true;
  shell->closeWindow();
  shell->view_ = nullptr;
}

gboolean GtkWindowShell::onWake(gpointer self) {
  auto* shell = static_cast<GtkWindowShell*>(self);
  shell->channel_->deliverPending();
  if (shell->stopRequested_.load()) shell->closeWindow();
  return G_SOURCE_CONTINUE;
}

} // namespace

Status runWindow(App& app, const WindowOptions& options) {
  GtkWindowShell shell(app, options);
  return shell.run();
}

bool windowErrorFailsTheStart() {
  return false;
}

Status runWindow(App& app) {
  return runWindow(app, WindowOptions{});
}

} // namespace ordelt
