// The initial check of StorageWrapper: what is on disk at start, from the
// fast-resume table or by hashing every place on several threads, and the
// recovery of partly written pieces from their block markers or holes. It
// runs inside the constructor, on the torrent's check thread; the live store
// (requests, placement, digests, blame) is in StorageWrapper.cpp.

#include "engine/storage/StorageWrapper.h"

#include "engine/storage/fastresume.h"
#include "platform/sha1.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qfdl {

namespace {

// Tables are indexed by piece or place numbers, which are 64-bit.
constexpr std::size_t ix(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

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
        for (std::int64_t p = 0; p < numpieces; ++p) rplaces[ix(p)] = p;
        fastresume_mode = true;
    } else if (resumefile) {
        fastresume_mode = _read_place_table(*resumefile);
    }
    if (numpieces == 0) return;

    CheckState state;
    state.preexisting.resize(ix(numpieces));
    std::int64_t preexisting_count = 0;
    for (std::int64_t i = 0; i < numpieces; ++i) {
        state.preexisting[ix(i)] = storage.was_preallocated(_placepos(i), _piecelen(i));
        if (fastresume_mode) continue;
        if (state.preexisting[ix(i)]) {
            rplaces[ix(i)] = ALLOCATED;
            ++preexisting_count;
        } else {
            state.missing_by_digest[hashes[ix(i)]] = i;
        }
    }
    if (preexisting_count > 0 && check_hashes) statusfunc(std::string("checking existing file"), 0.0);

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
        if (flag.is_set()) return;
    }

    stats_.amount_left_with_partials = amount_left;
    _restore_partials(state.partials);
    for (std::int64_t i = 0; i < numpieces; ++i) {
        if (rplaces[ix(i)] != UNALLOCATED) storage.allocated(_placepos(i), _piecelen(i));
        if (have[i]) storage.downloaded(_placepos(i), _piecelen(i));
    }
}

bool StorageWrapper::_check_recorded_place(std::int64_t i, CheckState& state) {
    const std::int64_t t = rplaces[ix(i)];
    if (t >= numpieces) throw BTFailure("Bad fastresume info (piece index out of range)");
    if (t >= 0) {
        _markgot(t, i);
        return false;
    }
    if (t == UNALLOCATED) throw BTFailure("Bad fastresume info (files contain more data)");
    if (t == ALLOCATED) return false;
    if (t != FASTRESUME_PARTIAL) throw BTFailure("Bad fastresume info (illegal value)");
    const std::string data = storage.read(_placepos(i), _piecelen(i));
    if (auto partial = partial_marks.detect(data, i))
        state.partials[partial->piece] = {i, std::move(partial->unwritten)};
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
        if (state.preexisting[ix(i)]) todo.push_back(i);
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
            for (auto& thread : threads) thread.join();
        }
    } joiner{stop, threads};
    for (std::size_t t = 0; t < std::min(check_threads, todo.size()); ++t) threads.emplace_back(hash_places);

    for (std::size_t k = 0; k < todo.size(); ++k) {
        PlaceFindings found;
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return ready[k]; });
            found = std::move(findings[k]);
        }
        if (found.failure) std::rethrow_exception(found.failure);
        _take_findings(todo[k], found, state);
        statusfunc(std::nullopt, 1.0 - static_cast<double>(amount_left) / static_cast<double>(total_length_));
        if (flag.is_set()) return;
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
    found.partial = partial_marks.detect(data, i);
    return found;
}

void StorageWrapper::_take_findings(std::int64_t i, PlaceFindings& found, CheckState& state) {
    const std::int64_t last = numpieces - 1;
    if (found.found_piece != NO_PLACE)
        _markgot(found.found_piece, i);
    else if (!have[last] && found.last_digest == hashes[ix(last)])
        _markgot(last, i);
    else if (found.partial)
        state.partials[found.partial->piece] = {i, std::move(found.partial->unwritten)};
}

void StorageWrapper::_restore_partials(const std::map<std::int64_t, PartialPlace>& partials) {
    for (const auto& [index, partial] : partials) {
        if (places[ix(index)] != NO_PLACE) continue;
        // A piece that would not fit its place, or that has no block left to
        // ask for, could never complete there: the place counts as free.
        const bool fits = _piecelen(index) <= _piecelen(partial.place);
        const bool has_missing_block = !partial.unwritten.empty() && *partial.unwritten.begin() < _piecelen(index);
        if (!fits || !has_missing_block) continue;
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
    if (!fastresume_mode) waschecked.set(piece);
    ++stats_.stat_numfound;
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

}  // namespace qfdl
