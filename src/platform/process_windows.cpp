// Child processes on Windows: CreateProcessW without a console window, standard input from NUL,
// standard output and error on one pipe (a file with no name for a child that outlives the
// program), and the child in a job object that ends with it whatever it started.
#include "platform/child_lifetime.hpp"
#include "platform/command_line.hpp"
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"
#include "platform/outliving_children_windows.hpp"
#include "platform/process.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <random>
#include <string>
#include <windows.h>

namespace ordelt {

namespace {

constexpr DWORD kPipeBytes = 64 * 1024;
// What the job ends a child with; wait() reports it as a kill, as a signal would be on POSIX.
constexpr UINT kKilledExitCode = 0xC000013A;

// Closes a handle at the end of a scope unless released.
class HandleOwner {
 public:
  explicit HandleOwner(HANDLE h = nullptr) : h_(h) {}
  ~HandleOwner() { reset(); }
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The program's environment with `extra` added or replacing entries of the same name (names
// are case-insensitive on Windows), sorted as CreateProcessW expects.
std::wstring environmentBlock(const EnvironmentEntries& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // Entries such as "=C:=C:\\dir" keep the current directories of drives; their name is
      // empty before the second "=".
      const std::size_t eq = entry.find(L'=', 1);
      const std::wstring_view name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& [key, value] : extra) {
        if (sameName(toWide(key), name)) replaced = true;
      }
      if (!replaced) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : extra)
    entries.push_back(toWide(key) + L"=" + toWide(value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// A pipe whose reading end allows overlapped reads (an anonymous pipe does not), so that a read
// can wait with a time-out; the writing end is inherited by the child.
Status makePipe(HandleOwner& reader, HandleOwner& writer) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\ordelt-child-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter.fetch_add(1));
  reader.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBytes, kPipeBytes, 0,
      nullptr));
  if (!reader.valid()) return windowsError("pipe", GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writer.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!writer.valid()) return windowsError("pipe", GetLastError());
  return std::nullopt;
}

// How often a read looks at an output file for growth (the child's exit wakes it at once).
constexpr DWORD kOutputFilePollMs = 20;

