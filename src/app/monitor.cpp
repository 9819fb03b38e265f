// The serial monitor: Connect, disconnect and the reader of one open connection, each opening
// recorded as an operation of kind "monitor".
#include "app/monitor.hpp"

#include "app/app.hpp"
#include "core/text.hpp"
#include "core/utf8_decoder.hpp"
#include "records/time_stamp.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <system_error>

namespace ordelt {

namespace {

constexpr std::int64_t kMaxBaudRate = 4000000;
constexpr std::size_t kReadBufferBytes = 4096;
constexpr const char* kFinishedSummary = "Чтение лога порта завершено, журнал сохранен";
constexpr const char* kFailedSummary = "Чтение лога порта завершилось ошибкой";

} // namespace

JsonObject toJson(const ConnectionState& state) {
  return {{"connected", state.connected}, {"device", state.device}, {"baudRate", state.baudRate}};
}

void OneShotSignal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool OneShotSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool OneShotSignal::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

void App::startTask(std::function<void()> work) {
  if (Status failed = tasks_.start(std::move(work))) {
    // Without the thread its waiter runs into its time limit and reports that instead.
    logError("failed to start a serial monitor thread: " + failed->text());
  }
}

Status App::startMonitorOperation(serialConnection& connection) {
  if (!engine_) {
    connection.operationStarted = WallClock::now();
    return std::nullopt;
  }
  connection.operationStarted = engine_->records().now();
  const RecordedOperation& recorded = connection.recorded.emplace(
      engine_->records(), "monitor", connection.device, connection.operationStarted);
  if (recorded.error()) {
    return Error::wrap("не удалось создать журнал чтения порта: ", *recorded.error());
  }
  connection.operation.kind = "monitor";
  connection.operation.device = connection.device;
  connection.operation.sessionDir = recorded.sessionDir();
  connection.operation.operationDir = recorded.operationDir();
  engine_->event("info", "Открываю порт " + connection.device + " для непрерывного чтения", 1,
                 kOperationSteps);
  return std::nullopt;
}

void App::finishMonitorOperation(serialConnection& connection, const Status& error) {
  if (connection.finished.exchange(true)) return;
  // The monitor counts as closed from here on, even when a driver still hangs in its close.
  connection.claim.reset();
  if (!engine_ || connection.operation.operationDir.empty()) return;
  OperationResult& record = connection.operation;
  record.success = !error;
  if (error) {
    record.summary = kFailedSummary;
    engine_->event("error", std::string(kFailedSummary) + ": " + error->text(), 0, 0);
  } else {
    record.summary = kFinishedSummary;
    engine_->event("success", kFinishedSummary, kOperationSteps, kOperationSteps);
  }
  connection.recorded->finish(record.success, error, record);
  connection.recorded->close([this](const std::string& level, const std::string& message, int step,
                                    int total) { engine_->event(level, message, step, total); },
                             record);
}

Status App::Connect(const std::string& deviceName, std::int64_t baud) {
  const std::string device = trimSpace(deviceName);
  if (device.empty()) return Error("выберите последовательный порт", ErrorKind::kPortMissing);
  if (baud < 1 || baud > kMaxBaudRate) return Error("указана недопустимая скорость порта");

  // Asked first without the connection lock (never two locks at once); the count below closes
  // the gap to a RunOperation that takes the slot right after this test.
  if (engine_ && engine_->guard().holder() == OperationGuard::Work::kDeviceOperation) {
    return Error(kMonitorRefusedDuringOperation);
  }

  auto connection = std::make_shared<serialConnection>();
  connection->device = device;
  connection->baudRate = static_cast<int>(baud);
  {
    // Held from the test for an open monitor to the open itself, so that concurrent calls
    // cannot both open a port, and no operation or archive starts between the test and the
    // open: they close the monitor under this lock first.
    std::lock_guard lock(mu_);
    if (monitorBlockers_ > 0) return Error(kMonitorRefusedDuringOperation);
    if (connection_) return Error("сначала отключите текущий порт", ErrorKind::kPortBusy);
    if (Status started = startMonitorOperation(*connection)) return started;
    if (engine_) {
      // Held while the port is open: no operation of another run starts in the middle.
      const Result<std::string> claimDir = engine_->records().portClaimDir();
      Result<PortClaim> claimed = claimDir
                                      ? claimPort(*claimDir, device, portClaimPurpose("monitor"),
                                                  logTimeStamp(connection->operationStarted))
                                      : Result<PortClaim>(fail(claimDir.error()));
      if (!claimed) {
        finishMonitorOperation(*connection, claimed.error());
        return claimed.error();
      }
      connection->claim = std::move(*claimed);
    }

    SerialMode mode;
    mode.baudRate = connection->baudRate;
    // Asserted lines would reset many boards the moment the monitor opens.
    mode.initialDTR = false;
    mode.initialRTS = false;
    PortOpening opened = openForReading(openPort, device, mode);
    // The record is finished before the lock goes, like every line of the monitor's operation
    // log: once it goes, an operation may take the log over.
    if (opened.openFailed) {
      logError("failed to open " + device + ": " + opened.openFailed->text());
      finishMonitorOperation(*connection, opened.openFailed);
      return Error::wrap("не удалось открыть " + device + ": ", *opened.openFailed);
    }
    if (opened.setupFailed) {
      finishMonitorOperation(*connection, opened.setupFailed);
      return Error::wrap("не удалось настроить " + device + ": ", *opened.setupFailed);
    }
    connection->port = std::move(opened.port);
    connection_ = connection;
    logInfo("connected to " + device + " at " + std::to_string(baud) + " baud");
    if (engine_)
      engine_->event("success", "Порт " + device + " открыт, читаю данные", 3, kOperationSteps);
  }

  // Sent before the reader starts, so that it precedes every data event.
  emitEvent("serial:connection", toJson(ConnectionState{true, device, baud}));
  startTask([this, connection] { readLoop(connection); });
  return std::nullopt;
}

Status App::Disconnect() {
  return disconnect(true);
}

Status App::disconnect(bool emit) {
  std::shared_ptr<serialConnection> connection;
  {
    std::lock_guard lock(mu_);
    connection.swap(connection_);
  }
  return closeConnection(connection, emit);
}

Status App::closeMonitorForWork() {
  std::shared_ptr<serialConnection> connection;
  std::shared_ptr<serialConnection> broken;
  {
    std::lock_guard lock(mu_);
    ++monitorBlockers_;
    connection.swap(connection_);
    broken = broken_;
  }
  Status closed = closeConnection(connection, true);
  // A reader whose port failed may still be finishing its record, whose last step clears the
  // engine's current operation log: the work must not have set its own by then.
  if (!closed && broken && !broken->done.waitFor(readerStopTimeout)) {
    closed = Error("чтение " + broken->device + " не остановилось за 1 с");
  }
  if (closed) reopenMonitor();
  return closed;
}

void App::reopenMonitor() {
  std::lock_guard lock(mu_);
  --monitorBlockers_;
}

Status App::closeConnection(const std::shared_ptr<serialConnection>& connection, bool emit) {
  if (!connection) return std::nullopt;
  const std::string& device = connection->device;
  connection->stop.store(true);

  // A driver may hang in close; the close runs on a task of its own that drops its result in
  // the promise and ends, whether anyone still waits for it or not.
  auto closed = std::make_shared<std::promise<Status>>();
  std::future<Status> closeResult = closed->get_future();
  startTask([connection, closed] { closed->set_value(connection->port->Close()); });

  Status error;
  if (closeResult.wait_for(monitorCloseTimeout) == std::future_status::ready) {
    if (Status closeFailed = closeResult.get()) {
      error = Error::wrap("не удалось закрыть " + device + ": ", *closeFailed);
    }
  } else {
    error = Error("закрытие " + device + " не завершилось за 1 с");
  }
  if (!connection->done.waitFor(readerStopTimeout)) {
    logError("serial reader for " + device + " did not stop within one second");
    if (!error) error = Error("чтение " + device + " не остановилось за 1 с");
  }

  if (error) {
    logError("failed to fully disconnect from " + device + ": " + error->text());
  } else {
    logInfo("disconnected from " + device);
  }
  finishMonitorOperation(*connection, error);
  if (emit) emitEvent("serial:connection", toJson(ConnectionState{}));
  return error;
}

void App::readLoop(const std::shared_ptr<serialConnection>& connection) {
  serialConnection& c = *connection;
  std::vector<char> buffer(kReadBufferBytes);
  utf8StreamDecoder decoder;
  auto deliver = [this](const std::string& text) {
    if (text.empty()) return;
    if (engine_) engine_->records().logExternal("device", text);
    emitEvent("serial:data", text);
  };

  while (!c.stop.load()) {
    auto [count, error] = c.port->Read(buffer.data(), buffer.size());
    if (count > 0) deliver(decoder.Decode(std::string_view(buffer.data(), count)));
    if (!error) continue;
    // After a requested stop the error is only the close we asked for.
    if (c.stop.load()) break;
    logError("serial read from " + c.device + " failed: " + error->text());
    emitEvent("serial:error", "Ошибка чтения " + c.device + ": " + error->text());
    finishBrokenConnection(connection, *error);
    break;
  }

  deliver(decoder.Flush());
  (void)c.port->Close(); // the second close after a disconnect; its result tells nothing new
  c.done.raise();
  std::lock_guard lock(mu_);
  if (broken_ == connection) broken_.reset();
}

void App::finishBrokenConnection(const std::shared_ptr<serialConnection>& connection,
                                 const Error& error) {
  bool wasCurrent = false;
  {
    std::lock_guard lock(mu_);
    if (connection_ == connection) {
      connection_.reset();
      broken_ = connection;
      wasCurrent = true;
    }
  }
  if (wasCurrent) emitEvent("serial:connection", toJson(ConnectionState{}));
  finishMonitorOperation(*connection, error);
}

} // namespace ordelt
