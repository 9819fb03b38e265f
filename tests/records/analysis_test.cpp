#include "core/duration.hpp"
#include "records/analysis.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

const std::string kCancelled =
    "Операция безопасно остановлена пользователем; это не сбой устройства.";
const std::string kTimeout =
    "Операция не завершилась за допустимое время. Проверьте USB-кабель, питание и доступность "
    "порта.";
const std::string kIntegrity =
    "Проверка целостности данных не пройдена. Не используйте загруженные файлы повторно.";
const std::string kNetwork =
    "Не удалось получить или проверить файлы через сеть. Запись во flash не должна начинаться "
    "без полной проверки.";
const std::string kLink =
    "Не удалось стабильно связаться с контроллером. Проверьте выбранный порт, USB-кабель и "
    "другие программы, использующие порт.";
const std::string kStartup =
    "После операции обнаружены признаки неправильного запуска контроллера. Архив содержит "
    "стартовый лог для разработчика.";
const std::string kUnknown =
    "Причина не распознана автоматически. Соберите архив с полным журналом сессии для "
    "разработчика.";

struct AdviceCase {
  const char* message;
  const std::string* advice;
};

// Pairs such as "таймаут" and "ТАЙМАУТ" show that matching ignores case for Cyrillic as well as
// Latin letters. A message that no rule knows, the empty one included, falls to kUnknown.
const AdviceCase kAdviceCases[] = {
    {"операция отменена пользователем", &kCancelled},
    {"ОПЕРАЦИЯ ОТМЕНЕНА ПОЛЬЗОВАТЕЛЕМ", &kCancelled},
    // Rule 1 comes before rule 5 even though "esptool" is in the text.
    {"esptool завершился с ошибкой: операция отменена пользователем", &kCancelled},
    {"операция превысила общий таймаут 15 мин", &kTimeout},
    {"ТАЙМАУТ чтения", &kTimeout},
    {"SHA-256 не совпал с digest GitHub Release", &kIntegrity},
    {"размер 123 превышает ограничение", &kIntegrity},
    {"размер flash не соответствует ESP32 DEVKIT1, 4 MB", &kIntegrity},
    {"ожидался другой DIGEST", &kIntegrity},
    {"не удалось загрузить firmware", &kNetwork},
    {"GitHub API ответил 404", &kNetwork},
    {"HTTP 503", &kNetwork},
    {"выберите последовательный порт", &kLink},
    {"комплектный esptool не найден; переустановите Ordelt Tool", &kLink},
    {"ESPTOOL завершился с ошибкой: exit status 2", &kLink},
    {"Serial exception", &kLink},
    {"проверка запуска обнаружила повторный старт или ошибку прошивки", &kStartup},
    {"Guru Meditation: PANIC", &kStartup},
    {"task WatchDog got triggered", &kStartup},
    {"не удалось безопасно определить поддерживаемое устройство", &kUnknown},
    {"другая операция уже выполняется", &kUnknown},
    {"операция стирания не подтверждена", &kUnknown},
    {"", &kUnknown},
};

TEST(AnalyzeOperationError, ClassesEachMessageByTheFirstRuleThatFires) {
  for (const AdviceCase& c : kAdviceCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(analyzeOperationError(Error(c.message)), *c.advice);
  }
}

// No error differs from an error without text: std::nullopt gives an empty string, while Error("")
// in the table above gives kUnknown.
TEST(AnalyzeOperationError, NoErrorGivesEmptyText) {
  EXPECT_EQ(analyzeOperationError(std::nullopt), "");
}

TEST(AnalyzeOperationError, FragmentOnlyInWrappedCauseStillCounts) {
  // "таймаут" stands only in the inner error, so the rules have to see the text of the cause too.
  // The second half hides "Serial" under two wraps to the same end.
  const Error inner("context deadline exceeded: таймаут порта", ErrorKind::kExpired);
  const Error outer =
      Error::wrap("проверка загруженной firmware: ", inner, "; прошивка остановлена");
  EXPECT_EQ(analyzeOperationError(outer), kTimeout);

  const Error serial("Serial port busy");
  EXPECT_EQ(analyzeOperationError(Error::wrap("не удалось: ", Error::wrap("внутри: ", serial))),
            kLink);
}

struct KindCase {
  ErrorKind kind;
  const std::string* advice;
};

