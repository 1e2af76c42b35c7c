// The ledger's file, as the system keeps it: opened for appending and locked
// against a second station, read a piece at a time, cut back, and written
// with each record on the disk before the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device/result.h"

namespace tolv {

// Gets the file's bytes in order, a piece at a time; false: enough was read.
using LedgerPiece = std::function<bool(std::string_view bytes)>;

class LedgerChecker;

class LedgerFile {
public:
    virtual ~LedgerFile() = default;
    // The file's bytes from its start, handed to `piece` as they are read.
    virtual Status Read(const LedgerPiece& piece) = 0;
    // Cuts the file back to `size` bytes, on the disk before it returns.
    virtual Status Truncate(std::uint64_t size) = 0;
    // Appends `bytes` in one write and flushes them to the disk. On a short
    // or failed write the file is cut back to where it was, so that no part
    // of a record stays behind. Refused, with nothing written, when the
    // file is no longer the one at its path (see StillAtPath).
    virtual Status Append(const std::string& bytes) = 0;
    // The path still names this file, and the file still ends where our
    // own writes left it: a ledger that was removed, renamed, replaced or
    // written by someone else would take records nobody will read, or
    // records that no longer chain.
    virtual Status StillAtPath() = 0;
    // Takes `bytes` beyond the file's end from the disk now, so that the
    // records that will fill them cannot meet a full disk (or a file size
    // limit) later; an error when there is no room for them.
    virtual Status Reserve(std::uint64_t bytes) = 0;
    // A file this open created, when the ledger cannot be kept after all,
    // is removed (and the file is no longer used): a refused start leaves
    // nothing behind.
    virtual void RemoveIfCreated() = 0;
};

// Opens (creating it when missing) the file at `path` for a ledger. An error
// when the folder is missing, the path is a folder or no regular file, the
// file cannot be written, or another station holds it.
Result<std::unique_ptr<LedgerFile>> OpenLedgerFile(const std::string& path);

// Reads a file a piece at a time, for `ledger verify` and `ledger csv` (no
// lock, no write).
Status ReadLedgerFile(const std::string& path, const LedgerPiece& piece);
// The same through `checker`, to the file's end, or to its first fault
// unless `toTheEnd` (when every line is wanted, as a CSV wants them).
Status ReadLedgerFile(const std::string& path, LedgerChecker& checker, bool toTheEnd);

}  // namespace tolv
