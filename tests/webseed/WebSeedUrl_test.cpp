/*
 * Checks how a web seed's base URL and a torrent's metainfo give one URL for each file, and how a
 * byte range of the whole torrent is divided among its files. The URL test parses small bencoded
 * torrents written out by hand; the span test needs only a list of sizes.
 */
#include "engine/webseed/WebSeedUrl.h"

#include "engine/metainfo/bencode.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

using Strings = std::vector<std::string>;

ConvertedMetainfo metainfo(const std::string& info) {
    set_filesystem_encoding("UTF-8", [](Severity, const std::string&) {});
    return ConvertedMetainfo(bdecode("d8:announce7:http://4:info" + info + "e"));
}

TEST(WebSeedUrl, FileUrlsFollowTheUrlListRules) {
    const ConvertedMetainfo single =
        metainfo("d6:lengthi5e4:name9:setup.exe12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e");
    EXPECT_EQ(web_seed_file_urls("http://h/pub/", single), Strings{"http://h/pub/setup.exe"});
    EXPECT_EQ(web_seed_file_urls("http://h/pub/other.bin", single), Strings{"http://h/pub/other.bin"});

    // Bencode lengths count bytes: 8 is three for the UTF-8 character and five for a.txt. The
    // literal is split so that the a does not join the \xAD escape.
    const ConvertedMetainfo batch = metainfo(
        "d5:filesld6:lengthi5e4:pathl6:data 15:a.pakeed6:lengthi0e4:pathl8:"
        "\xE4\xB8\xAD"
        "a.txteee"
        "4:name6:my dir12:piece lengthi16384e6:pieces20:" +
        std::string(20, 'h') + "e");
    const Strings expected{"http://h/pub/my%20dir/data%201/a.pak", "http://h/pub/my%20dir/%E4%B8%ADa.txt"};
    EXPECT_EQ(web_seed_file_urls("http://h/pub/", batch), expected);
    EXPECT_EQ(web_seed_file_urls("http://h/pub", batch), expected);
}

TEST(WebSeedUrl, SpansCoverFilesInOrderWithoutEmptyOnes) {
    const std::vector<std::int64_t> sizes{10, 0, 5, 20};
    EXPECT_EQ(file_spans(sizes, 0, 35), (std::vector<FileSpan>{{0, 0, 10}, {2, 0, 5}, {3, 0, 20}}));
    // Offset 8 leaves 2 bytes in file 0, then come all 5 of file 2 and the first 3 of file 3, 10
    // in total.
    EXPECT_EQ(file_spans(sizes, 8, 10), (std::vector<FileSpan>{{0, 8, 2}, {2, 0, 5}, {3, 0, 3}}));
    EXPECT_EQ(file_spans(sizes, 15, 5), (std::vector<FileSpan>{{3, 0, 5}}));
    EXPECT_TRUE(file_spans(sizes, 35, 0).empty());
}

}  // namespace
}  // namespace qfdl
