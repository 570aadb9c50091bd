/*
 * Converts between UTF-8 bytes and code points. decode_utf8 walks the input once, taking a whole
 * sequence or a replacement per step, and repair_utf8 feeds its result to append_utf8 to get valid
 * bytes again.
 */
#include "engine/metainfo/utf8.h"

namespace qfdl {

DecodedUtf8 decode_utf8(std::string_view bytes, Surrogates surrogates) {
    DecodedUtf8 result;
    // Each code point uses up at least one byte, so this never has to grow.
    result.code_points.reserve(bytes.size());
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte_at(i);
        if (lead < 0x80) {
            result.code_points += static_cast<char32_t>(lead);
            ++i;
            continue;
        }
        // Continuation count and the allowed range of the second byte, which
        // excludes overlong forms, values above U+10FFFF and (unless
        // accepted) surrogates.
        int continuations = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED && surrogates == Surrogates::refuse) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // Keeps the payload bits of the lead byte: 5, 4 or 3 for one, two or three continuations.
        // E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC.
        char32_t code_point = lead & (0x3F >> continuations);
        std::size_t next = i + 1;
        bool complete = continuations > 0;
        for (int k = 0; k < continuations; ++k, ++next) {
            if (next >= bytes.size() || byte_at(next) < low || byte_at(next) > high) {
                complete = false;
                break;
            }
            code_point = (code_point << 6) | (byte_at(next) & 0x3F);
            // The narrowed range holds for the second byte only; later ones may be anything from
            // 0x80 to 0xBF.
            low = 0x80;
            high = 0xBF;
        }
        if (complete) {
            result.code_points += code_point;
        } else {
            result.code_points += U'\uFFFD';
            result.malformed = true;
        }
        // A byte that broke off a sequence is not consumed but read again as a lead: E2 82 41
        // gives one U+FFFD and then 'A'. Since next is at least i + 1, the loop always advances.
        i = next;
    }
    return result;
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess, as one bad byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (const char32_t c : decode_utf8(bytes).code_points) append_utf8(out, c);
    return out;
}

// Picks the shortest form, so U+00E9 becomes C3 A9. The value is not checked: surrogates would be
// written as three bytes, so callers wanting valid text must keep them out.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace qfdl
