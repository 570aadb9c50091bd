/*
 * Checks the JSON rendering of a torrent's metainfo, first the string escaping by itself, then the
 * whole document. Bencoded torrents written out as literals go through bdecode and
 * ConvertedMetainfo to metainfo_json, and the text is compared exactly for a batch and by
 * fragments for a single file.
 */
#include "engine/metainfo/metainfo_json.h"

#include "engine/metainfo/bencode.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

// Input need not be valid UTF-8. Bytes below 0x20 are escaped, 0x7f passes through raw, and a byte
// that fits no UTF-8 sequence turns into U+FFFD, so the three bytes D6 D0 FF give three
// replacements.
TEST(MetainfoJson, StringsAreAlwaysValidJson) {
    const struct {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE6\xB8\xB8", "\"\xE6\xB8\xB8\""},
        {"gbk \xD6\xD0 \xFF", "\"gbk \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.bytes), c.json);
}

TEST(MetainfoJson, RendersEveryField) {
    set_filesystem_encoding("UTF-8", [](Severity, const std::string&) {});
    const std::string info =
        "d5:filesld6:lengthi5e4:pathl1:a5:b.txteed6:lengthi0e4:pathl1:ceee"
        "4:name4:game12:piece lengthi16384e6:pieces20:01234567890123456789e";
    // The info bytes are spliced in unchanged, so the infohash expected below covers exactly the
    // string above.
    const ConvertedMetainfo batch(bdecode("d8:announce7:http://4:info" + info + "8:url-listl8:http://a8:http://bee"));
    const std::string sep(1, platform::kPathSeparator);
    EXPECT_EQ(metainfo_json(batch, std::string("report")),
              "{\n"
              "  \"name\": \"game\",\n"
              "  \"name_fs\": \"game\",\n"
              "  \"infohash\": \"3a451295beb777219b145008b324b8caf8bae4e8\",\n"  // sha1sum of the info bytes
              "  \"total_bytes\": 5,\n"
              "  \"piece_length\": 16384,\n"
              "  \"pieces\": 1,\n"
              "  \"announce\": \"http://\",\n"
              "  \"url_list\": [\"http://a\", \"http://b\"],\n"
              "  \"is_batch\": true,\n"
              "  \"files\": [\n"
              "    {\"path\": \"a" +
                  sep +
                  "b.txt\", \"size\": 5},\n"
                  "    {\"path\": \"c\", \"size\": 0}\n"
                  "  ],\n"
                  "  \"encoding_report\": \"report\"\n"
                  "}\n");

    // Without the files and url-list keys, the one file is listed under the torrent name and the
    // URL list is an empty array rather than left out.
    const ConvertedMetainfo single(
        bdecode("d8:announce7:http://4:infod6:lengthi7e4:name5:x.exe12:piece lengthi16384e6:pieces0:ee"));
    const std::string json = metainfo_json(single, std::nullopt);
    EXPECT_NE(json.find("  \"files\": [\n    {\"path\": \"x.exe\", \"size\": 7}\n  ],\n"), std::string::npos);
    EXPECT_NE(json.find("  \"url_list\": [],\n  \"is_batch\": false,\n"), std::string::npos);
    EXPECT_NE(json.find("  \"encoding_report\": null\n"), std::string::npos);
}

}  // namespace
}  // namespace qfdl
