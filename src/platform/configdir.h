#pragma once
// Where the user's settings live, and the folder operations needed to keep
// them. Paths are byte strings in the file system's encoding.

#include <optional>
#include <string>

namespace qfdl::platform {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// `folder` and `name` joined by one separator; `name` alone when `folder` is empty.
std::string join_path(const std::string& folder, const std::string& name);

// The value of the environment variable `name`, or absent when it is unset.
std::optional<std::string> environment_variable(const std::string& name);

// The user's home folder as the system's user database records it, or absent.
std::optional<std::string> user_home_folder();

// The per-user application-data folder the system records outside the
// environment (the shell folder in the Windows registry); absent where there
// is no such record or it cannot be read.
std::optional<std::string> registered_app_data_folder();

// The folder of the running program where the platform falls back to it for
// settings (Windows, when it can be read and written); absent elsewhere.
std::optional<std::string> program_folder_fallback();

bool is_directory(const std::string& path);
bool is_readable_and_writable(const std::string& path);

// Creates the folder `path` (its parent must exist) with access for its owner
// only where the platform has such permissions. False when it could not be
// created, which includes that something of that name already exists.
bool make_private_directory(const std::string& path);

}  // namespace qfdl::platform
