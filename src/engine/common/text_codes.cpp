/*
 * Turns bytes into hex digits or percent escapes, both through append_hex, which writes the high
 * four bits first: 0x2F becomes 2, then F.
 */
#include "engine/common/text_codes.h"

namespace qfdl {
namespace {

void append_hex(std::string& out, unsigned char byte, const char* digits) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

}  // namespace

std::string lowercase_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) append_hex(out, static_cast<unsigned char>(c), "0123456789abcdef");
    return out;
}

std::string percent_encode(std::string_view bytes, std::string_view kept_marks) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Explicit ASCII ranges keep the result independent of the locale. A zero byte is escaped
        // even if kept_marks holds one.
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                          (b != 0 && kept_marks.find(c) != std::string_view::npos);
        if (kept) {
            out += c;
        } else {
            out += '%';
            append_hex(out, b, "0123456789ABCDEF");
        }
    }
    return out;
}

}  // namespace qfdl
