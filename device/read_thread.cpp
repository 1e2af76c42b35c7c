#include "device/read_thread.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tolv {

ThreadStarter KeptThreads::Starter() {
    return [this](std::function<void()> body) {
        try {
            std::lock_guard lock(mutex_);
            ++*running_;
            // Shared with the thread, which lowers it as its last act.
            threads_.emplace_back([running = running_, body = std::move(body)] {
                body();
                --*running;
            });
            return true;
        } catch (const std::system_error&) {
            --*running_;
            return false;
        }
    };
}

void KeptThreads::JoinAll() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

CReadThread::CReadThread(HidPlatform& platform, DiagnosticSink& diagnostics, HidHandle readHandle,
                         std::int32_t inputReportLength, std::function<void()> handOver)
    : platform_(platform),
      diagnostics_(diagnostics),
      readHandle_(readHandle),
      // Reads ask for at least 100 bytes; a device whose collection declares
      // no input report would otherwise be read with length 0, which returns
      // at once and would spin.
      readLength_(std::max(kMinReadLength, inputReportLength)),
      handOver_(std::move(handOver)) {}

bool CReadThread::Start(const ThreadStarter& starter) {
    // The thread keeps its monitor alive until it returns; the record lets
    // go of it at the next connection, and whoever started the thread joins
    // it.
    auto self = shared_from_this();
    return starter([self] { self->Run(); });
}

void CReadThread::Run() {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(readLength_));
    while (runFlag_.load()) {
        std::size_t bytesRead = 0;
        if (!platform_.Read(readHandle_, buffer.data(), buffer.size(), bytesRead)) {
            // A read we woke ourselves failed as asked: nothing to report.
            if (!stopped_.load()) ReportError(diagnostics_, "Read Error", platform_.LastError());
            runFlag_ = false;
        }
    }
    handOver_();
}

void CReadThread::Stop() {
    stopped_ = true;
    runFlag_ = false;
    platform_.WakeRead(readHandle_);
}

}  // namespace tolv
