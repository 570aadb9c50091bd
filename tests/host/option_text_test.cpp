#include <gtest/gtest.h>

#include "entry/option_text.h"

namespace qfdl {
namespace {

using Args = std::vector<std::string>;

TEST(OptionText, EncodesAsReversedBase64OfABencodedListWithoutPadding) {
    EXPECT_EQ(encode_args({"--minport", "7000"}), "QZwADM3oDN0J3bw5Wat1SL6kDb");
    // Lines of 76 base64 characters, as MIME writes them.
    const Args longList = {"--max_upload_rate", "20", "--save_in", "/very/long/path/that/goes/on/and/on",
                           "--max_upload_rate", "20", "--save_in", "/very/long/path/that/goes/on/and/on"};
    EXPECT_EQ(encode_args(longList),
              "QZu92Lk5WYv42bvMXZvd2L0FGa09Ca0FGcvcmbvx2L5JXZ\n"
              "29iO1Mjbp9VZ2F2ct0iO5AjM6ITZ0FmcfRWYvxGc19Feh1WLtozNx42bvQmbh9ibv9ycl92ZvQXY\n"
              "oR3LoRXYw9yZu9GbvknclZ3L6UzMul2XlZXYz1SL6kDMyojMlRXYy9FZh9GbwV3X4FWbt0iO3EDb");
}

TEST(OptionText, DecodingUndoesEncoding) {
    const Args cases[] = {
        {},
        {"--timeout", "30"},
        {"--save_in", "/home/玩家/游戏", ""},
        {std::string("\0\xff=\n", 4)},
        Args(40, "--minport 7000 with some length to span several base64 lines"),
    };
    for (const Args& args : cases) EXPECT_EQ(decode_args(encode_args(args)), args);
}

TEST(OptionText, MalformedTextsDecodeToNothing) {
    const char* cases[] = {
        "",                             // the empty text
        "!!!!",                         // not base64
        "Q=Zw",                         // padding inside the data
        "A",                            // one base64 digit cannot carry a byte
        "U2b",                          // "oe": no list
        "UGMwAzN6QDdy9GculWbt0iO5kDb",  // "l99:--minport4:7000e": a length beyond the list
        "wADM3oDN0J3bw5Wat1SL6kDb",     // "l9:--minport4:7000": the list does not end
        "UWZ1kGb",                      // "li5ee": an integer, not a text
    };
    for (const char* text : cases) EXPECT_FALSE(decode_args(text).has_value()) << text;
}

}  // namespace
}  // namespace qfdl
