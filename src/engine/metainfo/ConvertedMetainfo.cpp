/*
 * Validates a decoded metainfo and fills a ConvertedMetainfo from it. The constructor runs
 * check_message first, which is why it can later dereference required keys without testing them.
 * Names then pass through NameConverter, first into repaired UTF-8 and from there into the
 * file-system encoding, and each repair sets a flag on the record. In the multi-file form
 * unique_fs_paths finally settles the clashes that conversion can create. The encoding is
 * process-wide state behind a mutex; a record copies it when constructed, so a later change does
 * not touch existing records.
 */
#include "engine/metainfo/ConvertedMetainfo.h"

#include "engine/metainfo/bencode.h"
#include "engine/metainfo/utf8.h"
#include "platform/sha1.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace qfdl {
namespace {

const std::string kBadLength = "bad metainfo - bad length";
const std::string kBadPath = "bad metainfo - bad path";
const std::string kBadPathDir = "bad metainfo - bad path dir";

[[noreturn]] void fail(const std::string& text) { throw BTFailure(text); }

// A name or path component that cannot escape its directory or hide itself.
bool allowed_path(const std::string& name) {
    if (name.empty()) return false;
    // The dot test refuses "." and ".." along with hidden names. Both separators are refused on
    // every platform, since a torrent made on one system may be opened on another.
    if (name[0] == '/' || name[0] == '\\' || name[0] == '.' || name[0] == '~') return false;
    return name.find_first_of("/\\") == std::string::npos;
}

// A missing key arrives as null and fails just as a wrong type does.
bool is_nonnegative_int(const Value* v) { return v && v->is_int() && v->as_int() >= 0; }

// Checks 10 to 13 for one entry of "files"; the path may also be a
// "path.utf-8" variant, which gets the same checks.
void check_path(const Value* path) {
    // The refusal of an empty list is relied on later: check_files takes the first component, and
    // unique_fs_paths subtracts one from the component count.
    if (!path || !path->is_list() || path->as_list().empty()) fail(kBadPath);
    for (const Value& component : path->as_list()) {
        if (!component.is_string()) fail(kBadPathDir);
    }
}

// No path may repeat or be the directory of another. In byte order every
// path that begins with p sorts right after p (other such paths may come
// between), so a stack of the paths that prefix the current one suffices.
void check_paths_unique(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    // The views point into `paths`, which must not change once it is sorted. For "a", "a-b", "a/c"
    // the stack holds "a" and "a-b" when "a/c" arrives; "a-b" is popped, "a" remains and is
    // followed by '/', so the list is refused.
    std::vector<std::string_view> prefixes;
    for (const std::string& path : paths) {
        // Sorting puts equal paths side by side, and the top of the stack is the path handled just
        // before, so this one comparison finds every repeat.
        if (!prefixes.empty() && prefixes.back() == path) fail("bad metainfo - duplicate path");
        while (!prefixes.empty() && !std::string_view(path).starts_with(prefixes.back())) prefixes.pop_back();
        // The top is a proper prefix here, as equal paths were refused above, so the index stays
        // inside `path`. Testing the top alone is enough: had a lower entry been a directory of
        // this path, the longer top would already have failed against it.
        if (!prefixes.empty() && path[prefixes.back().size()] == '/') {
            fail("bad metainfo - name used as both file and subdirectory name");
        }
        prefixes.push_back(path);
    }
}

void check_files(const Value& files) {
    if (!files.is_list()) fail("bad metainfo - \"files\" is not a list of files");
    std::vector<std::string> joined_paths;
    for (const Value& entry : files.as_list()) {
        if (!entry.is_dict()) fail("bad metainfo - bad file value");
        if (!is_nonnegative_int(entry.find("length"))) fail(kBadLength);
        const Value* path = entry.find("path");
        check_path(path);
        const List& components = path->as_list();
        std::string joined = components.front().as_string();
        for (std::size_t i = 1; i < components.size(); ++i) joined += '/' + components[i].as_string();
        joined_paths.push_back(std::move(joined));
    }
    // Only the plain "path" values are compared here. Clashes among ".utf-8" variants, or those
    // that conversion causes, are renamed by unique_fs_paths instead of refused.
    check_paths_unique(std::move(joined_paths));
}

// The process-wide file-system encoding; read for every conversion.
struct FilesystemEncoding {
    std::mutex mutex;
    std::string name;
};

FilesystemEncoding& filesystem_encoding_setting() {
    // Built on first use, and the language makes that initialisation happen once even with several
    // threads. The probe exists only to learn whether the encoder accepts the detected name;
    // otherwise "ascii" takes its place, so a NameConverter built later gets a name that was
    // tried.
    static FilesystemEncoding setting{{}, [] {
                                          std::string detected = platform::default_filesystem_encoding();
                                          try {
                                              platform::Utf8Encoder probe(detected);
                                              return detected;
                                          } catch (const std::invalid_argument&) {
                                              return std::string("ascii");
                                          }
                                      }()};
    return setting;
}

// The order of the members matters: the defaulted comparison looks at `changed` first, so
// unchanged names sort before changed ones. unique_fs_paths depends on this to let an unchanged
// name keep its form.
struct FsName {
    bool changed = false;
    std::string name;
    auto operator<=>(const FsName&) const = default;
};

// Name conversion for one record: sets the record's repair flags as it goes.
class NameConverter {
public:
    NameConverter(ConvertedMetainfo& record, bool windows_names, const std::string& encoding)
        : record_(record), windows_names_(windows_names), encoder_(encoding) {}

