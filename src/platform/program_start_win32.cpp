#include "platform/program_start.h"

#include <windows.h>
#include <shellapi.h>

#include <system_error>

#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// ERROR_ELEVATION_REQUIRED, which MinGW's headers lack.
constexpr DWORD kElevationRequired = 740;

}  // namespace

StartedProgram start_program(const std::string& application, const std::string& folder) {
    const std::wstring program = widen(application);
    const std::wstring directory = widen(folder);
    // The program's own path as its command line, as the shell gives it.
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                       &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return {static_cast<long>(process.dwProcessId), {}};
    }
    DWORD error = GetLastError();
    // Installers usually ask for administrator rights, which only the shell
    // can obtain (the elevation prompt).
    if (error == kElevationRequired) {
        SHELLEXECUTEINFOW execute{};
        execute.cbSize = sizeof execute;
        execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
        execute.lpVerb = L"open";
        execute.lpFile = program.c_str();
        execute.lpDirectory = directory.c_str();
        execute.nShow = SW_SHOWNORMAL;
        if (ShellExecuteExW(&execute)) {
            const long id = execute.hProcess ? static_cast<long>(GetProcessId(execute.hProcess)) : 0;
            if (execute.hProcess) CloseHandle(execute.hProcess);
            return {id, {}};
        }
        error = GetLastError();
    }
    return {-1, "cannot start " + application + ": " + std::system_category().message(static_cast<int>(error))};
}

}  // namespace qfdl::platform
