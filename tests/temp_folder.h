#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends (POSIX tests).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qfdl::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "qfdl-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;  // empty when the folder could not be made
};

}  // namespace qfdl::test
