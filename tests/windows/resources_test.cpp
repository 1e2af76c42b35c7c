// Reads the built window programs' resources back with the system's own
// resource calls and checks them field by field: the list of resources and
// their language, the dialog template, the page, the icon, the firmware
// images, the manifest and the version record. The station window's programs
// have the same icon, manifest and version record, and no dialog or page.
//
// usage: win32_resources_tests [gtest options] ARCH=EXE ...   (ARCH: x64, x86)
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <compare>
#include <map>
#include <ostream>
#include <memory>
#include <tuple>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Each ARCH=EXE argument becomes a Program in g_programs, and GoogleTest then makes one instance
// of every ResourcesTest case for each entry. The fixture maps the program as data through
// LoadedModule, without running it, and the tests either compare a resource's bytes whole or walk
// them with Reader. Reader keeps a single position, so the walking tests must read every field in
// layout order, even those they do not check. The version record is the exception: it is read by
// the program's path, not through the fixture's module. The station flag decides which resources
// are expected, while demo changes only the names and the description.
struct Program {
    std::string arch;  // x64 or x86
    std::wstring path;
    bool demo = false;
    bool station = false;  // Tolv_station*.exe

    // The file's name, as its version record gives it.
    std::wstring FileName() const {
        // Built from the flags, not from the path: station and demo together give
        // Tolv_station_demo.exe. The version test expects this as both InternalName and
        // OriginalFilename.
        return std::wstring(station ? L"Tolv_station" : L"Tolv_update") + (demo ? L"_demo" : L"") + L".exe";
    }
};
std::vector<Program> g_programs;

// GoogleTest finds this overload by argument-dependent lookup and prints a parameter as, for
// example, "x64 Tolv_update.exe". The narrowing cast loses nothing, because FileName yields ASCII
// only.
void PrintTo(const Program& program, std::ostream* out) {
    *out << program.arch << " ";
    for (const wchar_t c : program.FileName()) *out << static_cast<char>(c);
}

// The value is 0x0409, so a ResourceKey prints it as 1033.
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// The numbers have gaps, so they are listed and not counted up. Each one names both a BIN resource
// and a file image_ID.bin; an image added to the programs must be added here too, or the exact
// comparison of resources fails.
const std::vector<int> kFirmwareIds = {142, 143, 144, 145, 147, 148, 150, 152};

// A resource name is either a string pointer or a small integer packed into the pointer, so the
// integer case must be ruled out before anything is dereferenced. MAKEINTRESOURCEW(102) gives
// "#102"; the name "BIN" stays "BIN".
std::string PrintableName(LPCWSTR name) {
    if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
    std::string text;
    for (const wchar_t* p = name; *p != 0; ++p) text += static_cast<char>(*p);
    return text;
}

// The defaulted comparison supplies the order std::set needs and the equality EXPECT_EQ needs.
// Type and name compare as text, so "#14" sorts before "#5"; only the order of printing depends on
// that.
struct ResourceKey {
    std::string type;
    std::string name;
    WORD language;
    auto operator<=>(const ResourceKey&) const = default;
};
// Lets a failed set comparison print readable entries, such as #5/#102/1033 for the dialog.
std::ostream& operator<<(std::ostream& out, const ResourceKey& key) {
    return out << key.type << "/" << key.name << "/" << key.language;
}

