#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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
        EXPECT_TRUE(
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_));
        SetEnvironmentVariableW(L"QFDL_LOCK_HOLDER", nullptr);
        CloseHandle(process_.hThread);
#else
        child_ = ::fork();
        if (child_ == 0) {
            auto lock = platform::FileLock::try_lock(lock_path);
            report_holding(lock_path, lock.has_value());
            for (;;) ::pause();
        }
#endif
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(lock_path + ".held") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A failed assertion must not leave the holder running: it would keep the
    // test's output open and the test runner waiting for it.
    ~Holder() { kill(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Ends the holder as a crash or a kill would: no code of it runs.
    void kill() {
#ifdef _WIN32
        if (!process_.hProcess) return;
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, INFINITE);
        CloseHandle(process_.hProcess);
        process_.hProcess = nullptr;
#else
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
#endif
    }

    // The holder says whether it got the lock through a file beside it,
    // renamed into place so that it is never read half written.
    static void report_holding(const std::string& lock_path, bool held) {
        std::ofstream(lock_path + ".held.new") << (held ? "held" : "refused");
        fs::rename(lock_path + ".held.new", lock_path + ".held");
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
        // Each test runs as a process of its own, several at a time.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() /
                 ("qfdl-lock-" + std::string(info->name()) + "-" + std::to_string(std::random_device{}()));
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
    Holder::report_holding(lock_path, lock.has_value());
    Sleep(INFINITE);
}
#endif

}  // namespace
}  // namespace qfdl