// The output of a child that must outlive this program: a file in the temporary directory that
// no end of ours can break (a pipe without its reader fails the child's next write, and esptool
// dies of that in the middle of a write). It goes when its last handle closes, however the
// program ends. The child's handle may only append, so its writes always land at the end and
// our reading position stays our own.
Status makeOutputFile(HandleOwner& reader, HandleOwner& writer) {
  const std::string dir = tempDir();
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  std::string path;
  DWORD code = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && code == ERROR_FILE_EXISTS; ++attempt) {
    path = joinPath(dir, "ordelt-output-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random()));
    reader.reset(CreateFileW(toWide(path).c_str(), GENERIC_READ, kShared, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (reader.valid()) break;
    code = GetLastError();
  }
  if (!reader.valid()) return windowsError("open " + path, code);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writer.reset(CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShared, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (!writer.valid()) return windowsError("open " + path, GetLastError());
  return std::nullopt;
}

// What has been appended since the last read; with nothing new, waits for more until the
// time-out, and gives the end once the child has exited and all it wrote has been read. The
// exit is looked at before the last look at the file, so nothing written before it is missed.
// `process` is the child's handle, which stays open until the object goes, so this needs no
// lock.
Result<ProcessRead> readOutputFile(HANDLE file, HANDLE process, char* buffer, std::size_t capacity,
                                   int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
  for (;;) {
    const bool exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    DWORD got = 0;
    if (!ReadFile(file, buffer, wanted, &got, nullptr)) {
      return fail(windowsError("read", GetLastError()));
    }
    if (got > 0) return ProcessRead{got, false};
    if (exited) return ProcessRead{0, true};
    const ULONGLONG now = GetTickCount64();
    if (timeoutMs >= 0 && now >= deadline) return ProcessRead{};
    const DWORD pause =
        timeoutMs < 0 ? kOutputFilePollMs
                      : static_cast<DWORD>(std::min<ULONGLONG>(kOutputFilePollMs, deadline - now));
    WaitForSingleObject(process, pause);
  }
}

} // namespace

struct ChildProcess::Native {
  HANDLE process = nullptr; // guarded by the object's mu_ once the child runs
  HANDLE job = nullptr;
  HANDLE output = nullptr; // the reading end of the pipe or output file; null once closed
  bool fromFile = false;   // the output goes to a file (the child outlives the program)
  HANDLE readDone = nullptr;
  OVERLAPPED pending{};     // a read still under way from an earlier call
  bool reading = false;     // whether `pending` is under way
  std::vector<char> buffer; // where the pending read lands
  std::string carry;        // read, but not yet handed to the caller
  bool killed = false;      // ended by terminate or kill; guarded by mu_

  ~Native() {
    for (HANDLE h : {process, job, output, readDone}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
};

ChildProcess::ChildProcess(int pid, std::unique_ptr<Native> native)
    : pid_(pid), native_(std::move(native)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const EnvironmentEntries& environment) {
  std::wstring line;
  appendQuotedArgument(line, toWide(program));
  for (const std::string& arg : args) {
    line += L' ';
    appendQuotedArgument(line, toWide(arg));
  }
  std::wstring env = environmentBlock(environment);

  HandleOwner reader, writer;
  const bool fromFile = ChildrenOutliveProgram::active();
  if (Status failed = fromFile ? makeOutputFile(reader, writer) : makePipe(reader, writer)) {
    return fail(*failed);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleOwner input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) return fail(windowsError("open NUL", GetLastError()));

  // Ending the job ends every process in it: a grandchild cannot outlive its esptool. Closing
  // its last handle when this program dies ends them too, unless they must outlive it.
  HandleOwner job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(windowsError("start " + program, GetLastError()));
  if (!ChildrenOutliveProgram::active()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // Only the three standard handles are inherited, not every inheritable handle of the program.
  HANDLE inherited[] = {input.get(), writer.get()};
  SIZE_T attributeBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<char> attributeStorage(attributeBytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return fail(windowsError("start " + program, GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writer.get();
  startup.StartupInfo.hStdError = writer.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                          CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                      env.data(), nullptr, &startup.StartupInfo, &info);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return fail(windowsError("start " + program, startError));
  if (!AssignProcessToJobObject(job.get(), info.hProcess)) {
    const DWORD code = GetLastError();
    TerminateProcess(info.hProcess, kKilledExitCode);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return fail(windowsError("start " + program, code));
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  if (ChildrenOutliveProgram::active()) noteOutlivingChild(info.hProcess);

  auto native = std::make_unique<Native>();
  native->process = info.hProcess;
  native->job = job.release();
  native->output = reader.release();
  native->fromFile = fromFile;
  native->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!fromFile) native->buffer.resize(kPipeBytes);
  // The child holds the only writing end now, so the pipe ends when it and its helpers do.
  writer.reset();
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(static_cast<int>(info.dwProcessId), std::move(native)));
}

ChildProcess::~ChildProcess() {
  bool collected;
  {
    std::lock_guard lock(mu_);
    collected = collected_;
  }
  if (!collected) {
    terminate();
    wait();
  }
  closeOutput();
}

Result<ProcessRead> ChildProcess::read(char* buffer, std::size_t capacity, int timeoutMs) {
  Native& n = *native_;
  if (n.output == nullptr) return ProcessRead{0, true};
  if (n.fromFile) return readOutputFile(n.output, n.process, buffer, capacity, timeoutMs);
  if (!n.carry.empty()) {
    const std::size_t handed = std::min(n.carry.size(), capacity);
    std::copy_n(n.carry.data(), handed, buffer);
    n.carry.erase(0, handed);
    return ProcessRead{handed, false};
  }
  if (!n.reading) {
    n.pending = OVERLAPPED{};
    n.pending.hEvent = n.readDone;
    ResetEvent(n.readDone);
    if (!ReadFile(n.output, n.buffer.data(), static_cast<DWORD>(n.buffer.size()), nullptr,
                  &n.pending)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return ProcessRead{0, true};
      if (code != ERROR_IO_PENDING) return fail(windowsError("read", code));
    }
    n.reading = true;
  }
  // A read that outlasts the time-out stays under way for the next call: cancelling it could
  // lose what arrives in the same moment.
  if (WaitForSingleObject(n.readDone, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
      WAIT_OBJECT_0) {
    return ProcessRead{};
  }
  DWORD got = 0;
  const BOOL ok = GetOverlappedResult(n.output, &n.pending, &got, FALSE);
  n.reading = false;
  if (!ok) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return ProcessRead{0, true};
    return fail(windowsError("read", code));
  }
  const std::size_t handed = std::min<std::size_t>(got, capacity);
  std::copy_n(n.buffer.data(), handed, buffer);
  // What does not fit the caller's buffer goes first next time.
  n.carry.assign(n.buffer.data() + handed, got - handed);
  return ProcessRead{handed, false};
}

void ChildProcess::closeOutput() {
  Native& n = *native_;
  if (n.output == nullptr) return;
  if (n.reading) {
    CancelIoEx(n.output, &n.pending);
    DWORD ignored = 0;
    GetOverlappedResult(n.output, &n.pending, &ignored, TRUE);
    n.reading = false;
  }
  CloseHandle(std::exchange(n.output, nullptr));
}

Status ChildProcess::signalLocked(bool wholeGroup) {
  if (collected_) return Error("process already finished");
  native_->killed = true;
  // The child stays in its job and its handle stays open until wait collects it, so neither
  // can reach a stranger.
  if (wholeGroup && TerminateJobObject(native_->job, kKilledExitCode)) return std::nullopt;
  if (TerminateProcess(native_->process, kKilledExitCode)) return std::nullopt;
  native_->killed = false;
  return windowsError("kill", GetLastError());
}

Status ChildProcess::terminate() {
  std::lock_guard lock(mu_);
  return signalLocked(true);
}

bool ChildProcess::hasExited() {
  std::lock_guard lock(mu_);
  return collected_ || WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0;
}

Status ChildProcess::kill() {
  std::lock_guard lock(mu_);
  return signalLocked(false);
}

Status ChildProcess::wait() {
  HANDLE process;
  {
    std::lock_guard lock(mu_);
    if (collected_) return outcome_;
    process = native_->process;
  }
  // The handle stays open until collected below, so terminate and kill from other threads
  // meanwhile still name this child.
  const DWORD waited = WaitForSingleObject(process, INFINITE);
  std::lock_guard lock(mu_);
  collected_ = true;
  if (waited != WAIT_OBJECT_0) {
    outcome_ = windowsError("wait", GetLastError());
    return outcome_;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    outcome_ = windowsError("wait", GetLastError());
    return outcome_;
  }
  if (native_->killed && code == kKilledExitCode) {
    outcome_ = Error("signal: killed");
  } else {
    exitCode_ = static_cast<int>(code);
    outcome_ = code == 0 ? Status() : Error("exit status " + std::to_string(code));
  }
  return outcome_;
}

std::optional<int> ChildProcess::exitCode() {
  std::lock_guard lock(mu_);
  return exitCode_;
}

} // namespace ordelt
