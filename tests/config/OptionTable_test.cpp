/*
 * Checks the option tables that get_defaults builds for each interface name. The headless table is
 * compared row by row with a full expected list, and slices of that list then serve as building
 * blocks for the expected name order of the other interfaces. Separate tests cover defaults that
 * differ between interfaces, the independence of returned tables and their conversion to a Config.
 * Because the slices are cut by index, the order of the expected rows matters to more than the
 * headless test.
 */
#include "engine/config/OptionTable.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qfdl {
namespace {

// One expected option. A null help asks only that the table's help text is not empty, while a
// string must match exactly.
struct Row {
    const char* name;
    Value default_value;
    const char* help;  // null where the help line is ours to word
};

// The order is part of the expectation, and the name slices below cut this list at fixed indices:
// inserting or removing a row before keepalive_interval shifts them, so their bounds must change
// with it. The kind of each default counts as well, so 120.0 must not be shortened to 120.
const std::vector<Row> headless_rows = {
    {"ip", "", "ip to report to the tracker (has no effect unless you are on the same local network as the tracker)"},
    {"forwarded_port", 0, "world-visible port number if it's different from the one the client listens on locally"},
    {"minport", 6881, "minimum port to listen on, counts up if unavailable"},
    {"maxport", 6999, "maximum port to listen on"},
    {"bind", "", "ip to bind to locally"},
    {"display_interval", 0.5, "seconds between updates of displayed information"},
    {"rerequest_interval", 300, nullptr},
    {"min_peers", 20, "minimum number of peers to not do rerequesting"},
    {"max_initiate", 40, "number of peers at which to stop initiating new connections"},
    {"max_allow_in", 80,
     "maximum number of connections to allow, after this new incoming connections will be immediately closed"},
    {"check_hashes", 1, "whether to check hashes on disk"},
    {"max_upload_rate", 20, "maximum kB/s to upload at, 0 means no limit"},
    {"min_uploads", 2, "the number of uploads to fill out to with extra optimistic unchokes"},
    {"data_dir", "",
     "directory under which variable data such as fastresume information and GUI state is saved. Defaults to "
     "subdirectory 'data' of the bittorrent config directory."},
    {"max_files_open", 50,
     "the maximum number of files in a multifile torrent to keep open at a time, 0 means no limit. Used to avoid "
     "running out of file descriptors."},
    {"save_as", "",
     "file name (for single-file torrents) or directory name (for batch torrents) to save the torrent as, overriding "
     "the default name in the torrent. See also --save_in"},
    {"max_uploads", -1,
     "the maximum number of uploads to allow at once. -1 means a (hopefully) reasonable number based on "
     "--max_upload_rate. The automatic values are only sensible when running one torrent at once."},
    {"save_in", "",
     "local directory where the torrent contents will be saved. The file (single-file torrents) or directory (batch "
     "torrents) will be created under this directory using the default name specified in the .torrent file. See also "
     "--save_as."},
    {"responsefile", "", "file the server response was stored in, alternative to url"},
    {"url", "", "url to get file from, alternative to responsefile"},
    {"ask_for_save", 0, "whether or not to ask for a location to save downloaded files in"},
    {"spew", 0, "whether to display diagnostic info to stdout"},
    {"keepalive_interval", 120.0, "number of seconds to pause between sending keepalives"},
    {"download_slice_size", 16384, "how many bytes to query for per request."},
    {"max_message_length", 8388608,
     "maximum length prefix encoding you'll accept over the wire - larger values get the connection dropped."},
    {"socket_timeout", 300.0, "seconds to wait between closing sockets which nothing has been received on"},
    {"timeout_check_interval", 60.0, "seconds to wait between checking if any connections have timed out"},
    {"max_slice_length", 16384,
     "maximum length slice to send to peers, close connection if a larger request is received"},
    {"max_rate_period", 20.0, "maximum amount of time to guess the current rate estimate represents"},
    {"max_rate_period_seedtime", 100.0, "maximum amount of time to guess the current rate estimate represents"},
    {"max_announce_retry_interval", 1800, "maximum time to wait between retrying announces if they keep failing"},
    {"snub_time", 30.0,
     "seconds to wait for data to come in over a connection before assuming it's semi-permanently choked"},
    {"rarest_first_cutoff", 4, "number of downloads at which to switch from random to rarest first"},
    {"upload_unit_size", 1380, "how many bytes to write into network buffers at once."},
    {"retaliate_to_garbled_data", 1,
     "refuse further connections from addresses with broken or intentionally hostile peers that send incorrect data"},
    {"one_connection_per_ip", 1, "do not connect to several peers that have the same IP address"},
    {"peer_socket_tos", 8, "if nonzero, set the TOS option for peer connections to this value"},
    {"filesystem_encoding", "", nullptr},
    {"enable_bad_libc_workaround", 0, "enable workaround for a bug in BSD libc that makes file reads very slow."},
    {"tracker_proxy", "", "address of HTTP proxy to use for tracker connections"},
    {"close_with_rst", 0, "close connections with RST and avoid the TCP TIME_WAIT state"},
    {"use_web_seeds", 1,
     "whether to fetch from the HTTP servers a torrent names (web seeds) what peers cannot deliver"},
    {"web_seed_min_peer_rate", 1000, "kB/s from peers below which web seeds fill in"},
    {"max_web_seed_rate", 0, "maximum kB/s to download from web seeds, 0 means no limit"},
    {"max_web_seed_requests", 2, "maximum number of requests at once to each web seed"},
    {"port_mapping", 1,
     "whether to ask the home router (UPnP or NAT-PMP/PCP) to forward the listening port, so that other players can "
     "connect to you"},
    {"local_discovery", 1, nullptr},
};

std::vector<std::string> names(const OptionTable& table) {
    std::vector<std::string> result;
    for (const auto& option : table) result.push_back(option.name);
    return result;
}

// Takes the half-open range from first up to but not including last; last must not exceed the
// number of rows, since the indexing is unchecked.
std::vector<std::string> names(const std::vector<Row>& rows, std::size_t first, std::size_t last) {
    std::vector<std::string> result;
    for (std::size_t i = first; i < last; ++i) result.push_back(rows[i].name);
    return result;
}

// Appends the parts in the order given and keeps duplicates, so an option wrongly listed twice in
// a table still shows up as a difference.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> result;
    for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
    return result;
}

