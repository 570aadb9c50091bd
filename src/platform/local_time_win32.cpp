/*
 * Formats the current local time through strftime; the text is empty when the conversion fails or
 * the result outgrows the buffer.
 */
#include "platform/local_time.h"

#include <ctime>

namespace qfdl::platform {

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_s(&local, &now) != 0) return std::string();
    char text[128];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

}  // namespace qfdl::platform