class LoadedModule {
public:
    // Loading as data runs no code of the program and resolves no imports, so one test process can
    // read both x64 and x86 programs. A failed load leaves a null handle, with which the resource
    // calls would search the test program itself; SetUp therefore asserts on get() before any test
    // body runs.
    explicit LoadedModule(const std::wstring& path)
        : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~LoadedModule() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }

    // The bytes of a resource in US English; empty when there is none.
    std::vector<std::uint8_t> Bytes(LPCWSTR type, LPCWSTR name) const {
        HRSRC info = FindResourceExW(module_, type, name, kEnglishUs);
        if (info == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, info);
        const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
        if (bytes == nullptr) return {};
        // LockResource points into the mapped module, so the bytes are copied out and the result
        // stays valid after the module is freed. Neither the loaded handle nor the lock needs
        // releasing.
        return std::vector<std::uint8_t>(bytes, bytes + SizeofResource(module_, info));
    }

    // Three nested enumerations, by type, then name, then language, end in one insert per
    // resource. The callbacks run before the Enum call returns, so passing pointers to local
    // variables through param is sound.
    std::set<ResourceKey> All() const {
        std::set<ResourceKey> all;
        EnumResourceTypesW(module_, &LoadedModule::OnType, reinterpret_cast<LONG_PTR>(&all));
        return all;
    }

private:
    // Carries the set and the type and name reached so far down to OnLanguage, already in
    // printable form.
    struct Walk {
        std::set<ResourceKey>* all;
        std::string type;
        std::string name;
    };
    static BOOL CALLBACK OnType(HMODULE module, LPWSTR type, LONG_PTR param) {
        Walk walk{reinterpret_cast<std::set<ResourceKey>*>(param), PrintableName(type), {}};
        EnumResourceNamesW(module, type, &LoadedModule::OnName, reinterpret_cast<LONG_PTR>(&walk));
        return TRUE;
    }
    static BOOL CALLBACK OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
        auto* walk = reinterpret_cast<Walk*>(param);
        // Must be set before the languages are enumerated, since OnLanguage takes the name from
        // the same Walk. Each further name of the type overwrites it.
        walk->name = PrintableName(name);
        EnumResourceLanguagesW(module, type, name, &LoadedModule::OnLanguage, param);
        return TRUE;
    }
    static BOOL CALLBACK OnLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
        auto* walk = reinterpret_cast<Walk*>(param);
        walk->all->insert(ResourceKey{walk->type, walk->name, language});
        return TRUE;
    }

    HMODULE module_;
};

// A little-endian reader over a resource's bytes; reading past the end
// yields zeros and sets the flag, so a short resource fails its checks
// instead of the test.
class Reader {
public:
    // Keeps a reference, not a copy: the vector must outlive the Reader, so callers hold the bytes
    // in a named variable first.
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    // At the end the position stays put and the flag, once set, is never cleared, so one check of
    // Overrun after the last read covers all reads before it.
    std::uint8_t U8() { return pos_ < bytes_.size() ? bytes_[pos_++] : (overrun_ = true, 0); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
    std::uint32_t U32() { return U16() | (static_cast<std::uint32_t>(U16()) << 16); }
    std::int16_t S16() { return static_cast<std::int16_t>(U16()); }
    std::wstring Sz() {
        std::wstring text;
        while (true) {
            const wchar_t c = static_cast<wchar_t>(U16());
            // The overrun check ends the loop when the terminator is missing, and drops a last
            // character of which only one byte was there.
            if (c == 0 || overrun_) return text;
            text += c;
        }
    }
    // A name or an ordinal, the ordinals of the predefined classes by name.
    std::wstring SzOrOrd() {
        const std::uint16_t first = U16();
        if (first == 0) return L"";
        if (first == 0xFFFF) {
            // The marker 0xFFFF is followed by one ordinal. One outside the three named here comes
            // back as a number: 0x83 gives "#131".
            const std::uint16_t ordinal = U16();
            switch (ordinal) {
                case 0x80: return L"Button";
                case 0x81: return L"Edit";
                case 0x82: return L"Static";
                default: return L"#" + std::to_wstring(ordinal);
            }
        }
        // The value was neither marker, so it was the string's first character; step back over its
        // two bytes and let Sz read it again.
        pos_ -= 2;
        return Sz();
    }
    // Rounds up to a multiple of four counted from the start of the resource: 30 becomes 32, and
    // 32 stays 32.
    void AlignDword() { pos_ = (pos_ + 3) & ~std::size_t{3}; }
    void Skip(std::size_t n) { pos_ += n; }
    // Skip and AlignDword move the position without setting the flag, hence the second test. A
    // position exactly at the end is a complete read, not an overrun.
    bool Overrun() const { return overrun_ || pos_ > bytes_.size(); }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
    bool overrun_ = false;
};

// For failure messages only: ASCII passes through and each other UTF-16 unit becomes a question
// mark.
std::string Utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

class ResourcesTest : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        module_ = std::make_unique<LoadedModule>(GetParam().path);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // module_ without checking it.
        ASSERT_NE(module_->get(), nullptr)
            << "cannot load " << Utf8(GetParam().path) << " as a data file, error " << GetLastError();
    }
    std::unique_ptr<LoadedModule> module_;
};