    // The ".utf-8" variant of a field when present, else the field itself.
    const Value* _get_attr_utf8(const Value& d, const std::string& attrib) {
        const Value* plain = d.find(attrib);
        const Value* preferred = d.find(attrib + ".utf-8");
        if (!preferred) return plain;
        // The variant is used either way; the flag only records that it differs from the plain
        // field or stands without one. The type of the result is unchecked, so callers test it
        // themselves.
        if (!plain || *preferred != *plain) record_.bad_torrent_wrongfield = true;
        return preferred;
    }

    std::string _enforce_utf8(const std::string& s) {
        // Surrogates are let through the decoder so that the loop below can turn them into '-' and
        // flag them as noncharacters, apart from malformed bytes, which set the more serious flag.
        DecodedUtf8 decoded = decode_utf8(s, Surrogates::accept);
        if (decoded.malformed) record_.bad_torrent_unsolvable = true;
        std::string out;
        out.reserve(s.size());
        for (char32_t c : decoded.code_points) {
            if (is_noncharacter(c)) {
                record_.bad_torrent_noncharacter = true;
                c = U'-';
            }
            append_utf8(out, c);
        }
        return out;
    }

    static std::pair<std::string, bool> _fix_windows(const std::string& name) {
        std::string fixed = name;
        // Replacing single bytes cannot damage a multibyte UTF-8 character, since the listed
        // characters are ASCII and such sequences contain no ASCII bytes. Windows drops a trailing
        // dot or space, hence the added '-': "a:b." becomes "a-b.-".
        std::replace_if(fixed.begin(), fixed.end(), is_windows_unsupported, '-');
        if (!fixed.empty() && (fixed.back() == '.' || fixed.back() == ' ')) fixed += '-';
        const bool changed = fixed != name;
        return {std::move(fixed), changed};
    }

    FsName _to_fs_2(const std::string& name) {
        FsName result;
        std::string adjusted = name;
        // The Windows repair comes before encoding, so the encoder sees the final characters.
        // Either step marks the result as changed, which lowers its rank when names clash.
        if (windows_names_) {
            auto [fixed, changed] = _fix_windows(name);
            if (changed) {
                record_.bad_windows = true;
                result.changed = true;
                adjusted = std::move(fixed);
            }
        }
        if (auto encoded = encoder_.encode(adjusted)) {
            // An empty result from encode means the encoding cannot represent the name; the lossy
            // form is used and the user can be told through bad_conversion.
            result.name = std::move(*encoded);
        } else {
            record_.bad_conversion = true;
            result.changed = true;
            result.name = encoder_.encode_lossy(adjusted);
        }
        return result;
    }