// Rows 0 to 14, ip to max_files_open, which every interface tested here starts with. These
// constants are filled during start-up and read headless_rows, so they must stay below it in this
// file: initialisation follows the order of definition.
const auto common_names = names(headless_rows, 0, 15);
// Rows 16 to 20, max_uploads to ask_for_save. Row 15, save_as, is left out because btdownloadgui
// lists it among its own additions and btdownloadother lacks it.
const auto download_names = names(headless_rows, 16, 21);
// Starts at row 22, keepalive_interval. Row 21, spew, belongs to no slice, as it is expected in
// the headless and curses tables only.
const auto rare_names = names(headless_rows, 22, headless_rows.size());

TEST(GetDefaults, HeadlessTableIsExactlyItsRows) {
    for (const char* ui : {"btdownloadheadless", "btdownloadcurses"}) {
        SCOPED_TRACE(ui);
        const OptionTable table = get_defaults(ui);
        // Stops the test on a differing size, since the loop below uses one index for both lists.
        ASSERT_EQ(table.size(), headless_rows.size());
        for (std::size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(headless_rows[i].name);
            EXPECT_EQ(table[i].name, headless_rows[i].name);
            // Value equality also compares the kind: 300 is not 300.0.
            EXPECT_EQ(table[i].default_value, headless_rows[i].default_value);
            // The row's C string is compared by content here, because the table's side is a string
            // object.
            if (headless_rows[i].help)
                EXPECT_EQ(table[i].help, headless_rows[i].help);
            else
                EXPECT_FALSE(table[i].help.empty());
        }
    }
}

