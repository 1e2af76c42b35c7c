// Diagnostic texts of failing system calls. They are never shown in the
// window; where they go is up to the app (stderr on Linux, the debugger's
// output on Windows).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace tolv {

class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void Write(const std::string& text) = 0;
};

// Discards everything: for callers that have no use for diagnostics.
class NullSink final : public DiagnosticSink {
public:
    void Write(const std::string&) override {}
};

// Keeps every text; tests read them back.
class MemorySink final : public DiagnosticSink {
public:
    void Write(const std::string& text) override;
    std::vector<std::string> Texts() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Writes each text as a line, but a text seen among the last few is dropped:
// the search runs every 100 ms and would otherwise repeat the same failure
// (an interface we may not open, say) ten times a second.
class StreamSink final : public DiagnosticSink {
public:
    // Defined here, so that only a program that writes to a stream carries
    // the iostreams: the Windows window, which does not, is spared some
    // 700 KB of the C++ runtime that they bring along.
    explicit StreamSink(std::ostream& out, std::size_t memory = 16)
        : StreamSink([&out](const std::string& line) { out << line << '\n'
                                                           << std::flush; }, memory) {}
    // For a front end that has to tidy its own output before a line goes out.
    explicit StreamSink(std::function<void(const std::string&)> writeLine, std::size_t memory = 16);
    void Write(const std::string& text) override;

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> writeLine_;
    std::size_t memory_;
    std::deque<std::string> recent_;
};

// prefix + the system's text, trailing white space removed (the prefix alone
// when the system has no text). Returns the text it wrote to the sink.
std::string FormatDiagnostic(const std::string& prefix, const SystemError& error);
std::string ReportError(DiagnosticSink& sink, const std::string& prefix, const SystemError& error);

}  // namespace tolv
