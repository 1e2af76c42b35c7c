// A TCP relay between a client and a server, in the test, that can be told
// to behave as a network does on a bad day: refuse every connection (the
// server is down), cut a connection right after the client sent a given
// statement (the cable pulled mid-transaction: the server saw the
// statement, the client never hears what became of it), or go silent:
// connections stay open, and are taken, but no byte passes (a relay that
// hangs, a path that drops every packet), for a while or for good.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::test {

class TcpCutter {
public:
    // Relays 127.0.0.1:Port() to 127.0.0.1:`serverPort`.
    explicit TcpCutter(int serverPort);
    ~TcpCutter();
    TcpCutter(const TcpCutter&) = delete;
    TcpCutter& operator=(const TcpCutter&) = delete;

    int Port() const { return port_; }
    // false: every connection open now is cut and new ones are refused.
    void Open(bool open);
    // Every connection is cut once the client has sent `text` (after it
    // reached the server), until told another text; empty: never.
    void CutAfter(const std::string& text);
    // Connections cut so far because of CutAfter.
    int Cuts() const { return cuts_.load(); }
    // true: from now on no byte passes on any connection, open or new (new
    // ones are still taken); false: they pass again, what was held first.
    void Stall(bool stalled);
    // A connection goes silent for good, both ways, once the client has
    // sent `text` (after it reached the server: its answer never comes);
    // it stays open. Empty: never.
    void StallAfter(const std::string& text);
    // Connections gone silent so far because of StallAfter.
    int Stalls() const { return stalls_.load(); }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool silent = false;  // StallAfter's: passes nothing ever again
    };
    void Run();
    void CloseAll();

    int serverPort_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> open_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int> cuts_{0};
    std::atomic<int> stalls_{0};
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    std::string cutAfter_;
    std::string stallAfter_;
    bool closeNow_ = false;
    std::vector<Pair> pairs_;
    std::thread thread_;
};

}  // namespace tolv::test