TEST_P(ResourcesTest, HoldsExactlyTheListedResourcesAllInUsEnglish) {
    std::set<ResourceKey> expected = {
        {"#14", "#128", kEnglishUs},  // icon group
        {"#24", "#1", kEnglishUs},    // manifest
        {"#16", "#1", kEnglishUs},    // version
    };
    if (!GetParam().station) {
        expected.insert({"#5", "#102", kEnglishUs});   // dialog
        expected.insert({"#23", "#104", kEnglishUs});  // the page
    }
    for (int id : kFirmwareIds) expected.insert({"BIN", "#" + std::to_string(id), kEnglishUs});

    std::set<ResourceKey> icons;
    std::set<ResourceKey> others;
    // The single icon images (type 3) are numbered by the resource compiler, so only their count
    // and language are checked here. The icon group test follows the numbers to the images.
    for (const ResourceKey& key : module_->All()) (key.type == "#3" ? icons : others).insert(key);
    EXPECT_EQ(others, expected);
    EXPECT_EQ(icons.size(), 13u);
    for (const ResourceKey& icon : icons) EXPECT_EQ(icon.language, kEnglishUs) << "icon " << icon.name;
}

// Position and size are in dialog units, as the template stores them, and style is the complete
// value, compared bit for bit.
struct ExpectedControl {
    DWORD id;
    std::wstring windowClass;
    DWORD style;
    std::wstring text;
    short x, y, cx, cy;
};

