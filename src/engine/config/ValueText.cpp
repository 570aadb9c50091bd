/*
 * Writes configuration values as text, bare in value_text and quoted in value_literal, which hands
 * all but strings on to value_text.
 */
#include "engine/config/ValueText.h"

#include <charconv>

namespace qfdl {
namespace {

std::string real_text(double value) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double:
    // 120.0 gives "120", which gains ".0" below.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // A whole number must still read as a real, not an integer.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string value_text(const Value& value) {
    if (value.is_string()) return value.as_string();
    if (value.is_int()) return std::to_string(value.as_int());
    if (value.is_real()) return real_text(value.as_real());
    return {};
}

std::string value_literal(const Value& value) {
    if (!value.is_string()) return value_text(value);
    const std::string& text = value.as_string();
    // Text holding both quotes takes single ones, so a'b"c becomes 'a\'b"c'.
    const char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
    std::string literal(1, quote);
    for (char c : text) {
        if (c == quote || c == '\\') literal += '\\';
        literal += c;
    }
    return literal + quote;
}

}  // namespace qfdl
