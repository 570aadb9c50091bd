// A web seed's answers to the engine's Range requests, through the answer
// check and the run fetch: the input is a series of HTTP answers (head,
// blank line, body; answers separated by "\n--\n") played by a fake
// transport, for a two-file run of three pieces. Nothing but the fetch's own
// verdict may come out, and every piece handed over is whole and in order.
#include "engine/webseed/RangeFetch.h"
#include "platform/sha1.h"
#include "fuzz_support.h"

#include <charconv>

using namespace qfdl;

namespace {

// Small enough that short inputs can fill whole pieces.
constexpr std::int64_t kPieceLength = 8;

// "HTTP/1.1 206 Partial Content\nName: value\n..." into a head.
http::Response parse_head(std::string_view text) {
    http::Response head;
    bool first = true;
    while (!text.empty()) {
        // A missing newline gives npos, which min turns into the end of the text, so an unfinished
        // last line is still read. The same clamp keeps remove_prefix in range.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                const std::string_view rest = line.substr(space + 1);
                // Reads digits up to the first other character: "206 Partial Content" gives 206.
                // Without digits the status keeps its initial value.
                std::from_chars(rest.data(), rest.data() + rest.size(), head.status);
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::bytes_of(data, size);
    // The first byte picks a body chunk of 1 to 16 bytes: 37 % 16 + 1 is 6. The unsigned cast
    // keeps the remainder from going negative.
    const std::size_t chunk = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.front()) % 16;
    if (!input.empty()) input.remove_prefix(1);

    FetchPlan plan;
    plan.file_urls = {"http://seed/a", "http://seed/b"};
    plan.first_piece = 4;
    // Pieces 4, 5 and 6 hold 8 + 8 + 6 = 22 bytes, the sum of the files' 10 and 12. Piece 5 covers
    // bytes 8 to 15 and so crosses the file boundary at 10.
    plan.piece_lengths = {kPieceLength, kPieceLength, kPieceLength - 2};
    plan.spans = file_spans({10, 12}, 0, 22);

    // Each request, whatever it asks for, takes the next answer off the input. The answer is
    // removed before it is played, so one stopped early by a handler is not resumed.
    const auto transport = [&](const http::Request&, const http::StreamHandlers& handlers) {
        const std::size_t end = std::min(input.find("\n--\n"), input.size());
        std::string_view answer = input.substr(0, end);
        input.remove_prefix(std::min(end + 4, input.size()));
        // Without a blank line the whole answer is the head and the body is empty.
        const std::size_t blank = std::min(answer.find("\n\n"), answer.size());
        const http::Response head = parse_head(answer.substr(0, blank));
        std::string_view body = answer.substr(std::min(blank + 2, answer.size()));
        if (!handlers.on_head(head)) return head;
        for (; !body.empty(); body.remove_prefix(std::min(chunk, body.size()))) {
            if (!handlers.on_body(body.substr(0, chunk))) return head;
        }
        // Thrown after the last answer's body is delivered, unless a handler stopped it first. A
        // fetch that keeps asking thus ends instead of getting empty answers forever.
        if (input.empty()) throw http::TransportError("the answers ran out");
        return head;
    };
    std::int64_t next = plan.first_piece;
    const std::atomic<bool> cancel = false;
    const auto buffers = PieceBuffers::create(1);
    const FetchEnd end = fetch_run(
        plan, transport, [](std::size_t) { return true; }, cancel, *buffers,
        [&](std::int64_t index, PieceBuffers::Lease lease, std::string digest) {
            const std::string& piece = lease.bytes();
            fuzz::require(digest == platform::sha1(piece), "each piece comes with its own digest");
            fuzz::require(index == next, "pieces come in order");
            // The order check above keeps index at 4 or more, so this cannot wrap; the bound check
            // must precede the lookup in piece_lengths.
            const auto k = static_cast<std::size_t>(index - plan.first_piece);
            fuzz::require(k < plan.piece_lengths.size(), "only the run's pieces");
            fuzz::require(static_cast<std::int64_t>(piece.size()) == plan.piece_lengths[k], "whole pieces");
            ++next;
        });
    fuzz::require(end.kind != RangeVerdict::Kind::redirect, "redirections are followed, never returned");
    // Success means next went from 4 to 7; a failed run may have handed over some pieces already.
    if (end.kind == RangeVerdict::Kind::take) {
        fuzz::require(next == plan.first_piece + 3, "a complete run hands over every piece");
    } else {
        fuzz::require(!end.text.empty(), "a failure says why");
    }
    return 0;
}
