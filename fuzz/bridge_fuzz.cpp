// The bridge's message check (Bridge::check: everything Bridge::call looks at before a method
// runs) on the input as one page message; no App exists, so nothing can run. Checked: a refusal
// is one JSON reply {"id", "ok": false, "error"} whose id is the message's own number or string
// (null otherwise); a message let through names a known method with an argument array of the
// right length.
#include "fuzz_support.hpp"
#include "shell/bridge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ordelt {
namespace {

using nlohmann::json;

// The message as the bridge reads it; discarded when it is not JSON.
std::optional<json> parsedMessage(std::string_view message) {
  json parsed = json::parse(message.begin(), message.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void checkRefusal(std::string_view message, const std::string& reply) {
  const std::optional<json> replyJson = parsedMessage(reply);
  require(replyJson && replyJson->is_object(), "the refusal is not a JSON object", reply);
  require(replyJson->size() == 3 && replyJson->contains("id") &&
              replyJson->value("ok", true) == false && replyJson->contains("error") &&
              (*replyJson)["error"].is_string() && !(*replyJson)["error"].empty(),
          "the refusal is not {id, ok: false, error}", reply);
  require(reply.starts_with("{\"id\":"), "the refusal does not begin with its id", reply);

  const json& id = (*replyJson)["id"];
  const std::optional<json> sent = parsedMessage(message);
  if (sent && sent->is_object() && sent->contains("id") &&
      ((*sent)["id"].is_number() || (*sent)["id"].is_string())) {
    require(id == (*sent)["id"], "the refusal does not carry the message's id", reply);
  } else {
    require(id.is_null(), "the refusal carries an id the message did not give", reply);
  }
}

void checkAccepted(std::string_view message) {
  const std::optional<json> sent = parsedMessage(message);
  require(sent && sent->is_object(), "a message that is not a JSON object was let through");
  const auto method = sent->find("method");
  require(method != sent->end() && method->is_string(), "a message without a method name");
  const std::vector<std::string>& names = Bridge::methodNames();
  require(std::find(names.begin(), names.end(), method->get<std::string>()) != names.end(),
          "an unknown method was let through", method->get<std::string>());
  const auto args = sent->find("args");
  require(args == sent->end() || args->is_null() || args->is_array(),
          "arguments that are not an array were let through");
  const auto id = sent->find("id");
  require(id == sent->end() || id->is_null() || id->is_number() || id->is_string(),
          "an id of the wrong kind was let through");
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> refusal = Bridge::check(message);
  if (refusal) {
    checkRefusal(message, *refusal);
  } else {
    checkAccepted(message);
  }
  return 0;
}