TEST_P(ResourcesTest, DialogTemplateIsTheMainWindow) {
    if (GetParam().station) GTEST_SKIP() << "the station window has no dialog template";
    const std::vector<std::uint8_t> bytes = module_->Bytes(RT_DIALOG, MAKEINTRESOURCEW(102));
    ASSERT_FALSE(bytes.empty());
    Reader in(bytes);
    EXPECT_EQ(in.U16(), 1) << "dlgVer";
    // An extended template starts with version 1 and this marker, whereas a plain one starts with
    // its style. The layouts differ from here on, so a mismatch ends the test.
    ASSERT_EQ(in.U16(), 0xFFFF) << "not an extended template";
    EXPECT_EQ(in.U32(), 0u) << "help ID";
    EXPECT_EQ(in.U32(), static_cast<DWORD>(WS_EX_APPWINDOW));
    const DWORD style = in.U32();
    EXPECT_EQ(style, static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT |
                                        DS_FIXEDSYS | DS_3DLOOK));
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | DS_CENTER), 0u);
    const std::uint16_t count = in.U16();
    EXPECT_EQ(in.S16(), 0);
    EXPECT_EQ(in.S16(), 0);
    EXPECT_EQ(in.S16(), 301);
    EXPECT_EQ(in.S16(), 167);
    EXPECT_EQ(in.SzOrOrd(), L"") << "menu";
    EXPECT_EQ(in.SzOrOrd(), L"") << "window class";
    EXPECT_EQ(in.Sz(), L"Tolv_update");
    // The font fields follow the caption only because the style includes DS_SETFONT; without it
    // the controls would come next.
    EXPECT_EQ(in.U16(), 8) << "point size";
    EXPECT_EQ(in.U16(), FW_DONTCARE) << "weight";
    EXPECT_EQ(in.U8(), 0) << "italic";
    EXPECT_EQ(in.U8(), DEFAULT_CHARSET);
    EXPECT_EQ(in.Sz(), L"MS Shell Dlg");

    // In the template's own order, because the loop below reads the controls one after another and
    // does not look them up by ID.
    const std::vector<ExpectedControl> expected = {
        {1000, L"msctls_progress32", WS_CHILD | WS_VISIBLE | WS_BORDER, L"", 27, 65, 126, 9},
        {1001, L"Static", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, L"Device Not Found", 27, 20, 132, 11},
        {1002, L"Static", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, L"Waiting...", 27, 42, 135, 12},
        {1003, L"Button", WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP | BS_PUSHBUTTON, L"Update FW", 26, 92, 50,
         14},
    };
    ASSERT_EQ(count, expected.size());
    for (const ExpectedControl& control : expected) {
        SCOPED_TRACE("control " + std::to_string(control.id));
        // Every control record starts on a four-byte boundary, but the strings before it can end
        // on any even offset. Without this step all its fields would be read shifted.
        in.AlignDword();
        EXPECT_EQ(in.U32(), 0u) << "help ID";
        EXPECT_EQ(in.U32(), 0u) << "extended style";
        EXPECT_EQ(in.U32(), control.style);
        EXPECT_EQ(in.S16(), control.x);
        EXPECT_EQ(in.S16(), control.y);
        EXPECT_EQ(in.S16(), control.cx);
        EXPECT_EQ(in.S16(), control.cy);
        EXPECT_EQ(in.U32(), control.id);
        // The system matches class names without regard to case, and
        // windres writes them in capitals.
        EXPECT_EQ(_wcsicmp(in.SzOrOrd().c_str(), control.windowClass.c_str()), 0);
        EXPECT_EQ(in.SzOrOrd(), control.text);
        // The count is read first and then that many bytes are passed over; a count of 0 moves on
        // by just its own two bytes.
        in.Skip(in.U16());  // creation data
    }
    EXPECT_FALSE(in.Overrun());
}

TEST_P(ResourcesTest, PageIsTheAnsiTextWithCrlfLineEnds) {
    if (GetParam().station) GTEST_SKIP() << "the station window has no page";
    const std::vector<std::uint8_t> bytes = module_->Bytes(MAKEINTRESOURCEW(23), MAKEINTRESOURCEW(104));
    const std::string page(bytes.begin(), bytes.end());
    const std::string expected =
        "<html>\r\n"
        "<body id=\"CTolv_updateDlg\" bgcolor=\"LIGHTGREY\" style=\"font-family:MS Shell Dlg;font-size:8\">\r\n"
        "<table width=\"100%\" height=\"100%\">\r\n"
        "<tr height=\"45%\">\r\n"
        "<td align=\"center\" valign=\"bottom\"></td>\r\n"
        "</tr>\r\n"
        "<tr height=\"100%\">\r\n"
        "<td align=\"right\" valign=\"bottom\">\r\n"
        "<button id=\"ButtonOK\" style=\"WIDTH:100\">OK</button>\r\n"
        "</td>\r\n"
        "</tr>\r\n"
        "</table>\r\n"
        "</body>\r\n"
        "</html>\r\n";
    EXPECT_EQ(page, expected);
}

