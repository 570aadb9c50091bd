/*
 * Presents a torrent's files as one run of bytes and keeps the books on them. intervals() cuts a
 * span of that run into parts of single files, and reading, writing, growing, size checks and
 * counters all build on it. tops_ holds the file sizes found at the start, while sizes_ follows
 * later writes. Data goes through the shared FilePool, except for Reader, which opens its own
 * handles. The resume functions write and verify a header of file sizes and times, which must
 * match the disk before the place table behind it is used.
 */
#include "engine/storage/Storage.h"

#include "engine/common/failure.h"
#include "engine/common/option_values.h"
#include "engine/storage/fastresume.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ios>
#include <system_error>
#include <utility>

namespace qfdl {

namespace {

// Once any torrent asks for the workaround, data files of the whole process are
// opened through the C library's buffered streams.
std::atomic<bool> bad_libc_workaround{false};

// A fast-resume line is a few decimal numbers; anything longer is damage.
constexpr std::size_t max_resume_line = 256;

[[noreturn]] void damaged(const std::string& what) { throw BTFailure("Damaged fastresume file: " + what); }

// One line with its line feed (the last line may lack it); absent at the end.
// A line longer than any header line is cut one byte past the limit.
std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    char c;
    // Lets in one byte more than the limit, so that required_line() can tell a line that is too
    // long from one that just fits.
    while (line.size() <= max_resume_line && in.get(c)) {
        line.push_back(c);
        if (c == '\n') return line;
    }
    // Reaching the end sets eof and fail but not bad, so a short last line is still returned while
    // a real read error is reported.
    if (in.bad()) damaged("read error");
    if (line.empty()) return std::nullopt;
    return line;
}

std::int64_t parse_int(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x", a leading blank or a value beyond 64 bits is
    // refused. A minus sign is accepted.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) damaged("bad number");
    return value;
}

// The fields are views into `line`, which must outlive them. Runs of blanks count as one: "12  34"
// gives "12" and "34".
std::vector<std::string_view> blank_separated_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto start = line.find_first_not_of(" \t\r\n", pos);
        if (start == std::string_view::npos) break;
        auto stop = line.find_first_of(" \t\r\n", start);
        if (stop == std::string_view::npos) stop = line.size();
        fields.push_back(line.substr(start, stop - start));
        pos = stop;
    }
    return fields;
}

std::string required_line(std::istream& in) {
    auto line = read_line(in);
    if (!line) damaged("missing line");
    if (line->size() > max_resume_line) damaged("line too long");
    return *line;
}

}  // namespace

// Lays the files end to end: lengths 3, 0 and 5 give the ranges 0 to 3 and 3 to 8 and a total of
// 8. An empty file gets no range, yet it is still created and listed in both counters.
Storage::Storage(const FileList& files, bool check_only) {
    std::int64_t total = 0;
    for (const auto& [path, length] : files) {
        unallocated_[path] = length;
        undownloaded_[path] = length;
        if (length > 0) {
            ranges_.push_back({total, total + length, path});
            myfiles_.insert(path);
        }
        total += length;

        const platform::PathInfo info = platform::stat_path(path);
        if (info.exists) {
            if (!info.is_regular) throw BTFailure("File " + path + " already exists, but is not a regular file");
            std::int64_t size = info.size;
            // Bytes past the torrent's length are cut off, so that sizes on disk do not exceed the
            // ranges. A check-only storage leaves the file as it is.
            if (size > length && !check_only) {
                auto file = platform::File::open(path, platform::OpenMode::read_write);
                file.truncate(length);
                file.close();
                size = length;
            }
            tops_[path] = size;
        } else if (!check_only) {
            platform::make_dirs(platform::parent_dir(path));
            // A file created here gets no entry in tops_, which within() reads as size 0.
            platform::File::open(path, platform::OpenMode::read_write_create).close();
        }
    }
    begins_.reserve(ranges_.size());
    for (const auto& range : ranges_) begins_.push_back(range.begin);
    total_length_ = total;
    // From here on write() and extend() raise sizes_ alone, so was_preallocated() keeps answering
    // for the state at the start.
    sizes_ = tops_;
}

