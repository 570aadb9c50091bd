#include "platform/web_mark.h"

namespace qfdl::platform {

// No such mark exists here.
bool mark_from_internet(const std::string&, const std::string&, std::string&) { return true; }

}  // namespace qfdl::platform
