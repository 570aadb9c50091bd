#include "platform/codepage.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdexcept>

namespace qfdl::platform {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
const std::size_t kConversionFailed = static_cast<std::size_t>(-1);

// Length of the UTF-8 sequence that starts with `lead` (input is valid UTF-8).
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// A converted name must not gain a path separator or a NUL that its UTF-8
// form did not have; some encodings (UTF-7, ISO-2022) write non-ASCII
// characters with ASCII bytes.
bool keeps_name_boundaries(std::string_view converted) {
    return converted.find('/') == std::string_view::npos && converted.find('\0') == std::string_view::npos;
}

std::string ascii_with_substitutes(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        out += lead < 0x80 && lead != '\0' && lead != '/' ? static_cast<char>(lead) : '?';
        i += utf8_sequence_length(lead);
    }
    return out;
}

}  // namespace

std::string default_filesystem_encoding() {
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return "UTF-8";
    std::string codeset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    // The C locale reports ASCII although file names on such systems are
    // UTF-8 in practice.
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII") return "UTF-8";
    return codeset;
}

struct Utf8Encoder::State {
    iconv_t converter = kNoConverter;
    ~State() {
        if (converter != kNoConverter) iconv_close(converter);
    }

    // Converts `utf8`; on a character without representation either gives
    // up (strict) or writes '?' and goes on.
    std::optional<std::string> convert(std::string_view utf8, bool strict) {
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        std::string out(utf8.size() * 2 + 16, '\0');
        char* in = const_cast<char*>(utf8.data());
        std::size_t in_left = utf8.size();
        std::size_t written = 0;
        bool input_done = false;
        for (;;) {
            char* out_ptr = out.data() + written;
            std::size_t out_left = out.size() - written;
            // A null input asks for the closing shift sequence of stateful encodings.
            const std::size_t result = input_done ? iconv(converter, nullptr, nullptr, &out_ptr, &out_left)
                                                  : iconv(converter, &in, &in_left, &out_ptr, &out_left);
            written = static_cast<std::size_t>(out_ptr - out.data());
            if (result != kConversionFailed) {
                // A positive count means characters were converted inexactly.
                if (result > 0 && strict) return std::nullopt;
                if (input_done) break;
                input_done = true;
                continue;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
            } else if (strict) {
                return std::nullopt;
            } else {
                if (written == out.size()) out.resize(out.size() * 2);
                out[written++] = '?';
                const std::size_t skip = std::min(in_left, utf8_sequence_length(static_cast<unsigned char>(*in)));
                in += skip;
                in_left -= skip;
            }
        }
        out.resize(written);
        return out;
    }
};

Utf8Encoder::Utf8Encoder(const std::string& encoding) : state_(std::make_unique<State>()) {
    // The decoding of "a1" proves the encoding known and ASCII-preserving.
    iconv_t decoder = iconv_open("UTF-8", encoding.c_str());
    if (decoder == kNoConverter) throw std::invalid_argument("unknown encoding " + encoding);
    char sample[] = "a1";
    char decoded[8] = {};
    char* in = sample;
    char* out = decoded;
    std::size_t in_left = 2;
    std::size_t out_left = sizeof decoded;
    const std::size_t result = iconv(decoder, &in, &in_left, &out, &out_left);
    iconv_close(decoder);
    if (result == kConversionFailed || std::string_view(decoded, out - decoded) != "a1") {
        throw std::invalid_argument("encoding " + encoding + " does not keep ASCII");
    }
    state_->converter = iconv_open(encoding.c_str(), "UTF-8");
    if (state_->converter == kNoConverter) throw std::invalid_argument("unknown encoding " + encoding);
}

Utf8Encoder::~Utf8Encoder() = default;

std::optional<std::string> Utf8Encoder::encode(std::string_view utf8) {
    auto converted = state_->convert(utf8, true);
    if (converted && !keeps_name_boundaries(*converted)) return std::nullopt;
    return converted;
}

std::string Utf8Encoder::encode_lossy(std::string_view utf8) {
    std::string converted = *state_->convert(utf8, false);
    if (!keeps_name_boundaries(converted)) return ascii_with_substitutes(utf8);
    return converted;
}

}  // namespace qfdl::platform
