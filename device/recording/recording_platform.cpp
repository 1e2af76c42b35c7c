#include "device/recording/recording_platform.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

namespace tolv::recording {

RecordingFile::RecordingFile(const std::string& path, Header header) : header_(std::move(header)) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return;
    }
    const std::string line = HeaderLine(header_) + "\n";
    // A failed header write leaves the file open, so Ok() stays true and the failure shows only
    // when Flush() is called.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) writeFailed_ = true;
}

RecordingFile::~RecordingFile() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string RecordingFile::MaskPath(const std::string& path) {
    if (!header_.masked || path.empty()) return path;
    std::lock_guard lock(mutex_);
    // emplace adds nothing for a known path, so its first placeholder is returned again. The size
    // is read after the insertion: the third distinct path becomes masked-node-3.
    auto [it, added] = paths_.emplace(path, std::string());
    if (added) it->second = "masked-node-" + std::to_string(paths_.size());
    return it->second;
}

std::string RecordingFile::MaskSerial(const std::string& serial) {
    if (!header_.masked || serial.empty()) return serial;
    std::lock_guard lock(mutex_);
    auto [it, added] = serials_.emplace(serial, std::string());
    if (added) it->second = "masked-serial-" + std::to_string(serials_.size());
    return it->second;
}

namespace {

bool NamePart(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// Replaces `name` where it stands as a whole word: hidraw1 is no part of
// hidraw10.
void ReplaceWord(std::string& text, const std::string& name, const std::string& by) {
    if (name.empty()) return;
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        const std::size_t end = at + name.size();
        const bool whole = (at == 0 || !NamePart(text[at - 1])) && (end == text.size() || !NamePart(text[end]));
        if (!whole) {
            ++at;
            continue;
        }
        text.replace(at, name.size(), by);
        at += by.size();
    }
}

}  // namespace

std::string RecordingFile::MaskText(const std::string& text) {
    if (!header_.masked || text.empty()) return text;
    std::lock_guard lock(mutex_);
    std::string masked = text;
    // Whole paths first: a path holds its node's name.
    for (const auto& [path, placeholder] : paths_) ReplaceWord(masked, path, placeholder);
    for (const auto& [path, placeholder] : paths_) {
        const std::size_t slash = path.find_last_of("/\\");
        if (slash != std::string::npos) ReplaceWord(masked, path.substr(slash + 1), placeholder);
    }
    return masked;
}

void RecordingFile::Write(Entry entry) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return;
    // Stamped under the lock, so the times of several threads are taken in the order their lines
    // are written.
    entry.t = clock_.NowMs();
    std::string text;
    if (entry.call == Call::List) {
        // A search repeats every 100 ms while nothing changes: those repeats
        // are one short line each, and the changes are noted as such.
        Entry bare = entry;
        // With the time cleared, two listings of the same devices give the same key however far
        // apart they come.
        bare.t = 0;
        std::string key = EntryLine(bare);
        if (key == lastListing_) {
            text = "{\"t\":" + std::to_string(entry.t) + ",\"call\":\"list\",\"same\":true}\n";
        } else {
            text = EntryLine(entry) + "\n";
            std::set<std::string> now;
            for (const HidInterfaceInfo& info : entry.interfaces) now.insert(info.path);
            Entry note;
            note.t = entry.t;
            // present_ holds every path ever listed and whether the latest listing had it. If A
            // and B were listed and now B and C are, the full listing is followed by a removed
            // note for A and an arrived note for C.
            for (const auto& [path, present] : present_) {
                if (present && now.count(path) == 0) {
                    note.call = Call::Removed;
                    note.path = path;
                    text += EntryLine(note) + "\n";
                }
            }
            for (const std::string& path : now) {
                const auto it = present_.find(path);
                // The first listing finds what is there; later ones see arrivals.
                if (!lastListing_.empty() && (it == present_.end() || !it->second)) {
                    note.call = Call::Arrived;
                    note.path = path;
                    text += EntryLine(note) + "\n";
                }
            }
            // A path that went away stays in the map as false, so its return is noted as an
            // arrival.
            for (auto& [path, present] : present_) present = now.count(path) != 0;
            for (const std::string& path : now) present_[path] = true;
            // Replaced last, because an empty key is what marks the first listing in the loop
            // above.
            lastListing_ = std::move(key);
        }
    } else {
        text = EntryLine(entry) + "\n";
    }
    // Every line reaches the file as it is written: a program may end
    // without running its destructors, and a crash is worth its recording.
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
        // The caller is not told; the flag stays set until Flush() reports it, and later lines are
        // still tried.
        writeFailed_ = true;
    }
}

bool RecordingFile::Flush() {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return false;
    if (std::fflush(file_) != 0) writeFailed_ = true;
    if (writeFailed_ && error_.empty())
        error_ = std::string("the recording could not be written: ") + std::strerror(errno);
    return !writeFailed_;
}

