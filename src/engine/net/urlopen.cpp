/*
 * Fetches a URL through http::perform, follows redirections itself and returns the body with gzip
 * undone. urlopen sends the same headers, proxy and size bound on each pass; a redirecting answer
 * replaces the current URL with what resolve_url makes of its target, and a 200 or 206 ends the
 * loop. resolve_url splits both URLs, fills what the reference lacks from the base and joins the
 * parts again. Only the final answer is decompressed, under the same bound as the raw body.
 * Transport errors, other statuses, redirection limits and bad gzip data are thrown as UrlError.
 */
#include "engine/net/urlopen.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

namespace qfdl {
namespace {

// Redirection limits: distinct URLs per fetch, and visits of any one URL.
constexpr std::size_t max_redirect_urls = 10;
constexpr int max_visits_per_url = 4;

// Header names compare without regard to case; only ASCII letters are folded, so the result does
// not depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<std::string> values_of(const http::Headers& headers, std::string_view name) {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) found.push_back(value);
    return found;
}

std::string http_error(const http::Response& answer, const std::string& detail = {}) {
    std::string text = "HTTP Error " + std::to_string(answer.status) + ": " + answer.reason;
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

// Undoes gzip, including several concatenated members.
std::string gunzip(const std::string& data, std::size_t max_size) {
    // An empty body counts as an empty answer even when labelled gzip; the loop below would report
    // it as an unexpected end of data.
    if (data.empty()) return {};
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        throw UrlError("gzip answer could not be decompressed: out of memory");
    // Frees the inflate state on every way out, the throws included. It is declared after
    // inflateInit2 succeeded, so it has a valid state to end.
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());  // bounded by the transport's body limit
    std::string out;
    std::array<char, 64 * 1024> chunk;
    bool member_complete = false;
    // A full output chunk may leave output pending even when all input is used.
    while (stream.avail_in > 0 || stream.avail_out == 0) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        // Checked before appending, so `out` never exceeds max_size and the subtraction cannot
        // wrap: with a bound of 100 and 90 bytes held, 20 more fail because only 10 are left. A
        // small input that expands enormously costs at most one chunk beyond the bound.
        const std::size_t produced = chunk.size() - stream.avail_out;
        if (produced > max_size - out.size())
            throw UrlError("gzip answer larger than " + std::to_string(max_size) + " bytes");
        out.append(chunk.data(), produced);
        if (rc == Z_STREAM_END) {
            member_complete = true;
            if (stream.avail_in == 0) break;
            // Input is left after a finished member, so the next one starts here. The reset keeps
            // next_in and avail_in; trailing bytes that are no gzip header fail in the next
            // inflate call.
            inflateReset(&stream);
            continue;
        }
        member_complete = false;
        if (rc == Z_BUF_ERROR) break;  // no progress possible: the input ended inside a member
        if (rc != Z_OK)
            throw UrlError(std::string("gzip answer could not be decompressed: ") +
                           (stream.msg ? stream.msg : "error " + std::to_string(rc)));
    }
    if (!member_complete) throw UrlError("gzip answer could not be decompressed: unexpected end of data");
    return out;
}

// An absent authority or query differs from an empty one: the reference "?" replaces the base's
// query with an empty one, while an empty reference keeps it.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
};

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    // A colon ends a scheme only before the first slash or question mark, so "/a:b" is all path.
    // With neither present `delimiter` is npos, the largest value, and the comparison still holds.
    const auto colon = url.find(':');
    const auto delimiter = url.find_first_of("/?");
    if (colon != std::string_view::npos && colon > 0 && colon < delimiter) {
        const std::string_view scheme = url.substr(0, colon);
        const bool valid =
            std::isalpha(static_cast<unsigned char>(scheme[0])) &&
            scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                std::string_view::npos;
        if (valid) {
            parts.scheme = std::string(scheme);
            url = url.substr(colon + 1);
        }
    }
    if (url.starts_with("//")) {
        const auto end = url.find_first_of("/?", 2);
        parts.authority = std::string(url.substr(2, end - 2));
        url = end == std::string_view::npos ? std::string_view{} : url.substr(end);
    }
    const auto question = url.find('?');
    parts.path = std::string(url.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(url.substr(question + 1));
    return parts;
}

// Removes "." and ".." segments the way browsers do.
std::string remove_dot_segments(std::string input) {
    // Moves one segment at a time from input to output, each with its leading slash. For
    // "/a/b/../c" the output grows to "/a/b", the ".." cuts it back to "/a" and leaves "/c" as
    // input, which gives "/a/c". A ".." with nothing left to cut is dropped.
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.erase(0, 3);
        } else if (input.starts_with("./")) {
            input.erase(0, 2);
        } else if (input.starts_with("/./")) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input == "/.." ? "/" : input.substr(3);
            const auto cut = output.rfind('/');
            output.erase(cut == std::string::npos ? 0 : cut);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            const auto next = input.find('/', 1);
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

