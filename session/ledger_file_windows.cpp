/*
 * Keeps a ledger on Windows through a single file handle and relies on the handle's sharing mode
 * where a lock would otherwise be needed. OpenFile does the opening for both entry points:
 * OpenLedgerFile hands the writable handle to a WindowsLedgerFile, which owns it from then on,
 * while ReadLedgerFile closes its read-only handle itself. Reading, cutting and appending all move
 * the handle's one file pointer, so each of them sets it first. Windows error codes become a
 * Failure through SystemError.
 */
#include <windows.h>

#include <utility>

#include "device/windows/win_text.h"
#include "session/ledger_file.h"

namespace tolv {

namespace {

Failure SystemError(DWORD code) {
    FailureKind kind = FailureKind::Io;
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) kind = FailureKind::NoSpace;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = FailureKind::NotFound;
    if (code == ERROR_SHARING_VIOLATION) kind = FailureKind::Busy;
    return Failure{kind, win::SystemMessage(code)};
}

Failure LastError() { return SystemError(::GetLastError()); }

// Rewinds first, because earlier calls may have left the pointer anywhere. A successful read of
// zero bytes is the end of the file. The view given to `piece` points into a buffer that the next
// read overwrites, so it must not be kept.
Status ReadPieces(HANDLE file, const LedgerPiece& piece) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return LastError();
    static constexpr DWORD kPiece = 1 << 16;
    std::string buffer(kPiece, '\0');
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer.data(), kPiece, &n, nullptr)) return LastError();
        if (n == 0 || !piece(std::string_view(buffer.data(), n))) return {};
    }
}

// The folder a file is in, for its disk's free space.
std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return L".";
    // The slash stays: for "C:\a.log" this gives "C:\", while "C:" alone would mean the current
    // folder of that drive.
    return path.substr(0, slash + 1);
}

class WindowsLedgerFile final : public LedgerFile {
public:
    WindowsLedgerFile(HANDLE file, std::wstring path, bool created)
        : file_(file), path_(std::move(path)), created_(created) {}
    ~WindowsLedgerFile() override {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }

    Status Read(const LedgerPiece& piece) override { return ReadPieces(file_, piece); }

    Status Truncate(std::uint64_t size) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size);
        // SetEndOfFile cuts at the file pointer, so a failed seek must stop the chain before it,
        // or the cut would land elsewhere.
        if (!::SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_) ||
            !::FlushFileBuffers(file_)) {
            return LastError();
        }
        return {};
    }

    Status Append(const std::string& bytes) override {
        LARGE_INTEGER zero{}, end{};
        // Moving by zero from the end also returns the file's size in `end`, which is both where
        // the record goes and where a failed one is cut back to.
        if (!::SetFilePointerEx(file_, zero, &end, FILE_END)) return LastError();
        DWORD written = 0;
        const BOOL ok = ::WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        if (!ok || written != bytes.size() || !::FlushFileBuffers(file_)) {
            // Taken before the cleanup below, whose calls can replace the last error. A short
            // write that reports success sets no error, so it is named a full disk: with `end` at
            // 1500 and 200 of 500 bytes written, the file goes back to 1500.
            const Failure error = SystemError(ok && written != bytes.size() ? ERROR_DISK_FULL : ::GetLastError());
            // Nothing of a record that did not make it stays behind.
            (void)::SetFilePointerEx(file_, end, nullptr, FILE_BEGIN);
            (void)::SetEndOfFile(file_);
            return error;
        }
        return {};
    }

    // Opened without sharing deletes or writes: the system refuses to
    // remove, rename or write it while we hold it.
    Status StillAtPath() override { return {}; }

    Status Reserve(std::uint64_t bytes) override {
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(FolderOf(path_).c_str(), &available, nullptr, nullptr)) return LastError();
        if (available.QuadPart < bytes) return SystemError(ERROR_DISK_FULL);
        return {};
    }

    void RemoveIfCreated() override {
        if (!created_) return;
        // The handle has to be closed before the delete, since it was opened without sharing
        // deletes. Marking it invalid keeps the destructor from closing it twice.
        created_ = false;
        ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        (void)::DeleteFileW(path_.c_str());
    }

private:
    HANDLE file_;
    const std::wstring path_;
    bool created_;
};

// Opened without sharing its writes: a second station is refused by the
// system itself, which also keeps the file while we run.
HANDLE OpenFile(const std::wstring& wide, bool write, bool& created, Failure& error) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = Failure{FailureKind::Usage, "it is a folder"};
        return INVALID_HANDLE_VALUE;
    }
    // A reader must share writes, or it could not open a ledger that a station holds for writing.
    // The writer shares only reads, so a second writer gets a sharing violation, reported as Busy.
    const HANDLE file = ::CreateFileW(wide.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                      write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        error = code == ERROR_SHARING_VIOLATION ? Failure{FailureKind::Busy, "another station is writing to it"}
                                                : SystemError(code);
        return INVALID_HANDLE_VALUE;
    }
    // OPEN_ALWAYS says whether the file was there.
    created = write && ::GetLastError() != ERROR_ALREADY_EXISTS;
    // Asked only once `created` is set, as this call may change the last error it is read from.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        error = Failure{FailureKind::Usage, "it is not a regular file"};
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

Result<std::unique_ptr<LedgerFile>> OpenLedgerFile(const std::string& path) {
    const std::wstring wide = win::Widen(path);
    bool created = false;
    Failure error;
    const HANDLE file = OpenFile(wide, true, created, error);
    if (file == INVALID_HANDLE_VALUE) return error;
    return std::unique_ptr<LedgerFile>(std::make_unique<WindowsLedgerFile>(file, wide, created));
}

Status ReadLedgerFile(const std::string& path, const LedgerPiece& piece) {
    bool created = false;
    Failure error;
    const HANDLE file = OpenFile(win::Widen(path), false, created, error);
    if (file == INVALID_HANDLE_VALUE) return error;
    const Status read = ReadPieces(file, piece);
    ::CloseHandle(file);
    return read;
}

}  // namespace tolv
