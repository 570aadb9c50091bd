#include "engine/storage/StorageWrapper.h"

#include "engine/common/piece_length.h"
#include "engine/storage/fastresume.h"
#include "platform/sha1.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace qfdl {

namespace {

// Tables are indexed by piece or place numbers, which are 64-bit.
constexpr std::size_t ix(std::int64_t i) { return static_cast<std::size_t>(i); }

// A read-back buffer grown past this for a whole piece is given back after it.
constexpr std::size_t kKeptReadBackCapacity = 1 << 16;

// The initial check hashes on every core, up to this many threads.
constexpr std::size_t max_check_threads = 4;

// Each hashing thread holds one data file open, so a bound on open files
// below the number of cores bounds the threads too (0 or less: no bound).
std::size_t check_thread_count(std::int64_t max_files_open) {
    std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_check_threads);
    if (max_files_open > 0) threads = std::min(threads, static_cast<std::size_t>(max_files_open));
    return threads;
}

}  // namespace

StorageWrapper::StorageWrapper(Storage& storage, const StorageSettings& settings, std::vector<std::string> hashes,
                               std::int64_t piece_size, Callbacks callbacks, const Flag& flag,
                               const std::string& infohash, std::istream* resumefile)
    : storage_(storage),
      hashes_(std::move(hashes)),
      numpieces_(static_cast<std::int64_t>(hashes_.size())),
      piece_size_(piece_size),
      slice_size_(settings.slice_size),
      finished_(std::move(callbacks.finished)),
      data_flunked_(std::move(callbacks.data_flunked)),
      errorfunc_(std::move(callbacks.errorfunc)),
      total_length_(storage.get_total_length()),
      amount_left_(total_length_),
      amount_inactive_(total_length_),
      partial_marks_(infohash, slice_size_, numpieces_, storage.sparse()),
      numactive_(ix(numpieces_), 0),
      inactive_requests_(ix(numpieces_)),
      have_(numpieces_),
      waschecked_(numpieces_) {
    stats_.amount_left_with_partials = total_length_;
    if (slice_size_ < 1) throw BTFailure("download_slice_size must be at least 1");
    // 128 bits: a hostile piece length must not overflow the comparison.
    const __int128 size = piece_size_;
    if (total_length_ <= size * (numpieces_ - 1)) throw BTFailure("bad data in responsefile - total too small");
    if (total_length_ > size * numpieces_) throw BTFailure("bad data in responsefile - total too big");

    const InitialCheck::Settings check_settings{.check_hashes = settings.check_hashes,
                                                .check_threads = check_thread_count(settings.max_files_open)};
    InitialCheck check(storage_, hashes_, piece_size_, partial_marks_, check_settings, errorfunc_);
    take_check_result(check.run(resumefile, callbacks.statusfunc, flag));
}

// The live state from what the check found: found pieces are held, and the
// written blocks of partial pieces are neither handed out nor counted as left.
void StorageWrapper::take_check_result(CheckResult found) {
    places_ = std::move(found.places);
    rplaces_ = std::move(found.rplaces);
    for (std::int64_t piece = 0; piece < numpieces_; ++piece) {
        if (!found.have[piece]) continue;
        have_.set(piece);
        if (found.waschecked[piece]) waschecked_.set(piece);
        amount_left_ -= piecelen(piece);
        inactive_requests_[ix(piece)] = {Inactive::State::held, {}};
        ++stats_.stat_numfound;
    }
    amount_inactive_ = amount_left_;
    stats_.amount_left_with_partials = amount_left_;
    for (const auto& [index, unwritten] : found.partials) restore_partial(index, unwritten);
}

std::int64_t StorageWrapper::piecelen(std::int64_t piece) const {
    return qfdl::piece_length(piece, piece_size_, total_length_);
}

// A piece going to its own place, never written before, on files with holes
// needs only that place on disk: its unwritten blocks stay holes, which
// recovery tells from written ones. Elsewhere the start of each block carries
// the marker (all that recovery reads) and the last block is written whole,
// so that the place reaches its end on disk; the bytes between stay as they
// were, or a hole.
void StorageWrapper::initalloc(std::int64_t place, std::int64_t piece) {
    const std::int64_t length = piecelen(place);
    const bool never_written = rplaces_[ix(place)] == UNALLOCATED;
    if (never_written) storage_.allocated(placepos(place), length);
    places_[ix(piece)] = place;
    rplaces_[ix(place)] = piece;
    if (never_written && place == piece && storage_.sparse()) {
        storage_.extend(placepos(place), length);
        return;
    }
    std::string block = partial_marks_.marker(piece);
    const std::int64_t marker_length = static_cast<std::int64_t>(block.size());
    block.resize(ix(slice_size_), '\xFF');
    const std::string_view pattern(block);
    for (std::int64_t begin = 0; begin < length; begin += slice_size_) {
        const bool last = begin + slice_size_ >= length;
        const std::int64_t amount = last ? length - begin : std::min(marker_length, length - begin);
        if (amount > 0) storage_.write(placepos(place) + begin, pattern.substr(0, ix(amount)));
    }
}

