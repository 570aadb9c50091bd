#include "entry/download.h"

#include "engine/common/failure.h"
#include "engine/common/random.h"
#include "engine/config/ConfigFile.h"
#include "engine/config/IniFile.h"
#include "engine/config/OptionTable.h"
#include "engine/config/ValueText.h"
#include "engine/metainfo/bencode.h"
#include "engine/net/urlopen.h"
#include "engine/torrent/whole_file.h"
#include "entry/C_debug.h"
#include "entry/DL.h"
#include "entry/download_args.h"
#include "entry/option_text.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/sha1.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace qfdl {

namespace {

const char* const kUiName = "btdownloadheadless";

bool is_text(const Value& v, const char* text) { return v.is_string() && v.as_string() == text; }

std::string read_local_file(const std::string& path) {
    try {
        return read_whole_file(path);
    } catch (const std::system_error& e) {
        throw BTFailure(e.what());
    }
}

std::string fetch_metainfo(const std::string& responsefile, const std::string& url) {
    if (!responsefile.empty()) return read_local_file(responsefile);
    if (url.empty()) throw BTFailure("you need to specify a .torrent file");
    try {
        UrlResponse response = urlopen(url);
        std::string body = response.read();
        response.close();
        return body;
    } catch (const UrlError& e) {
        throw BTFailure(e.what());
    }
}

std::string fetch_failure_text(const std::string& reason) { return "获取种子文件失败, 请稍候再试。(" + reason + ")"; }

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
}

// The metainfo's "info" dictionary as the runner will read it; nothing, with
// `fault` set, when it has none.
std::optional<Value> info_of(const std::string& metainfo, std::string& fault) {
    try {
        Value decoded = bdecode(metainfo);
        if (decoded.is_dict()) {
            const auto info = decoded.as_dict().find("info");
            if (info != decoded.as_dict().end() && info->second.is_dict()) return std::move(info->second);
        }
        fault = "no info dictionary";
    } catch (const BTFailure& e) {
        fault = e.what();
    }
    return std::nullopt;
}

// A pinned download takes only the publisher's metainfo: any other could
// name another program, which would pass its own piece hashes and be started
// in the publisher's name. Checked before anything is written. Returns false
// after telling the host why.
bool matches_pin(const std::optional<Value>& info, const std::string& fault, const std::string& pinned_infohash,
                 C_debug& host) {
    if (pinned_infohash.empty()) return true;
    const std::string found = info ? hex(platform::sha1(bencode(*info))) : "none (" + fault + ")";
    if (found == pinned_infohash) return true;
    host.error("种子文件不是发布者的, 已拒绝, 未写入任何文件。(the metainfo's info-hash " + found +
               " differs from the pinned " + pinned_infohash + ")");
    return false;
}

// One copy per download: a second one writing the same files with its own
// piece table would spoil both. The lock is held on the download's own file,
// so nothing is left behind and no lock file is ever deleted under another
// copy; the system drops it when a copy dies, so a killed copy never blocks
// the next run. A multi-file download is a folder, which has no file of its
// own: its lock file lies beside it. Absent, after telling the host why, when
// the download cannot be locked.
// An unreadable metainfo is locked as a single file: the runner refuses it
// before it writes anything.
std::optional<platform::FileLock> lock_download(const std::string& save_as, const std::optional<Value>& info,
                                                C_debug& host) {
    const bool is_folder = info && info->as_dict().contains("files");
    const std::string lock_path = is_folder ? save_as + ".lock" : save_as;
    try {
        platform::make_dirs(platform::parent_dir(lock_path));
        std::optional<platform::FileLock> lock = platform::FileLock::try_lock(lock_path);
        if (!lock) {
            host.error("另一个下载工具正在向此文件夹下载, 请先关闭它。(another copy is already downloading " + save_as +
                       ")");
        }
        return lock;
    } catch (const std::system_error& e) {
        host.error("无法在此文件夹中下载。(cannot lock " + lock_path + ": " + e.code().message() + ")");
        return std::nullopt;
    }
}

}  // namespace

List build_download_args(const std::string& url, const std::string& file, const std::string& option) {
    List args{"--url", url, "--save_as", file};
    if (std::optional<std::vector<std::string>> extra = decode_args(option)) {
        args.insert(args.end(), extra->begin(), extra->end());
    }
    if (std::none_of(args.begin(), args.end(), [](const Value& v) { return is_text(v, "--minport"); })) {
        const std::int64_t minport = Random::engine().between(7000, 30000);
        args.insert(args.end(), {"--minport", minport, "--maxport", minport + 200});
    }
    auto timeout = std::find_if(args.begin(), args.end(), [](const Value& v) { return is_text(v, "--timeout"); });
    if (timeout != args.end()) *timeout = "--socket_timeout";
    return args;
}

void download(const std::string& url, const std::string& file, const std::string& option,
              const std::string& pinned_infohash) {
    C_debug* host = C_debugRegistry::find();
    if (host == nullptr) throw std::logic_error("the host has not registered its callbacks");

    const List args = build_download_args(url, file, option);
    const OptionTable defaults = get_defaults(kUiName);
    Config config;
    DownloadSettings settings;
    std::optional<platform::FileLock> lock;  // held until the engine has stopped
    std::string metainfo;
    try {
        ParsedArgs parsed = parse_configuration_and_args(defaults, kUiName, args, 0, 1);
        config = std::move(parsed.config);
        OutputWindow output(*host);
        for (const auto& [name, value] : config) output.write(name + " " + value_text(value) + "\n");
        settings = DownloadSettings::from(config);
        if (!parsed.args.empty()) {
            if (!settings.responsefile.empty()) {
                throw BTFailure("must have responsefile as arg or parameter, not both");
            }
            settings.responsefile = parsed.args.front();
        }
        metainfo = fetch_metainfo(settings.responsefile, url);
    } catch (const BTFailure& e) {
        host->error(fetch_failure_text(e.what()));
        return;
    } catch (const ConfigFileError& e) {
        // An unreadable settings file is a bad configuration like any other.
        host->error(fetch_failure_text(e.what()));
        return;
    }
    std::string fault;
    const std::optional<Value> info = info_of(metainfo, fault);
    if (!matches_pin(info, fault, pinned_infohash, *host)) return;
    if (!settings.save_as.empty()) {
        lock = lock_download(settings.save_as, info, *host);
        if (!lock) return;
    }
    DL(std::move(metainfo), std::move(config), *host).run();
}

}  // namespace qfdl
