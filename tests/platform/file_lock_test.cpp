#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qfdl {
namespace {

namespace fs = std::filesystem;

// A process other than this one that takes the lock and keeps it until it is
// killed, as a copy of the tool that is downloading.
class Holder {
public:
    explicit Holder(const std::string& lock_path) {
#ifdef _WIN32
        // This program again, running only the holder test below.
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=FileLock.HolderChild";
        SetEnvironmentVariableW(L"QFDL_LOCK_HOLDER", fs::path(lock_path).wstring().c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &process_));
        SetEnvironmentVariableW(L"QFDL_LOCK_HOLDER", nullptr);
        CloseHandle(process_.hThread);
#else
        child_ = ::fork();
        if (child_ == 0) {
            auto lock = platform::FileLock::try_lock(lock_path);
            std::ofstream(lock_path + ".held") << (lock ? "held" : "refused");
            for (;;) ::pause();
        }
#endif
        // The holder reports through a file beside the lock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(lock_path + ".held") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Ends the holder as a crash or a kill would: no code of it runs.
    void kill() {
#ifdef _WIN32
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, INFINITE);
        CloseHandle(process_.hProcess);
#else
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
#endif
    }

private:
#ifdef _WIN32
    PROCESS_INFORMATION process_{};
#else
    pid_t child_ = -1;
#endif
};

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("qfdl-lock-" + std::to_string(std::rand()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        lock_path = (folder / "setup.exe.lock").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    std::string lock_path;
};

TEST_F(FileLockTest, OneHolderAtATimeUntilItLetsGo) {
    auto first = platform::FileLock::try_lock(lock_path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::FileLock::try_lock(lock_path));
    platform::FileLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(platform::FileLock::try_lock(lock_path));
    { platform::FileLock released = std::move(moved); }
    EXPECT_TRUE(platform::FileLock::try_lock(lock_path));
}

TEST_F(FileLockTest, AKilledHolderLeavesNoStaleLock) {
    Holder holder(lock_path);
    std::ifstream report(lock_path + ".held");
    std::string said;
    report >> said;
    ASSERT_EQ(said, "held");
    EXPECT_FALSE(platform::FileLock::try_lock(lock_path));
    holder.kill();
    EXPECT_TRUE(platform::FileLock::try_lock(lock_path));
}

TEST_F(FileLockTest, AFolderThatCannotHoldTheLockIsAFailure) {
    EXPECT_THROW(platform::FileLock::try_lock((folder / "missing" / "x.lock").string()), std::system_error);
}

#ifdef _WIN32
// Runs only as the holder started by the test above.
TEST(FileLock, HolderChild) {
    const wchar_t* path = _wgetenv(L"QFDL_LOCK_HOLDER");
    if (!path) GTEST_SKIP() << "started by AKilledHolderLeavesNoStaleLock only";
    const std::string lock_path = fs::path(path).string();
    auto lock = platform::FileLock::try_lock(lock_path);
    std::ofstream(fs::path(std::wstring(path) + L".held")) << (lock ? "held" : "refused");
    Sleep(INFINITE);
}
#endif

}  // namespace
}  // namespace qfdl
