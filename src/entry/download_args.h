#pragma once
// The engine argument list the entry builds from the host's three texts.

#include "engine/common/value.h"

#include <string>

namespace qfdl {

// "--url" url "--save_as" file, then the arguments packed in `option` (none
// when it is malformed or empty), then, unless "--minport" is among them, a
// random range of 201 listening ports from 7000..30000 as integers. The first
// "--timeout", an older name, becomes "--socket_timeout".
List build_download_args(const std::string& url, const std::string& file, const std::string& option);

}  // namespace qfdl
