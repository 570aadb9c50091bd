/*
 * Turns the head of an HTTP response into a verdict, by status first and then, for a 206, by its
 * headers. Content-Range, Content-Length and Content-Encoding are checked in that order, and the
 * first one that fails decides the refusal text. A range or length that is missing, repeated or
 * malformed reads as absent and is refused like a wrong one.
 */
#include "engine/webseed/RangeAnswer.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace qfdl {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only ASCII letters, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of the only header named `name`; absent when missing or repeated.
std::optional<std::string_view> single_header(const http::Headers& headers, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& [key, value] : headers) {
        if (!same_name(key, name)) continue;
        // Repeated headers count as none even when their values agree, so two equal Content-Length
        // lines still lead to a refusal.
        if (found) return std::nullopt;
        found = value;
    }
    return found;
}

// A whole decimal number filling `text`, without sign.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    // from_chars accepts a leading minus by itself; ruling it out here means a parsed value is
    // never negative.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits sets the error, and trailing text such as the "x" in "12x"
    // leaves end short of the text's end.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*") naming exactly [offset, offset + length).
bool range_matches(std::string_view value, std::int64_t offset, std::int64_t length) {
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) return false;
    value.remove_prefix(kUnit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    const auto first = number(value.substr(0, dash));
    const auto last = number(value.substr(dash + 1, slash - dash - 1));
    const std::string_view total_text = value.substr(slash + 1);
    if (!first || !last) return false;
    if (total_text != "*") {
        const auto total = number(total_text);
        // LAST is inclusive, so for a total of 200 the highest valid LAST is 199.
        if (!total || *last >= *total) return false;
    }
    // For offset 100 and length 100, "bytes 100-199/1000" fits: FIRST is 100 and 199 - 100 + 1 is
    // 100.
    return *first == offset && *last - *first + 1 == length;
}

std::string status_text(const http::Response& head) {
    std::string text = "HTTP " + std::to_string(head.status);
    if (!head.reason.empty()) text += " " + head.reason;
    return text;
}

}  // namespace

RangeVerdict judge_range_answer(const http::Response& head, std::int64_t offset, std::int64_t length) {
    using Kind = RangeVerdict::Kind;
    const int status = head.status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        const auto location = single_header(head.headers, "Location");
        if (!location || location->empty()) return {Kind::refused, status_text(head) + " without a target", {}};
        return {Kind::redirect, status_text(head), std::string(*location)};
    }
    // 408 and 429 must be picked out before the general 4xx test below, which would report them as
    // gone.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return {Kind::retry, status_text(head), {}};
    }
    if (status >= 400 && status <= 499) return {Kind::gone, status_text(head), {}};
    // A 200 carries the whole file from its first byte, not the part asked for.
    if (status == 200) return {Kind::refused, "the server does not answer Range requests (HTTP 200)", {}};
    if (status != 206) return {Kind::refused, "unexpected answer " + status_text(head), {}};

    const auto content_range = single_header(head.headers, "Content-Range");
    if (!content_range || !range_matches(*content_range, offset, length)) {
        return {Kind::refused,
                "the server sent another range than asked (" +
                    (content_range ? std::string(*content_range) : std::string("no Content-Range")) + ")",
                {}};
    }
    // The declared length bounds the body before any of it is used: the
    // HTTP client ends the answer there.
    const auto content_length = single_header(head.headers, "Content-Length");
    // An answer without Content-Length, such as a chunked one, ends up refused here even when its
    // Content-Range is right.
    const auto declared = content_length ? number(*content_length) : std::nullopt;
    if (!declared || *declared != length) {
        return {Kind::refused, "the server sent another length than asked", {}};
    }
    // Any content coding would change the bytes; only the file's own count.
    if (const auto coding = single_header(head.headers, "Content-Encoding");
        coding && !same_name(*coding, "identity")) {
        return {Kind::refused, "the server sent the range encoded (" + std::string(*coding) + ")", {}};
    }
    return {Kind::take, {}, {}};
}

}  // namespace qfdl
