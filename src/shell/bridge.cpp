// Decodes the page's calls, runs them on App and encodes the replies. Everything that can be
// wrong with a message is found before the method runs, so a bad call never half-runs.
#include "shell/bridge.hpp"

#include "core/json_reader.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

namespace ordelt {
namespace {

using nlohmann::json;

// A method's outcome: the result to send, or the error's text and kind.
struct Outcome {
  bool ok = true;
  JsonValue result;
  std::string error;
  ErrorKind kind = ErrorKind::kPlain;
};

// The kind the page is told: a wrapped cancellation still counts, as the page cannot see inside.
ErrorKind replyKind(const Error& error) {
  if (error.is(ErrorKind::kCancelled)) return ErrorKind::kCancelled;
  if (error.is(ErrorKind::kExpired)) return ErrorKind::kExpired;
  return ErrorKind::kPlain;
}

Outcome fromError(const Error& error) {
  return {false, nullptr, error.text(), replyKind(error)};
}

Outcome fromStatus(const Status& status) {
  if (status) return fromError(*status);
  return {};
}

template <class T, class Encode> Outcome fromResult(const Result<T>& result, Encode encode) {
  if (!result) return fromError(result.error());
  return {true, encode(*result), {}};
}

// Why the arguments of a call were refused; caught before anything runs.
struct BadArguments {
  std::string text;
};

const char* typeName(const json& value) {
  return value.type_name();
}

const std::string& stringArg(const json& args, std::size_t index) {
  const json& v = args[index];
  if (!v.is_string()) {
    throw BadArguments{"аргумент " + std::to_string(index + 1) + " должен быть строкой, а не " +
                       typeName(v)};
  }
  return v.get_ref<const std::string&>();
}

std::int64_t integerArg(const json& args, std::size_t index) {
  const json& v = args[index];
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  throw BadArguments{"аргумент " + std::to_string(index + 1) + " должен быть целым числом, а не " +
                     (v.is_number() ? std::string("дробным числом") : typeName(v))};
}

OperationRequest requestArg(const json& args, std::size_t index) {
  const json& v = args[index];
  if (!v.is_object()) {
    throw BadArguments{"аргумент " + std::to_string(index + 1) + " должен быть объектом, а не " +
                       typeName(v)};
  }
  OperationRequest request;
  try {
    jsonread::readString(v, "kind", "", request.kind);
    jsonread::readString(v, "device", "", request.device);
    jsonread::readString(v, "confirmation", "", request.confirmation);
    jsonread::readBool(v, "dryRun", "", request.dryRun);
  } catch (const jsonread::JsonTypeMismatch& e) {
    throw BadArguments{e.text};
  }
  return request;
}

enum class Param { kString, kInteger, kRequest };

struct Method {
  // The number and types of the arguments, checked before `run` is called.
  std::vector<Param> params;
  std::function<Outcome(App&, const json& args)> run;
};

// Throws BadArguments as the argument's reader in `run` would.
void checkArgument(Param param, const json& args, std::size_t index) {
  switch (param) {
  case Param::kString:
    stringArg(args, index);
    return;
  case Param::kInteger:
    integerArg(args, index);
    return;
  case Param::kRequest:
    requestArg(args, index);
    return;
  }
}

JsonValue portsJson(const std::vector<PortInfo>& ports) {
  JsonArray out;
  out.reserve(ports.size());
  for (const PortInfo& port : ports)
    out.emplace_back(toJson(port));
  return out;
}

const std::map<std::string, Method>& methods() {
  static const std::map<std::string, Method> table = {
      {"CancelOperation",
       {{}, [](App& app, const json&) { return fromStatus(app.CancelOperation()); }}},
      {"CheckForUpdate",
       {{},
        [](App& app, const json&) {
          return fromResult(app.CheckForUpdate(),
                            [](const UpdateInfo& i) { return JsonValue(toJson(i)); });
        }}},
      {"Connect",
       {{Param::kString, Param::kInteger},
        [](App& app, const json& args) {
          const std::string& device = stringArg(args, 0);
          const std::int64_t baud = integerArg(args, 1);
          return fromStatus(app.Connect(device, baud));
        }}},
      {"CreateSupportArchive",
       {{},
        [](App& app, const json&) {
          return fromResult(app.CreateSupportArchive(),
                            [](const SupportArchive& a) { return JsonValue(toJson(a)); });
        }}},
      {"Disconnect", {{}, [](App& app, const json&) { return fromStatus(app.Disconnect()); }}},
      {"DownloadUpdate",
       {{},
        [](App& app, const json&) {
          return fromResult(app.DownloadUpdate(),
                            [](const std::string& path) { return JsonValue(path); });
        }}},
      {"GetToolInfo",
       {{},
        [](App& app, const json&) {
          return fromResult(app.GetToolInfo(),
                            [](const FirmwareManifest& m) { return JsonValue(toJson(m)); });
        }}},
      {"ListPorts",
       {{}, [](App& app, const json&) { return fromResult(app.ListPorts(), portsJson); }}},
      {"RevealArchive",
       {{Param::kString},
        [](App& app, const json& args) {
          return fromStatus(app.RevealArchive(stringArg(args, 0)));
        }}},
      {"RunOperation",
       {{Param::kRequest},
        [](App& app, const json& args) {
          const OperationRequest request = requestArg(args, 0);
          ExecuteOutcome outcome = app.RunOperation(request);
          if (outcome.error) return fromError(*outcome.error);
          return Outcome{true, toJson(outcome.result), {}};
        }}},
  };
  return table;
}

std::string reply(const std::string& id, const Outcome& outcome) {
  std::string out = "{\"id\":" + id;
  if (outcome.ok) {
    out += ",\"ok\":true,\"result\":" + writeJson(outcome.result, JsonStyle::kCompact) + "}";
  } else {
    out += ",\"ok\":false,\"error\":";
    appendJsonString(out, outcome.error);
    // Plain failures keep the reply they always had; only a token's ending is named.
    if (outcome.kind == ErrorKind::kCancelled) out += ",\"kind\":\"cancelled\"";
    if (outcome.kind == ErrorKind::kExpired) out += ",\"kind\":\"expired\"";
    out += "}";
  }
  return out;
}

Outcome refused(std::string text) {
  return {false, nullptr, std::move(text)};
}

// A message that passed every check, with what its method needs.
struct CheckedCall {
  std::string id;
  std::string name;
  const Method* method = nullptr;
  json args;
};

// The call a message asks for, or the reply that refuses it.
tl::expected<CheckedCall, std::string> checkMessage(std::string_view message) {
  json parsed;
  try {
    parsed = json::parse(message.begin(), message.end());
  } catch (const json::exception& e) {
    std::string why = e.what();
    if (const std::size_t quoted = why.find("; last read:"); quoted != std::string::npos) {
      why.erase(quoted);
    }
    return tl::unexpected(reply("null", refused("неверное сообщение страницы: " + why)));
  }
  if (!parsed.is_object()) {
    return tl::unexpected(
        reply("null", refused("неверное сообщение страницы: ожидался объект JSON")));
  }

  // The id goes back as the page sent it, but only the kinds a page uses for it: anything else
  // would let a message smuggle arbitrary structure into the reply.
  std::string id = "null";
  if (const auto it = parsed.find("id"); it != parsed.end()) {
    if (it->is_number() || it->is_string()) {
      id = it->dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (!it->is_null()) {
      return tl::unexpected(reply(
          "null",
          refused("неверное сообщение страницы: поле \"id\" должно быть числом или строкой")));
    }
  }

  const auto methodField = parsed.find("method");
  if (methodField == parsed.end() || !methodField->is_string()) {
    return tl::unexpected(reply(id, refused("неверное сообщение страницы: нет имени метода")));
  }
  const std::string& name = methodField->get_ref<const std::string&>();
  const auto method = methods().find(name);
  if (method == methods().end()) {
    std::string text = "неизвестный метод ";
    appendJsonString(text, name);
    return tl::unexpected(reply(id, refused(std::move(text))));
  }

  json args = json::array();
  if (const auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) {
    if (!it->is_array()) {
      return tl::unexpected(
          reply(id, refused("метод " + name + ": аргументы должны быть массивом JSON")));
    }
    // Moved, not copied: a copy recurses once per level of nesting, and a message of a
    // megabyte nests deep enough to overflow the stack that way.
    args = std::move(*it);
  }
  const std::vector<Param>& params = method->second.params;
  if (args.size() != params.size()) {
    return tl::unexpected(reply(
        id, refused("метод " + name + " ожидает аргументов: " + std::to_string(params.size()) +
                    ", получено: " + std::to_string(args.size()))));
  }
  try {
    for (std::size_t i = 0; i < params.size(); ++i)
      checkArgument(params[i], args, i);
  } catch (const BadArguments& bad) {
    return tl::unexpected(reply(id, refused("метод " + name + ": " + bad.text)));
  }
  return CheckedCall{std::move(id), name, &method->second, std::move(args)};
}

} // namespace

std::optional<std::string> Bridge::check(std::string_view message) {
  tl::expected<CheckedCall, std::string> checked = checkMessage(message);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

std::string Bridge::call(std::string_view message) const {
  tl::expected<CheckedCall, std::string> checked = checkMessage(message);
  if (!checked) return std::move(checked.error());
  try {
    return reply(checked->id, checked->method->run(app_, checked->args));
  } catch (const BadArguments& bad) {
    // Not reached while each method's parameter list matches the readers its `run` uses.
    return reply(checked->id, refused("метод " + checked->name + ": " + bad.text));
  }
}

const std::vector<std::string>& Bridge::methodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, method] : methods())
      out.push_back(name);
    return out;
  }();
  return names;
}

std::string eventMessage(const std::string& name, const JsonValue& payload) {
  std::string out = "{\"event\":";
  appendJsonString(out, name);
  out += ",\"payload\":" + writeJson(payload, JsonStyle::kCompact) + "}";
  return out;
}

} // namespace ordelt
