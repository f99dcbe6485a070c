// Starting the player on Windows, with a pipe to its standard input.
//
// Every handle this process makes is non-inheritable. For the one
// CreateProcess call the pipe's reading end and a handle on the null device
// are made inheritable and named in the child's handle list, so the child
// gets exactly those two even when another thread starts a program at the
// same moment; both are closed here right after the start.

#include <windows.h>

#include <climits>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32/text_win32.h"

namespace platform {
namespace {

using win32::SystemMessage;
using win32::Utf8ToWide;
using win32::WideToUtf8;

// An environment variable; "" when it is unset or empty.
std::wstring Env(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return {};
  value.resize(got);
  return value;
}

// Splits a list on ';', dropping empty entries; a quoted part of an entry
// may hold ';' (Windows writes "C:\a;b" for such a directory in the path).
std::vector<std::wstring> SplitList(const std::wstring& list) {
  std::vector<std::wstring> parts;
  std::wstring part;
  bool quoted = false;
  for (wchar_t c : list) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::vector<std::wstring> ExecutableExtensions() {
  std::vector<std::wstring> exts;
  for (std::wstring ext : SplitList(Env(L"PATHEXT"))) {
    for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (ext.front() != L'.') ext.insert(ext.begin(), L'.');
    exts.push_back(ext);
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// True when the last element of `path` has an extension of its own.
bool HasExtension(const std::wstring& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    wchar_t c = path[i - 1];
    if (c == L'.') return true;
    if (IsSeparator(c) || c == L':') return false;
  }
  return false;
}

// `file` as it stands when it already has an extension, then with each
// executable extension appended; "" when none of them is a file.
std::wstring FindExecutable(const std::wstring& file, const std::vector<std::wstring>& exts) {
  if (HasExtension(file) && IsFile(file)) return file;
  for (const std::wstring& ext : exts) {
    std::wstring candidate = file + ext;
    if (IsFile(candidate)) return candidate;
  }
  return {};
}

std::wstring JoinPath(const std::wstring& dir, const std::wstring& file) {
  if (dir.empty()) return file;
  if (IsSeparator(dir.back()) || dir.back() == L':') return dir + file;
  return dir + L"\\" + file;
}

// Appends `arg` to a command line so that the child's runtime
// (CommandLineToArgvW rules) reads it back unchanged: quoted when it is
// empty or holds a blank or a quote; backslashes are doubled only where a
// quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// PipeWriter

struct PipeWriter::Impl {
  HANDLE handle = nullptr;  // nullptr once closed
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWriter::~PipeWriter() {
  if (impl_) CloseIfOpen(impl_->handle);
}

Error PipeWriter::Write(std::span<const std::uint8_t> data) {
  if (impl_->handle == nullptr) return Error("write |1: file already closed");
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  // A blocking pipe write returns when the reader has taken it all; loop
  // anyway for writes beyond one call's 32-bit length.
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000UL : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(impl_->handle, next, chunk, &written, nullptr)) {
      // ERROR_NO_DATA / ERROR_BROKEN_PIPE: the player has gone. That, like
      // any other failure, is reported and ends nothing.
      return Error("write |1: " + SystemMessage(GetLastError()));
    }
    next += written;
    left -= written;
  }
  return {};
}

Error PipeWriter::Close() {
  if (impl_->handle == nullptr) return Error("close |1: file already closed");
  HANDLE handle = impl_->handle;
  impl_->handle = nullptr;
  if (!CloseHandle(handle)) return Error("close |1: " + SystemMessage(GetLastError()));
  return {};
}

// ---------------------------------------------------------------------------
// Lookup

Result<std::string> LookPath(const std::string& name) {
  Result<std::string> result;
  const std::wstring file = Utf8ToWide(name);
  const std::vector<std::wstring> exts = ExecutableExtensions();

  if (name.find_first_of(":\\/") != std::string::npos) {
    // A path of its own: no search.
    std::wstring found = FindExecutable(file, exts);
    if (found.empty()) {
      result.err = Error("exec: \"" + name + "\": file does not exist");
      return result;
    }
    result.value = WideToUtf8(found);
    return result;
  }

  // The current directory first, as cmd.exe does, then the search path.
  std::wstring found = FindExecutable(file, exts);
  if (found.empty()) {
    for (const std::wstring& dir : SplitList(Env(L"path"))) {
      found = FindExecutable(JoinPath(dir, file), exts);
      if (!found.empty()) break;
    }
  }
  if (found.empty()) {
    result.err = Error("exec: \"" + name + "\": executable file not found in %PATH%");
    return result;
  }
  result.value = WideToUtf8(found);
  return result;
}

// ---------------------------------------------------------------------------
// Command

struct Command::Impl {
  HANDLE pipeRead = nullptr;  // the child's standard input, until Start
  bool pipeMade = false;
  bool started = false;

  ~Impl() { CloseIfOpen(pipeRead); }
};

Command::Command(std::string name, std::vector<std::string> args)
    : name_(std::move(name)), args_(std::move(args)), impl_(std::make_unique<Impl>()) {
  auto found = LookPath(name_);
  path_ = found.err ? std::string() : found.value;
  lookupErr_ = found.err;
}

Command::~Command() = default;

Result<std::shared_ptr<PipeWriter>> Command::StdinPipe() {
  Result<std::shared_ptr<PipeWriter>> result;
  if (impl_->started) {
    result.err = Error("exec: StdinPipe after process started");
    return result;
  }
  if (impl_->pipeMade) {
    result.err = Error("exec: Stdin already set");
    return result;
  }
  // Both ends non-inheritable; Start lends the reading end to the child.
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
    result.err = Error("pipe: " + SystemMessage(GetLastError()));
    return result;
  }
  impl_->pipeRead = readEnd;
  impl_->pipeMade = true;
  auto writer = std::make_unique<PipeWriter::Impl>();
  writer->handle = writeEnd;
  result.value = std::make_shared<PipeWriter>(std::move(writer));
  return result;
}

namespace {

// Serialises the moments in which a handle of this process is inheritable,
// for systems where the child's handle list is not honoured.
std::mutex& InheritLock() {
  static std::mutex* lock = new std::mutex();  // never destroyed
  return *lock;
}

}  // namespace

Error Command::Start() {
  if (impl_->started) return Error("exec: already started");
  impl_->started = true;
  if (lookupErr_) {
    CloseIfOpen(impl_->pipeRead);
    return lookupErr_;
  }
  auto startError = [this](DWORD code) {
    return Error("fork/exec " + path_ + ": " + SystemMessage(code));
  };

  std::wstring application = Utf8ToWide(path_);
  std::wstring commandLine;
  AppendQuoted(commandLine, Utf8ToWide(name_));
  for (const std::string& arg : args_) AppendQuoted(commandLine, Utf8ToWide(arg));

  std::lock_guard<std::mutex> lock(InheritLock());

  SECURITY_ATTRIBUTES inheritable;
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    CloseIfOpen(impl_->pipeRead);
    return startError(code);
  }
  // Without StdinPipe the child reads the null device.
  HANDLE input = impl_->pipeRead != nullptr ? impl_->pipeRead : nul;
  if (input != nul && !SetHandleInformation(input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD code = GetLastError();
    CloseIfOpen(nul);
    CloseIfOpen(impl_->pipeRead);
    return startError(code);
  }

  HANDLE inherited[2] = {input, nul};
  DWORD inheritedCount = input == nul ? 1 : 2;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listStorage(listSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  bool haveList = listSize > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &listSize);
  if (haveList && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                             inherited, inheritedCount * sizeof(HANDLE), nullptr,
                                             nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    haveList = false;
  }

  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = haveList ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = nul;
  startup.StartupInfo.hStdError = nul;
  startup.lpAttributeList = haveList ? attributes : nullptr;

  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  // No console flags: the child shares ours. Environment and working
  // directory are inherited (null arguments).
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                flags, nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD code = started ? 0 : GetLastError();

  if (haveList) DeleteProcThreadAttributeList(attributes);
  CloseIfOpen(nul);
  CloseIfOpen(impl_->pipeRead);
  if (!started) return startError(code);
  // The player is neither waited for nor stopped.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace platform