// A move copies bytes the store wrote or checked itself, so it is not hashed
// again; a piece trusted from fast resume is still checked on first upload.
void StorageWrapper::move_piece(std::int64_t old_place, std::int64_t new_place) {
    const std::string data = storage_.read(placepos(old_place), piecelen(new_place));
    storage_.write(placepos(new_place), data);
    if (rplaces_[ix(new_place)] == UNALLOCATED)
        storage_.allocated(placepos(new_place), static_cast<std::int64_t>(data.size()));
    const std::int64_t piece = rplaces_[ix(old_place)];
    places_[ix(piece)] = new_place;
    rplaces_[ix(old_place)] = ALLOCATED;
    rplaces_[ix(new_place)] = piece;
}

std::int64_t StorageWrapper::get_free_place() {
    while (holepos_ < numpieces_ && rplaces_[ix(holepos_)] >= 0) ++holepos_;
    if (holepos_ >= numpieces_) throw std::logic_error("no free place for a piece");
    return holepos_;
}

// On files that hold holes a piece goes straight to its own place. Elsewhere
// pieces fill the files from the front, and a piece goes home only when its
// own place is about to be used; that also moves out a piece that an earlier
// run left in another's place.
void StorageWrapper::place_first_block(std::int64_t index) {
    if (rplaces_[ix(index)] == ALLOCATED || (storage_.sparse() && rplaces_[ix(index)] == UNALLOCATED)) {
        initalloc(index, index);
        return;
    }
    std::int64_t n = get_free_place();
    const std::int64_t away = places_[ix(n)];
    if (away >= 0) {
        move_piece(away, n);
        n = away;
    }
    if (rplaces_[ix(index)] < 0 || index == n) {
        initalloc(n, index);
    } else {
        move_piece(index, n);
        initalloc(index, index);
    }
}

void StorageWrapper::make_inactive(std::int64_t index) {
    const std::int64_t length = piecelen(index);
    Inactive& inactive = inactive_requests_[ix(index)];
    inactive = {Inactive::State::split, {}};
    std::int64_t x = 0;
    while (x + slice_size_ < length) {
        inactive.blocks.emplace_back(x, slice_size_);
        x += slice_size_;
    }
    inactive.blocks.emplace_back(x, length - x);
}

void StorageWrapper::restore_partial(std::int64_t index, const std::set<std::int64_t>& unwritten) {
    const std::int64_t length = piecelen(index);
    Inactive& inactive = inactive_requests_[ix(index)];
    inactive = {Inactive::State::split, {}};
    stats_.amount_left_with_partials -= length;
    auto& history = download_history_[index];
    for (std::int64_t x = 0; x < length; x += slice_size_) {
        const std::int64_t block_length = std::min(slice_size_, length - x);
        if (unwritten.count(x)) {
            inactive.blocks.emplace_back(x, block_length);
            stats_.amount_left_with_partials += block_length;
        } else {
            amount_inactive_ -= block_length;
            history[x] = nullptr;
        }
    }
    stats_.stat_dirty.insert(index);
}

bool StorageWrapper::do_I_have_requests(std::int64_t index) const {
    const Inactive& inactive = inactive_requests_[ix(index)];
    return inactive.state == Inactive::State::not_split ||
           (inactive.state == Inactive::State::split && !inactive.blocks.empty());
}

BlockSpan StorageWrapper::new_request(std::int64_t index) {
    Inactive& inactive = inactive_requests_[ix(index)];
    if (inactive.state == Inactive::State::not_split) make_inactive(index);
    if (inactive.state != Inactive::State::split || inactive.blocks.empty())
        throw std::logic_error("new_request for a piece without blocks to hand out");
    ++numactive_[ix(index)];
    stats_.stat_active.insert(index);
    if (!stats_.stat_dirty.count(index)) stats_.stat_new.insert(index);
    const auto lowest = std::min_element(inactive.blocks.begin(), inactive.blocks.end());
    const BlockSpan block{lowest->first, lowest->second};
    inactive.blocks.erase(lowest);
    amount_inactive_ -= block.length;
    if (amount_inactive_ == 0) endgame_ = true;
    return block;
}

