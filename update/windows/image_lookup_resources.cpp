// The image lookup on Windows: "BIN" resources of the module this code is
// linked into. The view points into the loaded module and stays valid for
// the life of the process; nothing is copied here.
#include <windows.h>

#include "update/catalog.h"

namespace tolv {

namespace {

HMODULE OwnModule() {
    HMODULE module = nullptr;
    // The module that holds this function, not merely the process's .exe.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnModule), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> FindImageResource(int imageId) {
    if (imageId <= 0 || imageId > 0xFFFF) return std::nullopt;
    const HMODULE module = OwnModule();
    if (module == nullptr) return std::nullopt;
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(imageId), L"BIN");
    if (info == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, info);
    if (loaded == nullptr) return std::nullopt;
    const void* bytes = LockResource(loaded);
    const DWORD size = SizeofResource(module, info);
    if (bytes == nullptr || size == 0) return std::nullopt;
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
}

}  // namespace tolv
