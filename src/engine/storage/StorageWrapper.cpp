#include "engine/storage/StorageWrapper.h"

#include "engine/common/big_endian.h"
#include "engine/common/piece_length.h"
#include "engine/storage/fastresume.h"
#include "platform/sha1.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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
std::size_t check_thread_count(const Config& config) {
    std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_check_threads);
    const auto bound = config.find("max_files_open");
    if (bound != config.end() && bound->second.is_int() && bound->second.as_int() > 0)
        threads = std::min(threads, static_cast<std::size_t>(bound->second.as_int()));
    return threads;
}

}  // namespace

StorageWrapper::StorageWrapper(Storage& storage, const Config& config, std::vector<std::string> hashes,
                               std::int64_t piece_size, Callbacks callbacks, const Flag& flag,
                               const std::string& infohash, std::istream* resumefile)
    : storage(storage),
      hashes(std::move(hashes)),
      numpieces(static_cast<std::int64_t>(this->hashes.size())),
      piece_size_(piece_size),
      slice_size(config.at("download_slice_size").as_int()),
      check_hashes(config.at("check_hashes").as_int() != 0),
      check_threads(check_thread_count(config)),
      finished(std::move(callbacks.finished)),
      data_flunked(std::move(callbacks.data_flunked)),
      errorfunc(std::move(callbacks.errorfunc)),
      total_length_(storage.get_total_length()),
      amount_left(total_length_),
      amount_inactive(total_length_),
      partial_mark(std::string("BitTorrent - this part has not been ") + "downloaded yet." + infohash +
                   be32(static_cast<std::uint32_t>(slice_size))),
      numactive(ix(numpieces), 0),
      inactive_requests(ix(numpieces)),
      have(numpieces),
      waschecked(numpieces),
      places(ix(numpieces), NO_PLACE),
      rplaces(ix(numpieces), UNALLOCATED) {
    stats_.amount_left_with_partials = total_length_;
    if (slice_size < 1)
        throw BTFailure("download_slice_size must be at least 1");
    // 128 bits: a hostile piece length must not overflow the comparison.
    const __int128 size = piece_size_;
    if (total_length_ <= size * (numpieces - 1))
        throw BTFailure("bad data in responsefile - total too small");
    if (total_length_ > size * numpieces)
        throw BTFailure("bad data in responsefile - total too big");
    _check(resumefile, callbacks.statusfunc, flag);
}

std::int64_t StorageWrapper::_piecelen(std::int64_t piece) const {
    return qfdl::piece_length(piece, piece_size_, total_length_);
}

// A block too small to hold the marker and the piece index gets no marker, so
// partly downloaded pieces are then downloaded again after a restart.
bool StorageWrapper::_markers_enabled() const {
    return slice_size > static_cast<std::int64_t>(partial_mark.size()) + 4;
}

bool StorageWrapper::_read_place_table(std::istream& resumefile) {
    try {
        rplaces = read_place_table(resumefile, numpieces);
        return true;
    } catch (const PlaceTableError& e) {
        errorfunc(Severity::WARNING, std::string("Couldn't read fastresume data: ") + e.what());
        return false;
    }
}

void StorageWrapper::_check(std::istream* resumefile, const StatusFunc& statusfunc, const Flag& flag) {
    if (!check_hashes) {
        for (std::int64_t p = 0; p < numpieces; ++p)
            rplaces[ix(p)] = p;
        fastresume_mode = true;
    } else if (resumefile) {
        fastresume_mode = _read_place_table(*resumefile);
    }
    if (numpieces == 0)
        return;

    CheckState state;
    state.preexisting.resize(ix(numpieces));
    std::int64_t preexisting_count = 0;
    for (std::int64_t i = 0; i < numpieces; ++i) {
        state.preexisting[ix(i)] = storage.was_preallocated(_placepos(i), _piecelen(i));
        if (fastresume_mode)
            continue;
        if (state.preexisting[ix(i)]) {
            rplaces[ix(i)] = ALLOCATED;
            ++preexisting_count;
        } else {
            state.missing_by_digest[hashes[ix(i)]] = i;
        }
    }
    if (preexisting_count > 0 && check_hashes)
        statusfunc(std::string("checking existing file"), 0.0);

    if (fastresume_mode) {
        for (std::int64_t i = 0; i < numpieces; ++i) {
            if (!state.preexisting[ix(i)]) {
                if (rplaces[ix(i)] != UNALLOCATED)
                    throw BTFailure("--check_hashes 0 or fastresume info doesn't match file state (missing data)");
            } else if (_check_recorded_place(i, state) && flag.is_set()) {
                return;
            }
        }
    } else {
        _check_places_by_digest(state, statusfunc, flag);
        if (flag.is_set())
            return;
    }

    stats_.amount_left_with_partials = amount_left;
    _restore_partials(state.partials);
    for (std::int64_t i = 0; i < numpieces; ++i) {
        if (rplaces[ix(i)] != UNALLOCATED)
            storage.allocated(_placepos(i), _piecelen(i));
        if (have[i])
            storage.downloaded(_placepos(i), _piecelen(i));
    }
}