    std::string _to_fs(const std::string& name) { return _to_fs_2(name).name; }

private:
    static bool is_noncharacter(char32_t c) {
        return (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFFFE || c == 0xFFFF;
    }

    static bool is_windows_unsupported(char c) {
        static constexpr std::string_view WINDOWS_UNSUPPORTED_CHARS = "\"*/:<>?\\|";
        return WINDOWS_UNSUPPORTED_CHARS.find(c) != std::string_view::npos;
    }

    // Held by reference to set the repair flags; the converter must not outlive the record, and
    // the record's constructor keeps it as a local.
    ConvertedMetainfo& record_;
    bool windows_names_;
    platform::Utf8Encoder encoder_;
};

// Two components are the same directory only if all three forms agree. Directories whose
// file-system names match but whose originals differ therefore stay apart, and the later one is
// renamed. Comparing `fs` first also groups records by the name that may clash.
struct Component {
    FsName fs;
    std::string utf8;
    std::string original;
    auto operator<=>(const Component&) const = default;
};

// One kept file on its way to a unique file-system path.
struct SortRecord {
    std::vector<Component> components;
    std::size_t k = 0;  // position among the kept files
};

// Names already taken in one directory, and where renaming of each name
// stands so that repeated clashes do not start counting from 0 again.
struct DirectoryNames {
    std::unordered_set<std::string> used;
    std::map<std::pair<std::string, bool>, NameGenerator> renamings;
};

// Makes the file-system names unique within each directory. Records sort so
// that at each level a name that needed no change keeps it over one that
// was changed into the same form; later clashes get generated names.
std::vector<std::string> unique_fs_paths(std::vector<SortRecord> records, NameConverter& converter) {
    // Sorting brings the files of one directory together, so comparing each record with the
    // previous one is enough to find shared directories. The final test on `k` gives identical
    // paths a fixed order, which std::sort alone would not.
    std::sort(records.begin(), records.end(), [](const SortRecord& a, const SortRecord& b) {
        if (a.components != b.components) return a.components < b.components;
        return a.k < b.k;
    });
    std::vector<std::string> files_fs(records.size());
    const std::vector<Component>* previous = nullptr;
    std::vector<std::string> output;
    // Entry i of the stack holds the names used in the directory reached through the first i parts
    // of `output`. The two are cut back together below, so that they describe the same path.
    std::vector<DirectoryNames> stack(1);
    for (const SortRecord& record : records) {
        const std::vector<Component>& components = record.components;
        // Only directories are shared with the previous record: its last
        // component is a file, and this record's last one must get a name of
        // its own even when the ".utf-8" paths made two files alike.
        std::size_t j = 0;
        if (previous) {
            // The subtraction cannot wrap, because check_path has refused empty component lists.
            const std::size_t shareable = std::min(previous->size(), components.size()) - 1;
            while (j < shareable && (*previous)[j] == components[j]) ++j;
        }
        // Everything below the shared directories belongs to the previous record and is dropped.
        // The parts kept are the names chosen earlier, so files of a renamed directory follow it
        // to its new name.
        output.resize(j);
        stack.resize(j + 1);
        DirectoryNames& directory = stack.back();
        std::string chosen = components[j].fs.name;
        if (directory.used.contains(chosen)) {
            const bool is_dir = j + 1 < components.size();
            // Candidates come from the UTF-8 name and are converted again, since they can contain
            // characters the file system refuses. With Windows names, "a-b" is unchanged and sorts
            // before "a:b", which converts to "a-b" too; the second tries "a:b.0" and ends up as
            // "a-b.0". The stored generator goes on counting at the next clash of the same name.
            auto [renaming, inserted] =
                directory.renamings.try_emplace(std::make_pair(components[j].utf8, is_dir), components[j].utf8, is_dir);
            do {
                chosen = converter._to_fs(renaming->second.next());
            } while (directory.used.contains(chosen));
        }
        directory.used.insert(chosen);
        output.push_back(std::move(chosen));
        // Below the first differing component each directory is new, so its first name cannot
        // clash and is taken as it is.
        for (std::size_t m = j + 1; m < components.size(); ++m) {
            stack.emplace_back().used.insert(components[m].fs.name);
            output.push_back(components[m].fs.name);
        }
        std::string joined;
        for (const std::string& part : output) {
            if (!joined.empty()) joined += platform::kPathSeparator;
            joined += part;
        }
        // `k` puts the path back at the file's original position, undoing the sort so that
        // files_fs still pairs with `sizes`.
        files_fs[record.k] = std::move(joined);
        previous = &components;
    }
    return files_fs;
}

// "url-list" holds one URL or a list of them; other types and empty strings
// are ignored, as unknown keys are.
std::vector<std::string> read_url_list(const Value* value) {
    std::vector<std::string> urls;
    if (value == nullptr) return urls;
    if (value->is_string()) {
        if (!value->as_string().empty()) urls.push_back(value->as_string());
    } else if (value->is_list()) {
        for (const Value& entry : value->as_list()) {
            if (entry.is_string() && !entry.as_string().empty()) urls.push_back(entry.as_string());
        }
    }
    return urls;
}

}  // namespace

void check_info(const Value& info) {
    if (!info.is_dict()) fail("bad metainfo - not a dictionary");
    const Value* pieces = info.find("pieces");
    // The constructor cuts this string into 20-byte SHA-1 digests and relies on there being no
    // remainder.
    if (!pieces || !pieces->is_string() || pieces->as_string().size() % 20 != 0) fail("bad metainfo - bad pieces key");
    const Value* piece_length = info.find("piece length");
    if (!piece_length || !piece_length->is_int() || piece_length->as_int() <= 0) {
        fail("bad metainfo - illegal piece length");
    }
    const Value* name = info.find("name");
    if (!name || !name->is_string()) fail("bad metainfo - bad name");
    if (!allowed_path(name->as_string())) fail("name " + name->as_string() + " disallowed for security reasons");
    const Value* files = info.find("files");
    const Value* length = info.find("length");
    // True when both keys are present or both are missing; exactly one must be there. Past this
    // line a null `length` implies that `files` can be dereferenced.
    if ((files == nullptr) == (length == nullptr)) fail("single/multiple file mix");
    if (length) {
        if (!is_nonnegative_int(length)) fail(kBadLength);
    } else {
        check_files(*files);
    }
}

void check_message(const Value& message) {
    if (!message.is_dict()) fail("bad metainfo - wrong object type");
    const Value* info = message.find("info");
    // A missing "info" is handed on as a default Value, so check_info is the one to refuse it and
    // word the failure.
    check_info(info ? *info : Value());
    const Value* announce = message.find("announce");
    if (!announce || !announce->is_string()) fail("bad metainfo - no announce URL string");
}

void set_filesystem_encoding(const std::string& encoding, const ErrorFunc& errorfunc) {
    const std::string wanted = encoding.empty() ? platform::default_filesystem_encoding() : encoding;
    std::string chosen = "ascii";
    try {
        platform::Utf8Encoder probe(wanted);
        chosen = wanted;
    } catch (const std::invalid_argument&) {
        errorfunc(Severity::ERROR, "Filesystem encoding '" + wanted + "' is not supported. Using 'ascii' instead.");
    }
    // The lock is taken only after the probe and the error callback, so a callback that asks for
    // filesystem_encoding() does not deadlock.
    FilesystemEncoding& setting = filesystem_encoding_setting();
    const std::lock_guard lock(setting.mutex);
    setting.name = std::move(chosen);
}

std::string filesystem_encoding() {
    FilesystemEncoding& setting = filesystem_encoding_setting();
    // The name is copied out while the lock is held; a reference would let a caller read it during
    // a change.
    const std::lock_guard lock(setting.mutex);
    return setting.name;
}

NameGenerator::NameGenerator(const std::string& name, bool is_dir) {
    const std::size_t dot = name.rfind('.');
    if (is_dir || dot == std::string::npos) {
        prefix_ = name + ".";
    } else {
        // The dot goes into both halves because the number stands between two dots. In
        // "readme.txt" it is at index 6, giving "readme." and ".txt". A directory, or a name
        // without a dot, gets the number at its end.
        prefix_ = name.substr(0, dot + 1);
        suffix_ = name.substr(dot);
    }
}

std::string NameGenerator::next() { return prefix_ + std::to_string(index_++) + suffix_; }

NameGenerator generate_names(const std::string& name, bool is_dir) { return NameGenerator(name, is_dir); }

ConvertedMetainfo::ConvertedMetainfo(const Value& metainfo, bool windows_names) : encoding_(filesystem_encoding()) {
    check_message(metainfo);
    NameConverter converter(*this, windows_names, encoding_);
    const Value& info = *metainfo.find("info");

    if (const Value* length = info.find("length")) {
        total_bytes = length->as_int();
        sizes.push_back(total_bytes);
    } else {
        is_batch = true;
        std::vector<SortRecord> records;
        for (const Value& entry : info.find("files")->as_list()) {
            const std::int64_t file_length = entry.find("length")->as_int();
            // Comparing with the room left avoids overflowing the sum itself: with 5 below the
            // maximum, a file of 5 still fits and one of 6 is refused.
            if (file_length > std::numeric_limits<std::int64_t>::max() - total_bytes) fail(kBadLength);
            total_bytes += file_length;
            const Value* path = converter._get_attr_utf8(entry, "path");
            // check_message saw only "path"; the value chosen here may be the ".utf-8" variant,
            // which has not been checked before.
            check_path(path);
            const List& components = path->as_list();
            const auto refused = std::find_if(components.begin(), components.end(),
                                              [](const Value& c) { return !allowed_path(c.as_string()); });
            if (refused != components.end()) {
                // A file with data occupies part of the piece space, so leaving it out would shift
                // every later file; the torrent is refused instead. An empty file takes no space
                // and can be dropped.
                if (file_length > 0) fail("Bad file path component: " + refused->as_string());
                bad_path = true;
                // Nothing has been stored for this entry yet, which keeps `sizes`, `raw_paths` and
                // the records in step.
                continue;
            }
            sizes.push_back(file_length);
            std::vector<std::string>& raw_path = raw_paths.emplace_back();
            for (const Value& component : components) raw_path.push_back(component.as_string());
            SortRecord& record = records.emplace_back();
            record.k = sizes.size() - 1;
            for (const Value& component : components) {
                std::string utf8 = converter._enforce_utf8(component.as_string());
                FsName fs = converter._to_fs_2(utf8);
                record.components.push_back({std::move(fs), std::move(utf8), component.as_string()});
            }
        }
        files_fs = unique_fs_paths(std::move(records), converter);
    }

    const Value* raw_name = converter._get_attr_utf8(info, "name");
    // The null test is unnecessary because check_info demanded "name", but the ".utf-8" variant
    // may be of any type and may hold a refused name, so both checks are repeated.
    if (!raw_name->is_string()) fail("bad metainfo - bad name");
    if (!allowed_path(raw_name->as_string())) {
        fail("name " + raw_name->as_string() + " disallowed for security reasons");
    }
    name = converter._enforce_utf8(raw_name->as_string());
    name_fs = converter._to_fs(name);

    piece_length = info.find("piece length")->as_int();
    announce = metainfo.find("announce")->as_string();
    this->raw_name = raw_name->as_string();
    url_list = read_url_list(metainfo.find("url-list"));
    const std::string& pieces = info.find("pieces")->as_string();
    hashes.reserve(pieces.size() / 20);
    // The step matches the digest length: 60 bytes give three hashes, starting at 0, 20 and 40.
    for (std::size_t at = 0; at < pieces.size(); at += 20) hashes.push_back(pieces.substr(at, 20));
    // Hashes the info dictionary as it was received, unknown keys included; the name repairs above
    // went into the record and so do not alter the infohash.
    infohash = platform::sha1(bencode(info));
}

void ConvertedMetainfo::show_encoding_errors(const ErrorFunc& errorfunc) {
    // Set even when there is nothing to report, and not tested here: a second call reports again,
    // so a caller wanting one report must look at the flag.
    reported_errors = true;
    // The chain runs from the gravest repair to the mildest and stops at the first that applies,
    // so one torrent yields at most one message.
    if (bad_torrent_unsolvable) {
        errorfunc(Severity::ERROR,
                  "This .torrent file has been created with a broken tool and has incorrectly encoded filenames. "
                  "Some or all of the filenames may appear different from what the creator of the .torrent file "
                  "intended.");
    } else if (bad_torrent_noncharacter) {
        errorfunc(Severity::ERROR,
                  "This .torrent file has been created with a broken tool and has bad character values that do not "
                  "correspond to any real character. Some or all of the filenames may appear different from what "
                  "the creator of the .torrent file intended.");
    } else if (bad_torrent_wrongfield) {
        errorfunc(Severity::ERROR,
                  "This .torrent file has been created with a broken tool and has incorrectly encoded filenames. "
                  "The names used may still be correct.");
    } else if (bad_conversion) {
        errorfunc(Severity::WARNING,
                  "The character set used on the local filesystem (\"" + encoding_ +
                      "\") cannot represent all characters used in the filename(s) of this torrent. Filenames have "
                      "been changed from the original.");
    } else if (bad_windows) {
        errorfunc(Severity::WARNING,
                  "The Windows filesystem cannot handle some characters used in the filename(s) of this torrent. "
                  "Filenames have been changed from the original.");
    } else if (bad_path) {
        errorfunc(Severity::WARNING,
                  "This .torrent file has been created with a broken tool and has at least 1 file with an invalid "
                  "file or directory name. However since all such files were marked as having length 0 those files "
                  "are just ignored.");
    }
}

}  // namespace qfdl
