/*
 * Keeps the ledger on POSIX systems through one descriptor that is both the append handle and the
 * lock. OpenLedgerFile opens and locks it, and the PosixLedgerFile it returns owns it until
 * destruction. Append measures the file, writes, then flushes, and cuts back to the measured size
 * when the write or the flush fails. ReadWholeFile uses the same class for reading alone and takes
 * no lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "session/ledger_file.h"

namespace tolv {

namespace {

std::string Why(int error) { return std::strerror(error); }

class PosixLedgerFile final : public LedgerFile {
public:
    // Takes over `fd`; closing it in the destructor also gives up the lock that OpenLedgerFile
    // took.
    explicit PosixLedgerFile(int fd) : fd_(fd) {}
    ~PosixLedgerFile() override { ::close(fd_); }

    bool ReadAll(std::string& bytes, std::string& error) override {
        bytes.clear();
        char buffer[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = Why(errno);
                return false;
            }
            if (n == 0) return true;
            bytes.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

    bool Truncate(std::uint64_t size, std::string& error) override {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fsync(fd_) != 0) {
            error = Why(errno);
            return false;
        }
        return true;
    }

    bool Append(const std::string& bytes, std::string& error) override {
        // The size before the write is the point to cut back to on failure.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            error = Why(errno);
            return false;
        }
        std::size_t done = 0;
        // One write may take fewer bytes than asked: if 200 of 300 go, the next round sends the
        // last 100 from `done` = 200.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so it is reported as a full disk.
                error = Why(n < 0 ? errno : ENOSPC);
                // Nothing of a record that did not make it stays behind.
                (void)::ftruncate(fd_, st.st_size);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0) {
            error = Why(errno);
            (void)::ftruncate(fd_, st.st_size);
            return false;
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<LedgerFile> OpenLedgerFile(const std::string& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return nullptr;
    }
    // O_APPEND puts each write at the file's end; O_CLOEXEC keeps a program started from here from
    // inheriting the descriptor, and the lock with it.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Why(errno);
        return nullptr;
    }
    // With LOCK_NB a lock held elsewhere fails at once instead of waiting for its holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another station is writing to it" : Why(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixLedgerFile>(fd);
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Why(errno);
        return false;
    }
    PosixLedgerFile file(fd);
    return file.ReadAll(bytes, error);
}

}  // namespace tolv
