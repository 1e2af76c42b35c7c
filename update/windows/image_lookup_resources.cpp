// The image lookup on Windows: "BIN" resources of the module this code is
// linked into. The view points into the loaded module and stays valid for
// the life of the process; nothing is copied here.
#include <windows.h>

#include "update/catalog.h"
#include "update/firmware_images.h"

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

struct IdCount {
    int id;
    int count;
};

BOOL CALLBACK CountId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    auto* wanted = reinterpret_cast<IdCount*>(param);
    if (IS_INTRESOURCE(name) && static_cast<int>(reinterpret_cast<ULONG_PTR>(name)) == wanted->id) ++wanted->count;
    return TRUE;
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

std::optional<std::span<const std::uint8_t>> RecordBytes(const CarriedImage& record) {
    return FindImageResource(record.id);
}

// The lookup by ID takes one entry of the resource directory and cannot say
// whether another carries the same ID (an ID changed in the file after the
// build); the directory's own listing can.
int CountImageResources(int imageId) {
    const HMODULE module = OwnModule();
    if (module == nullptr) return 0;
    IdCount wanted{imageId, 0};
    EnumResourceNamesW(module, L"BIN", CountId, reinterpret_cast<LONG_PTR>(&wanted));
    return wanted.count;
}

}  // namespace tolv