// After the six-byte header come entries of 14 bytes, each ending in the number of the icon
// resource that holds the image, where an .ico file would have an offset.
TEST_P(ResourcesTest, IconGroupHoldsThirteenImages) {
    const std::vector<std::uint8_t> group = module_->Bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(128));
    ASSERT_FALSE(group.empty());
    Reader in(group);
    EXPECT_EQ(in.U16(), 0);
    EXPECT_EQ(in.U16(), 1) << "type icon";
    const std::uint16_t count = in.U16();
    ASSERT_EQ(count, 13);

    // A multiset, so a size and depth stored twice shows up as a difference.
    std::multiset<std::pair<int, int>> seen;  // size in pixels, bits per pixel
    for (int i = 0; i < count; ++i) {
        const int width = in.U8();
        const int height = in.U8();
        in.U8();  // colour count
        in.U8();
        EXPECT_EQ(in.U16(), 1) << "planes";
        const int bits = in.U16();
        const std::uint32_t length = in.U32();
        const std::uint16_t id = in.U16();
        // The directory has one byte for each dimension, so 256 is stored as 0.
        const int size = width == 0 ? 256 : width;
        SCOPED_TRACE("icon image " + std::to_string(size) + " px, " + std::to_string(bits) + " bpp");
        EXPECT_EQ(height == 0 ? 256 : height, size);
        seen.insert({size, bits});

        const std::vector<std::uint8_t> image = module_->Bytes(RT_ICON, MAKEINTRESOURCEW(id));
        ASSERT_EQ(image.size(), length);
        Reader pixels(image);
        if (size == 256) {
            // Stored as PNG: the signature, then IHDR with the size.
            const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
            ASSERT_GE(image.size(), 24u);
            EXPECT_EQ(std::memcmp(image.data(), signature, 8), 0) << "not a PNG";
            EXPECT_EQ(std::memcmp(image.data() + 12, "IHDR", 4), 0);
            // PNG numbers are big-endian, unlike the rest read here: 00 00 01 00 is 256. Width is
            // at offset 16 and height at 20, after the signature, the chunk length and "IHDR",
            // which is why at least 24 bytes are required above.
            const auto be32 = [&](std::size_t at) {
                return (image[at] << 24) | (image[at + 1] << 16) | (image[at + 2] << 8) | image[at + 3];
            };
            EXPECT_EQ(be32(16), 256);
            EXPECT_EQ(be32(20), 256);
        } else {
            // A DIB: its header, twice the height for the AND mask.
            EXPECT_EQ(pixels.U32(), 40u) << "BITMAPINFOHEADER";
            EXPECT_EQ(static_cast<int>(pixels.U32()), size);
            EXPECT_EQ(static_cast<int>(pixels.U32()), 2 * size);
            EXPECT_EQ(pixels.U16(), 1);
            EXPECT_EQ(pixels.U16(), bits);
        }
    }
    // One PNG image plus four sizes in three depths each: 1 + 4 * 3 = 13, the count asserted
    // above.
    std::multiset<std::pair<int, int>> expected = {{256, 32}};
    for (int size : {48, 32, 24, 16}) {
        for (int bits : {4, 8, 32}) expected.insert({size, bits});
    }
    EXPECT_EQ(seen, expected);
}

TEST_P(ResourcesTest, FirmwareImagesAreTheGeneratedOnes) {
    for (int id : kFirmwareIds) {
        SCOPED_TRACE("image " + std::to_string(id));
        const std::vector<std::uint8_t> bytes = module_->Bytes(L"BIN", MAKEINTRESOURCEW(id));
        // The folder is fixed when the test is compiled but read when it runs, so the generated
        // images must still be there.
        std::ifstream file(std::string(TOLV_FIRMWARE_IMAGE_DIR) + "/image_" + std::to_string(id) + ".bin",
                           std::ios::binary);
        ASSERT_TRUE(file) << "cannot read the generator's image file";
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(file)),
                                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.size(), expected.size());
        // Compared as a bool, so a mismatch does not print the image's bytes; the size check
        // before it already reports a difference in length.
        EXPECT_TRUE(bytes == expected);
    }
}

