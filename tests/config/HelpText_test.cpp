/*
 * Checks the help screen: the listing of options, wrapped to a screen width, and the usage line
 * that makeHelp puts above it. Options come in as name, default and help text, and the default is
 * repeated after the help text.
 */
#include "engine/config/HelpText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qfdl {
namespace {

TEST(FormatDefinitions, MinportLineAndIndentedHelp) {
    const OptionTable options = {{"minport", 6881, "minimum port to listen on, counts up if unavailable"},
                                 {"secret", "x", ""}};
    // secret has no help text and is left out. The first help line has 64 characters, and "6881)"
    // would bring the sum to 69, which is not below the limit of 69, so it wraps.
    EXPECT_EQ(formatDefinitions(options, 80),
              "--minport <arg>\n"
              "          minimum port to listen on, counts up if unavailable (defaults to\n"
              "          6881)\n"
              "\n");
}

TEST(FormatDefinitions, DefaultLiteralsByKind) {
    // A real keeps its .0. Text is put in single quotes, in double ones when it holds a single
    // quote, and with an escape when it holds both; Value() shows nothing.
    const struct {
        Value default_value;
        const char* shown;
    } cases[] = {
        {0.5, "(defaults to 0.5)"},       {120.0, "(defaults to 120.0)"},
        {-1, "(defaults to -1)"},         {"", "(defaults to '')"},
        {"a b", "(defaults to 'a b')"},   {"it's", "(defaults to \"it's\")"},
        {"'\"", "(defaults to '\\'\"')"}, {Value(), ""},
    };
    for (const auto& c : cases) {
        const std::string text = formatDefinitions({{"o", c.default_value, "h"}}, 200);
        EXPECT_EQ(text, std::string("--o <arg>\n          h") + (*c.shown ? " " : "") + c.shown + "\n\n");
    }
}

TEST(FormatDefinitions, FillsWordsToTheWidth) {
    // Width 80 - 11 = 69: a word joins the line while line + word stays below it.
    const std::string word60(60, 'a');
    // 60 + 8 = 68 lets the first word of b's join, and 60 + 9 = 69 keeps the longer one out. Runs
    // of blanks and tabs count as one blank.
    const OptionTable options = {{"o", Value(), word60 + " bbbbbbbb c  d\te"}};
    EXPECT_EQ(formatDefinitions(options, 80), "--o <arg>\n          " + word60 + " bbbbbbbb\n          c d e\n\n");
    const OptionTable tipping = {{"o", Value(), word60 + " bbbbbbbbb"}};
    EXPECT_EQ(formatDefinitions(tipping, 80), "--o <arg>\n          " + word60 + "\n          bbbbbbbbb\n\n");
}

TEST(FormatDefinitions, NarrowScreensUseOneBlankIndent) {
    const OptionTable options = {{"o", Value(), "aa bb cc dd ee"}};
    // 25 columns: 25 - 11 = 14 is too narrow, so the width is 23 with a one-blank indent.
    EXPECT_EQ(formatDefinitions(options, 25), "--o <arg>\n aa bb cc dd ee\n\n");
    // 8 columns leave 6: aa and bb join at 2 + 2 = 4, but the line is then 5 long and cc would
    // make 7.
    EXPECT_EQ(formatDefinitions(options, 8), "--o <arg>\n aa bb\n cc dd\n ee\n\n");
}

TEST(MakeHelp, UsageLineByInterface) {
    const OptionTable options = {{"ip", "", "ip"}};
    // The listing is made for 80 columns, the width makeHelp has to use when none is given.
    const std::string listing = "arguments are -\n" + formatDefinitions(options, 80);
    const struct {
        const char* ui;
        const char* head;
    } cases[] = {
        {"btdownloadheadless", "Usage: btdownloadheadless [OPTIONS] [TORRENTFILE]\n"},
        {"btdownloadgui", "Usage: btdownloadgui [OPTIONS] [TORRENTFILES]\n"},
        {"btmaketorrent", "Usage: btmaketorrent [OPTION] TRACKER_URL FILE [FILE]\n"},
        {"btlaunchmanycurses",
         "Usage: btlaunchmanycurses [OPTIONS] [TORRENTDIRECTORY]\n\n"
         "If a non-option argument is present it's taken as the value\n"
         "of the torrent_dir option.\n"},
        {"other", "Usage: other \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(makeHelp(c.ui, options), c.head + listing);

    std::ostringstream out;
    printHelp("other", options, out);
    EXPECT_EQ(out.str(), makeHelp("other", options));
}

}  // namespace
}  // namespace qfdl
