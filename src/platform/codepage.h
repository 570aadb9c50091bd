#pragma once
// Conversion of UTF-8 names into the file system's character encoding, and
// the platform facts about file names that the metainfo conversion needs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qfdl::platform {

#ifdef _WIN32
// Windows refuses some characters in names; names are adjusted before use.
inline constexpr bool kWindowsFileNames = true;
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr bool kWindowsFileNames = false;
inline constexpr char kPathSeparator = '/';
#endif

// The encoding the platform uses for file names: on Windows the ANSI code
// page ("cp" and its number); elsewhere the locale's character set, taken
// as UTF-8 when the locale is the plain C locale.
std::string default_filesystem_encoding();

// Converts UTF-8 text into one target encoding. The text given must be
// valid UTF-8.
class Utf8Encoder {
public:
    // Throws std::invalid_argument when the platform does not know `encoding`
    // or it does not keep ASCII as it is (no use for file names).
    explicit Utf8Encoder(const std::string& encoding);
    ~Utf8Encoder();
    Utf8Encoder(const Utf8Encoder&) = delete;
    Utf8Encoder& operator=(const Utf8Encoder&) = delete;

    // The encoded text, or nothing when some character has no representation.
    std::optional<std::string> encode(std::string_view utf8);
    // The encoded text with each character that has no representation
    // replaced by the encoding's substitution character.
    std::string encode_lossy(std::string_view utf8);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qfdl::platform
