#pragma once
// A scratch folder with a Chinese name for each test, removed afterwards.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32_text.h"

namespace qfdl::testing {

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::filesystem::temp_directory_path() /
                (L"qfdl 测试 " + platform::widen(info->name()) + L" " + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The engine's form of a path in the folder: UTF-8 bytes.
    std::string Path(const std::wstring& name = L"") const {
        return platform::narrow((name.empty() ? root_ : root_ / name).wstring());
    }

    std::filesystem::path root_;
};

}  // namespace qfdl::testing
