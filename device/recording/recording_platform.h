// Writes every call a program makes on its HID platform to a recording (see
// recording_format.h), passing each on unchanged, so that what a device did
// in the field can be played back in a test.
//
// Masked (the default a person gets): node paths and serial numbers become
// placeholders, "masked-node-1", "masked-serial-1", ... numbered in the order
// they first appear, the same text for the same value throughout the file.
// A replay needs only that they stay apart; a bug report then names no
// user's device.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "device/clock.h"
#include "device/platform_decorator.h"
#include "device/recording/recording_format.h"

namespace tolv::recording {

// The file being written; shared by every platform that records into it
// (there is one per run) and by the program that must close it at the end.
class RecordingFile {
public:
    // Opens (truncates) path and writes the header; error() says why not.
    RecordingFile(const std::string& path, Header header);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    bool Ok() const { return file_ != nullptr; }
    const std::string& Error() const { return error_; }
    bool Masked() const { return header_.masked; }

    // Stamps the time and writes the line; what masking and handle numbers
    // need is kept under the same lock so lines and numbers agree.
    void Write(Entry entry);
    std::string MaskPath(const std::string& path);
    std::string MaskSerial(const std::string& serial);
    // A system's error text with every node it names (by its path, or by the
    // node's own name as the kernel backend says it: "hidraw3 now belongs to
    // ...") replaced by that node's placeholder.
    std::string MaskText(const std::string& text);
    // Flushes; false (with Error()) when something could not be written.
    // Lines of calls that return later are still written.
    bool Flush();

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string error_;
    Header header_;
    SteadyClock clock_;
    std::map<std::string, std::string> paths_, serials_;
    std::string lastListing_;
    std::map<std::string, bool> present_;
    bool writeFailed_ = false;
};

class RecordingPlatform final : public PlatformDecorator {
public:
    RecordingPlatform(HidPlatform& inner, std::shared_ptr<RecordingFile> file);

    std::vector<HidInterfaceInfo> ListInterfaces() override;
    HidHandle Open(const std::string& path) override;
    bool GetAttributes(HidHandle h, HidAttributes& a) override;
    bool GetCaps(HidHandle h, HidCaps& c) override;
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override;
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override;
    bool Read(HidHandle h, std::uint8_t* b, std::size_t n, std::size_t& got) override;
    void WakeRead(HidHandle h) override;
    void Close(HidHandle h) override;

private:
    std::int64_t Number(HidHandle h);
    void Outcome(Entry& e, bool ok);
    SystemError Masked(SystemError error);

    std::shared_ptr<RecordingFile> file_;
    std::mutex mutex_;
    std::map<HidHandle, std::int64_t> numbers_;
    // Handles whose reads were woken: such a read ends by the program's
    // doing, not the device's, and is left out of the recording as a read
    // still blocked at the end, which is how a replay plays it.
    std::set<HidHandle> woken_;
    std::int64_t nextNumber_ = 1;
};

}  // namespace tolv::recording
