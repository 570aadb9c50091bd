/*
 * Works out which piece lies in which place of a torrent's files. run() starts from an assumed
 * table, a resume table or an empty one, then takes one of two walks: one that goes by the table,
 * one that hashes the places on several threads. Both enter whole pieces through markgot(), which
 * keeps places and rplaces in step, and gather partly written ones in partials_. After a complete
 * walk the partials that can still be finished join the tables and Storage's counters are updated;
 * a stopped walk skips both steps.
 */
#include "engine/storage/InitialCheck.h"

#include "engine/common/piece_length.h"
#include "engine/storage/fastresume.h"
#include "platform/sha1.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace qfdl {

namespace {

// Tables are indexed by piece or place numbers, which are 64-bit.
constexpr std::size_t ix(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

// Members are initialised in the order of their declaration, so numpieces_ is ready when the
// tables in result_ are sized. amount_left_ starts at the full length and markgot() takes off each
// piece found.
InitialCheck::InitialCheck(Storage& storage, const std::vector<std::string>& hashes, std::int64_t piece_size,
                           const PartialMarks& partial_marks, Settings settings, const ErrorFunc& errorfunc)
    : storage_(storage),
      hashes_(hashes),
      partial_marks_(partial_marks),
      errorfunc_(errorfunc),
      numpieces_(static_cast<std::int64_t>(hashes.size())),
      piece_size_(piece_size),
      total_length_(storage.get_total_length()),
      settings_(settings),
      amount_left_(total_length_),
      result_{std::vector<std::int64_t>(ix(numpieces_), NO_PLACE),
              std::vector<std::int64_t>(ix(numpieces_), UNALLOCATED),
              Bitfield(numpieces_),
              Bitfield(numpieces_),
              {},
              false} {}

std::int64_t InitialCheck::piecelen(std::int64_t piece) const {
    return piece_length(piece, piece_size_, total_length_);
}

bool InitialCheck::read_place_table(std::istream& resumefile) {
    try {
        // When reading throws, the assignment does not happen: rplaces stays all UNALLOCATED and
        // run() falls back to hashing.
        result_.rplaces = qfdl::read_place_table(resumefile, numpieces_);
        return true;
    } catch (const PlaceTableError& e) {
        errorfunc_(Severity::WARNING, std::string("Couldn't read fastresume data: ") + e.what());
        return false;
    }
}

CheckResult InitialCheck::run(std::istream* resumefile, const StatusFunc& statusfunc, const Flag& flag) {
    auto& rplaces = result_.rplaces;
    if (!settings_.check_hashes) {
        for (std::int64_t p = 0; p < numpieces_; ++p) rplaces[ix(p)] = p;
        fastresume_mode_ = true;
    } else if (resumefile) {
        fastresume_mode_ = read_place_table(*resumefile);
    }
    // With no pieces there is no last piece to index and no length to divide by, so the walks
    // below may rely on at least one.
    if (numpieces_ == 0) return std::move(result_);

    preexisting_.resize(ix(numpieces_));
    std::int64_t preexisting_count = 0;
    for (std::int64_t i = 0; i < numpieces_; ++i) {
        preexisting_[ix(i)] = storage_.was_preallocated(placepos(i), piecelen(i));
        if (fastresume_mode_) continue;
        if (preexisting_[ix(i)]) {
            rplaces[ix(i)] = ALLOCATED;
            ++preexisting_count;
        } else {
            // When several missing pieces share a digest, the highest index replaces the others.
            missing_by_digest_[hashes_[ix(i)]] = i;
        }
    }
    if (preexisting_count > 0 && settings_.check_hashes) statusfunc(std::string("checking existing file"), 0.0);

    const bool finished = fastresume_mode_ ? check_recorded_places(flag) : check_places_by_digest(statusfunc, flag);
    if (!finished) {
        result_.stopped = true;
        return std::move(result_);
    }

    // Has to wait for the end of the walk, because a piece seen in part in one place may turn up
    // whole in a later one.
    keep_restorable_partials();
    for (std::int64_t i = 0; i < numpieces_; ++i) {
        // i counts places here and pieces in the next line: a piece is credited to the files its
        // bytes belong to, wherever it lies now.
        if (rplaces[ix(i)] != UNALLOCATED) storage_.allocated(placepos(i), piecelen(i));
        if (result_.have[i]) storage_.downloaded(placepos(i), piecelen(i));
    }
    return std::move(result_);
}

// Holds the table against the files: a place without data must be recorded as UNALLOCATED. The
// flag is looked at just after places whose data was read, since the others cost no disk time.
bool InitialCheck::check_recorded_places(const Flag& flag) {
    for (std::int64_t i = 0; i < numpieces_; ++i) {
        if (!preexisting_[ix(i)]) {
            if (result_.rplaces[ix(i)] != UNALLOCATED)
                throw BTFailure("--check_hashes 0 or fastresume info doesn't match file state (missing data)");
        } else if (check_recorded_place(i) && flag.is_set()) {
            return false;
        }
    }
    return true;
}

bool InitialCheck::check_recorded_place(std::int64_t i) {
    const std::int64_t t = result_.rplaces[ix(i)];
    if (t >= numpieces_) throw BTFailure("Bad fastresume info (piece index out of range)");
    if (t >= 0) {
        markgot(t, i);
        return false;
    }
    if (t == UNALLOCATED) throw BTFailure("Bad fastresume info (files contain more data)");
    if (t == ALLOCATED) return false;
    if (t != FASTRESUME_PARTIAL) throw BTFailure("Bad fastresume info (illegal value)");
    const std::string data = storage_.read(placepos(i), piecelen(i));
    if (auto partial = partial_marks_.detect(data, i)) partials_[partial->piece] = {i, std::move(partial->unwritten)};
    // The place counts as free until keep_restorable_partials() gives it to the piece found in
    // part.
    result_.rplaces[ix(i)] = ALLOCATED;
    return true;
}

// The places on disk are read and hashed on every core, each thread with its
// own file handle; their findings are taken in place order on this thread,
// so the outcome is that of one pass from the front. A stop is seen after
// the place being taken; the threads end after the place they are reading.
bool InitialCheck::check_places_by_digest(const StatusFunc& statusfunc, const Flag& flag) {
    std::vector<std::int64_t> todo;
    for (std::int64_t i = 0; i < numpieces_; ++i)
        if (preexisting_[ix(i)]) todo.push_back(i);
    std::vector<PlaceFindings> findings(todo.size());
    // vector<bool> packs its flags into shared words, so even threads setting different entries
    // need the mutex.
    std::vector<bool> ready(todo.size(), false);
    std::mutex mutex;
    std::condition_variable arrived;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    const auto hash_places = [&] {
        Storage::Reader reader(storage_);
        for (std::size_t k = next++; k < todo.size() && !stop; k = next++) {
            PlaceFindings found;
            try {
                found = examine_place(reader, todo[k]);
            } catch (...) {
                // An exception leaving a thread would end the process. It travels with the place
                // instead and is rethrown on the walk's thread when that place's turn comes.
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
    // Declared after everything the threads use, so it is destroyed first. On a normal end, a stop
    // or an exception it sets `stop` and joins, as destroying a joinable std::thread ends the
    // process.
    const struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (auto& thread : threads) thread.join();
        }
    } joiner{stop, threads};
    for (std::size_t t = 0; t < std::min(settings_.check_threads, todo.size()); ++t) threads.emplace_back(hash_places);

    for (std::size_t k = 0; k < todo.size(); ++k) {
        PlaceFindings found;
        {
            std::unique_lock lock(mutex);
            // Threads may finish out of order: findings for place 5 wait in the table until those
            // before it are taken.
            arrived.wait(lock, [&] { return ready[k]; });
            found = std::move(findings[k]);
        }
        if (found.failure) std::rethrow_exception(found.failure);
        take_findings(todo[k], found);
        statusfunc(std::nullopt, 1.0 - static_cast<double>(amount_left_) / static_cast<double>(total_length_));
        if (flag.is_set()) return false;
    }
    return true;
}

// Runs on a hashing thread: reads only the place and what the walk does not
// change while the threads run.
InitialCheck::PlaceFindings InitialCheck::examine_place(Storage::Reader& reader, std::int64_t i) const {
    PlaceFindings found;
    const std::string_view data = reader.read(placepos(i), piecelen(i));
    const std::string digest = platform::sha1(data);
    const auto moved = missing_by_digest_.find(digest);
    // The place's own piece goes first, so among pieces with equal digests each place on disk
    // keeps its own.
    if (digest == hashes_[ix(i)]) {
        found.found_piece = i;
        return found;
    }
    if (moved != missing_by_digest_.end() && piecelen(moved->second) == piecelen(i)) {
        found.found_piece = moved->second;
        return found;
    }
    // The last piece may sit at the front of a full place; its digest is only
    // worth taking while its own place is not on disk.
    const std::int64_t last = numpieces_ - 1;
    // With pieces of 4 bytes and a total of 10, the last piece has 2 bytes, so the first 2 of a
    // full place are hashed as well.
    if (i == last || !preexisting_[ix(last)]) found.last_digest = platform::sha1(data.substr(0, ix(piecelen(last))));
    found.partial = partial_marks_.detect(data, i);
    return found;
}

void InitialCheck::take_findings(std::int64_t i, PlaceFindings& found) {
    const std::int64_t last = numpieces_ - 1;
    if (found.found_piece != NO_PLACE)
        markgot(found.found_piece, i);
    else if (!result_.have[last] && found.last_digest == hashes_[ix(last)])
        markgot(last, i);
    else if (found.partial)
        partials_[found.partial->piece] = {i, std::move(found.partial->unwritten)};
}

// A piece that would not fit its place, or that has no block left to ask
// for, could never complete there: the place counts as free.
void InitialCheck::keep_restorable_partials() {
    for (auto& [index, partial] : partials_) {
        // The piece was found whole elsewhere, so the place with its partial copy stays free.
        if (result_.places[ix(index)] != NO_PLACE) continue;
        const bool fits = piecelen(index) <= piecelen(partial.place);
        // The set is ordered, so its first entry is the lowest missing block. For a last piece of
        // 20 KiB in a larger place with 16 KiB blocks, a first missing begin of 32 KiB lies past
        // the piece's end and leaves nothing to ask for.
        const bool has_missing_block = !partial.unwritten.empty() && *partial.unwritten.begin() < piecelen(index);
        if (!fits || !has_missing_block) continue;
        result_.places[ix(index)] = partial.place;
        result_.rplaces[ix(partial.place)] = index;
        result_.partials[index] = std::move(partial.unwritten);
    }
}

void InitialCheck::markgot(std::int64_t piece, std::int64_t place) {
    auto& places = result_.places;
    auto& rplaces = result_.rplaces;
    if (result_.have[piece]) {
        // If a resume table names piece 3 for places 1 and 3, place 1 is claimed first; at place 3
        // the piece moves home and place 1 becomes ALLOCATED. The piece's length is not taken off
        // amount_left_ a second time.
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
    result_.have.set(piece);
    if (!fastresume_mode_) result_.waschecked.set(piece);
    amount_left_ -= piecelen(piece);
}

}  // namespace qfdl
