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
    : storage(storage),
      hashes(std::move(hashes)),
      numpieces(static_cast<std::int64_t>(this->hashes.size())),
      piece_size_(piece_size),
      slice_size(settings.slice_size),
      check_hashes(settings.check_hashes),
      check_threads(check_thread_count(settings.max_files_open)),
      finished(std::move(callbacks.finished)),
      data_flunked(std::move(callbacks.data_flunked)),
      errorfunc(std::move(callbacks.errorfunc)),
      total_length_(storage.get_total_length()),
      amount_left(total_length_),
      amount_inactive(total_length_),
      partial_marks(infohash, slice_size, numpieces, storage.sparse()),
      numactive(ix(numpieces), 0),
      inactive_requests(ix(numpieces)),
      have(numpieces),
      waschecked(numpieces),
      places(ix(numpieces), NO_PLACE),
      rplaces(ix(numpieces), UNALLOCATED) {
    stats_.amount_left_with_partials = total_length_;
    if (slice_size < 1) throw BTFailure("download_slice_size must be at least 1");
    // 128 bits: a hostile piece length must not overflow the comparison.
    const __int128 size = piece_size_;
    if (total_length_ <= size * (numpieces - 1)) throw BTFailure("bad data in responsefile - total too small");
    if (total_length_ > size * numpieces) throw BTFailure("bad data in responsefile - total too big");
    _check(resumefile, callbacks.statusfunc, flag);
}

std::int64_t StorageWrapper::_piecelen(std::int64_t piece) const {
    return qfdl::piece_length(piece, piece_size_, total_length_);
}

// A piece going to its own place, never written before, on files with holes
// needs only that place on disk: its unwritten blocks stay holes, which
// recovery tells from written ones. Elsewhere the start of each block carries
// the marker (all that recovery reads) and the last block is written whole,
// so that the place reaches its end on disk; the bytes between stay as they
// were, or a hole.
void StorageWrapper::_initalloc(std::int64_t place, std::int64_t piece) {
    const std::int64_t length = _piecelen(place);
    const bool never_written = rplaces[ix(place)] == UNALLOCATED;
    if (never_written) storage.allocated(_placepos(place), length);
    places[ix(piece)] = place;
    rplaces[ix(place)] = piece;
    if (never_written && place == piece && storage.sparse()) {
        storage.extend(_placepos(place), length);
        return;
    }
    std::string block = partial_marks.marker(piece);
    const std::int64_t marker_length = static_cast<std::int64_t>(block.size());
    block.resize(ix(slice_size), '\xFF');
    const std::string_view pattern(block);
    for (std::int64_t begin = 0; begin < length; begin += slice_size) {
        const bool last = begin + slice_size >= length;
        const std::int64_t amount = last ? length - begin : std::min(marker_length, length - begin);
        if (amount > 0) storage.write(_placepos(place) + begin, pattern.substr(0, ix(amount)));
    }
}

// A move copies bytes the store wrote or checked itself, so it is not hashed
// again; a piece trusted from fast resume is still checked on first upload.
void StorageWrapper::_move_piece(std::int64_t old_place, std::int64_t new_place) {
    const std::string data = storage.read(_placepos(old_place), _piecelen(new_place));
    storage.write(_placepos(new_place), data);
    if (rplaces[ix(new_place)] == UNALLOCATED)
        storage.allocated(_placepos(new_place), static_cast<std::int64_t>(data.size()));
    const std::int64_t piece = rplaces[ix(old_place)];
    places[ix(piece)] = new_place;
    rplaces[ix(old_place)] = ALLOCATED;
    rplaces[ix(new_place)] = piece;
}

std::int64_t StorageWrapper::_get_free_place() {
    while (holepos < numpieces && rplaces[ix(holepos)] >= 0) ++holepos;
    if (holepos >= numpieces) throw std::logic_error("no free place for a piece");
    return holepos;
}

// On files that hold holes a piece goes straight to its own place. Elsewhere
// pieces fill the files from the front, and a piece goes home only when its
// own place is about to be used; that also moves out a piece that an earlier
// run left in another's place.
void StorageWrapper::_place_first_block(std::int64_t index) {
    if (rplaces[ix(index)] == ALLOCATED || (storage.sparse() && rplaces[ix(index)] == UNALLOCATED)) {
        _initalloc(index, index);
        return;
    }
    std::int64_t n = _get_free_place();
    const std::int64_t away = places[ix(n)];
    if (away >= 0) {
        _move_piece(away, n);
        n = away;
    }
    if (rplaces[ix(index)] < 0 || index == n) {
        _initalloc(n, index);
    } else {
        _move_piece(index, n);
        _initalloc(index, index);
    }
}

void StorageWrapper::_make_inactive(std::int64_t index) {
    const std::int64_t length = _piecelen(index);
    Inactive& inactive = inactive_requests[ix(index)];
    inactive = {Inactive::State::split, {}};
    std::int64_t x = 0;
    while (x + slice_size < length) {
        inactive.blocks.emplace_back(x, slice_size);
        x += slice_size;
    }
    inactive.blocks.emplace_back(x, length - x);
}

