// The ledger's file, as the system keeps it: opened for appending and locked
// against a second station, read whole, cut back, and written with each
// record on the disk before the call returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolv {

class LedgerFile {
public:
    virtual ~LedgerFile() = default;
    // The file's bytes from its start.
    virtual bool ReadAll(std::string& bytes, std::string& error) = 0;
    // Cuts the file back to `size` bytes, on the disk before it returns.
    virtual bool Truncate(std::uint64_t size, std::string& error) = 0;
    // Appends `bytes` in one write and flushes them to the disk. On a short
    // or failed write the file is cut back to where it was, so that no part
    // of a record stays behind.
    virtual bool Append(const std::string& bytes, std::string& error) = 0;
};

// Opens (creating it when missing) the file at `path` for a ledger. Empty
// with `error` set when the folder is missing, the path is a folder or no
// regular file, the file cannot be written, or another station holds it.
std::unique_ptr<LedgerFile> OpenLedgerFile(const std::string& path, std::string& error);

// Reads a file whole, for `ledger verify` and `ledger csv` (no lock, no write).
bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error);

}  // namespace tolv
