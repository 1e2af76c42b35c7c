#include "app/cli/fd_output.h"

#include <unistd.h>

#include <cerrno>

namespace tolv::cli {

FdOutput::FdOutput(int fd) : fd_(fd), stream_(this) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

FdOutput::~FdOutput() { Drain(); }

bool FdOutput::Drain() {
    const char* from = pbase();
    const char* const end = pptr();
    // Once a write failed the rest is dropped: a closed pipe or a full disk
    // would only fail again, and the command has a device to finish.
    while (error_ == 0 && from < end) {
        const ssize_t n = ::write(fd_, from, static_cast<std::size_t>(end - from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            break;
        }
        from += n;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
}

int FdOutput::overflow(int ch) {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

int FdOutput::sync() { return Drain() ? 0 : -1; }

}  // namespace tolv::cli