std::string join_url(const UrlParts& parts) {
    std::string url = parts.scheme + ":";
    if (parts.authority) url += "//" + *parts.authority;
    url += parts.path;
    if (parts.query) url += "?" + *parts.query;
    return url;
}

std::optional<std::string> redirect_target(const http::Response& answer) {
    for (const char* name : {"Location", "URI"}) {
        const auto values = values_of(answer.headers, name);
        if (!values.empty()) return values.front();
    }
    return std::nullopt;
}

// Any other 3xx status, 304 or 308 for example, fails the status check in urlopen and throws.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

}  // namespace

std::string resolve_url(const std::string& base, const std::string& reference) {
    const UrlParts b = split_url(base);
    const UrlParts r = split_url(reference);
    UrlParts target;
    if (!r.scheme.empty()) {
        target = r;
        target.path = remove_dot_segments(r.path);
        return join_url(target);
    }
    target.scheme = b.scheme;
    if (r.authority) {
        target.authority = r.authority;
        target.path = remove_dot_segments(r.path);
        target.query = r.query;
        return join_url(target);
    }
    target.authority = b.authority;
    if (r.path.empty()) {
        target.path = b.path;
        target.query = r.query ? r.query : b.query;
    } else {
        if (r.path.starts_with('/')) {
            target.path = remove_dot_segments(r.path);
        } else if (b.authority && b.path.empty()) {
            target.path = remove_dot_segments("/" + r.path);
        } else {
            const auto slash = b.path.rfind('/');
            const std::string directory = slash == std::string::npos ? "" : b.path.substr(0, slash + 1);
            target.path = remove_dot_segments(directory + r.path);
        }
        target.query = r.query;
    }
    return join_url(target);
}

UrlResponse::UrlResponse(std::string url, http::Response answer, std::string body, bool compressed)
    : url_(std::move(url)),
      status_(answer.status),
      headers_(std::move(answer.headers)),
      body_(std::move(body)),
      compressed_(compressed) {}

// The flag, not the moved-from string, makes later reads empty, since a moved-from string has no
// specified content.
std::string UrlResponse::read() {
    if (consumed_) return {};
    consumed_ = true;
    return std::move(body_);
}

void UrlResponse::close() {
    consumed_ = true;
    body_ = std::string();
}

UrlResponse urlopen(const std::string& url) { return urlopen(UrlRequest{url, {}, {}}); }

UrlResponse urlopen(const UrlRequest& request) {
    http::Request exchange;
    exchange.proxy = request.proxy;
    exchange.max_body = request.max_size;
    // A caller's own Accept-Encoding is dropped, because gzip is the one encoding undone below.
    for (const auto& header : request.headers)
        if (!same_name(header.first, "Accept-Encoding")) exchange.headers.push_back(header);
    exchange.headers.emplace_back("Accept-Encoding", "gzip");

    std::string url = request.url;
    std::map<std::string, int> visits{{url, 1}};
    for (;;) {
        exchange.url = url;
        http::Response answer;
        try {
            answer = http::perform(exchange);
        } catch (const http::TransportError& e) {
            throw UrlError(e.what());
        }
        if (is_redirect(answer.status)) {
            const auto target = redirect_target(answer);
            if (!target) throw UrlError(http_error(answer, "redirection without a location"));
            url = resolve_url(url, *target);
            // The requested URL counts as the first visit. A URL that redirects to itself is
            // fetched four times, and the fourth redirection throws; a chain of different URLs may
            // reach ten, and a redirection to an eleventh throws.
            const auto seen = visits.find(url);
            const bool over_limit =
                seen == visits.end() ? visits.size() >= max_redirect_urls : seen->second >= max_visits_per_url;
            if (over_limit) throw UrlError(http_error(answer, "redirection loop"));
            ++visits[url];
            continue;
        }
        if (answer.status != 200 && answer.status != 206) throw UrlError(http_error(answer));

        const auto encodings = values_of(answer.headers, "Content-Encoding");
        // Exactly one Content-Encoding header reading "gzip" triggers decompression; with anything
        // else the body is handed on as received and compressed() is false.
        const bool compressed = encodings.size() == 1 && encodings.front() == "gzip";
        std::string body = compressed ? gunzip(answer.body, request.max_size) : std::move(answer.body);
        return UrlResponse(std::move(url), std::move(answer), std::move(body), compressed);
    }
}

}  // namespace qfdl
