#pragma once
// The bridge between page script and the application object, whatever carries its messages
// (the window's web view or the loopback HTTP transport).
//
// A call from the page:  {"id": 7, "method": "Connect", "args": ["/dev/ttyUSB0", 115200]}
// Its reply:             {"id": 7, "ok": true, "result": null}
//                    or  {"id": 7, "ok": false, "error": "text shown to the user"}
//                    or  {"id": 7, "ok": false, "error": "...", "kind": "cancelled"}
//                        ("kind" only when the error, or one it wraps, ended with its token:
//                        "cancelled" or "expired"; the page decides by it, never by the text)
// An event to the page:  {"event": "serial:data", "payload": "..."}
//
// "id" is the page's own number, echoed untouched (null when the message had none).

#include "app/app.hpp"
#include "core/json_writer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

class Bridge {
 public:
  explicit Bridge(App& app) : app_(app) {}

  // Runs one call and returns its reply. Blocks as long as the method does (RunOperation for
  // minutes); safe from any thread, concurrently. A message that is not valid JSON, names a
  // method the bridge does not know or carries arguments of the wrong number or type gets an
  // error reply and runs nothing.
  std::string call(std::string_view message) const;

  // Everything `call` checks before a method runs (the JSON, the id, the method's name, the
  // arguments' number and types, the fields of an operation request), without an App: the
  // refusal reply `call` gives, or nothing when the method would run. Pure; safe from any
  // thread.
  static std::optional<std::string> check(std::string_view message);

  // The methods the page may call, in alphabetical order.
  static const std::vector<std::string>& methodNames();

 private:
  App& app_;
};

// The message that delivers one event to the page.
std::string eventMessage(const std::string& name, const JsonValue& payload);

} // namespace ordelt