TEST(GetDefaults, OtherInterfacesGetTheirAdditionsInOrder) {
    // These sit between the common and the download options, so the expected btdownloadgui table
    // has 15 + 7 + 5 + 25 = 52 names.
    const std::vector<std::string> gui_extras = {"save_as",
                                                 "advanced",
                                                 "next_torrent_time",
                                                 "next_torrent_ratio",
                                                 "last_torrent_ratio",
                                                 "pause",
                                                 "start_torrent_behavior"};
    // The launchers list max_uploads and save_in here themselves, so their expected tables leave
    // out download_names, which would repeat both.
    const std::vector<std::string> launcher_extras = {"max_uploads",  "save_in",      "parse_dir_interval",
                                                      "saveas_style", "display_path", "torrent_dir"};
    const struct {
        const char* ui;
        std::vector<std::string> expected;
    } cases[] = {
        {"btdownloadgui", joined({common_names, gui_extras, download_names, rare_names})},
        {"btdownloadother", joined({common_names, download_names, rare_names})},
        {"btlaunchmany", joined({common_names, launcher_extras, rare_names})},
        {"btlaunchmanycurses", joined({common_names, launcher_extras, rare_names})},
        {"btmaketorrentgui", joined({common_names, {"torrent_dir", "piece_size_pow2", "tracker_name"}, rare_names})},
        {"nosuchinterface", joined({common_names, rare_names})},
        {"", joined({common_names, rare_names})},
    };
    // An unknown or empty interface name is no error: it yields the common and rare options, 15 +
    // 25 = 40 names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ui);
        EXPECT_EQ(names(get_defaults(c.ui)), c.expected);
    }
}

TEST(GetDefaults, InterfaceSpecificDefaults) {
    // Returns the default by value because the table it was found in dies with the call. A name
    // that is not in the table gives a default-constructed Value instead of reading past the end.
    auto default_of = [](const char* ui, const char* name) {
        const OptionTable table = get_defaults(ui);
        auto it = std::find_if(table.begin(), table.end(), [&](const OptionDef& o) { return o.name == name; });
        return it == table.end() ? Value() : it->default_value;
    };
    // The two launchers share one list of names, so only a look at the values can tell them apart.
    EXPECT_EQ(default_of("btlaunchmany", "display_path"), Value(1));
    EXPECT_EQ(default_of("btlaunchmanycurses", "display_path"), Value(0));
    // The same option defaults to -1 in the headless table, so a value from there must not leak
    // into the launcher's.
    EXPECT_EQ(default_of("btlaunchmany", "max_uploads"), Value(6));
    EXPECT_EQ(default_of("btdownloadgui", "start_torrent_behavior"), Value("replace"));
    EXPECT_EQ(default_of("btdownloadgui", "next_torrent_time"), Value(300));
    EXPECT_EQ(default_of("btmaketorrentgui", "piece_size_pow2"), Value(18));

    const OptionTable gui = get_defaults("btdownloadgui");
    // The search stops at the first option without help. start_torrent_behavior is the last of the
    // seven additions, at index 15 + 6 = 21, so finding it also shows that the 21 options before
    // it have a help text.
    auto hidden = std::find_if(gui.begin(), gui.end(), [](const OptionDef& o) { return o.help.empty(); });
    ASSERT_NE(hidden, gui.end());
    EXPECT_EQ(hidden->name, "start_torrent_behavior");
}

TEST(GetDefaults, EachCallReturnsAnIndependentTable) {
    OptionTable first = get_defaults("btdownloadheadless");
    // Both a value and the length of the first table are changed, so shared storage would show in
    // the second table either way.
    first[0].default_value = "10.0.0.1";
    first.pop_back();
    const OptionTable second = get_defaults("btdownloadheadless");
    EXPECT_EQ(second.size(), headless_rows.size());
    EXPECT_EQ(second[0].default_value, Value(""));
}

TEST(GetDefaults, DefaultsMapHoldsEveryOption) {
    const Config map = defaults_map(get_defaults("btdownloadheadless"));
    // A map holds one entry per name, so equal sizes also mean that no two options share a name.
    EXPECT_EQ(map.size(), headless_rows.size());
    EXPECT_EQ(map.at("max_files_open"), Value(50));
    EXPECT_EQ(map.at("socket_timeout"), Value(300.0));
}

}  // namespace
}  // namespace qfdl