StorageSettings StorageSettings::from(const Config& config) {
    return {option_int(config, "download_slice_size"), option_int(config, "check_hashes") != 0,
            option_int(config, "max_files_open"), option_int(config, "enable_bad_libc_workaround") != 0};
}

Storage::Storage(const StorageSettings& settings, FilePool& filepool, const FileList& files,
                 const SparseProbe& sparse_probe, BackgroundFlush::SyncFunc sync)
    : Storage(files, false) {
    // The delegated constructor has already created the missing files, so the probe below finds
    // each path in place.
    this->filepool_ = &filepool;
    sync_file_ = std::move(sync);
    // One file that cannot keep holes is enough to turn this off for the whole torrent, as a piece
    // may span several files.
    sparse_ = std::all_of(ranges_.begin(), ranges_.end(), [&](const Range& range) { return sparse_probe(range.path); });
    if (settings.bad_libc_workaround) bad_libc_workaround.store(true);
}

// Creates and cuts nothing, and attaches no pool, which is why close() tests for one.
Storage::Storage(CheckOnly, const FileList& files) : Storage(files, true) {}

platform::Buffering Storage::buffering() const {
    return bad_libc_workaround.load() ? platform::Buffering::buffered : platform::Buffering::unbuffered;
}

std::vector<Storage::Part> Storage::intervals(std::int64_t pos, std::int64_t amount) const {
    std::vector<Part> parts;
    if (ranges_.empty() || amount <= 0) return parts;
    const std::int64_t stop = pos + amount;
    // Finds the first range beginning after pos; the one before it holds pos. With ranges 0 to 3
    // and 3 to 8, a span of 4 bytes from 1 gives bytes 1 to 3 of the first file and 0 to 2 of the
    // second.
    auto first = std::upper_bound(begins_.begin(), begins_.end(), pos);
    std::size_t i = first == begins_.begin() ? 0 : static_cast<std::size_t>(first - begins_.begin()) - 1;
    for (; i < ranges_.size() && ranges_[i].begin < stop; ++i) {
        const Range& range = ranges_[i];
        const std::int64_t begin = std::max(pos, range.begin);
        const std::int64_t end = std::min(range.end, stop);
        // A span that starts past the byte space touches no file.
        if (begin < end) parts.push_back({&range.path, begin - range.begin, end - range.begin});
    }
    return parts;
}

template <typename HandleFor>
void Storage::read_through(std::int64_t pos, std::int64_t amount, char* out, HandleFor&& handle_for) const {
    std::size_t got = 0;
    for (const Part& part : intervals(pos, amount)) {
        platform::File& handle = handle_for(*part.path);
        const auto wanted = static_cast<std::size_t>(part.end - part.begin);
        const std::size_t n = handle.read_at(part.begin, out + got, wanted);
        got += n;
        // Going on to the next file would put its bytes at the wrong offset in `out`.
        if (n < wanted) break;
    }
    // Also catches a span reaching past the last file, for which intervals() returns fewer bytes
    // than were asked for.
    if (got != static_cast<std::size_t>(std::max<std::int64_t>(amount, 0)))
        throw BTFailure("Short read - something truncated files?");
}

std::string Storage::read(std::int64_t pos, std::int64_t amount) {
    std::string data(static_cast<std::size_t>(std::max<std::int64_t>(amount, 0)), '\0');
    read(pos, data);
    return data;
}

void Storage::read(std::int64_t pos, std::span<char> out) {
    read_through(
        pos, static_cast<std::int64_t>(out.size()), out.data(),
        [this](const std::string& path) -> platform::File& { return filepool_->get_handle(path, false, buffering()); });
}

// The result is a view of the reader's own buffer and holds until its next read. The separate
// handle keeps hashing threads away from the pool, which has no locks.
std::string_view Storage::Reader::read(std::int64_t pos, std::int64_t amount) {
    buffer_.resize(static_cast<std::size_t>(std::max<std::int64_t>(amount, 0)));
    storage_.read_through(pos, amount, buffer_.data(), [this](const std::string& path) -> platform::File& {
        if (!file_ || open_path_ != path) {
            // Dropped before the next open, so a reader holds one handle at a time, and a failed
            // open leaves none that could pass for the new path.
            file_.reset();
            file_ = platform::File::open(path, platform::OpenMode::read_only);
            open_path_ = path;
        }
        return *file_;
    });
    return buffer_;
}