bool StorageWrapper::do_I_have_requests(std::int64_t index) const {
    const Inactive& inactive = inactive_requests[ix(index)];
    return inactive.state == Inactive::State::not_split ||
           (inactive.state == Inactive::State::split && !inactive.blocks.empty());
}

BlockSpan StorageWrapper::new_request(std::int64_t index) {
    Inactive& inactive = inactive_requests[ix(index)];
    if (inactive.state == Inactive::State::not_split) _make_inactive(index);
    if (inactive.state != Inactive::State::split || inactive.blocks.empty())
        throw std::logic_error("new_request for a piece without blocks to hand out");
    ++numactive[ix(index)];
    stats_.stat_active.insert(index);
    if (!stats_.stat_dirty.count(index)) stats_.stat_new.insert(index);
    const auto lowest = std::min_element(inactive.blocks.begin(), inactive.blocks.end());
    const BlockSpan block{lowest->first, lowest->second};
    inactive.blocks.erase(lowest);
    amount_inactive -= block.length;
    if (amount_inactive == 0) endgame_ = true;
    return block;
}

void StorageWrapper::request_lost(std::int64_t index, std::int64_t begin, std::int64_t length) {
    Inactive& inactive = inactive_requests[ix(index)];
    if (inactive.state != Inactive::State::split) return;
    inactive.blocks.emplace_back(begin, length);
    amount_inactive += length;
    if (--numactive[ix(index)] == 0 && stats_.stat_active.count(index)) {
        stats_.stat_active.erase(index);
        stats_.stat_new.erase(index);
    }
}

bool StorageWrapper::piece_came_in(std::int64_t index, std::int64_t begin, std::string_view piece,
                                   const SourcePtr& source) {
    // A late copy of a block must never overwrite a verified piece.
    if (have[index]) return true;
    if (places[ix(index)] == NO_PLACE) _place_first_block(index);
    const std::int64_t pos = _placepos(places[ix(index)]) + begin;

    const auto failed = failed_pieces.find(index);
    if (failed != failed_pieces.end()) {
        const std::string old = storage.read(pos, static_cast<std::int64_t>(piece.size()));
        if (old != piece) {
            const auto& history = download_history[index];
            const auto sender = history.find(begin);
            if (sender != history.end()) failed->second.insert(sender->second);
        }
    }
    download_history[index][begin] = source;
    storage.write(pos, piece);
    _hash_arrived(index, begin, piece);

    stats_.stat_dirty.insert(index);
    if (--numactive[ix(index)] == 0) stats_.stat_active.erase(index);
    stats_.stat_new.erase(index);

    const Inactive& inactive = inactive_requests[ix(index)];
    if (inactive.state == Inactive::State::split && inactive.blocks.empty() && numactive[ix(index)] == 0) {
        stats_.stat_dirty.erase(index);
        return _verify_complete_piece(index);
    }
    return true;
}

void StorageWrapper::_hash_arrived(std::int64_t index, std::int64_t begin, std::string_view data) {
    auto& running = running_digests[index];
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
            if (end > running->hashed) _hash_from_disk(*running, index, running->hashed, end - running->hashed);
            next = running->ahead.erase(next);
        }
    }
}

void StorageWrapper::_hash_from_disk(RunningDigest& running, std::int64_t index, std::int64_t from,
                                     std::int64_t amount) {
    constexpr std::int64_t read_back_step = 1 << 20;
    const std::int64_t start = _placepos(places[ix(index)]);
    for (std::int64_t done = 0; done < amount; done += read_back_step) {
        const std::int64_t step = std::min(read_back_step, amount - done);
        read_back_buffer.resize(ix(step));
        storage.read(start + from + done, read_back_buffer);
        running.sha.update(read_back_buffer);
    }
    running.hashed = from + amount;
}

// The digest of the complete piece: what the running digest did not take is
// read back from disk, in steps to keep memory flat.
std::string StorageWrapper::_complete_digest(std::int64_t index) {
    std::unique_ptr<RunningDigest> running;
    if (const auto found = running_digests.find(index); found != running_digests.end()) {
        if (!found->second->spoiled) running = std::move(found->second);
        running_digests.erase(found);
    }
    if (!running) running = std::make_unique<RunningDigest>();
    const std::int64_t length = _piecelen(index);
    if (running->hashed < length) _hash_from_disk(*running, index, running->hashed, length - running->hashed);
    if (read_back_buffer.capacity() > kKeptReadBackCapacity) std::string().swap(read_back_buffer);
    return running->sha.digest();
}

