/*
 * Replaces the network, the disk and the clock-driven loop with objects a test can inspect and
 * steer. The connection turns each outgoing message into a line of text, the store tracks which
 * blocks are unrequested, under way or complete without keeping their bytes, and the scheduler
 * holds tasks until a test runs them. In the store a block goes out through `new_request` and
 * comes back through either `request_lost` or `piece_came_in`; both rely on the piece having been
 * split by an earlier `new_request`.
 */
#pragma once
// Small stand-ins for a peer connection, the piece store and the event loop,
// recording what the transfer classes do to them.

#include "engine/common/value.h"
#include "engine/transfer/PeerInterfaces.h"
#include "engine/transfer/PieceStore.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qfdl::testing {

// The options the transfer classes read, at their documented defaults.
inline Config transfer_config() {
    return Config{
        {"download_slice_size", 16384},   {"snub_time", 30.0},        {"max_rate_period", 20.0},
        {"retaliate_to_garbled_data", 1}, {"rarest_first_cutoff", 4}, {"max_uploads", 4},
        {"max_upload_rate", 20.0},        {"min_uploads", 2},         {"max_slice_length", 16384},
    };
}

// Tests read `sent` for the messages in the order they were sent, and write the public flags to
// put the connection into a state a real one would reach by itself.
class FakeConnection : public PeerConnection {
public:
    explicit FakeConnection(std::string ip, std::string id = std::string(20, 'p'))
        : ip_(std::move(ip)), id_(std::move(id)) {}

    void send_interested() override { sent.push_back("interested"); }
    void send_not_interested() override { sent.push_back("not interested"); }
    void send_choke() override {
        sent.push_back("choke");
        // With `hold_choke` set the message is recorded but the flag stays down, which lets a test
        // look at the time between asking for a choke and its leaving.
        if (!hold_choke) choke_sent_ = true;
    }
    void send_unchoke() override {
        sent.push_back("unchoke");
        choke_sent_ = false;
    }
    void send_request(std::int64_t i, std::int64_t b, std::int64_t l) override {
        sent.push_back(triple("request", i, b, l));
    }
    void send_cancel(std::int64_t i, std::int64_t b, std::int64_t l) override {
        sent.push_back(triple("cancel", i, b, l));
    }
    void send_bitfield(const std::string& bitfield) override { sent.push_back("bitfield " + bitfield); }
    void send_have(std::int64_t index) override { sent.push_back("have " + std::to_string(index)); }

    bool choke_sent() const override { return choke_sent_; }
    bool in_upload_queue() const override { return queued; }
    bool is_flushed() const override { return flushed; }
    const std::string& ip() const override { return ip_; }
    const std::string& id() const override { return id_; }
    bool locally_initiated() const override { return true; }
    std::optional<std::int64_t> request_queue() const override { return reqq; }
    bool closed() const override { return closed_; }
    void close() override {
        if (closed_) return;
        // Set before the callback runs, so a `close` called from inside `on_close` returns at once
        // and the callback runs only once.
        closed_ = true;
        if (on_close) on_close();
    }

    // Gives lines such as "request 0 16384 16384": the message, then piece, offset and length.
    static std::string triple(const char* what, std::int64_t i, std::int64_t b, std::int64_t l) {
        return std::string(what) + " " + std::to_string(i) + " " + std::to_string(b) + " " + std::to_string(l);
    }
    // Matches at the start of the line only, so "choke" does not count "unchoke", while "request"
    // counts requests for whatever block.
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }

    std::vector<std::string> sent;
    // A connection starts out choked; `send_unchoke` is what clears this.
    bool choke_sent_ = true;
    bool hold_choke = false;  // a piece message is half sent: the choke waits
    bool queued = false;
    bool flushed = true;
    std::optional<std::int64_t> reqq;  // what the peer says it keeps queued
    std::function<void()> on_close;    // the severing a real connection does

private:
    std::string ip_;
    std::string id_;
    bool closed_ = false;
};

// A piece store that hands out blocks by increasing offset, holds no data
// and fails the pieces listed in `flunk` once each.
class FakeStore : public PieceStore {
public:
    // In the initialiser `slice(slice)` the inner name is the parameter. Nothing has been
    // requested at the start, so the whole length counts as inactive.
    FakeStore(std::int64_t numpieces, std::int64_t piece_size, std::int64_t total_length, std::int64_t slice = 16384)
        : have(static_cast<std::size_t>(numpieces), false),
          piece_size_(piece_size),
          total_length_(total_length),
          slice(slice),
          amount_inactive(total_length),
          inactive(static_cast<std::size_t>(numpieces)),
          numactive(static_cast<std::size_t>(numpieces), 0) {}

    std::int64_t piecelen(std::int64_t i) const {
        const auto n = static_cast<std::int64_t>(have.size());
        // The last piece takes what the others leave: three pieces of 8 bytes in a total of 20
        // make it 20 - 16 = 4 bytes long.
        return i == n - 1 ? total_length_ - (n - 1) * piece_size_ : piece_size_;
    }

