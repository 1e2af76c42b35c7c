/*
 * Keeps the ledger on Windows through one handle whose share mode does the locking. OpenFile
 * serves both ways in: for writing, where it creates a missing file and refuses a second writer,
 * and for reading an existing one. WindowsLedgerFile owns the handle, and its methods share one
 * file pointer, so each places the pointer before it reads, writes or cuts. Append goes back to
 * the former end when the write or the flush fails.
 */
#include <windows.h>

#include "device/windows/win_text.h"
#include "session/ledger_file.h"

namespace tolv {

namespace {

std::string Why(DWORD code) { return win::SystemMessage(code); }

class WindowsLedgerFile final : public LedgerFile {
public:
    explicit WindowsLedgerFile(HANDLE file) : file_(file) {}
    ~WindowsLedgerFile() override { ::CloseHandle(file_); }

    bool ReadAll(std::string& bytes, std::string& error) override {
        bytes.clear();
        // An earlier Append or Truncate leaves the pointer elsewhere, so reading has to go back to
        // byte 0 first.
        LARGE_INTEGER start{};
        if (!::SetFilePointerEx(file_, start, nullptr, FILE_BEGIN)) {
            error = Why(::GetLastError());
            return false;
        }
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file_, buffer, sizeof buffer, &n, nullptr)) {
                error = Why(::GetLastError());
                return false;
            }
            if (n == 0) return true;
            bytes.append(buffer, n);
        }
    }

    bool Truncate(std::uint64_t size, std::string& error) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size);
        // SetEndOfFile cuts at the pointer, so the pointer must be moved to `size` before it.
        if (!::SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_) ||
            !::FlushFileBuffers(file_)) {
            error = Why(::GetLastError());
            return false;
        }
        return true;
    }

    bool Append(const std::string& bytes, std::string& error) override {
        LARGE_INTEGER zero{}, end{};
        // Moving zero bytes from the end gives the file's size in `end`, which is where a failed
        // record is cut back to.
        if (!::SetFilePointerEx(file_, zero, &end, FILE_END)) {
            error = Why(::GetLastError());
            return false;
        }
        DWORD written = 0;
        const BOOL ok = ::WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        if (!ok || written != bytes.size() || !::FlushFileBuffers(file_)) {
            // The error is read before the calls below, which can replace it. A write that
            // succeeded but came out short leaves no error code of its own, so it is reported as a
            // full disk.
            error = Why(ok && written != bytes.size() ? ERROR_DISK_FULL : ::GetLastError());
            // Nothing of a record that did not make it stays behind.
            (void)::SetFilePointerEx(file_, end, nullptr, FILE_BEGIN);
            (void)::SetEndOfFile(file_);
            return false;
        }
        return true;
    }

private:
    HANDLE file_;
};

// Opened without sharing its writes: a second station is refused by the
// system itself, which also keeps the file while we run.
HANDLE OpenFile(const std::string& path, bool write, std::string& error) {
    const std::wstring wide = win::Widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "it is a folder";
        return INVALID_HANDLE_VALUE;
    }
    // The writer shares reading only, so a second writer gets ERROR_SHARING_VIOLATION while a
    // reader can still open the file. The reader has to share writing as well, or its open would
    // fail while a station holds the file.
    const HANDLE file =
        ::CreateFileW(wide.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                      write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        error = code == ERROR_SHARING_VIOLATION ? "another station is writing to it" : Why(code);
        return INVALID_HANDLE_VALUE;
    }
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        error = "it is not a regular file";
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

std::unique_ptr<LedgerFile> OpenLedgerFile(const std::string& path, std::string& error) {
    const HANDLE file = OpenFile(path, true, error);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsLedgerFile>(file);
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    const HANDLE file = OpenFile(path, false, error);
    if (file == INVALID_HANDLE_VALUE) return false;
    WindowsLedgerFile reader(file);
    return reader.ReadAll(bytes, error);
}

}  // namespace tolv
