/*
 * Feeds JSON requests to the bridge between the page and the App and compares the replies, mostly
 * as whole strings, so key order, escaping and the Russian wording are all held fixed. A request
 * names a method with its args; the reply repeats the id, or null when there is no usable one, and
 * carries a result or an error. Bridge::check judges a message without an App and returns the
 * refusal or nothing, while call also runs the method. The fixture's scripted runner, listing
 * counter and recording shell show whether anything ran.
 */
#include "shell/bridge.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/recording_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ordelt {
namespace {

class BridgeTest : public testing::ScriptedAppTest {
 protected:
  void SetUp() override {
    ScriptedAppTest::SetUp();
    // Startup must not list ports itself: the tests below expect the counter to stay at 0 until a
    // ListPorts call gets through.
    listNoPorts();
    app->startup(shell);
  }

  // Built with the fixture, so it exists before SetUp hands it to the App; the pointer kept here
  // lets a test read the recorded events.
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
};

struct Refusal {
  const char* message;
  // nullptr where the JSON parser's own words are not pinned; then only the fixed beginning of the
  // reply is compared.
  const char* reply;
};

// Every one of these must be answered without touching the device, the ports or the records.
TEST_F(BridgeTest, RefusesBadMessagesWithoutRunningAnything) {
  // The rows go from the outside in: JSON syntax, the object, the id, the method name, then the
  // number and types of the arguments, which the errors count from 1. Until an id has been
  // accepted the reply carries null; from then on it carries the request's id. Method names are
  // case sensitive, so listPorts is unknown.
  const Refusal cases[] = {
      {"",
       R"({"id":null,"ok":false,"error":"неверное сообщение страницы: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {R"({"id":1,"method":"ListPorts")", nullptr},
      {R"([1,2])",
       R"({"id":null,"ok":false,"error":"неверное сообщение страницы: ожидался объект JSON"})"},
      {R"({"id":{"x":1},"method":"ListPorts"})",
       R"({"id":null,"ok":false,"error":"неверное сообщение страницы: поле \"id\" должно быть числом или строкой"})"},
      {R"({"id":2})",
       R"({"id":2,"ok":false,"error":"неверное сообщение страницы: нет имени метода"})"},
      {R"({"id":3,"method":"FormatDisk","args":[]})",
       R"({"id":3,"ok":false,"error":"неизвестный метод \"FormatDisk\""})"},
      {R"({"id":4,"method":"listPorts","args":[]})",
       R"({"id":4,"ok":false,"error":"неизвестный метод \"listPorts\""})"},
      {R"({"id":5,"method":"ListPorts","args":{"a":1}})",
       R"({"id":5,"ok":false,"error":"метод ListPorts: аргументы должны быть массивом JSON"})"},
      {R"({"id":6,"method":"ListPorts","args":[1]})",
       R"({"id":6,"ok":false,"error":"метод ListPorts ожидает аргументов: 0, получено: 1"})"},
      {R"({"id":7,"method":"Connect","args":["/dev/ttyUSB0"]})",
       R"({"id":7,"ok":false,"error":"метод Connect ожидает аргументов: 2, получено: 1"})"},
      {R"({"id":8,"method":"Connect","args":["/dev/ttyUSB0","115200"]})",
       R"({"id":8,"ok":false,"error":"метод Connect: аргумент 2 должен быть целым числом, а не string"})"},
      {R"({"id":9,"method":"Connect","args":["/dev/ttyUSB0",115200.5]})",
       R"({"id":9,"ok":false,"error":"метод Connect: аргумент 2 должен быть целым числом, а не дробным числом"})"},
      {R"({"id":10,"method":"Connect","args":[null,115200]})",
       R"({"id":10,"ok":false,"error":"метод Connect: аргумент 1 должен быть строкой, а не null"})"},
      {R"({"id":11,"method":"RunOperation","args":["erase"]})",
       R"({"id":11,"ok":false,"error":"метод RunOperation: аргумент 1 должен быть объектом, а не string"})"},
      {R"({"id":12,"method":"RunOperation","args":[{"kind":"erase","device":"/dev/ttyUSB0","confirmation":"ERASE","dryRun":"no"}]})",
       R"({"id":12,"ok":false,"error":"метод RunOperation: json: cannot unmarshal string into field \"dryRun\" of type bool"})"},
      {R"({"id":13,"method":"RevealArchive","args":[42]})",
       R"({"id":13,"ok":false,"error":"метод RevealArchive: аргумент 1 должен быть строкой, а не number"})"},
  };
  Bridge bridge(*app);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string reply = bridge.call(c.message);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply, c.reply);
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(reply.rfind(R"({"id":null,"ok":false,"error":"неверное сообщение страницы: )", 0),
                0u)
          << reply;
    }
    // The check alone, without the App, refuses in the same words.
    EXPECT_EQ(Bridge::check(c.message), std::optional<std::string>(reply));
  }
  // One App serves all the rows, so a single message that got through would show here.
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(shell->events().empty());
}