TEST_P(ResourcesTest, ManifestAsksForCommonControls6OnThisProcessor) {
    const std::vector<std::uint8_t> bytes = module_->Bytes(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    const std::string manifest(bytes.begin(), bytes.end());
    // Manifests call the x64 processor amd64, so the command line's name has to be translated.
    const std::string arch = GetParam().arch == "x64" ? "amd64" : "x86";
    // Searched for as plain substrings: the order of the attributes does not matter, but their
    // spelling, quotes and spacing do. The last part omits the opening tag, which may carry a
    // namespace.
    for (const std::string& part : {
             std::string("name=\"Microsoft.Windows.Common-Controls\""),
             std::string("version=\"6.0.0.0\""),
             "processorArchitecture=\"" + arch + "\"",
             std::string("publicKeyToken=\"6595b64144ccf1df\""),
             std::string("language=\"*\""),
             std::string("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
             std::string(">true</dpiAware>"),
         }) {
        EXPECT_NE(manifest.find(part), std::string::npos) << "missing " << part << " in\n" << manifest;
    }
}

TEST_P(ResourcesTest, VersionRecordDescribesTheProgram) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(GetParam().path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(GetParam().path.c_str(), 0, size, info.data()));

    // VerQueryValueW hands out pointers into info, here and below, so the buffer must stay alive
    // and unchanged until the end of the test.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // Four bytes are exactly one pair of language and code page. 0x0409 and 1200, which is 0x04B0,
    // make up the name 040904B0 of the string table queried below.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    const std::wstring file = GetParam().FileName();
    const std::wstring program = GetParam().station ? L"Tolv_station" : L"Tolv_update";
    const std::map<std::wstring, std::wstring> strings = {
        {L"FileDescription", GetParam().demo ? program + L" on simulated devices" : program},
        {L"InternalName", file},
        {L"OriginalFilename", file},
        {L"FileVersion", L"1.0.0.1"},
        {L"ProductVersion", L"1.0.0.1"},
    };
    for (const auto& [key, value] : strings) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), (L"\\StringFileInfo\\040904B0\\" + key).c_str(),
                                   reinterpret_cast<void**>(&text), &length))
            << Utf8(key);
        EXPECT_EQ(std::wstring(text), value) << Utf8(key);
    }
    // These must exist and not be empty; their wording is left open.
    for (const wchar_t* key : {L"CompanyName", L"ProductName", L"LegalCopyright"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), (std::wstring(L"\\StringFileInfo\\040904B0\\") + key).c_str(),
                                   reinterpret_cast<void**>(&text), &length))
            << Utf8(key);
        EXPECT_GT(std::wstring(text).size(), 0u) << Utf8(key);
    }
}

// The generator is evaluated inside InitGoogleTest, not during static initialisation, so it sees
// the list main has filled. The suffixes must be unique, such as x64_station_demo, so the same
// kind of program may be given only once per ARCH.
INSTANTIATE_TEST_SUITE_P(Programs, ResourcesTest, ::testing::ValuesIn(g_programs),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             return info.param.arch + (info.param.station ? "_station" : "") +
                                    (info.param.demo ? "_demo" : "_app");
                         });

}  // namespace

int main(int argc, char** argv) {
    // The programs first: the parameterised tests are made from the list
    // when GoogleTest starts.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        // GoogleTest's own options can contain an equals sign too, as --gtest_filter=NAME does, so
        // they are told apart by their dashes and left for InitGoogleTest.
        if (arg.rfind("--", 0) == 0 || equals == std::string::npos) continue;
        Program program;
        // "ARCH?=EXE": checked when it has been built (the other preset's
        // program, which a lone build of this one does not make).
        const bool optional = equals > 0 && arg[equals - 1] == '?';
        // For "x86?=a.exe" the equals sign is at 4 and the question mark at 3, so the first three
        // characters, "x86", are kept.
        program.arch = arg.substr(0, optional ? equals - 1 : equals);
        const std::string path = arg.substr(equals + 1);
        program.path.assign(path.begin(), path.end());
        // Both flags come from the text of the path, so they choose the expected resources and
        // names without another argument.
        program.demo = path.find("_demo") != std::string::npos;
        program.station = path.find("Tolv_station") != std::string::npos;
        // A missing required program ends the run with 1 before any test starts; a missing
        // optional one is reported and gets no tests.
        if (GetFileAttributesW(program.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::fprintf(stderr, "%s: %s\n", optional ? "not built, not checked" : "no such program", path.c_str());
            if (!optional) return 1;
            continue;
        }
        g_programs.push_back(program);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
