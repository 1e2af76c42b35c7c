#include "update/download.h"

#include <algorithm>
#include <cstdio>
#include <span>

namespace tolv {

std::string FormatDownloadMessage(const char* format, int value) {
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void FirmwareDownload::ReleaseImage() {
    record_.imageCopy.clear();
    record_.imageCopy.shrink_to_fit();
    record_.readPosition = 0;
}

void FirmwareDownload::OnUpdateFw() {
    const CatalogRow* row = FindCatalogRow(record_.deviceKind);
    if (row == nullptr) return;
    // The program carries an image for every kind of the catalogue: one it
    // cannot find (its ID changed in the file) is damage, said as such, not
    // a download that never starts.
    const auto image = FindImageResource(row->imageId);

    record_.report = DownloadReport{};
    record_.report.began = true;
    ReleaseImage();
    if (image) record_.imageCopy.assign(image->begin(), image->end());
    record_.readPosition = 0;
    record_.remaining = record_.total = static_cast<std::uint32_t>(record_.imageCopy.size());
    record_.state = DownloadState::Started;
    record_.nextOffset = 0;

    std::string failure;
    // A damaged program must not pass its damage on to the device: the copy
    // that would go out is checked against the digests recorded when the
    // program was built, before the device hears of a download.
    if (!image || !ImageIntact(row->imageId, record_.imageCopy)) {
        failure = kMsgImageDamaged;
    } else if (const DeviceInfo info = GetInfoExchange(channel_); !info.valid) {
        failure = kMsgUnableToGetInfo;
    } else {
        record_.blockSize = info.blockSize;
        record_.largestImageLength = info.largestImageLength;
        if (static_cast<std::uint32_t>(record_.largestImageLength) < record_.total) {
            failure = FormatDownloadMessage(kFmtFileSizeMismatch, record_.largestImageLength);
        } else if (record_.blockSize == 0 || record_.blockSize > static_cast<std::int32_t>(kMaxBlockData)) {
            failure = FormatDownloadMessage(kFmtBadBlockSize, record_.blockSize);
        } else if (record_.deviceKind == kKind3 && record_.total % static_cast<std::uint32_t>(record_.blockSize) != 0) {
            failure = FormatDownloadMessage(kFmtBlockSizeMismatch, record_.blockSize);
        }
    }

    // The button goes off before any message box: the box keeps the window
    // running, and a device lost and found while it is open enables the
    // button for its new identification, which must still stand afterwards.
    window_.DisableUpdateButton();
    if (failure.empty()) {
        window_.StartDownloadTimer();
        window_.EnterDownloadPhase();
    } else {
        record_.state = DownloadState::Idle;
        End(failure);
        window_.ShowMessage(failure);
        ReleaseImage();
    }
}

void FirmwareDownload::End(std::string failure) {
    record_.report.ended = true;
    record_.report.failure = std::move(failure);
}

std::string FirmwareDownload::JudgeReply(const FeatureReport& reply, bool exchanged) {
    switch (JudgeBlockReply(reply)) {
        case ReplyVerdict::ResponseFailure:
            return FormatDownloadMessage(kFmtResponseFailure, static_cast<std::int8_t>(reply[1]));
        case ReplyVerdict::ProgrammingFailure:
            return FormatDownloadMessage(kFmtProgrammingFailure, static_cast<std::int8_t>(reply[2]));
        case ReplyVerdict::Accepted: break;
    }
    // The bytes left over from the request can look like an answer (the
    // commit of kinds 2 and 18 carries 0 where the status goes); a failed Set
    // or Get is never a success.
    if (!exchanged) return FormatDownloadMessage(kFmtResponseFailure, 0);
    return {};
}

void FirmwareDownload::FailTick(const std::string& message) {
    record_.state = DownloadState::Idle;
    window_.StopDownloadTimer();
    End(message);
    window_.ShowMessage(message);
    ReleaseImage();
}

void FirmwareDownload::OnDownloadTick() {
    if (record_.state != DownloadState::Started && record_.state != DownloadState::Sending) return;
    // After the finish the state stays Sending; a tick that was already
    // queued when the timer stopped must not send past the image, nor commit
    // and finish a second time.
    if (record_.remaining == 0) return;

    const auto blockSize = static_cast<std::uint32_t>(record_.blockSize);
    if (record_.remaining < blockSize && record_.deviceKind == kKind3) {
        // Cannot happen since the start refuses such images; should it
        // happen, stop rather than tick on for nothing.
        record_.state = DownloadState::Idle;
        window_.StopDownloadTimer();
        End({});
        ReleaseImage();
        return;
    }

    FeatureReport report;
    // Never more than what is left of the image: the rest of a final partial
    // block goes out as zeros.
    const auto rest = std::span<const std::uint8_t>(record_.imageCopy)
                          .subspan(std::min(record_.readPosition, record_.imageCopy.size()));
    PrepareWriteBlock(report, blockSize, static_cast<std::uint32_t>(record_.nextOffset),
                      rest.first(std::min<std::size_t>(blockSize, rest.size())));
    record_.readPosition += blockSize;
    record_.state = DownloadState::Sending;
    const bool sent = channel_.SetFeatureReport(report);
    if (sent) {
        record_.report.blockWritten = true;
        record_.report.bytesSent += static_cast<std::uint32_t>(std::min<std::size_t>(blockSize, rest.size()));
    }

    record_.remaining = record_.remaining > blockSize ? record_.remaining - blockSize : 0;
    record_.nextOffset += record_.blockSize;
    window_.SetProgress(static_cast<int>((record_.total - record_.remaining) * 100u / record_.total),
                        record_.total - record_.remaining, record_.total);

    // A Set that failed never reached the device, and a Get would read back
    // the reply to the block before: the request itself is judged, which
    // ends the download on the block length as status.
    bool exchanged = sent && channel_.GetFeatureReport(report);
    std::string failure = JudgeReply(report, exchanged);
    if (!failure.empty()) {
        FailTick(failure);
        return;
    }
    ++record_.report.blocksAcknowledged;
    if (record_.remaining != 0) return;

    PrepareCommit(report, record_.deviceKind == kKind3 ? static_cast<std::uint8_t>(blockSize & 0xFF) : 0);
    const bool commitSet = channel_.SetFeatureReport(report);
    record_.report.commitSent = commitSet;
    exchanged = commitSet && channel_.GetFeatureReport(report);
    failure = JudgeReply(report, exchanged);
    if (!failure.empty()) {
        FailTick(failure);
        return;
    }

    record_.report.finishSent = FinishExchange(channel_, report);
    window_.StopDownloadTimer();
    End({});
    ReleaseImage();
}

}  // namespace tolv
