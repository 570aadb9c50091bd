/*
 * Pins down the text form that IniFile accepts and writes, by parsing literals and comparing
 * sections, messages and rewritten text. Sections come back as maps from name to value, and
 * malformed lines surface as ConfigFileError carrying the source name and line number. Later tests
 * feed to_text back into parse, so reader and writer are held to one form.
 */
#include "engine/config/IniFile.h"

#include <gtest/gtest.h>

#include <random>

namespace qfdl {
namespace {

using Options = std::map<std::string, std::string>;

TEST(IniFile, ReadsSectionsInBothFormsWithCommentsAndBlanks) {
    const IniFile file = IniFile::parse(
        "\xEF\xBB\xBF# settings\r\n"
        "[common]\r\n"
        "  Max_Upload_Rate =  8  \r\n"
        "\r\n"
        "; a comment\n"
        "   # an indented comment\n"
        "ip: 10.0.0.1\n"
        "url = http://host:80/a?b=c # not a comment\n"
        "empty =\n"
        "[ btdownloadheadless ]\n"
        "max_upload_rate=5\n"
        "max_upload_rate=6\n"
        "[common]\n"
        "bind = 127.0.0.1",
        "config");
    // The second [common] block adds bind to the entries of the first. The url line is split at
    // its first separator, the = after url, so the later colons, = and # stay in the value.
    EXPECT_EQ(file.section("common"), (Options{{"max_upload_rate", "8"},
                                               {"ip", "10.0.0.1"},
                                               {"url", "http://host:80/a?b=c # not a comment"},
                                               {"empty", ""},
                                               {"bind", "127.0.0.1"}}));
    // Spaces inside the brackets are dropped, and of the two assignments, 5 and 6, the last wins.
    EXPECT_EQ(file.section("btdownloadheadless"), (Options{{"max_upload_rate", "6"}}));
    // Option names are folded to lower case, section names are not.
    EXPECT_TRUE(file.section("Common").empty());
    EXPECT_TRUE(file.section("absent").empty());
}

TEST(IniFile, DefaultSectionFillsOnlySectionsPresent) {
    const IniFile file = IniFile::parse("[DEFAULT]\nip = d\nbind = d\n[common]\nip = c\n", "config");
    // The section's own ip = c beats the default d; only the missing bind is filled in.
    EXPECT_EQ(file.section("common"), (Options{{"ip", "c"}, {"bind", "d"}}));
    EXPECT_TRUE(file.section("btdownloadheadless").empty());
}

TEST(IniFile, LinesOutsideTheFormAreRejectedWithTheirPlace) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"ip = 1\n", "config, line 1: name = value before the first [section]"},
        {"[common]\n\njust words\n", "config, line 3: expected name = value"},
        {"[common]\n= value\n", "config, line 2: expected name = value"},
        {"[common\n", "config, line 1: a section header must read [name]"},
        {"[]\n", "config, line 1: a section header must read [name]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            IniFile::parse(c.text, "config");
            ADD_FAILURE() << "accepted";
        } catch (const ConfigFileError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(IniFile, WrittenTextReadsBackTheSame) {
    IniFile file = IniFile::parse("[DEFAULT]\na = 1\n[gui]\nb = 2\n[other]\nc: 3\n", "ui_config");
    // Removing and re-adding gui drops b = 2 and moves the section behind other, which the
    // expected text shows.
    file.remove_section("gui");
    file.add_section("gui");
    file.set("gui", "d", "4");
    file.set("other", "c", "5");
    EXPECT_EQ(file.to_text(), "[DEFAULT]\na = 1\n\n[other]\nc = 5\n\n[gui]\nd = 4\n\n");
    const IniFile again = IniFile::parse(file.to_text(), "ui_config");
    // [DEFAULT] is written as its own section, so a = 1 reaches gui and other on reading without
    // being copied into their text.
    EXPECT_EQ(again.section("gui"), (Options{{"a", "1"}, {"d", "4"}}));
    EXPECT_EQ(again.section("other"), (Options{{"a", "1"}, {"c", "5"}}));
}

TEST(IniFile, MissingFileIsEmpty) { EXPECT_EQ(IniFile::read("/nonexistent/qfdl/config").to_text(), ""); }

TEST(IniFile, RandomTextEitherParsesOrIsRejected) {
    std::mt19937 random(7);
    const char alphabet[] = "[]=:#; \t\r\nabcDEF\xEF\xBB\xBF\x00";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = std::uniform_int_distribution<int>(0, 40)(random);
        // The subtraction drops only the literal's closing null; the explicit \x00 stays in the
        // alphabet, so embedded nulls are tried too.
        for (int i = 0; i < length; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
        try {
            const IniFile file = IniFile::parse(text, "fuzz");
            // Whatever was accepted must survive a write and a read.
            EXPECT_EQ(IniFile::parse(file.to_text(), "again").to_text(), file.to_text()) << text;
        } catch (const ConfigFileError&) {
        }
    }
}

}  // namespace
}  // namespace qfdl