void StorageWrapper::request_lost(std::int64_t index, std::int64_t begin, std::int64_t length) {
    Inactive& inactive = inactive_requests_[ix(index)];
    if (inactive.state != Inactive::State::split) return;
    inactive.blocks.emplace_back(begin, length);
    amount_inactive_ += length;
    if (--numactive_[ix(index)] == 0 && stats_.stat_active.count(index)) {
        stats_.stat_active.erase(index);
        stats_.stat_new.erase(index);
    }
}

bool StorageWrapper::piece_came_in(std::int64_t index, std::int64_t begin, std::string_view piece,
                                   const SourcePtr& source) {
    // A late copy of a block must never overwrite a verified piece.
    if (have_[index]) return true;
    if (places_[ix(index)] == NO_PLACE) place_first_block(index);
    const std::int64_t pos = placepos(places_[ix(index)]) + begin;

    const auto failed = failed_pieces_.find(index);
    if (failed != failed_pieces_.end()) {
        const std::string old = storage_.read(pos, static_cast<std::int64_t>(piece.size()));
        if (old != piece) {
            const auto& history = download_history_[index];
            const auto sender = history.find(begin);
            if (sender != history.end()) failed->second.insert(sender->second);
        }
    }
    download_history_[index][begin] = source;
    storage_.write(pos, piece);
    hash_arrived(index, begin, piece);

    stats_.stat_dirty.insert(index);
    if (--numactive_[ix(index)] == 0) stats_.stat_active.erase(index);
    stats_.stat_new.erase(index);

    const Inactive& inactive = inactive_requests_[ix(index)];
    if (inactive.state == Inactive::State::split && inactive.blocks.empty() && numactive_[ix(index)] == 0) {
        stats_.stat_dirty.erase(index);
        return verify_complete_piece(index);
    }
    return true;
}

void StorageWrapper::hash_arrived(std::int64_t index, std::int64_t begin, std::string_view data) {
    auto& running = running_digests_[index];
    if (!running) running = std::make_unique<RunningDigest>();
    const auto length = static_cast<std::int64_t>(data.size());
    if (begin < running->hashed) {
        running->spoiled = true;
    } else if (begin > running->hashed) {
        running->ahead[begin] = length;
    } else if (!running->spoiled) {
        running->sha.update(data);
        running->hashed += length;
        auto next = running->ahead.begin();
        while (next != running->ahead.end() && next->first <= running->hashed) {
            const std::int64_t end = next->first + next->second;
            if (end > running->hashed) hash_from_disk(*running, index, running->hashed, end - running->hashed);
            next = running->ahead.erase(next);
        }
    }
}

void StorageWrapper::hash_from_disk(RunningDigest& running, std::int64_t index, std::int64_t from,
                                    std::int64_t amount) {
    constexpr std::int64_t read_back_step = 1 << 20;
    const std::int64_t start = placepos(places_[ix(index)]);
    for (std::int64_t done = 0; done < amount; done += read_back_step) {
        const std::int64_t step = std::min(read_back_step, amount - done);
        read_back_buffer_.resize(ix(step));
        storage_.read(start + from + done, read_back_buffer_);
        running.sha.update(read_back_buffer_);
    }
    running.hashed = from + amount;
}

// The digest of the complete piece: what the running digest did not take is
// read back from disk, in steps to keep memory flat.
std::string StorageWrapper::complete_digest(std::int64_t index) {
    std::unique_ptr<RunningDigest> running;
    if (const auto found = running_digests_.find(index); found != running_digests_.end()) {
        if (!found->second->spoiled) running = std::move(found->second);
        running_digests_.erase(found);
    }
    if (!running) running = std::make_unique<RunningDigest>();
    const std::int64_t length = piecelen(index);
    if (running->hashed < length) hash_from_disk(*running, index, running->hashed, length - running->hashed);
    if (read_back_buffer_.capacity() > kKeptReadBackCapacity) std::string().swap(read_back_buffer_);
    return running->sha.digest();
}

bool StorageWrapper::verify_complete_piece(std::int64_t index) {
    const std::int64_t length = piecelen(index);
    if (complete_digest(index) == hashes_[ix(index)]) {
        piece_verified(index);
        return true;
    }

    piece_failed(index, length);
    failed_pieces_[index].clear();
    std::set<SourcePtr> senders;
    for (const auto& [begin, sender] : download_history_[index]) senders.insert(sender);
    if (senders.size() == 1) {
        if (*senders.begin()) (*senders.begin())->bad(index, true);
        failed_pieces_.erase(index);
    }
    return false;
}

