/*
 * Packs an argument list into one printable text and unpacks it again. encode_args runs bencode,
 * base64_mime, stripping of "=" and reversal; decode_args undoes these steps in the opposite
 * order. Any step that fails makes decode_args return nothing, never a partial list. An empty list
 * still encodes to a non-empty text, so it stays distinct from a malformed one.
 */
#include "entry/option_text.h"

#include <algorithm>
#include <cstdint>

#include "engine/common/failure.h"
#include "engine/metainfo/bencode.h"

namespace qfdl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// MIME base64 breaks its output into lines of this many characters.
constexpr std::size_t kLineLength = 76;

std::string base64_mime(const std::string& data) {
    std::string out;
    std::size_t line = 0;
    const auto put = [&](char c) {
        // The break is written only ahead of a further character, so the output never ends in a
        // newline, which would keep encode_args from finding the trailing "=".
        if (line == kLineLength) {
            out += '\n';
            line = 0;
        }
        out += c;
        ++line;
    };
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        // A group of n bytes gives n + 1 digits, then "=". The single byte 0x41 becomes group
        // 0x410000, digits 16 and 16, hence "QQ==".
        for (std::size_t k = 0; k < 4; ++k) put(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
    return out;
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Line breaks are skipped and padding may run long (the decoder appends "=="
// to a text whose own padding was stripped); any other stray byte fails.
std::optional<std::string> base64_decode(const std::string& text) {
    std::string out;
    std::uint32_t group = 0;
    int digits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int digit = base64_digit(c);
        if (digit < 0 || padding) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(digit);
        if (++digits == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            digits = 0;
        }
    }
    // Leftover digits carry 6 bits each: one is too few for a byte, two hold one byte plus 4 spare
    // bits, three hold two bytes plus 2. "QQ" gives 16 * 64 + 16 = 1040, and 1040 >> 4 is 0x41
    // again.
    if (digits == 1) return std::nullopt;
    if (digits == 2) out += static_cast<char>((group >> 4) & 0xFF);
    if (digits == 3) {
        out += static_cast<char>((group >> 10) & 0xFF);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}

}  // namespace

std::string encode_args(const std::vector<std::string>& args) {
    std::string text = base64_mime(bencode(List(args.begin(), args.end())));
    text.erase(text.find_last_not_of('=') + 1);
    std::reverse(text.begin(), text.end());
    return text;
}

std::optional<std::vector<std::string>> decode_args(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::string base64(text.rbegin(), text.rend());
    base64 += "==";
    const std::optional<std::string> data = base64_decode(base64);
    if (!data) return std::nullopt;
    Value decoded;
    try {
        decoded = bdecode(*data);
    } catch (const BTFailure&) {
        return std::nullopt;
    }
    if (!decoded.is_list()) return std::nullopt;
    std::vector<std::string> args;
    for (const Value& item : decoded.as_list()) {
        // One item that is not a string rejects the whole list.
        if (!item.is_string()) return std::nullopt;
        args.push_back(item.as_string());
    }
    return args;
}

}  // namespace qfdl
