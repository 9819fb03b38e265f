// Plain-language advice for a failed operation.
#include "records/analysis.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace ordelt {

namespace {

struct AdviceRule {
  std::array<ErrorKind, 4> kinds;            // kPlain entries are unused
  std::array<std::string_view, 3> fragments; // lower case; empty entries are unused
  std::string_view advice;
};

// Order decides where a kind and words of several rules meet: a download digest failure that an
// outer message says came from GitHub is an integrity failure first. The fragments read only what
// an error made without a kind says itself (esptool's own words, a message from outside), so that
// rewording a kinded message cannot move it to other advice.
constexpr std::array<AdviceRule, 6> kAdviceRules{{
    {{ErrorKind::kCancelled},
     {"отменена пользователем"},
     "Операция безопасно остановлена пользователем; это не сбой устройства."},
    {{ErrorKind::kExpired, ErrorKind::kTimeout},
     {"таймаут", "превысила общий"},
     "Операция не завершилась за допустимое время. Проверьте USB-кабель, питание и доступность "
     "порта."},
    {{ErrorKind::kIntegrity},
     {"sha-256", "digest", "размер"},
     "Проверка целостности данных не пройдена. Не используйте загруженные файлы повторно."},
    {{ErrorKind::kNetwork},
     {"github", "загруз", "http"},
     "Не удалось получить или проверить файлы через сеть. Запись во flash не должна начинаться "
     "без полной проверки."},
    {{ErrorKind::kLink, ErrorKind::kPortMissing, ErrorKind::kPortBusy, ErrorKind::kPortDenied},
     {"порт", "serial", "esptool"},
     "Не удалось стабильно связаться с контроллером. Проверьте выбранный порт, USB-кабель и "
     "другие программы, использующие порт."},
    {{ErrorKind::kDeviceStart},
     {"запуск", "panic", "watchdog"},
     "После операции обнаружены признаки неправильного запуска контроллера. Архив содержит "
     "стартовый лог для разработчика."},
}};

constexpr std::string_view kUnrecognisedAdvice =
    "Причина не распознана автоматически. Соберите архив с полным журналом сессии для "
    "разработчика.";

// What the errors of a chain made without a kind say themselves, apart from their causes' words.
std::vector<std::string> plainWords(const Error& error) {
  std::vector<std::string> words;
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->ownKind() != ErrorKind::kPlain) continue;
    const std::string& text = e->text();
    const std::size_t at = e->cause() ? text.find(e->cause()->text()) : std::string::npos;
    if (at == std::string::npos) {
      words.push_back(toLowerUnicode(text));
    } else {
      // Apart, so that no fragment is made up across the place where the cause stood.
      words.push_back(toLowerUnicode(text.substr(0, at)));
      words.push_back(toLowerUnicode(text.substr(at + e->cause()->text().size())));
    }
  }
  return words;
}

bool fires(const AdviceRule& rule, ErrorKind kind, const std::vector<std::string>& words) {
  if (kind != ErrorKind::kPlain &&
      std::find(rule.kinds.begin(), rule.kinds.end(), kind) != rule.kinds.end()) {
    return true;
  }
  for (std::string_view fragment : rule.fragments) {
    if (fragment.empty()) continue;
    for (const std::string& w : words) {
      if (contains(w, fragment)) return true;
    }
  }
  return false;
}

} // namespace

std::string analyzeOperationError(const Status& error) {
  if (!error) return "";
  // The error's kind is the outermost one set in its chain: a wrapper that names its own cause
  // (esptool's failure around a token's ending) knows better than the error it wraps.
  const ErrorKind kind = error->kind();
  const std::vector<std::string> words = plainWords(*error);
  for (const AdviceRule& rule : kAdviceRules) {
    if (fires(rule, kind, words)) return std::string(rule.advice);
  }
  return std::string(kUnrecognisedAdvice);
}

} // namespace ordelt
