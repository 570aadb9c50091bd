// The resources compiled into qfdl.exe: dialog template 102, strings 103 to
// 105 and icon 128, read back from the program as Windows loads them.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/win32_text.h"
#include "resource.h"

namespace qfdl {
namespace {

// Reads a DLGTEMPLATEEX and its items in order.
class TemplateReader {
public:
    // Keeps a pointer into the data and no length. The caller has to read the fields in the order
    // and number the format gives, while the resource stays loaded.
    explicit TemplateReader(const BYTE* data) : at_(data) {}

    template <typename T>
    T Next() {
        // Copied instead of read through a cast, because a field after a string need not lie on
        // the alignment of its type.
        T value;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    // A name or an ordinal; ordinals come back as "#number", none as "".
    std::wstring NameOrOrdinal() {
        // The first word decides the form: 0 is an empty name, 0xFFFF says that an ordinal
        // follows, and anything else is already the first character of a zero-terminated string.
        // The words FFFF 0080 come back as "#128".
        const auto first = Next<WORD>();
        if (first == 0) return L"";
        if (first == 0xFFFF) return L"#" + std::to_wstring(Next<WORD>());
        std::wstring text(1, static_cast<wchar_t>(first));
        while (const auto c = Next<WORD>()) text += static_cast<wchar_t>(c);
        return text;
    }
    // Measures from the start of the resource, not from address zero. With bytes 4, offset 30
    // moves on to 32, while 32 stays where it is.
    void AlignTo(const BYTE* start, std::size_t bytes) {
        while ((at_ - start) % bytes != 0) ++at_;
    }
    const BYTE* At() const { return at_; }

private:
    const BYTE* at_;
};

// One dialog item as the template stores it. Position and size are in dialog units, not pixels,
// and windowClass is either a lower-case name or an ordinal such as "#128".
struct Control {
    DWORD id;
    std::wstring windowClass;
    std::wstring text;
    short x, y, cx, cy;
    DWORD style;
    // Compares member by member, so a difference in any one field fails the control.
    bool operator==(const Control&) const = default;
};

// Maps qfdl.exe as data for each test, so its resources are read without starting it. Pointers
// from Resource lead into this mapping and are good only until TearDown frees it.
class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::wstring program = std::filesystem::path(self).parent_path() / L"qfdl.exe";
        module_ = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "qfdl.exe beside the tests";
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }

    // Returns null when the program has no such resource. The caller frees nothing: the memory
    // belongs to the loaded module.
    const BYTE* Resource(const wchar_t* type, int id) {
        const HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        return found ? static_cast<const BYTE*>(LockResource(LoadResource(module_, found))) : nullptr;
    }

