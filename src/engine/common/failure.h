#pragma once
// Failures the engine reports to its user, and the severity scale of every
// error callback.

#include <functional>
#include <stdexcept>
#include <string>

namespace qfdl {

// A failure whose text is meant for the user; callers pass it on unchanged.
class BTFailure : public std::runtime_error {
public:
    explicit BTFailure(const std::string& text) : std::runtime_error(text) {}
};

// The engine is stopping; raised where a stop interrupts work in progress.
class BTShutdown : public BTFailure {
public:
    using BTFailure::BTFailure;
};

// Windows headers define ERROR as a macro; code that includes them must
// #undef it before including this header.
enum class Severity : int { INFO = 0, WARNING = 1, ERROR = 2, CRITICAL = 3 };

using ErrorFunc = std::function<void(Severity, const std::string&)>;

}  // namespace qfdl