// Deep nesting within the transport's one-megabyte limit: the arguments used to be copied, one
// recursion per level, which overflowed the stack.
TEST_F(BridgeTest, DeeplyNestedArgumentsAreRefusedWithoutOverflowingTheStack) {
  const std::size_t depth = 200000;
  // Two brackets per level make 400000 bytes, which stays below the limit.
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  Bridge bridge(*app);
  // Here the nested text is args itself: its outermost bracket is the argument array, holding one
  // element, so the count is what fails.
  EXPECT_EQ(bridge.call(R"({"id":1,"method":"ListPorts","args":)" + nested + "}"),
            R"({"id":1,"ok":false,"error":"метод ListPorts ожидает аргументов: 0, получено: 1"})");
  // An extra pair of brackets makes the nested text argument 1, so the count is right and the type
  // check refuses it.
  EXPECT_EQ(
      bridge.call(R"({"id":2,"method":"RevealArchive","args":[)" + nested + "]}"),
      R"({"id":2,"ok":false,"error":"метод RevealArchive: аргумент 1 должен быть строкой, а не array"})");
  EXPECT_EQ(listed, 0);
}

TEST(BridgeCheck, LetsThroughWhatWouldRun) {
  // The check covers shape, not meaning: an empty device name, the largest signed 64-bit baud rate
  // and an empty request object all pass. Unknown keys pass too, as do a missing id and null for
  // args or dryRun.
  const char* const accepted[] = {
      R"({"id":1,"method":"ListPorts","args":[]})",
      R"({"id":"x","method":"ListPorts"})",
      R"({"method":"GetToolInfo","args":null,"extra":{"a":[1]}})",
      R"({"id":7,"method":"Connect","args":["/dev/ttyUSB0",115200]})",
      R"({"id":8,"method":"Connect","args":["",9223372036854775807]})",
      R"({"id":9,"method":"RevealArchive","args":["/tmp/a.zip"]})",
      R"({"id":10,"method":"RunOperation","args":[{"kind":"erase","dryRun":null,"extra":1}]})",
      R"({"id":11,"method":"RunOperation","args":[{}]})",
  };
  for (const char* message : accepted) {
    SCOPED_TRACE(message);
    EXPECT_EQ(Bridge::check(message), std::nullopt);
  }
}

TEST_F(BridgeTest, ResultsErrorsAndIdsTravelAsTheAppGivesThem) {
  Bridge bridge(*app);
  // The expected result is built from the App's own answer, so a changed manifest does not break
  // this test.
  const auto manifest = app->GetToolInfo();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(bridge.call(R"({"id":1,"method":"GetToolInfo","args":[]})"),
            R"({"id":1,"ok":true,"result":)" + writeJson(toJson(*manifest), JsonStyle::kCompact) +
                "}");
  // No args at all counts as none; a string id comes back as a string.
  EXPECT_EQ(bridge.call(R"({"id":"a\"b","method":"ListPorts"})"),
            R"({"id":"a\"b","ok":true,"result":[]})");
  EXPECT_EQ(listed, 1);
  // A method with no result resolves with null; its error rejects with the error's text.
  EXPECT_EQ(bridge.call(R"({"id":2,"method":"Disconnect","args":[]})"),
            R"({"id":2,"ok":true,"result":null})");
  EXPECT_EQ(bridge.call(R"({"method":"CancelOperation","args":[]})"),
            R"({"id":null,"ok":false,"error":"активная операция не найдена"})");
  // The message is well formed, so this refusal comes from the App; a dry run needs the
  // confirmation as well.
  EXPECT_EQ(
      bridge.call(
          R"({"id":3,"method":"RunOperation","args":[{"kind":"erase","device":"/dev/ttyUSB0","confirmation":"","dryRun":true}]})"),
      R"({"id":3,"ok":false,"error":"операция стирания не подтверждена"})");
}

