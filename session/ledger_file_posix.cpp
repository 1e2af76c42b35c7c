#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "session/ledger_file.h"

namespace tolv {

namespace {

Failure SystemError(int code) {
    FailureKind kind = FailureKind::Io;
    if (code == ENOSPC || code == EFBIG || code == EDQUOT) kind = FailureKind::NoSpace;
    if (code == ENOENT || code == ENOTDIR) kind = FailureKind::NotFound;
    return Failure{kind, std::strerror(code)};
}

// Read in pieces of this size: what the ledger keeps of a file does not grow
// with it.
constexpr std::size_t kPiece = 1 << 16;

Status ReadPieces(int fd, const LedgerPiece& piece) {
    char buffer[kPiece];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError(errno);
        if (n == 0 || !piece(std::string_view(buffer, static_cast<std::size_t>(n)))) return {};
        at += n;
    }
}

class PosixLedgerFile final : public LedgerFile {
public:
    PosixLedgerFile(int fd, std::string path, off_t size, bool created)
        : fd_(fd), path_(std::move(path)), size_(size), created_(created) {}
    ~PosixLedgerFile() override { ::close(fd_); }

    Status Read(const LedgerPiece& piece) override { return ReadPieces(fd_, piece); }

    Status Truncate(std::uint64_t size) override {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fsync(fd_) != 0) return SystemError(errno);
        size_ = static_cast<off_t>(size);
        return {};
    }

    Status Append(const std::string& bytes) override {
        if (Status still = StillAtPath(); !still) return still;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const Failure error = SystemError(n < 0 ? errno : ENOSPC);
                // Nothing of a record that did not make it stays behind.
                (void)::ftruncate(fd_, size_);
                return error;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0) {
            const Failure error = SystemError(errno);
            (void)::ftruncate(fd_, size_);
            return error;
        }
        size_ += static_cast<off_t>(bytes.size());
        return {};
    }

    Status StillAtPath() override {
        struct stat mine {
        }, named{};
        if (::fstat(fd_, &mine) != 0) return SystemError(errno);
        if (::stat(path_.c_str(), &named) != 0) {
            if (errno == ENOENT)
                return Failure{FailureKind::NotFound, "it was removed or renamed (its path names nothing now)"};
            return SystemError(errno);
        }
        if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
            return Failure{FailureKind::NotFound, "it was renamed or replaced (its path names another file now)"};
        }
        if (mine.st_size != size_) {
            // The lock keeps stations out, not a program that ignores it.
            return Failure{FailureKind::Invalid, "another program changed it (it is " + std::to_string(mine.st_size) +
                                                     " bytes long where the station's last record ends at byte " +
                                                     std::to_string(size_) + ")"};
        }
        return {};
    }

    Status Reserve(std::uint64_t bytes) override {
        // A file size limit is no full disk: the blocks would be there, the
        // write beyond the limit still fails.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            static_cast<std::uint64_t>(size_) + bytes > static_cast<std::uint64_t>(limit.rlim_cur)) {
            return SystemError(EFBIG);
        }
        // Beyond the end and without moving it: a reader sees the same
        // file, and the appends that follow write into blocks already theirs.
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, size_, static_cast<off_t>(bytes)) == 0) return {};
        if (errno != EOPNOTSUPP && errno != ENOSYS) return SystemError(errno);
        // A file system that cannot reserve (some network ones): its free
        // space is the best we can know.
        struct statvfs fs {};
        if (::fstatvfs(fd_, &fs) != 0) return SystemError(errno);
        if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < bytes) return SystemError(ENOSPC);
        return {};
    }

    void RemoveIfCreated() override {
        if (created_ && StillAtPath()) (void)::unlink(path_.c_str());
        created_ = false;
    }

private:
    const int fd_;
    const std::string path_;
    off_t size_;  // where our last write ended
    bool created_;
};

Status RegularOrMissing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return Failure{FailureKind::Usage, S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file"};
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<LedgerFile>> OpenLedgerFile(const std::string& path) {
    // Looked at before it is opened: opening a device node or a pipe can
    // have effects of its own.
    if (Status regular = RegularOrMissing(path); !regular) return regular.Err();
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return SystemError(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const Failure error =
            errno == EWOULDBLOCK ? Failure{FailureKind::Busy, "another station is writing to it"} : SystemError(errno);
        ::close(fd);
        return error;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const Failure error =
            S_ISREG(st.st_mode) ? SystemError(errno) : Failure{FailureKind::Usage, "it is not a regular file"};
        ::close(fd);
        return error;
    }
    return std::unique_ptr<LedgerFile>(std::make_unique<PosixLedgerFile>(fd, path, st.st_size, created));
}

Status ReadLedgerFile(const std::string& path, const LedgerPiece& piece) {
    if (Status regular = RegularOrMissing(path); !regular) return regular.Err();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError(errno);
    const Status read = ReadPieces(fd, piece);
    ::close(fd);
    return read;
}

}  // namespace tolv