    HMODULE module_ = nullptr;
};

// Reads the template field by field in stored order. Fields that are not compared must still be
// read with their right size, or everything after them would shift.
TEST_F(ProgramResources, DownloadDialogTemplate) {
    const BYTE* start = Resource(RT_DIALOG, IDD_DOWNLOAD);
    ASSERT_NE(start, nullptr);
    TemplateReader read(start);
    EXPECT_EQ(read.Next<WORD>(), 1);  // extended template
    // This mark in the second word sets the extended template apart from the older DLGTEMPLATE,
    // which begins with its style.
    EXPECT_EQ(read.Next<WORD>(), 0xFFFF);
    read.Next<DWORD>();  // help id
    EXPECT_EQ(read.Next<DWORD>(), DWORD(WS_EX_APPWINDOW));
    EXPECT_EQ(read.Next<DWORD>(), 0x90C000C8u);  // popup, visible, caption, modal frame, set font, fixed sys
    // The number of controls stands before the dialog's position and size, long before the
    // controls themselves, so it is kept for the loop.
    const WORD count = read.Next<WORD>();
    EXPECT_EQ(read.Next<short>(), 0);
    EXPECT_EQ(read.Next<short>(), 0);
    EXPECT_EQ(read.Next<short>(), 251);
    EXPECT_EQ(read.Next<short>(), 119);
    EXPECT_EQ(read.NameOrOrdinal(), L"");  // no menu
    EXPECT_EQ(read.NameOrOrdinal(), L"");  // the standard dialog class
    EXPECT_EQ(read.NameOrOrdinal(), L"青岚游戏下载");
    EXPECT_EQ(read.Next<WORD>(), 9);  // points
    EXPECT_EQ(read.Next<WORD>(), 0);  // weight
    EXPECT_EQ(read.Next<BYTE>(), 0);  // italic
    EXPECT_EQ(read.Next<BYTE>(), 1);  // character set
    EXPECT_EQ(read.NameOrOrdinal(), L"MS Shell Dlg");

    std::vector<Control> controls;
    for (WORD i = 0; i < count; ++i) {
        // Each item begins on a four-byte boundary, but the strings before it can end between two.
        // Without this step the next fields would be read from the padding.
        read.AlignTo(start, 4);
        Control c{};
        read.Next<DWORD>();  // help id
        EXPECT_EQ(read.Next<DWORD>(), 0u) << "extended style of control " << i;
        c.style = read.Next<DWORD>();
        c.x = read.Next<short>();
        c.y = read.Next<short>();
        c.cx = read.Next<short>();
        c.cy = read.Next<short>();
        c.id = read.Next<DWORD>();
        c.windowClass = read.NameOrOrdinal();
        // Class names are not case-sensitive; the resource compiler writes them in capitals.
        std::transform(c.windowClass.begin(), c.windowClass.end(), c.windowClass.begin(), towlower);
        c.text = read.NameOrOrdinal();
        read.Next<WORD>();  // no creation data
        controls.push_back(c);
    }
    const DWORD shown = WS_CHILD | WS_VISIBLE;
    const DWORD label = shown | WS_GROUP | SS_LEFT;
    // The order counts, since the lists are compared by index and the tab order follows the
    // template. The ordinals are the system classes: 128 is a button, 129 an edit field and 130 a
    // static text. The id 0xFFFFFFFF is -1, usual for labels that no code addresses.
    const std::vector<Control> expected = {
        {IDOK, L"#128", L"取消", 100, 96, 50, 16, shown | BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDC_FILE_INFO, L"#130", L"", 45, 8, 199, 12, label},
        {IDC_PROGRESS, L"msctls_progress32", L"", 7, 44, 237, 21, shown | WS_BORDER | PBS_SMOOTH},
        {IDC_STATUS_TEXT, L"#130", L"", 7, 74, 237, 15, label},
        {IDC_FOLDER, L"#129", L"", 47, 23, 197, 14, shown | WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL},
        {0xFFFFFFFF, L"#130", L"下载目录：", 7, 25, 35, 8, label},
        {0xFFFFFFFF, L"#130", L"文件信息：", 7, 6, 35, 8, label},
    };
    // Stops the test when the numbers differ, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Control& c = controls[i];
        EXPECT_TRUE(c == expected[i]) << "control " << i << ": id " << c.id << ", class "
                                      << platform::narrow(c.windowClass) << ", text " << platform::narrow(c.text)
                                      << ", at " << c.x << "," << c.y << ", size " << c.cx << "x" << c.cy << ", style "
                                      << std::hex << c.style;
    }
}

TEST_F(ProgramResources, StringTable) {
    const auto text = [this](UINT id) {
        const wchar_t* found = nullptr;
        // With a buffer size of 0, LoadStringW copies nothing and stores a pointer to the string
        // inside the resource. That text need not end with a zero, so the returned length sets its
        // end. A length of 0 gives "<missing>".
        const int length = LoadStringW(module_, id, reinterpret_cast<wchar_t*>(&found), 0);
        return length > 0 ? platform::narrow(std::wstring_view(found, static_cast<std::size_t>(length))) : "<missing>";
    };
    EXPECT_EQ(text(IDS_SOCKET_INIT_FAILED), "Windows 套接字初始化失败。");
    EXPECT_EQ(text(IDS_SOURCE_URL), QFDL_SOURCE_URL);
    EXPECT_EQ(text(IDS_WINDOW_TITLE), QFDL_WINDOW_TITLE);
}

// The group resource is only a directory: three header words, then one 14-byte entry per image.
// Each entry ends with the id of the RT_ICON resource that contains the picture.
TEST_F(ProgramResources, IconHasThreeSizesAtThreeDepths) {
    const BYTE* group = Resource(RT_GROUP_ICON, IDI_MAIN);
    ASSERT_NE(group, nullptr);
    TemplateReader read(group);
    read.Next<WORD>();
    EXPECT_EQ(read.Next<WORD>(), 1);  // icons
    const WORD count = read.Next<WORD>();
    std::set<std::pair<int, int>> images;
    for (WORD i = 0; i < count; ++i) {
        const int width = read.Next<BYTE>();
        const int height = read.Next<BYTE>();
        // The colour count and a reserved byte, then the planes. Like the image size further down,
        // they are read only to keep the place.
        read.Next<BYTE>();
        read.Next<BYTE>();
        read.Next<WORD>();
        const int depth = read.Next<WORD>();
        read.Next<DWORD>();
        const WORD id = read.Next<WORD>();
        EXPECT_EQ(width, height);
        // An entry in the directory does not prove that its image is there, so each id is looked
        // up too.
        EXPECT_NE(Resource(RT_ICON, id), nullptr);
        images.emplace(width, depth);
    }
    EXPECT_EQ(images, (std::set<std::pair<int, int>>{
                          {16, 4}, {16, 8}, {16, 24}, {32, 4}, {32, 8}, {32, 24}, {48, 4}, {48, 8}, {48, 24}}));
    // The set would hide a repeated image. Nine entries for nine different pairs mean that none
    // occurs twice.
    EXPECT_EQ(count, 9);
}

}  // namespace
}  // namespace qfdl
