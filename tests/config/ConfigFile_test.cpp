/*
 * Checks how settings travel from the option table, the settings file and the argument list into
 * one map, and from there to the saved interface state and back. Each test runs in its own
 * temporary folder, to which the fixture points the environment variables that name the settings
 * folder. Later layers win over earlier ones: defaults, the common section, the interface's
 * section, the windowed interface's saved state, then the arguments.
 */
#include "engine/config/ConfigFile.h"

#include "engine/common/version.h"
#include "engine/config/HelpText.h"
#include "engine/config/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qfdl {
namespace {

namespace fs = std::filesystem;

// Points APPDATA, HOME and USERPROFILE at a fresh folder for one test and
// puts them back afterwards, so no test sees the real user's settings.
class TempConfigRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qfdl-config-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the pattern must be a writable
        // string and root_ is taken from it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : {"APPDATA", "HOME", "USERPROFILE"}) {
            const char* old = std::getenv(name);
            // Copied at once, because setenv may replace the text that getenv points to; nullopt
            // records a variable that was not set.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        set_env("APPDATA", root_.string());
        set_env("HOME", root_.string());
        set_env("USERPROFILE", root_.string());
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) set_env(name, value);
        std::error_code ignored;
        // Emptying the folder needs its owner's rights, so these are set first. With an error_code
        // neither call reports its failure by throwing in the cleanup.
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }

    static void set_env(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    void write_config(const std::string& text) {
        fs::create_directories(root_ / ".bittorrent");
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the next call reads the file; a second call replaces the text.
        std::ofstream(root_ / ".bittorrent" / "config") << text;
    }

    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        // Keeps the nine permission bits and drops the file type, so that the result compares with
        // 0700.
        return info.st_mode & 0777;
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using GetConfigDir = TempConfigRoot;

TEST_F(GetConfigDir, FirstVariableNamingAFolderWins) {
    const fs::path app = root_ / "app", home = root_ / "home";
    fs::create_directories(app);
    fs::create_directories(home);
    set_env("HOME", home.string());
    set_env("APPDATA", app.string());
    EXPECT_EQ(get_config_dir(), app.string());
    // A variable naming a folder that does not exist is passed over, and HOME is next in line.
    set_env("APPDATA", (root_ / "missing").string());
    EXPECT_EQ(get_config_dir(), home.string());
    set_env("APPDATA", std::nullopt);
    set_env("HOME", std::nullopt);
    set_env("USERPROFILE", app.string());
    EXPECT_EQ(get_config_dir(), app.string());
}

using GetConfig = TempConfigRoot;

TEST_F(GetConfig, InterfaceSectionBeatsCommonAndUnknownNamesAreDropped) {
    write_config(
        "[common]\nmax_upload_rate = 8\nip = 10.0.0.1\nno_such_option = 1\n"
        "[btdownloadheadless]\nMAX_UPLOAD_RATE: 5\ndisplay_interval = 2\n"
        "[btdownloadgui]\nminport = 1\n");
    const Config defaults = defaults_map(get_defaults("btdownloadheadless"));
    const Config presets = get_config(defaults, "btdownloadheadless");
    // The section's 5 beats the common 8, though its name is in capitals and followed by a colon.
    // The minport of another interface's section and the unknown option are left out, and options
    // the file does not mention are not filled in from the defaults; only data_dir is added.
    EXPECT_EQ(presets, (Config{{"max_upload_rate", 5},
                               {"ip", "10.0.0.1"},
                               {"display_interval", 2.0},
                               {"data_dir", (root_ / ".bittorrent" / "data").string()}}));
}

TEST_F(GetConfig, CreatesTheFolderPrivatelyAndDefaultsDataDirIntoIt) {
    const Config presets = get_config(defaults_map(get_defaults("btdownloadheadless")), "btdownloadheadless");
    EXPECT_EQ(presets, (Config{{"data_dir", (root_ / ".bittorrent" / "data").string()}}));
    EXPECT_EQ(mode_of(root_ / ".bittorrent"), 0700u);
}

TEST_F(GetConfig, DataDirFromTheFileIsKept) {
    write_config("[common]\ndata_dir = /srv/qfdl\n");
    EXPECT_EQ(get_config(defaults_map(get_defaults("x")), "x"), (Config{{"data_dir", "/srv/qfdl"}}));
}

TEST_F(GetConfig, FileErrorsSurface) {
    const Config defaults = defaults_map(get_defaults("btdownloadheadless"));
    write_config("[common]\nmax_upload_rate = 12.5\n");
    try {
        get_config(defaults, "btdownloadheadless");
        ADD_FAILURE() << "accepted";
    } catch (const BTFailure& failure) {
        EXPECT_STREQ(failure.what(), "wrong format of --max_upload_rate - '12.5' is not an integer");
    }
    // A setting ahead of the first section header is an error of the file's form, reported as
    // ConfigFileError rather than as a bad value.
    write_config("max_upload_rate = 5\n");
    EXPECT_THROW(get_config(defaults, "btdownloadheadless"), ConfigFileError);
}

using ParseConfigurationAndArgs = TempConfigRoot;

TEST_F(ParseConfigurationAndArgs, LayersDefaultsFileAndArguments) {
    write_config("[common]\nmax_upload_rate = 8\nmin_peers = 3\n[btdownloadheadless]\nmax_upload_rate = 5\n");
    const OptionTable table = get_defaults("btdownloadheadless");

    ParsedArgs parsed = parse_configuration_and_args(table, "btdownloadheadless", {"--url", "u"}, 0, 1);
    EXPECT_EQ(parsed.config.at("max_upload_rate"), Value(5));
    EXPECT_EQ(parsed.config.at("min_peers"), Value(3));
    // The merged map holds the options that nothing has set as well, so this count changes when
    // one is added to the table.
    EXPECT_EQ(parsed.config.size(), 47u);

    parsed = parse_configuration_and_args(table, "btdownloadheadless", {"--max_upload_rate", "3", "x.torrent"}, 0, 1);
    EXPECT_EQ(parsed.config.at("max_upload_rate"), Value(3));
    EXPECT_EQ(parsed.args, std::vector<std::string>{"x.torrent"});
}

TEST_F(ParseConfigurationAndArgs, MakesTheDataFoldersOwnerOnly) {
    const OptionTable table = get_defaults("btdownloadheadless");
    const ParsedArgs parsed = parse_configuration_and_args(table, "btdownloadheadless", {"--url", "u"}, 0, 1);
    const fs::path data = root_ / ".bittorrent" / "data";
    EXPECT_EQ(parsed.config.at("data_dir"), Value(data.string()));
    for (const fs::path& folder : {data, data / "metainfo", data / "resume"}) EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(ParseConfigurationAndArgs, UnmakeableDataFolderIsIgnored) {
    // A file in the folder's place makes creating it fail; the parse still succeeds, keeps the
    // path as given and leaves the file alone.
    const fs::path blocked = root_ / "blocked";
    std::ofstream(blocked) << "a file, not a folder";
    const OptionTable table = get_defaults("btdownloadheadless");
    const ParsedArgs parsed =
        parse_configuration_and_args(table, "btdownloadheadless", {"--data_dir", blocked.string()}, 0, 1);
    EXPECT_EQ(parsed.config.at("data_dir"), Value(blocked.string()));
    EXPECT_TRUE(fs::is_regular_file(blocked));
}

TEST_F(ParseConfigurationAndArgs, WindowedInterfaceReadsItsSavedState) {
    write_config("[common]\nminport = 7000\nmaxport = 7100\n");
    const OptionTable table = get_defaults("btdownloadgui");
    // This first parse also supplies data_dir and makes the folder, both of which the save below
    // relies on.
    Config state = parse_configuration_and_args(table, "btdownloadgui", {"--maxport", "7200"}).config;
    state["minport"] = 9000;
    state["maxport"] = 9100;
    state["pause"] = 1;
    std::vector<Severity> reports;
    save_ui_config(state, "btdownloadgui", {"minport", "maxport", "pause"},
                   [&](Severity level, const std::string&) { reports.push_back(level); });
    EXPECT_TRUE(reports.empty());

    const Config config = parse_configuration_and_args(table, "btdownloadgui", {"--maxport", "7200"}).config;
    EXPECT_EQ(config.at("minport"), Value(9000));  // saved state beats the settings file
    EXPECT_EQ(config.at("maxport"), Value(7200));  // the argument list beats both
    EXPECT_EQ(config.at("pause"), Value(1));
}

TEST_F(ParseConfigurationAndArgs, VersionAndHelpRequests) {
    const OptionTable table = get_defaults("btdownloadheadless");
    const std::string help = makeHelp("btdownloadheadless", table);
    // A request counts only as the sole item of the list: beside another argument it yields
    // nullopt and is left to the parser, which then calls --help unknown.
    const struct {
        List arglist;
        std::optional<std::string> output;
    } cases[] = {
        {{"--version"}, std::string(version) + "\n"},
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--usage"}, help},
        {{"-?"}, help},
        {{"--version", "--help"}, std::nullopt},
        {{"--url", "x", "--help", "y"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(info_request_output(table, "btdownloadheadless", c.arglist), c.output);

    // The version request ends the process, so the call runs in a child process; the empty pattern
    // accepts whatever that prints to stderr.
    EXPECT_EXIT(parse_configuration_and_args(table, "btdownloadheadless", {"--version"}), ::testing::ExitedWithCode(0),
                "");
    try {
        parse_configuration_and_args(table, "btdownloadheadless", {"--url", "x", "--help", "y"}, 0, 1);
        ADD_FAILURE() << "accepted";
    } catch (const BTFailure& failure) {
        EXPECT_STREQ(failure.what(), "unknown key --help");
    }
}

using SaveUiConfig = TempConfigRoot;

TEST_F(SaveUiConfig, ReplacesOnlyItsSection) {
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    std::ofstream(data / "ui_config") << "[other]\nkeep = yes\n[gui]\nstale = 1\n";
    // data_dir only tells where to write: it is not in the list of names passed below, so it does
    // not appear in the file.
    const Config state = {{"data_dir", data.string()}, {"display_interval", 0.5}, {"ip", "h"}, {"minport", 1}};
    save_ui_config(state, "gui", {"display_interval", "ip", "minport"},
                   [](Severity, const std::string& text) { ADD_FAILURE() << text; });
    std::ifstream in(data / "ui_config");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The old [gui] entry is gone, while [other] is carried over, and a blank line closes each
    // section.
    EXPECT_EQ(text, "[other]\nkeep = yes\n\n[gui]\ndisplay_interval = 0.5\nip = h\nminport = 1\n\n");
}

TEST_F(SaveUiConfig, FailuresGoToTheCallback) {
    const std::string missing = (root_ / "nowhere").string();
    // In the first case the folder does not exist. In the second the value would break into two
    // lines of the settings format, so it is refused and no ui_config appears.
    const struct {
        Config state;
        const char* text;
    } cases[] = {
        {{{"data_dir", missing}, {"ip", "h"}}, "Could not permanently save options: No such file or directory"},
        {{{"data_dir", root_.string()}, {"ip", "a\nb"}},
         "Could not permanently save options: the value of --ip spans lines"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Severity, std::string>> reports;
        save_ui_config(c.state, "gui", {"ip"},
                       [&](Severity level, const std::string& text) { reports.emplace_back(level, text); });
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].first, Severity::ERROR);
        EXPECT_EQ(reports[0].second, c.text);
    }
    EXPECT_FALSE(fs::exists(root_ / "ui_config"));
}

}  // namespace
}  // namespace qfdl
