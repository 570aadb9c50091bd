/*
 * Follows engine options from their two sources, the text built into the program and the user's
 * command line, to the settings the engine ends up with. Both are joined into one encoded text,
 * which is decoded into words and then read by the engine's own parser. Joining keeps repeated
 * options, and the parser lets the later one win.
 */
#include <gtest/gtest.h>

#include "engine/config/ArgumentParser.h"
#include "engine/config/OptionTable.h"
#include "entry/download_args.h"
#include "entry/option_text.h"
#include "host/EngineOptions.h"

namespace qfdl {
namespace {

using Args = std::vector<std::string>;

TEST(EngineOptions, NoWordsMakeTheEmptyText) {
    EXPECT_EQ(EngineOptionText("", {}), "");
    // Text made only of blanks holds no words, so it gives the same empty text as no options at
    // all.
    EXPECT_EQ(EngineOptionText(" \t\n", {}), "");
}

TEST(EngineOptions, BuildWordsComeFirstThenTheCommandLine) {
    struct Case {
        const char* builtIn;
        Args commandLine;
        Args expected;
    };
    // The built-in text is split at runs of spaces, tabs and line breaks. An option given in both
    // places stays in the list twice, the command line's last.
    const Case cases[] = {
        {"--max_upload_rate 0", {}, {"--max_upload_rate", "0"}},
        {"  --max_upload_rate\t0 \n --max_uploads  8 ", {}, {"--max_upload_rate", "0", "--max_uploads", "8"}},
        {"", {"--max_upload_rate", "20"}, {"--max_upload_rate", "20"}},
        {"--max_upload_rate 0", {"--max_upload_rate", "20"}, {"--max_upload_rate", "0", "--max_upload_rate", "20"}},
        // Command-line words are passed whole, spaces and all.
        {"--max_uploads 8",
         {"--save_in", "/home/玩家/my games"},
         {"--max_uploads", "8", "--save_in", "/home/玩家/my games"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_args(EngineOptionText(c.builtIn, c.commandLine)), c.expected) << c.builtIn;
}

// What the engine ends up with: the build's value unless the command line
// gives the same option again.
TEST(EngineOptions, CommandLineOverridesTheBuildInTheEngine) {
    // Takes the same steps as a real start: join, build the argument list, then parse it over the
    // engine's defaults.
    const auto engineConfig = [](const std::string& builtIn, const Args& commandLine) {
        const List args = build_download_args("http://127.0.0.1/setup.exe.torrent", "/tmp/setup.exe",
                                              EngineOptionText(builtIn, commandLine));
        return parseargs(args, get_defaults("btdownloadheadless")).config;
    };
    const Config defaults = engineConfig("", {});
    const Config built = engineConfig("--max_upload_rate 0 --max_uploads 8", {});
    const Config overridden = engineConfig("--max_upload_rate 0 --max_uploads 8", {"--max_upload_rate", "300"});

    EXPECT_EQ(defaults.at("max_upload_rate"), Value(20));
    EXPECT_EQ(built.at("max_upload_rate"), Value(0));
    EXPECT_EQ(built.at("max_uploads"), Value(8));
    // The 300 comes after the built-in 0 and replaces it, while max_uploads, given only in the
    // build, keeps its 8.
    EXPECT_EQ(overridden.at("max_upload_rate"), Value(300));
    EXPECT_EQ(overridden.at("max_uploads"), Value(8));

    // The product's automatic upload rate is a negative number after the name.
    EXPECT_EQ(engineConfig("--max_upload_rate -1", {}).at("max_upload_rate"), Value(-1));
    // The word after an option's name is its value even when it starts with a dash, so -1 is not
    // taken for another option. The later 20 replaces it as usual.
    EXPECT_EQ(engineConfig("--max_upload_rate -1", {"--max_upload_rate", "20"}).at("max_upload_rate"), Value(20));
}

}  // namespace
}  // namespace qfdl
