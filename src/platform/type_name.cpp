#include "platform/type_name.h"

#include <cstdlib>
#include <cxxabi.h>

namespace qfdl::platform {

// Both toolchains (GCC and MinGW-w64's GCC) follow the Itanium C++ ABI.
std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

std::string current_exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? type_name(*type) : std::string("unknown failure");
}

}  // namespace qfdl::platform
