/*
 * Sinks that store or forward diagnostic texts under a lock, and the helpers that build a text and
 * hand it to one.
 */
#include "device/diagnostics.h"

#include <algorithm>

namespace tolv {

void MemorySink::Write(const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
}

std::vector<std::string> MemorySink::Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

StreamSink::StreamSink(std::function<void(const std::string&)> writeLine, std::size_t memory)
    : writeLine_(std::move(writeLine)), memory_(memory) {}

void StreamSink::Write(const std::string& text) {
    std::lock_guard lock(mutex_);
    // A repeat does not renew its place: with a memory of 16, the 17th different text pushes out
    // the first, which would then be written again.
    if (std::find(recent_.begin(), recent_.end(), text) != recent_.end()) return;
    recent_.push_back(text);
    if (recent_.size() > memory_) recent_.pop_front();
    writeLine_(text);
}

std::string FormatDiagnostic(const std::string& prefix, const SystemError& error) {
    std::string text = prefix + error.text;
    // The prefix is trimmed too: "CreateFile: " with no system text gives "CreateFile:".
    const auto end = text.find_last_not_of(" \t\r\n\v\f");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string ReportError(DiagnosticSink& sink, const std::string& prefix, const SystemError& error) {
    std::string text = FormatDiagnostic(prefix, error);
    sink.Write(text);
    return text;
}

}  // namespace tolv