void Storage::write(std::int64_t pos, std::string_view data) {
    std::size_t done = 0;
    for (const Part& part : intervals(pos, static_cast<std::int64_t>(data.size()))) {
        auto& handle = filepool_->get_handle(*part.path, true, buffering());
        const auto length = static_cast<std::size_t>(part.end - part.begin);
        handle.write_at(part.begin, data.substr(done, length));
        done += length;
        auto& size = sizes_[*part.path];
        // Raised after the write has succeeded. A write inside the file leaves the size alone.
        size = std::max(size, part.end);
    }
}

void Storage::extend(std::int64_t pos, std::int64_t length) {
    for (const Part& part : intervals(pos, length)) {
        auto& size = sizes_[*part.path];
        // truncate() would cut a file that is already longer: at size 100 a part ending at 80 must
        // be skipped.
        if (size >= part.end) continue;
        filepool_->get_handle(*part.path, true, buffering()).truncate(part.end);
        size = part.end;
    }
}

// Compares sizes, not contents: each file must reach the end of its part, and a file without an
// entry counts as empty. A span that touches no file passes.
bool Storage::within(const std::map<std::string, std::int64_t>& file_sizes, std::int64_t pos,
                     std::int64_t length) const {
    for (const Part& part : intervals(pos, length)) {
        const auto size = file_sizes.find(*part.path);
        if (part.end > (size == file_sizes.end() ? 0 : size->second)) return false;
    }
    return true;
}

bool Storage::was_preallocated(std::int64_t pos, std::int64_t length) const { return within(tops_, pos, length); }

bool Storage::is_on_disk(std::int64_t pos, std::int64_t length) const { return within(sizes_, pos, length); }

// Lowers the bytes left per file. Report each span once, since a repeat would be subtracted again.
void Storage::subtract(std::map<std::string, std::int64_t>& counter, std::int64_t pos, std::int64_t length) {
    for (const Part& part : intervals(pos, length)) counter[*part.path] -= part.end - part.begin;
}

void Storage::allocated(std::int64_t pos, std::int64_t length) { subtract(unallocated_, pos, length); }

void Storage::downloaded(std::int64_t pos, std::int64_t length) { subtract(undownloaded_, pos, length); }

// Works in two stages. Spans gather until they reach 4 MiB, then are sorted, joined and handed to
// the system for writing; after 64 MiB of those, the files touched are queued for a background
// flush. With 1 MiB pieces that means writeback at every 4th call and a flush request at every
// 64th.
void Storage::write_out(std::int64_t pos, std::int64_t length) {
    // Gathered, so that small pieces do not cost a call each.
    constexpr std::int64_t batch = 4 << 20;
    final_spans_.emplace_back(pos, length);
    final_bytes_ += length;
    if (final_bytes_ < batch) return;
    std::sort(final_spans_.begin(), final_spans_.end());
    for (std::size_t i = 0; i < final_spans_.size();) {
        auto [begin, end] = final_spans_[i];
        // The pair holds a start and a length; this turns the length into an end. The spans (0,
        // 16), (16, 16) and (48, 16) then become 0 to 32 and 48 to 64.
        end += begin;
        for (++i; i < final_spans_.size() && final_spans_[i].first == end; ++i) end += final_spans_[i].second;
        for (const Part& part : intervals(begin, end - begin)) {
            filepool_->get_handle(*part.path, false, buffering()).start_writeback(part.begin, part.end - part.begin);
            unflushed_files_.insert(*part.path);
        }
    }
    unflushed_bytes_ += final_bytes_;
    final_spans_.clear();
    final_bytes_ = 0;
    // Often enough that little waits at the end, seldom enough that a flush
    // (a cache flush of the whole disk on most systems) stays cheap.
    constexpr std::int64_t flush_every = 64 << 20;
    if (unflushed_bytes_ < flush_every) return;
    if (!flush_behind_) flush_behind_ = std::make_unique<BackgroundFlush>(sync_file_);
    for (const std::string& path : unflushed_files_) flush_behind_->request(path);
    unflushed_files_.clear();
    unflushed_bytes_ = 0;
}

