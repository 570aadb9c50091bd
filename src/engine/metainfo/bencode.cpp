/*
 * Turns bencoded bytes into a Value tree and back. bdecode runs a Decoder, whose decode_value
 * looks at the first byte and hands over to the method for that type; lists and dictionaries call
 * back into it for their elements. The methods share pos_, which each leaves just behind what it
 * read, and depth_, which counts the open containers. Encoding is one recursive walk that appends
 * to a single string. Malformed input surfaces as BTFailure, a value that cannot be encoded as
 * std::invalid_argument.
 */
#include "engine/metainfo/bencode.h"

#include "engine/common/failure.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

namespace qfdl {
namespace {

const char* const kInvalid = "not a valid bencoded string";
const char* const kTrailing = "invalid bencoded value (data after valid prefix)";

[[noreturn]] void invalid() { throw BTFailure(kInvalid); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The lenient decimal parse that bencoded numbers have always accepted:
// blanks around the number and between sign and digits, and a '+' sign.
// Empty when the text is no number or does not fit 64 bits.
std::optional<std::int64_t> parse_number(std::string_view text) {
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < text.size() && is_blank(text[i])) ++i;
    };
    skip_blanks();
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    skip_blanks();
    // The largest magnitude the sign permits: 2^63 - 1, or 2^63 after a minus.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const std::size_t first_digit = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, so magnitude cannot wrap. With magnitude 922337203685477580
        // and no minus, a further 7 gives (limit - 7) / 10 = 922337203685477580 and passes; an 8
        // gives 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // A sign or blanks without a digit are no number, and neither is an empty text.
    if (i == first_digit) return std::nullopt;
    skip_blanks();
    if (i != text.size()) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // -(2^63) has no positive twin; negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~magnitude + 1);
}

// Recursive descent over the whole input. The position may end up past the
// end of the input when a string's declared length runs over it; every read
// checks for that, and the top level tells it apart as trailing data.
class Decoder {
public:
    explicit Decoder(std::string_view x) : x_(x) {}

    Value decode_value() {
        if (pos_ >= x_.size()) invalid();
        const char c = x_[pos_];
        if (c == 'l') return decode_list();
        if (c == 'd') return decode_dict();
        if (c == 'i') return decode_int();
        if (c >= '0' && c <= '9') return decode_string();
        invalid();
    }

    bool at_end() const { return pos_ == x_.size(); }

private:
    Value decode_int() {
        const std::size_t start = pos_ + 1;
        const std::size_t end = x_.find('e', start);
        if (end == std::string_view::npos) invalid();
        const std::string_view text = x_.substr(start, end - start);
        // Refuses "-0" and "-03"; the next test refuses "03" but lets a plain "0" through.
        if (text.size() >= 2 && text[0] == '-' && text[1] == '0') invalid();
        if (!text.empty() && text[0] == '0' && text.size() != 1) invalid();
        const auto number = parse_number(text);
        if (!number) invalid();
        pos_ = end + 1;
        return Value(*number);
    }

    std::string decode_string() {
        const std::size_t colon = x_.find(':', pos_);
        if (colon == std::string_view::npos) invalid();
        const auto length = parse_number(x_.substr(pos_, colon - pos_));
        if (!length || *length < 0) invalid();
        // A zero may only stand as the whole length: "0:" is the empty string, "03:abc" is
        // refused.
        if (x_[pos_] == '0' && colon != pos_ + 1) invalid();
        const std::size_t start = colon + 1;
        const auto declared = static_cast<std::uint64_t>(*length);
        const std::size_t available = x_.size() - start;
        // Compared with what is left rather than added to start, so a huge length cannot overflow.
        // For "5:abc", start is 2 and 3 bytes are available, so pos_ becomes 6, one past the size:
        // next_is_not_end refuses that inside a container, at_end at the top level.
        pos_ = declared > available ? x_.size() + 1 : start + static_cast<std::size_t>(declared);
        return std::string(x_.substr(start, declared > available ? available : declared));
    }

    Value decode_list() {
        const DepthGuard guard(depth_);
        ++pos_;
        List items;
        while (next_is_not_end()) items.push_back(decode_value());
        ++pos_;
        return Value(std::move(items));
    }

    Value decode_dict() {
        const DepthGuard guard(depth_);
        ++pos_;
        Dict entries;
        while (next_is_not_end()) {
            // Keys bypass decode_value, so a key of another type fails in the length parse.
            std::string key = decode_string();
            // Keys must strictly ascend, which also refuses duplicates. The map would silently
            // reorder or drop them, and re-encoding would no longer give the bytes read.
            if (!entries.empty() && key <= entries.rbegin()->first) invalid();
            Value value = decode_value();
            entries.emplace_hint(entries.end(), std::move(key), std::move(value));
        }
        ++pos_;
        return Value(std::move(entries));
    }

    // True while a container goes on; running off the input is a fault.
    bool next_is_not_end() const {
        if (pos_ >= x_.size()) invalid();
        return x_[pos_] != 'e';
    }

    // Counts one open container for the scope of its decode method, and gives the level back on
    // return as well as on a throw.
    struct DepthGuard {
        explicit DepthGuard(int& depth) : depth_(depth) {
            if (++depth_ > kMaxBencodeDepth) invalid();
        }
        ~DepthGuard() { --depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        int& depth_;
    };

    std::string_view x_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

void append_int(std::string& out, std::int64_t v) {
    // Enough for any 64-bit number: the longest, with its sign, takes 20 characters.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out += 'i';
    out.append(buf, result.ptr);
    out += 'e';
}

void append_string(std::string& out, const std::string& s) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, s.size());
    out.append(buf, result.ptr);
    out += ':';
    out += s;
}

void encode_into(std::string& out, const Value& x) {
    if (x.is_int()) {
        append_int(out, x.as_int());
    } else if (x.is_string()) {
        append_string(out, x.as_string());
    } else if (x.is_list()) {
        out += 'l';
        for (const Value& item : x.as_list()) encode_into(out, item);
        out += 'e';
    } else if (x.is_dict()) {
        // std::map already orders its keys as unsigned byte strings.
        out += 'd';
        for (const auto& [key, value] : x.as_dict()) {
            append_string(out, key);
            encode_into(out, value);
        }
        out += 'e';
    } else if (x.is_bencached()) {
        // Already bencoded, so the bytes are copied verbatim without a check.
        out += x.as_bencached().bencoded;
    } else {
        throw std::invalid_argument("bencode: reals and empty values have no encoding");
    }
}

}  // namespace

Value bdecode(std::string_view x) {
    Decoder decoder(x);
    Value result = decoder.decode_value();
    if (!decoder.at_end()) throw BTFailure(kTrailing);
    return result;
}

std::string bencode(const Value& x) {
    std::string out;
    encode_into(out, x);
    return out;
}

}  // namespace qfdl
