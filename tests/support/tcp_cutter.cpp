#include "tests/support/tcp_cutter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tolv::test {

TcpCutter::TcpCutter(int serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        throw std::runtime_error(std::string("the relay cannot listen: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("the relay has no pipe");
    thread_ = std::thread([this] { Run(); });
}

TcpCutter::~TcpCutter() {
    stop_.store(true);
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    CloseAll();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpCutter::Open(bool open) {
    {
        std::lock_guard lock(mutex_);
        open_.store(open);
        if (!open) closeNow_ = true;
    }
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
}

void TcpCutter::CutAfter(const std::string& text) {
    std::lock_guard lock(mutex_);
    cutAfter_ = text;
}

void TcpCutter::Stall(bool stalled) {
    stalled_.store(stalled);
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
}

void TcpCutter::StallAfter(const std::string& text) {
    std::lock_guard lock(mutex_);
    stallAfter_ = text;
}

void TcpCutter::CloseAll() {
    for (const Pair& pair : pairs_) {
        ::close(pair.client);
        ::close(pair.server);
    }
    pairs_.clear();
}

void TcpCutter::Run() {
    char buffer[65536];
    while (!stop_.load()) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        // A pair that is silent is not read: what its ends send waits in the
        // kernel, and neither end hears of the other closing.
        std::vector<std::size_t> polled;
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            if (pairs_[i].silent || stalled_.load()) continue;
            polled.push_back(i);
            fds.push_back({pairs_[i].client, POLLIN, 0});
            fds.push_back({pairs_[i].server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents != 0) {
            while (::read(wake_[0], buffer, sizeof buffer) > 0) {
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (closeNow_) {
                closeNow_ = false;
                CloseAll();
                continue;
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (!open_.load()) {
                    // A server that is down: the connection ends before a word.
                    ::close(client);
                } else {
                    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
                    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                        ::close(server);
                        ::close(client);
                    } else {
                        pairs_.push_back({client, server});
                    }
                }
            }
        }
        std::vector<std::size_t> dead;
        // The pairs that were polled: one accepted just now waits for the next poll.
        for (std::size_t k = 0; k < polled.size(); ++k) {
            const std::size_t i = polled[k];
            const pollfd& fromClient = fds[2 + 2 * k];
            const pollfd& fromServer = fds[3 + 2 * k];
            bool gone = false;
            bool cut = false;
            bool silent = false;
            for (const pollfd* from : {&fromClient, &fromServer}) {
                if (gone || silent || from->revents == 0) continue;
                const bool clientSide = from == &fromClient;
                const ssize_t n = ::read(from->fd, buffer, sizeof buffer);
                if (n <= 0) {
                    gone = true;
                    continue;
                }
                const int to = clientSide ? pairs_[i].server : pairs_[i].client;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::write(to, buffer + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) {
                        gone = true;
                        break;
                    }
                    off += w;
                }
                if (clientSide) {
                    std::lock_guard lock(mutex_);
                    if (!cutAfter_.empty() && std::string_view(buffer, static_cast<std::size_t>(n)).find(cutAfter_) !=
                                                  std::string_view::npos) {
                        cut = true;
                    }
                    if (!stallAfter_.empty() &&
                        std::string_view(buffer, static_cast<std::size_t>(n)).find(stallAfter_) !=
                            std::string_view::npos) {
                        silent = true;
                    }
                }
            }
            if (cut) cuts_.fetch_add(1);
            if (silent && !cut && !gone) {
                pairs_[i].silent = true;
                stalls_.fetch_add(1);
            }
            if (gone || cut) dead.push_back(i);
        }
        for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
            ::close(pairs_[*it].client);
            ::close(pairs_[*it].server);
            pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
}

}  // namespace tolv::test