void Storage::close() {
    // Ends background flushing before the handles are closed. A later write_out() makes a new
    // flusher when it needs one.
    flush_behind_.reset();
    if (filepool_) filepool_->close_files(myfiles_);
}

// Writes the version line, the amount done, then size and time for each non-empty file, in the
// order check_fastresume() reads them. The header is built in full first, so a missing file throws
// before anything reaches the stream.
void Storage::write_fastresume(std::ostream& resumefile, std::int64_t amount_done) const {
    std::string header(resume_version_line);
    header += std::to_string(amount_done) + "\n";
    for (const Range& range : ranges_) {
        const platform::PathInfo info = platform::stat_path(range.path);
        if (!info.exists) throw std::system_error(ENOENT, std::generic_category(), range.path);
        header += std::to_string(info.size) + " " + std::to_string(info.mtime) + "\n";
    }
    if (!resumefile.write(header.data(), static_cast<std::streamsize>(header.size())))
        throw std::ios_base::failure("Could not write the fastresume header");
}

// Leaves the stream just behind the header, where the place table begins. Without a resume file
// every recorded size is 0, so the check passes only if all files with a range are empty or
// absent.
std::int64_t Storage::check_fastresume(std::istream* resumefile) const {
    std::int64_t amount_done = 0;
    if (resumefile) {
        if (read_line(*resumefile) != std::string(resume_version_line))
            throw BTFailure("Unsupported fastresume file format, maybe from another client version");
        std::string line = required_line(*resumefile);
        if (line.back() == '\n') line.pop_back();
        amount_done = parse_int(line);
    }
    for (const Range& range : ranges_) {
        std::int64_t recorded_size = 0;
        std::int64_t recorded_time = 0;
        if (resumefile) {
            const std::string line = required_line(*resumefile);
            const auto fields = blank_separated_fields(line);
            if (fields.size() < 2) damaged("bad file line");
            recorded_size = parse_int(fields[0]);
            recorded_time = parse_int(fields[1]);
        }
        const platform::PathInfo info = platform::stat_path(range.path);
        const std::int64_t actual_size = info.exists ? info.size : 0;
        // The time of an empty or absent file is ignored, as it has no data that could have
        // changed.
        if (actual_size > 0 && recorded_time != info.mtime)
            throw BTFailure("Fastresume info doesn't match file modification time");
        if (recorded_size != actual_size) throw BTFailure("Fastresume data doesn't match actual filesize");
    }
    return amount_done;
}

std::optional<ResumeCompletion> Storage::check_fastresume(std::istream* resumefile, std::int64_t piece_size,
                                                          std::int64_t numpieces,
                                                          const std::vector<std::string>& allfiles) {
    ResumeCompletion result;
    // Runs even without a resume file, so existing data that nothing vouches for throws here
    // instead of giving an absent result.
    result.amount_done = check_fastresume(resumefile);
    if (!resumefile) return std::nullopt;
    std::vector<std::int64_t> rplaces;
    try {
        rplaces = read_place_table(*resumefile, numpieces);
    } catch (const PlaceTableError& e) {
        throw BTFailure(std::string("Couldn't read fastresume data: ") + e.what());
    }
    for (std::int64_t i = 0; i < numpieces; ++i) {
        const std::int64_t r = rplaces[static_cast<std::size_t>(i)];
        // An entry naming no piece of this torrent counts as no download.
        if (r >= 0 && r < numpieces) downloaded(r * piece_size, piece_size);
        // Entry i describes place i: with 4-byte pieces, piece 2 in place 0 counts bytes 8 to 12
        // as downloaded and bytes 0 to 4 as allocated. The full piece size is passed for the last
        // piece too, because intervals() clips it at the end of the files.
        if (r != -2) allocated(i * piece_size, piece_size);
    }
    for (const auto& path : allfiles) {
        const auto left = undownloaded_.find(path);
        const auto unalloc = unallocated_.find(path);
        // A path that is not in the counters is reported as having nothing left and being fully
        // allocated.
        result.files_left.push_back(left == undownloaded_.end() ? 0 : left->second);
        result.files_allocated.push_back(unalloc == unallocated_.end() || unalloc->second == 0);
    }
    return result;
}

}  // namespace qfdl
