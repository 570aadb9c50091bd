// The application manifest and the version resource of both programs, read
// back from the built files as Windows reads them.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/common/version.h"
#include "platform/win32_text.h"

namespace qfdl {
namespace {

// Looks in the test executable's own folder, so the result does not depend on the current
// directory. Both programs must have been built into that folder.
std::filesystem::path BesideTests(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / name;
}

// The parameter is a program's file name; each TEST_P below runs once for each name given at the
// end of the file.
class BuiltProgram : public ::testing::TestWithParam<const wchar_t*> {
protected:
    std::filesystem::path Program() const { return BesideTests(GetParam()); }

    // The manifest Windows applies at process start: resource type 24, id 1.
    std::string Manifest() const {
        // Mapping the program as data gives access to its resources without running its code or
        // loading the DLLs it needs.
        const HMODULE module =
            LoadLibraryExW(Program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        // An empty result stands for failure, here and when the resource is not found; the test
        // asserts on it.
        if (!module) return {};
        std::string text;
        if (const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
            const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
            // A resource has no terminator, so its length must come from SizeofResource. The text
            // is copied because the pointer is no longer valid after FreeLibrary.
            if (data) text.assign(data, SizeofResource(module, found));
        }
        FreeLibrary(module);
        return text;
    }

    // A string of the version resource's Simplified Chinese block; "<missing>" when absent.
    std::string VersionString(const std::vector<BYTE>& info, const wchar_t* name) const {
        // The block name joins the language, 0804, and the character set, 04b0 (1200, UTF-16),
        // both in hexadecimal.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
        void* value = nullptr;
        UINT length = 0;
        // For strings the length counts characters including the terminator, hence length - 1
        // below. Zero must be caught first, or the subtraction would wrap round to a huge length.
        // The value points into `info`, which has to stay alive until narrow has copied it.
        if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return "<missing>";
        return platform::narrow(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
    }
};

TEST_P(BuiltProgram, ManifestHoldsEverySetting) {
    const std::string manifest = Manifest();
    ASSERT_FALSE(manifest.empty()) << "no manifest in " << Program().string();
    const char* const expected[] = {
        // Visual styles.
        R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
        R"(publicKeyToken="6595b64144ccf1df")",
        R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        // Windows 7, 8, 8.1, 10 and 11.
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
        R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)",
        R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, System</dpiAwareness>)",
        R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
    };
    // This is a plain text search, so the manifest must match in spacing, quotes and attribute
    // order as well. EXPECT lets one run list all the missing settings.
    for (const char* setting : expected) EXPECT_NE(manifest.find(setting), std::string::npos) << "missing " << setting;
    // A UTF-8 code page breaks Chinese text under Wine; the programs use the wide API instead.
    EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
}

TEST_P(BuiltProgram, VersionResourceNamesProductPublisherAndEngineVersion) {
    const std::wstring path = Program().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource in " << Program().string();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    EXPECT_EQ(VersionString(info, L"ProductName"), QFDL_WINDOW_TITLE);
    EXPECT_EQ(VersionString(info, L"CompanyName"), QFDL_PUBLISHER);
    EXPECT_EQ(VersionString(info, L"FileVersion"), std::string(version));
    EXPECT_EQ(VersionString(info, L"ProductVersion"), std::string(version));
    // Comparing with the parameter catches a program built with the other one's resource.
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), platform::narrow(GetParam()));
    EXPECT_NE(VersionString(info, L"FileDescription").find("下载工具"), std::string::npos);

    void* fixed = nullptr;
    UINT length = 0;
    // The path "\\" selects the fixed numeric block instead of a string.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(numbers->dwSignature, 0xFEEF04BDu);
    // Each 32-bit field packs two numbers. Version 1.2.3 is stored as MS 0x00010002 and LS 0x0003
    // in the high word, which gives "1.2.3". The low word of LS is not compared.
    const std::string dotted = std::to_string(HIWORD(numbers->dwFileVersionMS)) + "." +
                               std::to_string(LOWORD(numbers->dwFileVersionMS)) + "." +
                               std::to_string(HIWORD(numbers->dwFileVersionLS));
    EXPECT_EQ(dotted, version);
    EXPECT_EQ(numbers->dwFileType, DWORD(VFT_APP));
}

// Test names may not contain dots or dashes, so the file names cannot serve. Character 4 follows
// "qfdl": '-' in qfdl-cli.exe gives Console, '.' in qfdl.exe gives Dialog.
INSTANTIATE_TEST_SUITE_P(BothPrograms, BuiltProgram, ::testing::Values(L"qfdl.exe", L"qfdl-cli.exe"),
                         [](const auto& info) { return std::string(info.param[4] == L'-' ? "Console" : "Dialog"); });

}  // namespace
}  // namespace qfdl
