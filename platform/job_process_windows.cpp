/*
 * Starts worker processes and talks to them over two anonymous pipes, one carrying requests to the
 * worker and one carrying answers back. Starting a worker yields its process handle and this
 * side's pipe ends as plain integers, which the channel functions cast back to handles. The worker
 * finds its own two ends as numbers at the end of its command line. The caller owns all three
 * returned values: channels go to CloseChannel, and the process goes to ReapJobProcess, after
 * KillJobProcess if it must not finish by itself.
 */
#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/job_process.h"
#include "platform/windows_text.h"

namespace {

// Handles meant for one worker are inheritable only while it starts; starting one worker at
// a time keeps them from leaking into another.
std::mutex StartLock;

// One argument quoted so that the C runtime of the worker reads it back unchanged.
std::wstring Quoted(const std::wstring& argument) {
  // Backslashes are held back until the next character is known, since they are special only
  // before a quote: a\"b has one before its quote, so 1 * 2 + 1 = 3 are written and then the
  // quote, while the one in a\b stays single.
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += character;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

}  // namespace

std::optional<JobProcessHandles> StartJobProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                 std::string& error) {
  std::lock_guard guard(StartLock);
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE requestRead = nullptr;
  HANDLE requestWrite = nullptr;
  HANDLE answerRead = nullptr;
  HANDLE answerWrite = nullptr;
  if (!CreatePipe(&requestRead, &requestWrite, &inheritable, 0)) {
    error = SystemMessage(GetLastError());
    return std::nullopt;
  }
  if (!CreatePipe(&answerRead, &answerWrite, &inheritable, 0)) {
    error = SystemMessage(GetLastError());
    CloseHandle(requestRead);
    CloseHandle(requestWrite);
    return std::nullopt;
  }
  // Both ends of each pipe were created inheritable; this side's ends must not be. A worker
  // holding a copy of requestWrite would never see its request pipe close.
  SetHandleInformation(requestWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(answerRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);

  std::wstring commandLine = Quoted(WideFromUtf8(program));
  for (const auto& argument : arguments) commandLine += L" " + Quoted(WideFromUtf8(argument));
  // An inherited handle has the same value in the worker, so the number alone is enough for
  // ChannelFromArgument there.
  commandLine += L" " + std::to_wstring(reinterpret_cast<intptr_t>(requestRead));
  commandLine += L" " + std::to_wstring(reinterpret_cast<intptr_t>(answerWrite));

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, hence the mutable data().
  const bool started = CreateProcessW(WideFromUtf8(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  if (!started) error = program + ": " + SystemMessage(GetLastError());
  // The worker has its own copies by now. Keeping answerWrite open here would stop ReadChannel
  // from ever reporting the end after the worker exits.
  CloseHandle(requestRead);
  CloseHandle(answerWrite);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(requestWrite);
    CloseHandle(answerRead);
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  return JobProcessHandles{reinterpret_cast<intptr_t>(process.hProcess), reinterpret_cast<intptr_t>(requestWrite),
                           reinterpret_cast<intptr_t>(answerRead)};
}

// A pipe may take fewer bytes than offered, so the rest is offered again until none is left; empty
// input succeeds without a write.
bool WriteChannel(ChannelHandle channel, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(channel), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) ||
        written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

int64_t ReadChannel(ChannelHandle channel, char* buffer, size_t capacity) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(channel), buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
    // A broken pipe means that the writing end is closed, an ordinary end of data reported as 0;
    // other failures give -1.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return got;
}

void CloseChannel(ChannelHandle channel) {
  if (channel != -1 && channel != 0) CloseHandle(reinterpret_cast<HANDLE>(channel));
}

void KillJobProcess(intptr_t process) {
  if (process != -1 && process != 0) TerminateProcess(reinterpret_cast<HANDLE>(process), 1);
}

// Waits without limit, then closes the handle, so the value must not be used afterwards.
void ReapJobProcess(intptr_t process) {
  if (process == -1 || process == 0) return;
  WaitForSingleObject(reinterpret_cast<HANDLE>(process), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(process));
}

ChannelHandle ChannelFromArgument(const std::string& text) { return static_cast<ChannelHandle>(std::stoll(text)); }

// A worker of Windows ends when its request pipe closes, which happens when vok ends.
void EndWithStarter() {}

std::string OwnExecutablePath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // Cuts the buffer to the length reported; a failed call reports 0 and gives an empty path.
  path.resize(length);
  return Utf8FromWide(path);
}

unsigned ProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

int64_t OwnProcessId() { return GetCurrentProcessId(); }