bool StorageWrapper::_check_recorded_place(std::int64_t i, CheckState& state) {
    const std::int64_t t = rplaces[ix(i)];
    if (t >= numpieces)
        throw BTFailure("Bad fastresume info (piece index out of range)");
    if (t >= 0) {
        _markgot(t, i);
        return false;
    }
    if (t == UNALLOCATED)
        throw BTFailure("Bad fastresume info (files contain more data)");
    if (t == ALLOCATED)
        return false;
    if (t != FASTRESUME_PARTIAL)
        throw BTFailure("Bad fastresume info (illegal value)");
    const std::string data = storage.read(_placepos(i), _piecelen(i));
    if (auto partial = _detect_partial(data, i))
        state.partials[partial->first] = {i, std::move(partial->second)};
    rplaces[ix(i)] = ALLOCATED;
    return true;
}

// The places on disk are read and hashed on every core, each thread with its
// own file handle; their findings are taken in place order on this thread,
// so the outcome is that of one pass from the front. A stop is seen after
// the place being taken; the threads end after the place they are reading.
void StorageWrapper::_check_places_by_digest(CheckState& state, const StatusFunc& statusfunc, const Flag& flag) {
    std::vector<std::int64_t> todo;
    for (std::int64_t i = 0; i < numpieces; ++i)
        if (state.preexisting[ix(i)])
            todo.push_back(i);
    std::vector<PlaceFindings> findings(todo.size());
    std::vector<bool> ready(todo.size(), false);
    std::mutex mutex;
    std::condition_variable arrived;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    const auto hash_places = [&] {
        Storage::Reader reader(storage);
        for (std::size_t k = next++; k < todo.size() && !stop; k = next++) {
            PlaceFindings found;
            try {
                found = _examine_place(reader, todo[k], state);
            } catch (...) {
                found.failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                findings[k] = std::move(found);
                ready[k] = true;
            }
            arrived.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (auto& thread : threads)
                thread.join();
        }
    } joiner{stop, threads};
    for (std::size_t t = 0; t < std::min(check_threads, todo.size()); ++t)
        threads.emplace_back(hash_places);

    for (std::size_t k = 0; k < todo.size(); ++k) {
        PlaceFindings found;
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return ready[k]; });
            found = std::move(findings[k]);
        }
        if (found.failure)
            std::rethrow_exception(found.failure);
        _take_findings(todo[k], found, state);
        statusfunc(std::nullopt, 1.0 - static_cast<double>(amount_left) / static_cast<double>(total_length_));
        if (flag.is_set())
            return;
    }
}

// Runs on a hashing thread: reads only the place and what the walk does not
// change while the threads run.
StorageWrapper::PlaceFindings StorageWrapper::_examine_place(Storage::Reader& reader, std::int64_t i,
                                                             const CheckState& state) const {
    PlaceFindings found;
    const std::string_view data = reader.read(_placepos(i), _piecelen(i));
    const std::string digest = platform::sha1(data);
    const auto moved = state.missing_by_digest.find(digest);
    if (digest == hashes[ix(i)]) {
        found.found_piece = i;
        return found;
    }
    if (moved != state.missing_by_digest.end() && _piecelen(moved->second) == _piecelen(i)) {
        found.found_piece = moved->second;
        return found;
    }
    // The last piece may sit at the front of a full place; its digest is only
    // worth taking while its own place is not on disk.
    const std::int64_t last = numpieces - 1;
    if (i == last || !state.preexisting[ix(last)])
        found.last_digest = platform::sha1(data.substr(0, ix(_piecelen(last))));
    found.partial = _detect_partial(data, i);
    return found;
}

