/*
 * Builds the option table of one user interface by joining blocks of rows: the common ones first,
 * then those the interface name selects, then the rare ones. Each row's default literal also fixes
 * the option's type, so 300 and 300.0 are different choices. The common and rare blocks are built
 * once and copied into each result, so a caller's changes to its table do not reach them.
 * defaults_map then reduces such a table to names and defaults.
 */
#include "engine/config/OptionTable.h"

namespace qfdl {
namespace {

// rfind with start position 0 can match only at the front, so this tests the prefix without
// scanning the rest. "btlaunchmanycurses" starts with "btlaunchmany"; a text shorter than the
// prefix does not match.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The rows that open the table of each interface. They are handed out by reference, and
// get_defaults copies them before adding its own.
const OptionTable& common_options() {
    // Built on the first call and kept; C++ guards this initialization when several threads arrive
    // together. Mind the kind of each literal when editing: 0.5 makes display_interval a real,
    // while 5 * 60 makes rerequest_interval the integer 300. On/off options are the integers 0 and
    // 1. With these defaults the listening ports run from 6881 to 6999, which is 119 candidates.
    static const OptionTable options = {
        {"ip", "",
         "ip to report to the tracker (has no effect unless you are on the same local network as the tracker)"},
        {"forwarded_port", 0, "world-visible port number if it's different from the one the client listens on locally"},
        {"minport", 6881, "minimum port to listen on, counts up if unavailable"},
        {"maxport", 6999, "maximum port to listen on"},
        {"bind", "", "ip to bind to locally"},
        {"display_interval", 0.5, "seconds between updates of displayed information"},
        {"rerequest_interval", 5 * 60,
         "seconds that must pass after an announce before the tracker is asked again for more peers"},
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
    };
    return options;
}

// The rows that close the table of each interface, so its more specific options stand ahead of
// them.
const OptionTable& rare_options() {
    // Sizes written as shifts are plain integers: 1 << 14 is 16384 bytes, the same as
    // max_slice_length, so a default request is just within the largest slice a peer with the same
    // defaults serves. 1 << 23 is 8388608 bytes. Times such as 120.0 carry the fraction to stay
    // reals; dropping it would change the option's type.
    static const OptionTable options = {
        {"keepalive_interval", 120.0, "number of seconds to pause between sending keepalives"},
        {"download_slice_size", 1 << 14, "how many bytes to query for per request."},
        {"max_message_length", 1 << 23,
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
         "refuse further connections from addresses with broken or intentionally hostile peers that send incorrect "
         "data"},
        {"one_connection_per_ip", 1, "do not connect to several peers that have the same IP address"},
        {"peer_socket_tos", 8, "if nonzero, set the TOS option for peer connections to this value"},
        {"filesystem_encoding", "",
         "character encoding of file names on the local file system; empty means it is detected automatically"},
        {"enable_bad_libc_workaround", 0, "enable workaround for a bug in BSD libc that makes file reads very slow."},
        {"tracker_proxy", "", "address of HTTP proxy to use for tracker connections"},
        {"close_with_rst", 0, "close connections with RST and avoid the TCP TIME_WAIT state"},
        {"use_web_seeds", 1,
         "whether to fetch from the HTTP servers a torrent names (web seeds) what peers cannot deliver"},
        {"web_seed_min_peer_rate", 1000, "kB/s from peers below which web seeds fill in"},
        {"max_web_seed_rate", 0, "maximum kB/s to download from web seeds, 0 means no limit"},
        {"max_web_seed_requests", 2, "maximum number of requests at once to each web seed"},
        {"port_mapping", 1,
         "whether to ask the home router (UPnP or NAT-PMP/PCP) to forward the listening port, so that other players "
         "can connect to you"},
        {"local_discovery", 1,
         "whether to find peers of the same torrent on the local network (multicast announces) and prefer them for "
         "requests; 0 turns it off"},
    };
    return options;
}

// A row of its own because two places need it: windowed_options lists it for the window, and
// get_defaults adds it for the two single-torrent console interfaces.
const OptionDef save_as_option = {"save_as", "",
                                  "file name (for single-file torrents) or directory name (for batch torrents) to save "
                                  "the torrent as, overriding the default name in the torrent. See also --save_in"};

// Kept apart from the blocks since the launchers and btmaketorrentgui share this one row and
// nothing else beyond the common and rare options.
const OptionDef torrent_dir_option = {"torrent_dir", "", "folder that is watched for .torrent files"};

// Rows for the interfaces whose name starts with "btdownload". Here max_uploads is -1, a request
// for an automatic number, whereas launcher_options sets a fixed 6. Both blocks also define
// save_in, so a table may take one of them but not both.
OptionTable download_options() {
    return {
        {"max_uploads", -1,
         "the maximum number of uploads to allow at once. -1 means a (hopefully) reasonable number based on "
         "--max_upload_rate. The automatic values are only sensible when running one torrent at once."},
        {"save_in", "",
         "local directory where the torrent contents will be saved. The file (single-file torrents) or directory "
         "(batch torrents) will be created under this directory using the default name specified in the .torrent file. "
         "See also --save_as."},
        {"responsefile", "", "file the server response was stored in, alternative to url"},
        {"url", "", "url to get file from, alternative to responsefile"},
        {"ask_for_save", 0, "whether or not to ask for a location to save downloaded files in"},
    };
}

// Rows for btdownloadgui alone. start_torrent_behavior has an empty help text, which hides it from
// the help listing though it still has its default "replace". The times are minutes and the ratios
// percentages: 300 is five hours, and 80 asks for 800 MB uploaded on a 1000 MB download.
OptionTable windowed_options() {
    return {
        save_as_option,
        {"advanced", 0, "show the options meant for experienced users"},
        {"next_torrent_time", 300, "minutes to keep seeding a finished torrent before the next one starts"},
        {"next_torrent_ratio", 80,
         "percentage of the download to upload before the next torrent starts, 0 means no limit"},
        {"last_torrent_ratio", 0,
         "percentage of the download to upload on the last torrent before it stops, 0 means no limit"},
        {"pause", 0, "start with all torrents paused"},
        {"start_torrent_behavior", "replace", ""},
    };
}

// Rows for the interfaces that run a folder of torrents. `ui` matters only for display_path, which
// defaults to 1 for exactly "btlaunchmany" and to 0 for a longer name with that prefix.
OptionTable launcher_options(const std::string& ui) {
    return {
        {"max_uploads", 6, "the maximum number of uploads to allow at once for each torrent"},
        {"save_in", "", "local directory in which the torrents are saved, named as --saveas_style says"},
        {"parse_dir_interval", 60, "seconds between scans of the torrent folder"},
        {"saveas_style", 1,
         "how to name what a torrent saves: 1 renames it to the name of the .torrent file, 2 keeps the name given "
         "inside the torrent, 3 saves it in a folder named after the .torrent file"},
        {"display_path", ui == "btlaunchmany" ? 1 : 0, "whether to show the full path of each torrent"},
    };
}

// Rows for btmaketorrentgui alone. The piece size is stored as an exponent: 18 means 2^18 = 262144
// bytes, or 256 KiB.
OptionTable maker_options() {
    return {
        {"piece_size_pow2", 18, "piece size of new torrents, as a power of two"},
        {"tracker_name", "http://tracker.example.com:6969/announce", "announce address put into new torrents"},
    };
}

// Copies the rows to the end and keeps their order. `to` and `rows` must be different tables,
// because a vector cannot insert a range of its own elements.
void append(OptionTable& to, const OptionTable& rows) { to.insert(to.end(), rows.begin(), rows.end()); }

}  // namespace

// For "btdownloadheadless" the order is common, save_as, download, spew, rare. A name that fits no
// test gets just the common and rare rows and no error. The tests are arranged so that no name is
// added twice; keep that when adding an interface or a row, since lookups by name can hold one
// default only.
OptionTable get_defaults(const std::string& ui) {
    // These two are compared whole, while the "btdownload" and "btlaunchmany" families go by
    // prefix, so a new console name must be added here to get save_as and spew.
    const bool single_console = ui == "btdownloadcurses" || ui == "btdownloadheadless";
    const bool launcher = starts_with(ui, "btlaunchmany");

    // A copy, not a reference: the appends below must not grow the shared static table.
    OptionTable table = common_options();
    if (ui == "btdownloadgui") append(table, windowed_options());
    // btdownloadgui already has this row from windowed_options and must not pass this test as
    // well.
    if (single_console) table.push_back(save_as_option);
    // The prefix takes in the window and both console interfaces. No name can start with both this
    // and "btlaunchmany", which keeps the two max_uploads and save_in rows apart.
    if (starts_with(ui, "btdownload")) append(table, download_options());
    if (launcher) append(table, launcher_options(ui));
    if (launcher || ui == "btmaketorrentgui") table.push_back(torrent_dir_option);
    if (single_console) table.push_back({"spew", 0, "whether to display diagnostic info to stdout"});
    if (ui == "btmaketorrentgui") append(table, maker_options());
    append(table, rare_options());
    return table;
}

// Help texts and row order are left behind. Assignment lets a later row replace an earlier one of
// the same name.
Config defaults_map(const OptionTable& options) {
    Config map;
    for (const auto& option : options) map[option.name] = option.default_value;
    return map;
}

}  // namespace qfdl