bool StorageWrapper::_verify_complete_piece(std::int64_t index) {
    const std::int64_t length = _piecelen(index);
    if (_complete_digest(index) == hashes[ix(index)]) {
        _piece_verified(index);
        return true;
    }

    _piece_failed(index, length);
    failed_pieces[index].clear();
    std::set<SourcePtr> senders;
    for (const auto& [begin, sender] : download_history[index]) senders.insert(sender);
    if (senders.size() == 1) {
        if (*senders.begin()) (*senders.begin())->bad(index, true);
        failed_pieces.erase(index);
    }
    return false;
}

void StorageWrapper::_piece_failed(std::int64_t index, std::int64_t length) {
    data_flunked(length, index);
    inactive_requests[ix(index)] = {Inactive::State::not_split, {}};
    amount_inactive += length;
    ++stats_.stat_numflunked;
}

void StorageWrapper::_piece_verified(std::int64_t index) {
    const std::int64_t length = _piecelen(index);
    have.set(index);
    storage.downloaded(_placepos(index), length);
    storage.write_out(_placepos(places[ix(index)]), length);
    inactive_requests[ix(index)] = {Inactive::State::held, {}};
    waschecked.set(index);
    amount_left -= length;
    ++stats_.stat_numdownloaded;
    const auto history = download_history.extract(index);
    for (const auto& [begin, sender] : history.mapped())
        if (sender) sender->good(index);
    const auto suspects = failed_pieces.extract(index);
    if (!suspects.empty())
        for (const auto& suspect : suspects.mapped())
            if (suspect) suspect->bad(index, false);
    if (amount_left == 0) finished();
}

bool StorageWrapper::whole_piece_came_in(std::int64_t index, const std::vector<BlockSpan>& blocks,
                                         std::string_view data, std::string_view digest, const SourcePtr& source) {
    if (have[index]) return true;
    const std::int64_t length = _piecelen(index);
    if (static_cast<std::int64_t>(data.size()) != length)
        throw std::logic_error("whole_piece_came_in with data that is not the piece's length");
    std::int64_t held = 0;
    for (const BlockSpan& block : blocks) held += block.length;
    const Inactive& inactive = inactive_requests[ix(index)];
    const bool caller_holds_all = held == length && numactive[ix(index)] == static_cast<std::int32_t>(blocks.size()) &&
                                  inactive.state == Inactive::State::split && inactive.blocks.empty();
    if (!caller_holds_all) return PieceStore::whole_piece_came_in(index, blocks, data, digest, source);

    numactive[ix(index)] = 0;
    stats_.stat_active.erase(index);
    stats_.stat_new.erase(index);
    stats_.stat_dirty.erase(index);
    running_digests.erase(index);
    if (digest != hashes[ix(index)]) {
        // Nothing reaches the disk: a piece is only written once it passed.
        _piece_failed(index, length);
        if (source) source->bad(index, true);
        return false;
    }

    if (places[ix(index)] == NO_PLACE) _place_first_block(index);
    const std::int64_t pos = _placepos(places[ix(index)]);
    auto& history = download_history[index];
    // After a failure, whoever sent a block that the good piece contradicts is blamed.
    if (const auto failed = failed_pieces.find(index); failed != failed_pieces.end()) {
        for (const auto& [begin, sender] : history) {
            const std::int64_t block_length = std::min(slice_size, length - begin);
            const std::string_view good =
                data.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(block_length));
            if (storage.read(pos + begin, block_length) != good) failed->second.insert(sender);
        }
    }
    storage.write(pos, data);
    history.clear();
    for (const BlockSpan& block : blocks) history[block.begin] = source;
    _piece_verified(index);
    return true;
}

std::optional<std::string> StorageWrapper::get_piece(std::int64_t index, std::int64_t begin, std::int64_t length) {
    if (index < 0 || index >= numpieces || !have[index]) return std::nullopt;
    const std::int64_t piece_length = _piecelen(index);
    const std::int64_t pos = _placepos(places[ix(index)]);
    if (!waschecked[index]) {
        if (platform::sha1(storage.read(pos, piece_length)) != hashes[ix(index)])
            throw BTFailure("told file complete on start-up, but piece failed hash check");
        waschecked.set(index);
    }
    if (begin < 0 || length < 0 || begin + length > piece_length) return std::nullopt;
    return storage.read(pos + begin, length);
}

// Written from a copy: the places of incomplete pieces must stay theirs in
// memory, or the next placement would take them over. A place that a write
// further on put on disk as a hole is recorded as free.
void StorageWrapper::write_fastresume(std::ostream& resumefile) const {
    std::vector<std::int64_t> table = rplaces;
    for (std::int64_t place = 0; place < numpieces; ++place) {
        auto& entry = table[ix(place)];
        if (entry >= 0 && !have[entry])
            entry = FASTRESUME_PARTIAL;
        else if (entry == UNALLOCATED && storage.is_on_disk(_placepos(place), _piecelen(place)))
            entry = ALLOCATED;
    }
    write_place_table(resumefile, table);
}

}  // namespace qfdl