void StorageWrapper::_take_findings(std::int64_t i, PlaceFindings& found, CheckState& state) {
    const std::int64_t last = numpieces - 1;
    if (found.found_piece != NO_PLACE)
        _markgot(found.found_piece, i);
    else if (!have[last] && found.last_digest == hashes[ix(last)])
        _markgot(last, i);
    else if (found.partial)
        state.partials[found.partial->first] = {i, std::move(found.partial->second)};
}

void StorageWrapper::_restore_partials(const std::map<std::int64_t, PartialPlace>& partials) {
    for (const auto& [index, partial] : partials) {
        if (places[ix(index)] != NO_PLACE)
            continue;
        // A piece that would not fit its place, or that has no block left to
        // ask for, could never complete there: the place counts as free.
        const bool fits = _piecelen(index) <= _piecelen(partial.place);
        const bool has_missing_block = !partial.unwritten.empty() && *partial.unwritten.begin() < _piecelen(index);
        if (!fits || !has_missing_block)
            continue;
        places[ix(index)] = partial.place;
        rplaces[ix(partial.place)] = index;
        _restore_partial(index, partial.unwritten);
    }
}

void StorageWrapper::_markgot(std::int64_t piece, std::int64_t place) {
    if (have[piece]) {
        if (place == piece) {
            rplaces[ix(places[ix(piece)])] = ALLOCATED;
            places[ix(piece)] = place;
            rplaces[ix(place)] = piece;
        } else {
            // A second copy of a held piece: its place is free, not a stale
            // claim that would hide the place from placement for good.
            rplaces[ix(place)] = ALLOCATED;
        }
        return;
    }
    places[ix(piece)] = place;
    rplaces[ix(place)] = piece;
    have.set(piece);
    const std::int64_t length = _piecelen(piece);
    amount_left -= length;
    amount_inactive -= length;
    inactive_requests[ix(piece)] = {Inactive::State::held, {}};
    if (!fastresume_mode)
        waschecked.set(piece);
    ++stats_.stat_numfound;
}

std::optional<std::pair<std::int64_t, std::set<std::int64_t>>> StorageWrapper::_detect_partial(
    std::string_view data, std::int64_t place) const {
    if (auto marked = _detect_marked(data))
        return marked;
    return _detect_unwritten_holes(data, place);
}

std::optional<std::pair<std::int64_t, std::set<std::int64_t>>> StorageWrapper::_detect_marked(
    std::string_view data) const {
    if (!_markers_enabled())
        return std::nullopt;
    const auto marker_length = static_cast<std::int64_t>(partial_mark.size()) + 4;
    const auto length = static_cast<std::int64_t>(data.size());
    std::optional<std::int64_t> index;
    std::set<std::int64_t> unwritten;
    bool written_seen = false;
    std::int64_t next = 0;
    for (std::int64_t b = 0; b < length - marker_length; b += slice_size) {
        next = b + slice_size;
        const std::string_view block = data.substr(ix(b));
        if (block.substr(0, partial_mark.size()) != partial_mark) {
            written_seen = true;
            continue;
        }
        const std::int64_t marked = read_be32(block.substr(partial_mark.size(), 4));
        if (marked >= numpieces || (index && marked != *index))
            return std::nullopt;
        index = marked;
        unwritten.insert(b);
    }
    if (!index || !written_seen)
        return std::nullopt;
    // The final block is too short to carry a marker: ask for it again.
    if (next < length)
        unwritten.insert(next);
    return std::make_pair(*index, std::move(unwritten));
}

