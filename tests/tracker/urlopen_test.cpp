/*
 * Drives urlopen() over real loopback connections, with an HttpStub playing the tracker, the
 * redirecting server or the proxy, and checks resolve_url() directly. fetch() yields the body of a
 * request that succeeds and failure_of() the text of one that fails, so many tests come down to
 * comparing strings with what the stub was told to send. Where the traffic itself matters, the
 * stub's recorded requests show which targets and headers arrived and how many requests were made.
 */
#include "engine/net/urlopen.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

#include "tracker/http_stub.h"

namespace qfdl {
namespace {

using test::HttpStub;
using test::StubReply;
using test::StubRequest;

std::string gzip(const std::string& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // With deflateBound() bytes of room a single Z_FINISH call completes the stream; the surplus
    // is cut off by total_out below.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string fetch(const std::string& url) {
    UrlResponse response = urlopen(url);
    std::string body = response.read();
    response.close();
    return body;
}

// The text of the UrlError that `url` fails with.
std::string failure_of(const UrlRequest& request) {
    try {
        // The response is never read here, so a failure counts only if urlopen() itself throws.
        // Oversized and badly compressed answers must therefore be detected before it returns, not
        // in read().
        urlopen(request);
    } catch (const UrlError& e) {
        return e.what();
    }
    // ADD_FAILURE() doesn't end the test, so a value still has to be returned.
    ADD_FAILURE() << request.url << " did not fail";
    return {};
}
std::string failure_of(const std::string& url) { return failure_of(UrlRequest{url, {}, {}}); }

TEST(Urlopen, SendsCallerHeadersAndAcceptEncodingAndReturnsBodyOnce) {
    HttpStub server([](const StubRequest&) { return StubReply{200, "OK", {}, "hello"}; });
    UrlResponse response = urlopen(UrlRequest{server.url("/x?a=1"), {{"User-Agent", "BitTorrent/4.0.1"}}, {}});
    EXPECT_EQ(response.read(), "hello");
    // The first read() hands over the whole body, and a second one finds nothing left.
    EXPECT_EQ(response.read(), "");
    EXPECT_FALSE(response.compressed());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/x?a=1");
    // The caller passed only User-Agent, so urlopen() adds this header by itself.
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen[0].header("User-Agent"), "BitTorrent/4.0.1");
}

// Being in the 2xx range is not enough, as 204 fails. Every reply carries a Location, which shows
// that 308 is reported as an error rather than followed, and that a 200 with a Location is still
// served as it is.
TEST(Urlopen, OnlyStatus200And206Succeed) {
    const std::map<int, std::string> reasons{
        {200, "OK"},        {206, "Partial Content"},       {204, "No Content"},
        {404, "Not Found"}, {500, "Internal Server Error"}, {308, "Permanent Redirect"}};
    for (const auto& [status, reason] : reasons) {
        HttpStub server([&](const StubRequest&) { return StubReply{status, reason, {{"Location", "/"}}, "body"}; });
        if (status == 200 || status == 206)
            EXPECT_EQ(fetch(server.url()), "body") << status;
        else
            EXPECT_EQ(failure_of(server.url()), "HTTP Error " + std::to_string(status) + ": " + reason);
    }
}

// The header's name is matched without regard to case, but its value must be exactly "gzip". With
// anything else, "GZIP" and "x-gzip" included, the packed bytes come back untouched and
// compressed() stays false.
TEST(Urlopen, UndoesExactlyGzipContentEncoding) {
    const std::string plain = "d8:intervali1800e5:peers0:e";
    const std::string packed = gzip(plain);
    struct Case {
        test::HttpHeaders headers;
        std::string expected;
        bool compressed;
    };
    const Case cases[] = {
        {{{"Content-Encoding", "gzip"}}, plain, true},
        {{{"content-ENCODING", "gzip"}}, plain, true},
        {{}, packed, false},
        {{{"Content-Encoding", "x-gzip"}}, packed, false},
        {{{"Content-Encoding", "GZIP"}}, packed, false},
        {{{"Content-Encoding", "deflate"}}, packed, false},
    };
    for (const Case& c : cases) {
        HttpStub server([&](const StubRequest&) { return StubReply{200, "OK", c.headers, packed}; });
        UrlResponse response = urlopen(server.url());
        EXPECT_EQ(response.read(), c.expected);
        EXPECT_EQ(response.compressed(), c.compressed);
    }
}

// A gzip stream may consist of several members back to back. A decoder that stopped at the end of
// the first would return just "first,".
TEST(Urlopen, ConcatenatedGzipMembersAreAllServed) {
    HttpStub server([](const StubRequest&) {
        return StubReply{200, "OK", {{"Content-Encoding", "gzip"}}, gzip("first,") + gzip("second")};
    });
    EXPECT_EQ(fetch(server.url()), "first,second");
}

// The cases are a body that never was gzip, a stream cut in half, and a complete stream with bytes
// after it. Those trailing bytes are taken for the start of another member, so "junk" fails with
// the same header error as the first case.
TEST(Urlopen, BadGzipFailsWithTheDecompressorsText) {
    const std::string packed = gzip(std::string(5000, 'a'));
    const std::map<std::string, std::string> cases{
        {"not gzip at all", "gzip answer could not be decompressed: incorrect header check"},
        {packed.substr(0, packed.size() / 2), "gzip answer could not be decompressed: unexpected end of data"},
        {packed + "junk", "gzip answer could not be decompressed: incorrect header check"},
    };
    for (const auto& [body, text] : cases) {
        HttpStub server([&](const StubRequest&) { return StubReply{200, "OK", {{"Content-Encoding", "gzip"}}, body}; });
        EXPECT_EQ(failure_of(server.url()), text);
    }
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. The 100000 zeros pack into far fewer than
// 1000 bytes, so only a check on the unpacked size can stop them, and the "gzip" in the message
// tells the two checks apart.
TEST(Urlopen, AnswerSizeIsBoundedBeforeAndAfterDecompression) {
    struct Case {
        std::string body;
        bool gzipped;
        std::string failure;  // empty: served
    };
    const Case cases[] = {
        {std::string(1000, 'x'), false, ""},
        {std::string(1001, 'x'), false, "answer larger than 1000 bytes"},
        {gzip(std::string(1000, '\0')), true, ""},
        {gzip(std::string(100000, '\0')), true, "gzip answer larger than 1000 bytes"},
    };
    for (const Case& c : cases) {
        HttpStub server([&](const StubRequest&) {
            test::HttpHeaders headers;
            if (c.gzipped) headers.emplace_back("Content-Encoding", "gzip");
            return StubReply{200, "OK", headers, c.body};
        });
        // The fourth field is the size limit; the other tests leave it at its default.
        const UrlRequest request{server.url(), {}, {}, 1000};
        if (c.failure.empty())
            EXPECT_EQ(urlopen(request).read().size(), 1000u);
        else
            EXPECT_EQ(failure_of(request), c.failure);
    }
}

// A relative target is resolved against the URL that redirected, so "moved?x=1" from /dir/start
// becomes /dir/moved?x=1. URI serves only as a fallback: in the 307 case it comes first in the
// list, and Location still wins.
TEST(Urlopen, FollowsRedirectionsByLocationThenUri) {
    struct Case {
        int status;
        test::HttpHeaders headers;
        std::string followed_to;
    };
    const Case cases[] = {
        {301, {{"Location", "/moved"}}, "/moved"},
        {302, {{"Location", "moved?x=1"}}, "/dir/moved?x=1"},
        {303, {{"URI", "/by-uri"}}, "/by-uri"},
        {307, {{"URI", "/by-uri"}, {"Location", "/by-location"}}, "/by-location"},
    };
    for (const Case& c : cases) {
        HttpStub server([&](const StubRequest& r) {
            if (r.target == "/dir/start") return StubReply{c.status, "Redirect", c.headers, ""};
            return StubReply{200, "OK", {}, "at " + r.target};
        });
        UrlResponse response = urlopen(server.url("/dir/start"));
        EXPECT_EQ(response.read(), "at " + c.followed_to);
        // url() reports where the answer finally came from, not the address first asked for.
        EXPECT_EQ(response.url(), server.url(c.followed_to));
    }
}

TEST(Urlopen, RedirectionWithoutTargetFails) {
    HttpStub server([](const StubRequest&) { return StubReply{302, "Found", {}, ""}; });
    EXPECT_EQ(failure_of(server.url()), "HTTP Error 302: Found (redirection without a location)");
}

TEST(Urlopen, VisitsAtMostTenDifferentUrls) {
    // /hop/N redirects to /hop/N+1 until N reaches the stub's `last` hop.
    for (const int last : {9, 10}) {
        HttpStub server([&](const StubRequest& r) {
            // Skips the five characters of "/hop/" to get at the number.
            const int hop = std::stoi(r.target.substr(5));
            if (hop < last) return StubReply{302, "Found", {{"Location", "/hop/" + std::to_string(hop + 1)}}, ""};
            return StubReply{200, "OK", {}, "arrived"};
        });
        if (last == 9)
            EXPECT_EQ(fetch(server.url("/hop/0")), "arrived");
        else
            EXPECT_EQ(failure_of(server.url("/hop/0")), "HTTP Error 302: Found (redirection loop)");
        // Both runs make ten requests, /hop/0 to /hop/9. With last = 9 the tenth is answered with
        // 200; with last = 10 it redirects to an eleventh URL, which is refused without being
        // requested.
        EXPECT_EQ(server.requests().size(), 10u);
    }
}

// Two URLs stay far below the limit on different ones, so the limit on repeats must end this. /a
// and /b are each requested four times, eight requests in all, and the fifth visit to /a is
// refused.
TEST(Urlopen, VisitsNoUrlMoreThanFourTimes) {
    HttpStub server([](const StubRequest& r) {
        return StubReply{302, "Found", {{"Location", r.target == "/a" ? "/b" : "/a"}}, ""};
    });
    EXPECT_EQ(failure_of(server.url("/a")), "HTTP Error 302: Found (redirection loop)");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 8u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, i % 2 ? "/b" : "/a");
}

TEST(Urlopen, UsesAProxyOnlyWhenTheRequestNamesOne) {
    HttpStub proxy([](const StubRequest&) { return StubReply{200, "OK", {}, "via proxy"}; });
    HttpStub direct([](const StubRequest&) { return StubReply{200, "OK", {}, "direct"}; });

    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    // Names under .invalid never resolve, so an answer proves that the proxy was contacted and the
    // host was not looked up here.
    UrlResponse proxied = urlopen(UrlRequest{"http://tracker.invalid/announce?x=1", {}, proxy_address});
    EXPECT_EQ(proxied.read(), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy gets the absolute URL on the request line, where a direct server sees only path and
    // query.
    EXPECT_EQ(proxy.requests()[0].target, "http://tracker.invalid/announce?x=1");

    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, ("http://" + proxy_address).c_str(), 1);
    const std::string body = fetch(direct.url());
    // The variables belong to the whole process, so they are removed before the checks to keep
    // them from later tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    EXPECT_EQ(body, "direct");
    // The count is still the one from the first request, so the proxy named in the environment was
    // not contacted.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Urlopen, ConnectionFailureCarriesTheSystemsText) {
    int port;
    {
        // The stub is used only to obtain a port. Once the block ends nothing listens there, and
        // connecting is refused.
        HttpStub closed([](const StubRequest&) { return StubReply{}; });
        port = closed.port();
    }
    const std::string text = failure_of("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_NE(text.find("Failed to connect"), std::string::npos) << text;
}

TEST(Urlopen, RefusesSchemesOtherThanHttp) {
    HttpStub server([](const StubRequest&) {
        return StubReply{302, "Found", {{"Location", "file:///etc/passwd"}}, ""};
    });
    // The last URL is plain http whose server redirects to a file URL, so the scheme has to be
    // checked on every hop and not just on the caller's URL.
    for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/"), server.url()}) {
        const std::string text = failure_of(url);
        EXPECT_NE(text.find("not supported"), std::string::npos) << url << ": " << text;
    }
}

// A plain name replaces what follows the last slash, while "?y" keeps the path and "" keeps the
// query too. Fragments are dropped, surplus ".." steps stop at the root, and the explicit :80
// stays as written.
TEST(ResolveUrl, ResolvesReferencesLikeABrowser) {
    const std::string base = "http://a:80/b/c/d;p?q";
    const std::map<std::string, std::string> cases{
        {"g", "http://a:80/b/c/g"},          {"./g", "http://a:80/b/c/g"},
        {"g/", "http://a:80/b/c/g/"},        {"/g", "http://a:80/g"},
        {"//other/g", "http://other/g"},     {"?y", "http://a:80/b/c/d;p?y"},
        {"g?y#frag", "http://a:80/b/c/g?y"}, {"", "http://a:80/b/c/d;p?q"},
        {"../g", "http://a:80/b/g"},         {"../../../g", "http://a:80/g"},
        {"/./g/../h", "http://a:80/h"},      {"https://secure/x", "https://secure/x"},
    };
    for (const auto& [reference, expected] : cases) EXPECT_EQ(resolve_url(base, reference), expected) << reference;
    // A base without any path counts as the root, so a slash is put in between.
    EXPECT_EQ(resolve_url("http://host", "path"), "http://host/path");
}

}  // namespace
}  // namespace qfdl
