#include "platform/codepage.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <stdexcept>

#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The Windows code page for an encoding name: "cp936", "windows-1252", a
// bare number, or one of the common names; 0 when unknown.
UINT code_page_of(const std::string& encoding) {
    const std::string name = lower(encoding);
    if (name == "utf-8" || name == "utf8") return CP_UTF8;
    if (name == "ascii" || name == "us-ascii") return 20127;
    if (name == "gbk" || name == "gb2312") return 936;
    if (name == "big5") return 950;
    if (name == "shift_jis" || name == "sjis") return 932;
    if (name == "euc-kr") return 949;
    if (name == "latin-1" || name == "latin1" || name == "iso-8859-1") return 28591;
    std::string_view digits = name;
    for (std::string_view prefix : {"cp", "windows-"}) {
        if (digits.starts_with(prefix)) {
            digits.remove_prefix(prefix.size());
            break;
        }
    }
    UINT number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return number;
}

// UTF-7 writes other characters with ASCII letters and '+'; no use for names.
constexpr UINT kUtf7 = 65000;

bool keeps_name_boundaries(std::string_view converted) {
    return converted.find('/') == std::string_view::npos && converted.find('\0') == std::string_view::npos;
}

}  // namespace

// Paths are held as UTF-8 and reach the system through its wide-character
// API, so every name the metainfo can carry is representable on any locale.
std::string default_filesystem_encoding() { return "UTF-8"; }

struct Utf8Encoder::State {
    UINT code_page = CP_UTF8;

    // The text in the code page; without `substitute`, nothing when some
    // character has no exact representation.
    std::optional<std::string> convert(std::string_view utf8, bool substitute) const {
        if (code_page == CP_UTF8 || utf8.empty()) return std::string(utf8);
        const std::wstring wide = widen(utf8);
        if (wide.size() > INT_MAX) throw std::length_error("name too long");
        const int size = static_cast<int>(wide.size());
        BOOL used_default = FALSE;
        const int needed =
            WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0, nullptr, &used_default);
        if (needed <= 0 || (used_default && !substitute)) return std::nullopt;
        std::string out(static_cast<std::size_t>(needed), '\0');
        WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size, out.data(), needed, nullptr, nullptr);
        return out;
    }
};

Utf8Encoder::Utf8Encoder(const std::string& encoding) : state_(std::make_unique<State>()) {
    const UINT code_page = code_page_of(encoding);
    if (code_page == 0 || (code_page != CP_UTF8 && !IsValidCodePage(code_page)))
        throw std::invalid_argument("unknown encoding " + encoding);
    state_->code_page = code_page;
    const auto sample = state_->convert("a1", false);
    if (code_page == kUtf7 || !sample || *sample != "a1")
        throw std::invalid_argument("encoding " + encoding + " does not keep ASCII");
}

Utf8Encoder::~Utf8Encoder() = default;

std::optional<std::string> Utf8Encoder::encode(std::string_view utf8) {
    auto converted = state_->convert(utf8, false);
    if (converted && !keeps_name_boundaries(*converted)) return std::nullopt;
    return converted;
}

std::string Utf8Encoder::encode_lossy(std::string_view utf8) {
    auto converted = state_->convert(utf8, true);
    if (!converted || !keeps_name_boundaries(*converted)) {
        std::string ascii;
        for (const char c : utf8) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80 && byte < 0xC0) continue;  // continuation of a substituted character
            ascii += byte < 0x80 && c != '/' && c != '\0' ? c : '?';
        }
        return ascii;
    }
    return *converted;
}

}  // namespace qfdl::platform
