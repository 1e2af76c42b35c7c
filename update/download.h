// The firmware download: the image of the connected device's kind, one block
// per 10 ms tick, then the commit and the finish command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/feature_report.h"
#include "update/catalog.h"

namespace tolv {

enum class DownloadState : std::int32_t { Idle = 0, Started = 1, Sending = 2 };

inline constexpr const char* kTextDownloading = "Downloading...";
inline constexpr const char* kMsgUnableToGetInfo = "Unable to Get Info";
// The carried image is not the one the program was built with.
inline constexpr const char* kMsgImageDamaged = "Firmware image damaged, can not update";
inline constexpr const char* kFmtFileSizeMismatch =
    "File size mismatch, Device reports %d file length, aborting download";
inline constexpr const char* kFmtResponseFailure = "Response failure, Device reports %d response";
inline constexpr const char* kFmtProgrammingFailure = "Programming failure, Device reports %d error";
// A block must fit in bytes 5 to 39 of one report, and an empty block would
// never bring the download to an end.
inline constexpr const char* kFmtBadBlockSize = "Block size failure, Device reports %d block size, aborting download";
// Kind 3 is sent in whole blocks only: an image that does not divide into
// them could never be completed.
inline constexpr const char* kFmtBlockSizeMismatch =
    "Block size mismatch, Device reports %d block size, aborting download";

// What the download needs from the main window.
class DownloadWindow {
public:
    virtual ~DownloadWindow() = default;
    // The download has begun: the state line says so.
    virtual void EnterDownloadPhase() = 0;
    virtual void DisableUpdateButton() = 0;
    // position 0 to 100; sent of total bytes of the image.
    virtual void SetProgress(int position, std::uint32_t sent, std::uint32_t total) = 0;
    virtual void StartDownloadTimer() = 0;
    virtual void StopDownloadTimer() = 0;
    virtual void ShowMessage(const std::string& text) = 0;
};

// How the latest download went, from its own exchanges: what the device was
// sent and whether it accepted it, and how it ended. Made afresh by every
// Update FW; the session reads what happened from here, never from the
// window's boxes or timers.
struct DownloadReport {
    bool began = false;                    // Update FW was pressed on a device of a known kind
    bool ended = false;                    // it ended: the finish went out, or a failure stopped it
    std::uint32_t blocksAcknowledged = 0;  // write blocks whose reply said programmed
    std::uint32_t bytesSent = 0;           // image bytes in write blocks that reached the device
    bool blockWritten = false;             // a write block reached the device (its Set went through)
    bool commitSent = false;               // the commit's Set went through
    bool finishSent = false;               // the finish command's Set went through
    std::string failure;                   // the message the window showed; empty: none
};

// The download's record. All zero when the window is made.
struct DownloadRecord {
    std::int32_t blockSize = 0;
    std::int32_t largestImageLength = 0;
    std::int32_t nextOffset = 0;
    DownloadState state = DownloadState::Idle;
    std::vector<std::uint8_t> imageCopy;  // owned by the running download
    std::size_t readPosition = 0;         // index of the next block's first byte in the copy
    std::uint32_t remaining = 0;
    std::uint32_t total = 0;
    DeviceKind deviceKind = kKindNone;
    DownloadReport report;
};

class FirmwareDownload {
public:
    FirmwareDownload(FeatureChannel& channel, DownloadWindow& window) : channel_(channel), window_(window) {}

    // The Update FW button.
    void OnUpdateFw();
    // Timer 8193.
    void OnDownloadTick();

    DownloadRecord& Record() { return record_; }
    const DownloadRecord& Record() const { return record_; }

private:
    void ReleaseImage();
    // Ends the download on a bad block or commit reply: timer first, so no
    // tick runs while the message is open.
    void FailTick(const std::string& message);
    // The download has ended, with failure as its message (empty: none).
    void End(std::string failure);
    // The message for a block or commit reply, empty when it was accepted.
    // exchanged: both the Set and the Get went through; otherwise the buffer
    // still holds the request.
    static std::string JudgeReply(const FeatureReport& reply, bool exchanged);

    FeatureChannel& channel_;
    DownloadWindow& window_;
    DownloadRecord record_;
};

// printf-style formatting of one of the messages above with one %d.
std::string FormatDownloadMessage(const char* format, int value);

}  // namespace tolv
