/*
 * Checks how the head of an HTTP answer is judged before a byte of its body is used. Each case
 * builds a response, passes it to `judge_range_answer` along with the range that was asked for,
 * and compares both the verdict and the exact message. The verdicts separate what the caller can
 * do next: take the body, follow a redirection, try again later, or give up on the file or the
 * server.
 */
#include "engine/webseed/RangeAnswer.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

using Kind = RangeVerdict::Kind;

// Leaves the body empty, as the verdict here rests on status and headers alone.
http::Response answer(int status, http::Headers headers, std::string reason = "") {
    http::Response r;
    r.status = status;
    r.reason = std::move(reason);
    r.headers = std::move(headers);
    return r;
}

// Asked for bytes 100-199 of a 1000-byte file.
TEST(RangeAnswer, OnlyA206NamingExactlyTheAskedBytesIsTaken) {
    // Each refusal breaks one condition of a usable 206. A range of 100-199 cannot fit a total of
    // 150, and a Content-Length of 1000 does not match the 100 bytes asked. Content-Length must be
    // present, while an unknown total is accepted. Two Content-Range headers count as none, even
    // when they agree. Among the other statuses, 403, 404 and 410 mean gone, 429 and 503 mean
    // retry, and a redirection needs a Location to be followed.
    const struct {
        const char* label;
        http::Response head;
        Kind kind;
        // Empty for a taken answer; otherwise the full message, with the reason phrase left off
        // when the server gave none.
        std::string text;
    } cases[] = {
        {"exact", answer(206, {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "100"}}), Kind::take, ""},
        {"unknown total, header names in any case",
         answer(206, {{"content-range", "bytes 100-199/*"}, {"CONTENT-LENGTH", "100"}}), Kind::take, ""},
        {"identity coding",
         answer(206,
                {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "100"}, {"Content-Encoding", "identity"}}),
         Kind::take, ""},
        {"Range ignored", answer(200, {{"Content-Length", "1000"}}), Kind::refused,
         "the server does not answer Range requests (HTTP 200)"},
        {"other range", answer(206, {{"Content-Range", "bytes 0-99/1000"}}), Kind::refused,
         "the server sent another range than asked (bytes 0-99/1000)"},
        {"range past the total", answer(206, {{"Content-Range", "bytes 100-199/150"}}), Kind::refused,
         "the server sent another range than asked (bytes 100-199/150)"},
        {"no Content-Range", answer(206, {}), Kind::refused,
         "the server sent another range than asked (no Content-Range)"},
        {"two Content-Range",
         answer(206, {{"Content-Range", "bytes 100-199/1000"}, {"Content-Range", "bytes 100-199/1000"}}), Kind::refused,
         "the server sent another range than asked (no Content-Range)"},
        {"signed numbers", answer(206, {{"Content-Range", "bytes +100-199/1000"}}), Kind::refused,
         "the server sent another range than asked (bytes +100-199/1000)"},
        {"multipart", answer(206, {{"Content-Type", "multipart/byteranges; boundary=x"}}), Kind::refused,
         "the server sent another range than asked (no Content-Range)"},
        {"wrong length", answer(206, {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "1000"}}),
         Kind::refused, "the server sent another length than asked"},
        {"no length", answer(206, {{"Content-Range", "bytes 100-199/1000"}}), Kind::refused,
         "the server sent another length than asked"},
        {"gzip",
         answer(206,
                {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "100"}, {"Content-Encoding", "gzip"}}),
         Kind::refused, "the server sent the range encoded (gzip)"},
        {"not found", answer(404, {}, "Not Found"), Kind::gone, "HTTP 404 Not Found"},
        {"gone", answer(410, {}, "Gone"), Kind::gone, "HTTP 410 Gone"},
        {"forbidden", answer(403, {}), Kind::gone, "HTTP 403"},
        {"too many requests", answer(429, {}, "Too Many Requests"), Kind::retry, "HTTP 429 Too Many Requests"},
        {"unavailable", answer(503, {}, "Service Unavailable"), Kind::retry, "HTTP 503 Service Unavailable"},
        {"redirect", answer(302, {{"Location", "/mirror/setup.exe"}}, "Found"), Kind::redirect, "HTTP 302 Found"},
        {"redirect without target", answer(301, {}), Kind::refused, "HTTP 301 without a target"},
        {"other status", answer(204, {}), Kind::refused, "unexpected answer HTTP 204"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output, since the cases share the same two checks.
        SCOPED_TRACE(c.label);
        // The arguments are the first byte and the length, so 100 and 100 stand for bytes 100 to
        // 199 inclusive.
        const RangeVerdict verdict = judge_range_answer(c.head, 100, 100);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.text, c.text);
    }
    // The target is handed back as the server wrote it. It has a field of its own because `text`
    // carries only the status.
    EXPECT_EQ(judge_range_answer(answer(307, {{"Location", "http://b/x"}}), 0, 1).location, "http://b/x");
}

}  // namespace
}  // namespace qfdl
