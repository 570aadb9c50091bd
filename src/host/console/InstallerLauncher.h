#pragma once
// Starts the downloaded installer, which the engine has verified piece by piece.

#include <ostream>
#include <string>

namespace qfdl {

// Makes `application` executable by its owner and runs it with no arguments,
// the caller's environment and `folder` as its working directory, in a
// session of its own, without waiting for it. Returns its process id, or -1 after writing why to `err`.
long StartInstaller(const std::string& application, const std::string& folder, std::ostream& err);

}  // namespace qfdl