// On files with holes a piece put in a place never written before gets no
// markers: the blocks it has not written yet are still holes, which read as
// zeros. Such a place can only hold its own piece. A block of real zeros is
// asked for again, which costs one block; a place with markers is read by
// them alone.
std::optional<std::pair<std::int64_t, std::set<std::int64_t>>> StorageWrapper::_detect_unwritten_holes(
    std::string_view data, std::int64_t place) const {
    if (!storage.sparse())
        return std::nullopt;
    std::set<std::int64_t> unwritten;
    bool written_seen = false;
    for (std::size_t b = 0; b < data.size(); b += ix(slice_size)) {
        const std::string_view block = data.substr(b, ix(slice_size));
        if (block.starts_with(partial_mark))
            return std::nullopt;
        if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; }))
            unwritten.insert(static_cast<std::int64_t>(b));
        else
            written_seen = true;
    }
    if (unwritten.empty() || !written_seen)
        return std::nullopt;
    return std::make_pair(place, std::move(unwritten));
}

void StorageWrapper::_restore_partial(std::int64_t index, const std::set<std::int64_t>& unwritten) {
    const std::int64_t length = _piecelen(index);
    Inactive& inactive = inactive_requests[ix(index)];
    inactive = {Inactive::State::split, {}};
    stats_.amount_left_with_partials -= length;
    auto& history = download_history[index];
    for (std::int64_t x = 0; x < length; x += slice_size) {
        const std::int64_t block_length = std::min(slice_size, length - x);
        if (unwritten.count(x)) {
            inactive.blocks.emplace_back(x, block_length);
            stats_.amount_left_with_partials += block_length;
        } else {
            amount_inactive -= block_length;
            history[x] = nullptr;
        }
    }
    stats_.stat_dirty.insert(index);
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
    if (never_written)
        storage.allocated(_placepos(place), length);
    places[ix(piece)] = place;
    rplaces[ix(place)] = piece;
    if (never_written && place == piece && storage.sparse()) {
        storage.extend(_placepos(place), length);
        return;
    }
    std::string block;
    if (_markers_enabled())
        block = partial_mark + be32(static_cast<std::uint32_t>(piece));
    const std::int64_t marker_length = static_cast<std::int64_t>(block.size());
    block.resize(ix(slice_size), '\xFF');
    const std::string_view pattern(block);
    for (std::int64_t begin = 0; begin < length; begin += slice_size) {
        const bool last = begin + slice_size >= length;
        const std::int64_t amount = last ? length - begin : std::min(marker_length, length - begin);
        if (amount > 0)
            storage.write(_placepos(place) + begin, pattern.substr(0, ix(amount)));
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
    while (holepos < numpieces && rplaces[ix(holepos)] >= 0)
        ++holepos;
    if (holepos >= numpieces)
        throw std::logic_error("no free place for a piece");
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
    if (inactive.state == Inactive::State::not_split)
        _make_inactive(index);
    if (inactive.state != Inactive::State::split || inactive.blocks.empty())
        throw std::logic_error("new_request for a piece without blocks to hand out");
    ++numactive[ix(index)];
    stats_.stat_active.insert(index);
    if (!stats_.stat_dirty.count(index))
        stats_.stat_new.insert(index);
    const auto lowest = std::min_element(inactive.blocks.begin(), inactive.blocks.end());
    const BlockSpan block{lowest->first, lowest->second};
    inactive.blocks.erase(lowest);
    amount_inactive -= block.length;
    if (amount_inactive == 0)
        endgame_ = true;
    return block;
}

void StorageWrapper::request_lost(std::int64_t index, std::int64_t begin, std::int64_t length) {
    Inactive& inactive = inactive_requests[ix(index)];
    if (inactive.state != Inactive::State::split)
        return;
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
    if (have[index])
        return true;
    if (places[ix(index)] == NO_PLACE)
        _place_first_block(index);
    const std::int64_t pos = _placepos(places[ix(index)]) + begin;

    const auto failed = failed_pieces.find(index);
    if (failed != failed_pieces.end()) {
        const std::string old = storage.read(pos, static_cast<std::int64_t>(piece.size()));
        if (old != piece) {
            const auto& history = download_history[index];
            const auto sender = history.find(begin);
            if (sender != history.end())
                failed->second.insert(sender->second);
        }
    }
    download_history[index][begin] = source;
    storage.write(pos, piece);
    _hash_arrived(index, begin, piece);

    stats_.stat_dirty.insert(index);
    if (--numactive[ix(index)] == 0)
        stats_.stat_active.erase(index);
    stats_.stat_new.erase(index);

    const Inactive& inactive = inactive_requests[ix(index)];
    if (inactive.state == Inactive::State::split && inactive.blocks.empty() &&
        numactive[ix(index)] == 0) {
        stats_.stat_dirty.erase(index);
        return _verify_complete_piece(index);
    }
    return true;
}

void StorageWrapper::_hash_arrived(std::int64_t index, std::int64_t begin, std::string_view data) {
    auto& running = running_digests[index];
    if (!running)
        running = std::make_unique<RunningDigest>();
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
            if (end > running->hashed)
                _hash_from_disk(*running, index, running->hashed, end - running->hashed);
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
        if (!found->second->spoiled)
            running = std::move(found->second);
        running_digests.erase(found);
    }
    if (!running)
        running = std::make_unique<RunningDigest>();
    const std::int64_t length = _piecelen(index);
    if (running->hashed < length)
        _hash_from_disk(*running, index, running->hashed, length - running->hashed);
    if (read_back_buffer.capacity() > kKeptReadBackCapacity)
        std::string().swap(read_back_buffer);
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
    for (const auto& [begin, sender] : download_history[index])
        senders.insert(sender);
    if (senders.size() == 1) {
        if (*senders.begin())
            (*senders.begin())->bad(index, true);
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
        if (sender)
            sender->good(index);
    const auto suspects = failed_pieces.extract(index);
    if (!suspects.empty())
        for (const auto& suspect : suspects.mapped())
            if (suspect)
                suspect->bad(index, false);
    if (amount_left == 0)
        finished();
}

bool StorageWrapper::whole_piece_came_in(std::int64_t index, const std::vector<BlockSpan>& blocks,
                                         std::string_view data, std::string_view digest, const SourcePtr& source) {
    if (have[index])
        return true;
    const std::int64_t length = _piecelen(index);
    if (static_cast<std::int64_t>(data.size()) != length)
        throw std::logic_error("whole_piece_came_in with data that is not the piece's length");
    std::int64_t held = 0;
    for (const BlockSpan& block : blocks)
        held += block.length;
    const Inactive& inactive = inactive_requests[ix(index)];
    const bool caller_holds_all = held == length && numactive[ix(index)] == static_cast<std::int32_t>(blocks.size()) &&
                                  inactive.state == Inactive::State::split && inactive.blocks.empty();
    if (!caller_holds_all)
        return PieceStore::whole_piece_came_in(index, blocks, data, digest, source);

    numactive[ix(index)] = 0;
    stats_.stat_active.erase(index);
    stats_.stat_new.erase(index);
    stats_.stat_dirty.erase(index);
    running_digests.erase(index);
    if (digest != hashes[ix(index)]) {
        // Nothing reaches the disk: a piece is only written once it passed.
        _piece_failed(index, length);
        if (source)
            source->bad(index, true);
        return false;
    }

    if (places[ix(index)] == NO_PLACE)
        _place_first_block(index);
    const std::int64_t pos = _placepos(places[ix(index)]);
    auto& history = download_history[index];
    // After a failure, whoever sent a block that the good piece contradicts is blamed.
    if (const auto failed = failed_pieces.find(index); failed != failed_pieces.end()) {
        for (const auto& [begin, sender] : history) {
            const std::int64_t block_length = std::min(slice_size, length - begin);
            const std::string_view good =
                data.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(block_length));
            if (storage.read(pos + begin, block_length) != good)
                failed->second.insert(sender);
        }
    }
    storage.write(pos, data);
    history.clear();
    for (const BlockSpan& block : blocks)
        history[block.begin] = source;
    _piece_verified(index);
    return true;
}

std::optional<std::string> StorageWrapper::get_piece(std::int64_t index, std::int64_t begin, std::int64_t length) {
    if (index < 0 || index >= numpieces || !have[index])
        return std::nullopt;
    const std::int64_t piece_length = _piecelen(index);
    const std::int64_t pos = _placepos(places[ix(index)]);
    if (!waschecked[index]) {
        if (platform::sha1(storage.read(pos, piece_length)) != hashes[ix(index)])
            throw BTFailure("told file complete on start-up, but piece failed hash check");
        waschecked.set(index);
    }
    if (begin < 0 || length < 0 || begin + length > piece_length)
        return std::nullopt;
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