const KindCase kKindCases[] = {
    {ErrorKind::kCancelled, &kCancelled}, {ErrorKind::kExpired, &kTimeout},
    {ErrorKind::kTimeout, &kTimeout},     {ErrorKind::kIntegrity, &kIntegrity},
    {ErrorKind::kNetwork, &kNetwork},     {ErrorKind::kLink, &kLink},
    {ErrorKind::kPortMissing, &kLink},    {ErrorKind::kPortBusy, &kLink},
    {ErrorKind::kPortDenied, &kLink},     {ErrorKind::kDeviceStart, &kStartup},
    {ErrorKind::kPlain, &kUnknown},
};

// The messages say nothing any advice looks for, so only the kind can choose.
TEST(AnalyzeOperationError, EachKindGetsItsAdviceWhateverTheMessageSays) {
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(analyzeOperationError(Error("что-то пошло не так", c.kind)), *c.advice);
    EXPECT_EQ(analyzeOperationError(Error::wrap("шаг 2: ", Error("сбой", c.kind), "; стоп")),
              *c.advice);
  }
}

// The messages where these errors are made, reworded so that no fragment of their old advice is
// left and one of other advice is in: the kind still decides.
TEST(AnalyzeOperationError, RewordedMessageKeepsTheAdviceOfItsKind) {
  const KindCase reworded[] = {
      {ErrorKind::kIntegrity, &kIntegrity}, // was "SHA-256 не совпал с digest GitHub Release"
      {ErrorKind::kNetwork, &kNetwork},     // was "GitHub вернул HTTP 503"
      {ErrorKind::kPortMissing, &kLink}, // was "выберите последовательный порт"
      {ErrorKind::kDeviceStart, &kStartup}, // was "проверка запуска обнаружила повторный старт"
      {ErrorKind::kTimeout, &kTimeout}, // was "сверка flash превысила общий таймаут 5 мин"
  };
  for (const KindCase& c : reworded) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(analyzeOperationError(Error("контрольная сумма прошивки иная", c.kind)), *c.advice);
  }
  // A kind-less message's words are what is left to go by, and only its own words count.
  EXPECT_EQ(analyzeOperationError(Error("контрольная сумма прошивки иная")), kUnknown);
  EXPECT_EQ(analyzeOperationError(Error("связь с портом потеряна", ErrorKind::kNetwork)), kNetwork);
}

// Words of an error made without a kind still count where they name an earlier rule, as esptool's
// own output under the esptool failure does.
TEST(AnalyzeOperationError, PlainWordsInTheChainStillCountInRuleOrder) {
  const Error esptoolOutput("exit status 2: A fatal error occurred: неверный размер образа");
  EXPECT_EQ(analyzeOperationError(
                Error::wrap(ErrorKind::kLink, "esptool завершился с ошибкой: ", esptoolOutput)),
            kIntegrity);
  EXPECT_EQ(analyzeOperationError(Error::wrap(ErrorKind::kLink, "связь: ", Error("exit status 2"))),
            kLink);
  // A kinded wrapper's own words are not read, though its plain cause's are.
  EXPECT_EQ(analyzeOperationError(Error::wrap(ErrorKind::kDeviceStart, "таймаут: ", Error("x"))),
            kStartup);
}

// The wrapper that names its own cause decides over the token's ending it wraps, as esptool's
// failure read before errors had kinds.
TEST(AnalyzeOperationError, TheOutermostKindDecides) {
  const Error ended("context canceled", ErrorKind::kCancelled);
  EXPECT_EQ(analyzeOperationError(Error::wrap(ErrorKind::kLink, "esptool: ", ended)), kLink);
  EXPECT_EQ(analyzeOperationError(Error::wrap("внутри: ", ended)), kCancelled);
}

struct DurationCase {
  std::chrono::nanoseconds duration;
  const char* text;
};

// Whole minutes, zero among them, are written in minutes and other whole seconds in seconds: 60s
// is "1 мин", but 90s is "90 с". A fraction of a second switches to the short notation, so 90.5 s
// becomes "1m30.5s".
const DurationCase kDurationCases[] = {
    {0ns, "0 мин"},  {60s, "1 мин"},   {61s, "61 с"}, {1500ms, "1.5s"},         {15min, "15 мин"},
    {5min, "5 мин"}, {250ms, "250ms"}, {90s, "90 с"}, {90s + 500ms, "1m30.5s"}, {1s, "1 с"},
};

TEST(FormatDurationRU, WritesMinutesSecondsOrShortNotation) {
  for (const DurationCase& c : kDurationCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDurationRU(c.duration), c.text);
  }
}

} // namespace
} // namespace ordelt