RecordingPlatform::RecordingPlatform(HidPlatform& inner, std::shared_ptr<RecordingFile> file)
    : PlatformDecorator(inner), file_(std::move(file)) {}

std::int64_t RecordingPlatform::Number(HidHandle h) {
    // A failed open is -1 and a handle never opened through this platform is 0; real numbers start
    // at 1, so neither can be mistaken for one.
    if (h == kFailedOpen) return -1;
    std::lock_guard lock(mutex_);
    const auto it = numbers_.find(h);
    return it != numbers_.end() ? it->second : 0;
}

void RecordingPlatform::Outcome(Entry& e, bool ok) {
    e.ok = ok;
    // Reading the last error leaves it in place for the caller, who asks next.
    if (!ok) e.error = Masked(inner_.LastError());
}

SystemError RecordingPlatform::Masked(SystemError error) {
    error.text = file_->MaskText(error.text);
    return error;
}

std::vector<HidInterfaceInfo> RecordingPlatform::ListInterfaces() {
    std::vector<HidInterfaceInfo> list = inner_.ListInterfaces();
    Entry e;
    e.call = Call::List;
    e.interfaces = list;
    for (HidInterfaceInfo& info : e.interfaces) {
        info.path = file_->MaskPath(info.path);
        info.serial = file_->MaskSerial(info.serial);
    }
    // Masked once every path of the listing has its placeholder.
    for (HidInterfaceInfo& info : e.interfaces) {
        if (info.detailError) info.detailError = Masked(*info.detailError);
    }
    file_->Write(std::move(e));
    return list;
}

HidHandle RecordingPlatform::Open(const std::string& path) {
    const HidHandle h = inner_.Open(path);
    Entry e;
    e.call = Call::Open;
    e.path = file_->MaskPath(path);
    if (IsOpenHandle(h)) {
        std::lock_guard lock(mutex_);
        e.handle = nextNumber_++;
        numbers_[h] = e.handle;
        woken_.erase(h);  // a value the system gave out again: a new handle
    } else {
        e.handle = -1;
        e.ok = false;
        e.error = Masked(inner_.LastError());
    }
    file_->Write(std::move(e));
    return h;
}

bool RecordingPlatform::GetAttributes(HidHandle h, HidAttributes& a) {
    const bool ok = inner_.GetAttributes(h, a);
    Entry e;
    e.call = Call::Attributes;
    e.handle = Number(h);
    Outcome(e, ok);
    e.attributes = a;
    file_->Write(std::move(e));
    return ok;
}

bool RecordingPlatform::GetCaps(HidHandle h, HidCaps& c) {
    const bool ok = inner_.GetCaps(h, c);
    Entry e;
    e.call = Call::Caps;
    e.handle = Number(h);
    Outcome(e, ok);
    e.caps = c;
    file_->Write(std::move(e));
    return ok;
}

bool RecordingPlatform::SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) {
    Entry e;
    e.call = Call::Set;
    e.handle = Number(h);
    // Copied before the call, so a refused report is still recorded with the bytes that were sent.
    e.data.assign(d, d + n);
    const bool ok = inner_.SetFeature(h, d, n);
    Outcome(e, ok);
    file_->Write(std::move(e));
    return ok;
}

bool RecordingPlatform::GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) {
    const bool ok = inner_.GetFeature(h, d, n);
    Entry e;
    e.call = Call::Get;
    e.handle = Number(h);
    e.length = n;
    Outcome(e, ok);
    // After a failure the buffer holds no reply, so only the length asked for is kept.
    if (ok) e.data.assign(d, d + n);
    file_->Write(std::move(e));
    return ok;
}

bool RecordingPlatform::Read(HidHandle h, std::uint8_t* b, std::size_t n, std::size_t& got) {
    // Numbered before the call: the handle may be closed while the read blocks.
    const std::int64_t number = Number(h);
    const bool ok = inner_.Read(h, b, n, got);
    if (!ok) {
        std::lock_guard lock(mutex_);
        if (woken_.count(h) != 0) return false;
    }
    Entry e;
    e.call = Call::Read;
    e.handle = number;
    e.length = n;
    Outcome(e, ok);
    if (ok) e.data.assign(b, b + std::min(got, n));
    file_->Write(std::move(e));
    return ok;
}

void RecordingPlatform::WakeRead(HidHandle h) {
    {
        std::lock_guard lock(mutex_);
        woken_.insert(h);
    }
    inner_.WakeRead(h);
}

void RecordingPlatform::Close(HidHandle h) {
    Entry e;
    e.call = Call::Close;
    // The number stays with the handle until an open reuses its value: a
    // monitor may start its read on it just after the close.
    e.handle = Number(h);
    // Written before the close: a read the close wakes returns after it.
    file_->Write(std::move(e));
    inner_.Close(h);
}

}  // namespace tolv::recording