    bool endgame() const override { return endgame_; }
    bool do_I_have(std::int64_t i) const override { return have[at(i)]; }
    bool do_I_have_requests(std::int64_t i) const override {
        // A piece not yet split still has its blocks to give, whereas a split one with an empty
        // list has handed them all out.
        return !have[at(i)] && (!inactive[at(i)] || !inactive[at(i)]->empty());
    }
    // Splits the piece on first use, with a shorter last block if needed: 40000 bytes become
    // 16384, 16384 and 7232. Call it only while `do_I_have_requests` is true, since it takes the
    // front of the list without looking.
    BlockSpan new_request(std::int64_t i) override {
        auto& blocks = inactive[at(i)];
        if (!blocks) {
            blocks.emplace();
            for (std::int64_t b = 0; b < piecelen(i); b += slice)
                blocks->push_back({b, std::min(slice, piecelen(i) - b)});
        }
        const BlockSpan block = blocks->front();
        blocks->pop_front();
        numactive[at(i)] += 1;
        amount_inactive -= block.length;
        // Reached when the last unrequested block in the store goes out. It stays true afterwards,
        // even if a block is lost and returned.
        if (amount_inactive == 0) endgame_ = true;
        return block;
    }
    void request_lost(std::int64_t i, std::int64_t begin, std::int64_t length) override {
        auto& blocks = *inactive[at(i)];
        // Puts the block back at its place by offset, so the next request again gets the lowest
        // one: 16384 returned to 0, 32768 lands between them.
        blocks.insert(std::upper_bound(blocks.begin(), blocks.end(), begin,
                                       [](std::int64_t b, const BlockSpan& s) { return b < s.begin; }),
                      BlockSpan{begin, length});
        numactive[at(i)] -= 1;
        amount_inactive += length;
    }
    // Only the number of blocks matters here; the offset and the data are not looked at. The
    // result is false only when the piece completes and fails its check.
    bool piece_came_in(std::int64_t i, std::int64_t, std::string_view,
                       const std::shared_ptr<BlockSource>& source) override {
        sources.push_back(source);
        numactive[at(i)] -= 1;
        // Blocks are still unrequested or under way, so there is nothing to judge yet.
        if (!inactive[at(i)]->empty() || numactive[at(i)] != 0) return true;
        // Erasing the entry makes the failure happen once. The piece returns to its unsplit state
        // and its bytes count as inactive again, so it can be requested anew and then succeeds.
        if (flunk.erase(i) != 0) {
            inactive[at(i)].reset();
            amount_inactive += piecelen(i);
            return false;
        }
        have[at(i)] = true;
        return true;
    }
    std::optional<std::string> get_piece(std::int64_t i, std::int64_t begin, std::int64_t length) override {
        // An unheld piece or a range past the piece's end gives nothing; a range ending exactly at
        // the end is served.
        if (!have[at(i)] || begin + length > piecelen(i)) return std::nullopt;
        return std::string(static_cast<std::size_t>(length), 'x');
    }
    bool do_I_have_anything() const override { return std::find(have.begin(), have.end(), true) != have.end(); }
    std::string get_have_list() const override {
        // One bit per piece, rounded up to whole bytes: 4 pieces take one byte and 9 take two. The
        // spare bits stay zero.
        std::string bits((have.size() + 7) / 8, '\0');
        for (std::size_t i = 0; i < have.size(); ++i) {
            if (have[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
        }
        return bits;
    }
    std::int64_t piece_size() const override { return piece_size_; }
    std::int64_t total_length() const override { return total_length_; }

    std::vector<std::shared_ptr<BlockSource>> sources;  // every block's sender, in arrival order
    std::set<std::int64_t> flunk;
    std::vector<bool> have;

private:
    // Converts without checking, so a piece number must lie between 0 and the number of pieces
    // less one.
    static std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

    std::int64_t piece_size_;
    std::int64_t total_length_;
    std::int64_t slice;
    // Bytes of blocks not handed out; blocks under way are not part of it.
    std::int64_t amount_inactive;
    bool endgame_ = false;
    std::vector<std::optional<std::deque<BlockSpan>>> inactive;  // absent: not split yet
    // Blocks of each piece requested but neither arrived nor lost. A piece is complete when this
    // is 0 and its list is empty.
    std::vector<int> numactive;
};

// The event loop's add_task: keeps the tasks so a test runs them by hand.
struct FakeScheduler {
    // Oldest first, each with the delay it was given. The delay is only recorded: `run_next` goes
    // by position.
    std::vector<std::pair<std::function<void()>, double>> tasks;

    std::function<void(std::function<void()>, double)> func() {
        // Captures the scheduler by address, so it must outlive whatever holds the function.
        return [this](std::function<void()> task, double delay) { tasks.emplace_back(std::move(task), delay); };
    }
    // Runs the oldest pending task.
    void run_next() {
        // The task is moved out and its entry erased before it runs, because a task may add
        // another and so reallocate the vector. At least one task must be pending.
        auto task = std::move(tasks.front().first);
        tasks.erase(tasks.begin());
        task();
    }
};

}  // namespace qfdl::testing
