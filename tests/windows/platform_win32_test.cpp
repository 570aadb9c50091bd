// Text conversion, code pages, configuration folders and SHA-1 on Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/configdir.h"
#include "platform/sha1.h"
#include "platform/win32_text.h"
#include "windows/windows_fixture.h"

namespace qfdl {
namespace {

// Two lowercase digits for each byte, high half first: 0xDA gives digits[13] and digits[10], "da".
// Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(TextWin32, Utf8RoundTripsAndOtherBytesAreReadInTheAnsiCodePage) {
    const std::string utf8 = "青锋录 setup-é.exe";
    EXPECT_EQ(platform::widen(utf8), L"青锋录 setup-é.exe");
    EXPECT_EQ(platform::narrow(platform::widen(utf8)), utf8);
    // The three expected bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(platform::narrow(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
    const std::string ansi = "caf\xE9";                                             // not UTF-8
    // The expected text is converted here with the machine's own ANSI code page, so the test does
    // not depend on which one is set. Length -1 converts the terminator too, and "caf\xE9" with it
    // fits in the 8 places.
    wchar_t expected[8] = {};
    MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, expected, 8);
    EXPECT_EQ(platform::widen(ansi), expected);
}

TEST(CodepageWin32, PathsAreUtf8AndExplicitCodePagesConvert) {
    EXPECT_EQ(platform::default_filesystem_encoding(), "UTF-8");
    platform::Utf8Encoder utf8("utf-8");
    EXPECT_EQ(utf8.encode("青锋录"), "青锋录");

    platform::Utf8Encoder gbk("cp936");
    // Two bytes for each character: D6 D0, then CE C4.
    EXPECT_EQ(gbk.encode("中文"), std::string("\xD6\xD0\xCE\xC4"));
    EXPECT_EQ(gbk.encode("\xF0\x9F\x98\x80"), std::nullopt);  // no emoji in GBK

    platform::Utf8Encoder ascii("ascii");
    EXPECT_EQ(ascii.encode("caf\xC3\xA9"), std::nullopt);
    // C3 A9 is one character in UTF-8, so it becomes one question mark, not two.
    EXPECT_EQ(ascii.encode_lossy("caf\xC3\xA9"), "caf?");

    // The constructor itself must refuse these, so a bad name shows before any text is encoded.
    for (const char* unusable : {"cp65000", "utf-7", "no-such-encoding", "cp99999"})
        EXPECT_THROW(platform::Utf8Encoder{unusable}, std::invalid_argument) << unusable;
}

TEST(Sha1Win32, KnownDigestsAcrossPartBoundaries) {
    EXPECT_EQ(Hex(platform::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    platform::Sha1 million;
    const std::string chunk(1000, 'a');
    // SHA-1 works on 64-byte blocks, and 1000 is 15 blocks plus 40 bytes, so the updates leave
    // partial blocks that must carry over into the next call.
    for (int i = 0; i < 1000; ++i) million.update(chunk);
    EXPECT_EQ(Hex(million.digest()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The tests write to the current user's real AppData entry. SetUp therefore keeps the old value in
// the fields below and TearDown puts it back.
class ConfigDirWin32Test : public testing::ScratchFolder {
protected:
    static constexpr wchar_t kShellFolders[] =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

    void SetUp() override {
        ScratchFolder::SetUp();
        // Opens the key if it exists and creates it otherwise. The handle stays open for
        // SetAppData and is closed in TearDown.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        // Goes in as the buffer's capacity in bytes (2048) and comes back as the size of the
        // stored value.
        DWORD size = sizeof saved_;
        hadValue_ = RegQueryValueExW(key_, L"AppData", nullptr, &savedType_, reinterpret_cast<BYTE*>(saved_), &size) ==
                    ERROR_SUCCESS;
        savedSize_ = size;
    }
    void TearDown() override {
        // The value returns with its own type and byte count, as a plain string and an expandable
        // one are different registry types. The key must still be open here.
        if (hadValue_)
            RegSetValueExW(key_, L"AppData", 0, savedType_, reinterpret_cast<const BYTE*>(saved_), savedSize_);
        else
            RegDeleteValueW(key_, L"AppData");
        RegCloseKey(key_);
        SetEnvironmentVariableW(L"QFDL_TEST_ROOT", nullptr);
        ScratchFolder::TearDown();
    }

    void SetAppData(const std::wstring& value) {
        // The size is in bytes and includes the terminator: "100% sure" has 9 characters, so (9 +
        // 1) * 2 = 20. A failed assertion leaves only this helper, not the calling test.
        ASSERT_EQ(RegSetValueExW(key_, L"AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    HKEY key_ = nullptr;
    bool hadValue_ = false;
    DWORD savedType_ = 0;
    DWORD savedSize_ = 0;
    wchar_t saved_[1024] = {};
};

TEST_F(ConfigDirWin32Test, RegisteredAppDataExpandsOnlySetCapitalReferences) {
    SetEnvironmentVariableW(L"QFDL_TEST_ROOT", root_.wstring().c_str());
    // Only the first reference is replaced. Windows would find the lower-case name too, since its
    // variable names ignore case, but the function must leave it as written, like an unset name or
    // a single percent sign.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"%QFDL_TEST_ROOT%\\漫游", Path() + "\\漫游"},
        {L"%QFDL_UNSET_VARIABLE%\\x", "%QFDL_UNSET_VARIABLE%\\x"},
        {L"%qfdl_test_root%\\x", "%qfdl_test_root%\\x"},
        {L"100% sure", "100% sure"},
    };
    for (const auto& [stored, expected] : cases) {
        SetAppData(stored);
        EXPECT_EQ(platform::registered_app_data_folder(), expected);
    }
}

TEST_F(ConfigDirWin32Test, FoldersWithChineseNames) {
    const std::string folder = Path(L"配置");
    EXPECT_FALSE(platform::is_directory(folder));
    EXPECT_TRUE(platform::make_private_directory(folder));
    // The second call finds the folder already there and must return false.
    EXPECT_FALSE(platform::make_private_directory(folder));
    EXPECT_TRUE(platform::is_directory(folder));
    EXPECT_TRUE(platform::is_readable_and_writable(folder));
    EXPECT_EQ(platform::join_path(folder, "config"), folder + "\\config");
    // A drive root already ends in a separator, so no second one is added.
    EXPECT_EQ(platform::join_path("C:\\", "config"), "C:\\config");

    SetEnvironmentVariableW(L"QFDL_TEST_ROOT", L"目录");
    EXPECT_EQ(platform::environment_variable("QFDL_TEST_ROOT"), "目录");
    EXPECT_EQ(platform::environment_variable("QFDL_UNSET_VARIABLE"), std::nullopt);
    EXPECT_TRUE(platform::user_home_folder().has_value());

    wchar_t program[MAX_PATH] = {};
    // A null module means the running executable, here the test program.
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    EXPECT_EQ(platform::program_folder_fallback(),
              platform::narrow(std::filesystem::path(program).parent_path().wstring()));
}

}  // namespace
}  // namespace qfdl
