// Every text the page shows for the six operations, and how long each phase is expected to
// take. The operation name is also the kind sent to RunOperation.

export const operationNames = ["diagnose", "flash", "startup", "erase", "monitor", "support"];

// How many steps an operation's progress counts: one per mark of its step line. The program's
// events name the same total; the page uses this until one does.
export const stepCount = (entry) => entry.steps.length;

export const catalogue = {
  diagnose: {
    kicker: "Безопасная проверка",
    title: "Диагностика устройства",
    runText: "Начать диагностику",
    description:
      "Соберет лог запуска, определит контроллер и сохранит только служебные области flash.",
    note: "Настройки и пароль Wi-Fi в архив не копируются.",
    steps: ["Подключение", "Определение платы", "Лог запуска", "Служебные области", "Результат"],
    confirmation: "",
    danger: false,
    needsPort: true,
    safety: null,
  },
  flash: {
    kicker: "Контролируемая запись",
    title: "Установить firmware",
    runText: "Скачать и прошить",
    description:
      "Скачает образы для обнаруженной платы из GitHub Release, проверит размеры и SHA-256, " +
      "затем запишет и побайтно сверит каждую область.",
    note: "Если GitHub недоступен или хотя бы одного файла нет, запись не начнется.",
    steps: [
      "Подключение",
      "Определение платы",
      "Загрузка и SHA-256",
      "Запись и сверка",
      "Проверка запуска",
    ],
    confirmation: "FLASH",
    danger: true,
    needsPort: true,
    safety: {
      kicker: "Запись во flash",
      title: "Установить firmware на устройство?",
      description: "Операция изменит содержимое flash подключенного контроллера.",
      consequences: [
        "Будут перезаписаны загрузчик, таблица разделов и firmware.",
        "Во время записи нельзя отключать USB или питание устройства.",
        "После записи приложение прочитает области обратно и проверит запуск.",
      ],
      confirmText: "Да, скачать и прошить",
    },
  },
  startup: {
    kicker: "Проверка после работ",
    title: "Проверить запуск",
    runText: "Перезапустить и проверить",
    description:
      "Перезапустит контроллер, запишет стартовый лог и проверит отсутствие циклической " +
      "загрузки и аварий.",
    note: "Проверка занимает около 25 секунд и не изменяет flash.",
    steps: ["Открытие порта", "Аппаратный reset", "Стартовый лог", "Поиск ошибок", "Результат"],
    confirmation: "",
    danger: false,
    needsPort: true,
    safety: null,
  },
  erase: {
    kicker: "Необратимая операция",
    title: "Полностью стереть flash",
    runText: "Стереть flash",
    description:
      "Удалит firmware, настройки и все данные устройства. Используйте только для полного " +
      "восстановления.",
    note: "После стирания устройство не запустится, пока вы заново не установите firmware.",
    steps: ["Подключение", "Определение платы", "Подтверждение", "Полное стирание", "Готово"],
    confirmation: "ERASE",
    danger: true,
    needsPort: true,
    safety: {
      kicker: "Необратимая операция",
      title: "Полностью стереть flash?",
      description: "Отмена доступна до начала непосредственного стирания flash.",
      consequences: [
        "Будут удалены firmware, настройки Wi-Fi и все данные устройства.",
        "Во время erase_flash отмена блокируется: не отключайте USB или питание.",
        "Для восстановления потребуется заново установить firmware.",
      ],
      confirmText: "Да, удалить все",
    },
  },
  monitor: {
    kicker: "Непрерывное чтение",
    title: "Чтение лога порта",
    runText: "Открыть лог порта",
    description:
      "Откроет выбранный последовательный порт на указанной скорости и будет показывать данные " +
      "устройства до явного закрытия.",
    note: "Скорость по умолчанию — 115 200 бод. Чтение не изменяет flash.",
    steps: ["Выбор порта", "Открытие", "Чтение данных", "Закрытие", "Лог сохранен"],
    confirmation: "",
    danger: false,
    needsPort: true,
    safety: null,
  },
  support: {
    kicker: "Поддержка",
    title: "Собрать архив для разработчика",
    runText: "Собрать архив сессии",
    description:
      "Упакует журнал приложения и данные всех операций текущего запуска, включая повторные.",
    note: "После упаковки приложение откроет Проводник и покажет готовый ZIP-файл.",
    steps: ["Подготовка", "Журнал сессии", "Данные операций", "Упаковка ZIP", "Проводник"],
    confirmation: "",
    danger: false,
    needsPort: false,
    safety: null,
  },
};

// Seconds expected to remain when a phase begins. A phase missing from an operation's row keeps
// the estimate as it was; the monitor has no row because it runs until the user closes it.
export const phaseEstimates = {
  diagnose: { prepare: 45, probe: 40, diagnose: 30, finish: 2 },
  flash: { prepare: 240, probe: 230, download: 215, write: 165, verify: 110, startup: 30, finish: 2 },
  startup: { prepare: 32, startup: 28, finish: 2 },
  erase: { prepare: 25, probe: 20, erase: 12, finish: 2 },
  support: { prepare: 12, archive: 10, finish: 2 },
};

// A cancelled operation winds down the same way whatever it was doing.
export const cancelEstimateSeconds = 8;

// Seconds expected from the start of `phase`, or 0 when the phase has no estimate.
export function expectedSeconds(operation, phase) {
  if (phase === "cancel") return cancelEstimateSeconds;
  const row = phaseEstimates[operation];
  return (row && Object.prototype.hasOwnProperty.call(row, phase) && row[phase]) || 0;
}