void StorageWrapper::piece_failed(std::int64_t index, std::int64_t length) {
    data_flunked_(length, index);
    inactive_requests_[ix(index)] = {Inactive::State::not_split, {}};
    amount_inactive_ += length;
    ++stats_.stat_numflunked;
}

void StorageWrapper::piece_verified(std::int64_t index) {
    const std::int64_t length = piecelen(index);
    have_.set(index);
    storage_.downloaded(placepos(index), length);
    storage_.write_out(placepos(places_[ix(index)]), length);
    inactive_requests_[ix(index)] = {Inactive::State::held, {}};
    waschecked_.set(index);
    amount_left_ -= length;
    ++stats_.stat_numdownloaded;
    const auto history = download_history_.extract(index);
    for (const auto& [begin, sender] : history.mapped())
        if (sender) sender->good(index);
    const auto suspects = failed_pieces_.extract(index);
    if (!suspects.empty())
        for (const auto& suspect : suspects.mapped())
            if (suspect) suspect->bad(index, false);
    if (amount_left_ == 0) finished_();
}

bool StorageWrapper::whole_piece_came_in(std::int64_t index, const std::vector<BlockSpan>& blocks,
                                         std::string_view data, std::string_view digest, const SourcePtr& source) {
    if (have_[index]) return true;
    const std::int64_t length = piecelen(index);
    if (static_cast<std::int64_t>(data.size()) != length)
        throw std::logic_error("whole_piece_came_in with data that is not the piece's length");
    std::int64_t held = 0;
    for (const BlockSpan& block : blocks) held += block.length;
    const Inactive& inactive = inactive_requests_[ix(index)];
    const bool caller_holds_all = held == length && numactive_[ix(index)] == static_cast<std::int32_t>(blocks.size()) &&
                                  inactive.state == Inactive::State::split && inactive.blocks.empty();
    if (!caller_holds_all) return PieceStore::whole_piece_came_in(index, blocks, data, digest, source);

    numactive_[ix(index)] = 0;
    stats_.stat_active.erase(index);
    stats_.stat_new.erase(index);
    stats_.stat_dirty.erase(index);
    running_digests_.erase(index);
    if (digest != hashes_[ix(index)]) {
        // Nothing reaches the disk: a piece is only written once it passed.
        piece_failed(index, length);
        if (source) source->bad(index, true);
        return false;
    }

    if (places_[ix(index)] == NO_PLACE) place_first_block(index);
    const std::int64_t pos = placepos(places_[ix(index)]);
    auto& history = download_history_[index];
    // After a failure, whoever sent a block that the good piece contradicts is blamed.
    if (const auto failed = failed_pieces_.find(index); failed != failed_pieces_.end()) {
        for (const auto& [begin, sender] : history) {
            const std::int64_t block_length = std::min(slice_size_, length - begin);
            const std::string_view good =
                data.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(block_length));
            if (storage_.read(pos + begin, block_length) != good) failed->second.insert(sender);
        }
    }
    storage_.write(pos, data);
    history.clear();
    for (const BlockSpan& block : blocks) history[block.begin] = source;
    piece_verified(index);
    return true;
}

std::optional<std::string> StorageWrapper::get_piece(std::int64_t index, std::int64_t begin, std::int64_t length) {
    if (index < 0 || index >= numpieces_ || !have_[index]) return std::nullopt;
    const std::int64_t piece_length = piecelen(index);
    const std::int64_t pos = placepos(places_[ix(index)]);
    if (!waschecked_[index]) {
        if (platform::sha1(storage_.read(pos, piece_length)) != hashes_[ix(index)])
            throw BTFailure("told file complete on start-up, but piece failed hash check");
        waschecked_.set(index);
    }
    if (begin < 0 || length < 0 || begin + length > piece_length) return std::nullopt;
    return storage_.read(pos + begin, length);
}

// Written from a copy: the places of incomplete pieces must stay theirs in
// memory, or the next placement would take them over. A place that a write
// further on put on disk as a hole is recorded as free.
void StorageWrapper::write_fastresume(std::ostream& resumefile) const {
    std::vector<std::int64_t> table = rplaces_;
    for (std::int64_t place = 0; place < numpieces_; ++place) {
        auto& entry = table[ix(place)];
        if (entry >= 0 && !have_[entry])
            entry = FASTRESUME_PARTIAL;
        else if (entry == UNALLOCATED && storage_.is_on_disk(placepos(place), piecelen(place)))
            entry = ALLOCATED;
    }
    write_place_table(resumefile, table);
}

}  // namespace qfdl
