/*
 * Passes argument lists, without a program name, to ParseGuiCommandLine and compares the options
 * and the error text it returns. An empty error means success.
 */
#include "host/win32/CommandLine.h"

#include <gtest/gtest.h>

namespace qfdl::win32 {
namespace {

TEST(GuiCommandLine, FolderSourceUrlAndEngineOptions)
{
    // Everything after -- goes to the engine as it stands, so the last path is not counted as a
    // second folder, which would be an error.
    const auto parsed = ParseGuiCommandLine(
        {"--source-url", "http://h/x.exe.data", "C:\\游戏", "--", "--max_upload_rate", "20", "C:\\not-a-folder"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.sourceUrl, "http://h/x.exe.data");
    EXPECT_EQ(parsed.options.folder, "C:\\游戏");
    EXPECT_EQ(parsed.options.engineOptions, (std::vector<std::string>{"--max_upload_rate", "20", "C:\\not-a-folder"}));

    const auto none = ParseGuiCommandLine({});
    EXPECT_EQ(none.error, "");
    EXPECT_FALSE(none.options.folder || none.options.sourceUrl);
}

TEST(GuiCommandLine, Mistakes)
{
    // A repeated option gives the same error as one without a value.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--source-url"}, "--source-url needs one URL"},
        {{"--source-url", "a", "--source-url", "b"}, "--source-url needs one URL"},
        {{"--silent"}, "unknown option --silent"},
        {{"C:\\a", "C:\\b"}, "only one folder may be given"},
    };
    for (const auto& [args, error] : cases)
        EXPECT_EQ(ParseGuiCommandLine(args).error, error) << args.front();
}

}  // namespace
}  // namespace qfdl::win32
