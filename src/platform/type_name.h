#pragma once
// Readable names of C++ types for failure reports ("std::runtime_error"
// rather than the compiler's mangled form).

#include <string>
#include <typeinfo>

namespace qfdl::platform {

// The demangled name, or the compiler's own when it cannot be demangled.
std::string type_name(const std::type_info& type);

// The name of the exception being handled, from inside a catch (...) that
// cannot name its type; "unknown failure" when the runtime cannot tell.
std::string current_exception_type_name();

}  // namespace qfdl::platform
