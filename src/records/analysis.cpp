// Plain-language advice for a failed operation.
#include "records/analysis.hpp"

#include "core/text.hpp"

#include <array>
#include <string_view>

namespace ordelt {

namespace {

struct AdviceRule {
  std::array<std::string_view, 3> fragments; // lower case; empty entries are unused
  std::string_view advice;
};

// Order decides: a download digest failure names GitHub too, yet is an integrity failure first.
constexpr std::array<AdviceRule, 6> kAdviceRules{{
    {{"отменена пользователем"},
     "Операция безопасно остановлена пользователем; это не сбой устройства."},
    {{"таймаут", "превысила общий"},
     "Операция не завершилась за допустимое время. Проверьте USB-кабель, питание и доступность "
     "порта."},
    {{"sha-256", "digest", "размер"},
     "Проверка целостности данных не пройдена. Не используйте загруженные файлы повторно."},
    {{"github", "загруз", "http"},
     "Не удалось получить или проверить файлы через сеть. Запись во flash не должна начинаться "
     "без полной проверки."},
    {{"порт", "serial", "esptool"},
     "Не удалось стабильно связаться с контроллером. Проверьте выбранный порт, USB-кабель и "
     "другие программы, использующие порт."},
    {{"запуск", "panic", "watchdog"},
     "После операции обнаружены признаки неправильного запуска контроллера. Архив содержит "
     "стартовый лог для разработчика."},
}};

constexpr std::string_view kUnrecognisedAdvice =
    "Причина не распознана автоматически. Соберите архив с полным журналом сессии для "
    "разработчика.";

} // namespace

std::string analyzeOperationError(const Status& error) {
  if (!error) return "";
  // The outer text already carries every wrapped cause, so one search covers the whole chain.
  const std::string text = toLowerUnicode(error->text());
  for (const AdviceRule& rule : kAdviceRules) {
    for (std::string_view fragment : rule.fragments) {
      if (!fragment.empty() && contains(text, fragment)) return std::string(rule.advice);
    }
  }
  return std::string(kUnrecognisedAdvice);
}

} // namespace ordelt
