// Child processes on Windows: CreateProcessW with a command line quoted so that the child's
// CommandLineToArgvW (and the C runtime) gives back exactly the arguments; no window; standard
// input from NUL; standard output and standard error on one pipe. The child starts suspended
// and joins a job object before it runs, so that it and everything it starts can be ended at
// once.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/common/line_splitter.h"
#include "platform/process.h"
#include "platform/win/command_line.h"
#include "platform/win/win32.h"

namespace velmarin::platform {

const base::Error ErrLineTooLong = base::Error::Sentinel("linha de saída maior que 1 MiB");

namespace {

using win::UniqueHandle;

constexpr DWORD kChunk = 64 * 1024;
// The exit code of a child ended by terminate() or by its context.
constexpr UINT kTerminatedExitCode = 1;

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment block with the extra entries in place of same-named ones (names
// compare without regard to case, as Windows does), ready for CREATE_UNICODE_ENVIRONMENT.
std::wstring childEnvironment(const std::vector<EnvVar>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const EnvVar& e : extra) {
    std::wstring name = win::widen(e.name);
    std::erase_if(added, [&](const auto& entry) { return sameName(entry.first, name); });
    added.emplace_back(std::move(name), win::widen(e.value));
  }
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* entry = current; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Entries such as "=C:=C:\dir" (per-drive folders) have a name that begins with '='.
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = std::ranges::any_of(added, [&](const auto& a) { return sameName(a.first, name); });
    if (!replaced) block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : added) block.append(name).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The reading end of the child's output: a named pipe opened for overlapped reads, so that a
// read can be abandoned when closeOutput() asks. The writing end is inheritable.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

base::Result<OutputPipe> makeOutputPipe() {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\velmarin-saida-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount64());
  OutputPipe p;
  p.read.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kChunk, kChunk, 0, nullptr));
  if (!p.read.valid()) return base::fail(win::lastError());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!p.write.valid()) return base::fail(win::lastError());
  return p;
}

// The null device, inheritable: the child's standard input, and its standard error when
// that is thrown away.
base::Result<UniqueHandle> openNul() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return base::fail(win::lastError());
  return nul;
}

// Limits what the child inherits to the handles it is given, so that two children started at
// the same time never hold each other's pipes open.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  [[nodiscard]] base::Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return base::fail(win::lastError());
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return base::fail(win::lastError());
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

}  // namespace

struct Process::Impl {
  std::string program;
  UniqueHandle process;
  UniqueHandle job;  // empty when the child could not join one: then only the child is ended
  UniqueHandle out;  // reading end of the output pipe
  UniqueHandle readDone{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle closeRequested{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  // Reading side (one reader at a time).
  detail::LineSplitter lines;
  bool closing = false;

  base::Context parent = base::Context::Background();
  base::Context watch = base::Context::Background();  // done when the child ends or parent is cancelled
  std::thread watcher;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      terminate();
      WaitForSingleObject(process.get(), INFINITE);
    }
    watch.cancel();
    if (watcher.joinable()) watcher.join();
  }

  void terminate() {
    if (job.valid()) {
      TerminateJobObject(job.get(), kTerminatedExitCode);
    } else {
      TerminateProcess(process.get(), kTerminatedExitCode);
    }
  }

  // Ends the child (and what it started) once the caller's context is cancelled. Windows has
  // no polite request that a windowless console tool would hear, so the end is immediate.
  void watchCancellation() {
    while (!watch.wait_for(std::chrono::hours(24))) {
    }
    if (parent.done()) terminate();
  }

  // Reads once into the lines; ends them when every writer has gone or closeOutput() found
  // nothing more to read.
  base::Result<> fill() {
    if (closing) {
      DWORD available = 0;
      if (!PeekNamedPipe(out.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        lines.end();
        return {};
      }
    }
    char* at = lines.room(kChunk);
    OVERLAPPED ov{};
    ov.hEvent = readDone.get();
    ResetEvent(readDone.get());
    DWORD got = 0;
    BOOL ok = ReadFile(out.get(), at, kChunk, &got, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (err == ERROR_IO_PENDING) {
      // Once closing, the pipe holds data, so the read completes without waiting for more.
      HANDLE waits[] = {readDone.get(), closeRequested.get()};
      if (WaitForMultipleObjects(closing ? 1 : 2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // From here on only what is already in the pipe is read.
        closing = true;
        CancelIoEx(out.get(), &ov);
      }
      ok = GetOverlappedResult(out.get(), &ov, &got, TRUE);
      err = ok ? ERROR_SUCCESS : GetLastError();
    }
    lines.commit(got);
    if (err == ERROR_BROKEN_PIPE) {
      lines.end();
    } else if (err != ERROR_SUCCESS && err != ERROR_OPERATION_ABORTED && err != ERROR_MORE_DATA) {
      return base::fail(win::systemError("ler a saída de " + program, err));
    }
    return {};
  }

  base::Result<std::optional<std::string>> readLine() {
    return lines.next([this] { return fill(); });
  }

  base::Result<int> wait() {
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
      return base::fail(win::lastError("aguardar " + program));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return base::fail(win::lastError("aguardar " + program));
    watch.cancel();
    return static_cast<int>(code);
  }
};

base::Result<Process> Process::Start(const Command& cmd) {
  if (auto err = cmd.ctx.err()) return base::fail(*err);
  const std::string what = "iniciar " + cmd.program;

  auto impl = std::make_unique<Impl>();
  impl->program = cmd.program;
  if (!impl->readDone.valid() || !impl->closeRequested.valid()) return base::fail(win::lastError(what));
  auto pipe = makeOutputPipe();
  if (!pipe) return base::fail(base::wrap(what, pipe.error()));
  impl->out = std::move(pipe->read);
  auto nul = openNul();
  if (!nul) return base::fail(base::wrap(what, nul.error()));

  InheritList inherit({nul->get(), pipe->write.get()});
  auto attributes = inherit.build();
  if (!attributes) return base::fail(base::wrap(what, attributes.error()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul->get();
  si.StartupInfo.hStdOutput = pipe->write.get();
  si.StartupInfo.hStdError = cmd.errors == StdErr::Discarded ? nul->get() : pipe->write.get();
  si.lpAttributeList = *attributes;

  std::wstring application = win::widen(cmd.program);
  std::wstring commandLine = win::QuoteCommandLine(cmd.program, cmd.args);
  std::wstring environment = childEnvironment(cmd.env);
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                      nullptr, &si.StartupInfo, &pi)) {
    return base::fail(win::lastError(what));
  }
  impl->process.reset(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  // Only the child may hold the writing end now, so reading ends when the child (and what it
  // started) has gone.
  pipe->write.reset();

  impl->job.reset(CreateJobObjectW(nullptr, nullptr));
  if (impl->job.valid() && !AssignProcessToJobObject(impl->job.get(), impl->process.get())) impl->job.reset();
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    base::Error err = win::lastError(what);
    impl->terminate();
    return base::fail(err);
  }

  impl->parent = cmd.ctx;
  impl->watch = cmd.ctx.withCancel();
  Impl* self = impl.get();
  impl->watcher = std::thread([self] { self->watchCancellation(); });
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

base::Result<std::optional<std::string>> Process::readLine() { return impl_->readLine(); }

base::Result<int> Process::wait() { return impl_->wait(); }

void Process::closeOutput() { SetEvent(impl_->closeRequested.get()); }

void Process::terminate() { impl_->terminate(); }

}  // namespace velmarin::platform