// The page tells a stop from a fault by the reply's "kind", so it must follow the error's kind
// through any wrapping and never its words; a plain failure's reply stays as it always was.
TEST_F(BridgeTest, ErrorRepliesNameTheKindOfAnEndedToken) {
  struct Case {
    const char* name;
    Error error;
    const char* kind; // nullptr: no "kind" field
  };
  // The first row has the words of a cancellation but no kind, and the second the kind with other
  // words, so matching on text would fail both.
  const Case cases[] = {
      {"plain fault quoting the cancellation", Error("операция отменена пользователем"), nullptr},
      {"cancellation in other words", Error("context canceled", ErrorKind::kCancelled),
       "cancelled"},
      {"wrapped cancellation",
       Error::wrap("esptool: ", Error("context canceled", ErrorKind::kCancelled)), "cancelled"},
      {"ended deadline", Error("context deadline exceeded", ErrorKind::kExpired), "expired"},
  };
  Bridge bridge(*app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The erase asks for chip_id, so this error ends it. The request below has to be confirmed and
    // not a dry run, or it would never reach the runner.
    runner.on("chip_id", {"", c.error, nullptr});
    const std::string reply = bridge.call(
        R"({"id":4,"method":"RunOperation","args":[{"kind":"erase","device":"/dev/ttyUSB0","confirmation":"ERASE","dryRun":false}]})");
    const auto parsed = nlohmann::json::parse(reply);
    EXPECT_EQ(parsed.at("ok"), false) << reply;
    EXPECT_TRUE(parsed.at("error").is_string()) << reply;
    if (c.kind == nullptr) {
      EXPECT_FALSE(parsed.contains("kind")) << reply;
    } else {
      // A missing kind reads as an empty string here, so it fails the comparison with the reply
      // printed instead of throwing.
      EXPECT_EQ(parsed.value("kind", ""), c.kind) << reply;
    }
  }
}

// The kind is trimmed and lower-cased, " Erase " coming back as "erase", and the unknown key is
// ignored. Only the beginning of the reply is compared, as the rest of the result is not pinned
// here.
TEST_F(BridgeTest, RunOperationTakesTheRequestObject) {
  Bridge bridge(*app);
  const std::string reply = bridge.call(
      R"({"id":9,"method":"RunOperation","args":[{"kind":" Erase ","device":"/dev/ttyUSB0","confirmation":"ERASE","dryRun":true,"extra":1}]})");
  EXPECT_EQ(
      reply.rfind(
          R"({"id":9,"ok":true,"result":{"kind":"erase","device":"/dev/ttyUSB0","success":true,)",
          0),
      0u)
      << reply;
  EXPECT_TRUE(runner.calls().empty()) << "a dry run must not start esptool";
}

TEST(BridgeEvents, EventMessageCarriesNameAndPayload) {
  EXPECT_EQ(eventMessage("serial:data", JsonValue("a\nb\xE2\x80\xA8<")),
            R"({"event":"serial:data","payload":"a\nb\u2028\u003c"})");
  // The payload keeps its keys in the order they were given; sorted, baudRate would come first.
  EXPECT_EQ(
      eventMessage("serial:connection",
                   JsonObject{{"connected", false}, {"device", ""}, {"baudRate", 0}}),
      R"({"event":"serial:connection","payload":{"connected":false,"device":"","baudRate":0}})");
}

// Both the names and their alphabetical order are compared, so a method opened to the page has to
// be entered here in its sorted place. App methods such as startup stay out of the page's reach.
TEST(BridgeMethods, ExactlyTheTenMethodsOfTheApp) {
  EXPECT_EQ(
      Bridge::methodNames(),
      (std::vector<std::string>{"CancelOperation", "CheckForUpdate", "Connect",
                                "CreateSupportArchive", "Disconnect", "DownloadUpdate",
                                "GetToolInfo", "ListPorts", "RevealArchive", "RunOperation"}));
}

} // namespace
} // namespace ordelt
