// An Output on a file descriptor (POSIX): buffered, written with write(2),
// and silent once a write has failed, with the errno kept for the end.
#pragma once

#include <array>
#include <ostream>
#include <streambuf>

#include "app/cli/console.h"

namespace tolv::cli {

class FdOutput final : public Output, private std::streambuf {
public:
    // The descriptor stays the caller's; it is not closed here.
    explicit FdOutput(int fd);
    ~FdOutput() override;

    std::ostream& Stream() override { return stream_; }
    int WriteError() const override { return error_; }

private:
    int overflow(int ch) override;
    int sync() override;
    // Writes out what is buffered; false once any write has failed.
    bool Drain();

    const int fd_;
    int error_ = 0;
    std::array<char, 4096> buffer_{};
    std::ostream stream_;
};

}  // namespace tolv::cli
