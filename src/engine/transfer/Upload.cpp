/*
 * Serves one peer's block requests. Accepted requests wait in a queue, and the connection is
 * handed to the rate limiter when it is idle; get_upload_chunk() then takes the oldest request,
 * reads its block from the store and counts the bytes. Interest changes are passed to the choker,
 * and choke() and unchoke() put a choke state change on the wire. A peer that breaks the request
 * rules is disconnected.
 */
#include "engine/transfer/Upload.h"

#include "engine/transfer/Choker.h"

#include <algorithm>

namespace qfdl {

// order_ keeps arrival order and where_ finds a request by value; each entry in one has its
// partner in the other. The stored iterators must stay valid while other entries come and go.
void RequestQueue::push(const Request& r) {
    order_.push_back(Queued{r, arrivals_++});
    where_.emplace(r, std::prev(order_.end()));
}

bool RequestQueue::cancel(const Request& r) {
    const auto [first, last] = where_.equal_range(r);
    if (first == last) return false;
    // Equal requests are rare; among them the oldest goes, as a search from the front would find.
    const auto oldest = std::min_element(
        first, last, [](const auto& a, const auto& b) { return a.second->arrival < b.second->arrival; });
    // The list entry goes first because its iterator is read from the where_ entry erased next.
    order_.erase(oldest->second);
    where_.erase(oldest);
    return true;
}

std::optional<Request> RequestQueue::pop() {
    if (order_.empty()) return std::nullopt;
    const Request r = order_.front().request;
    auto [first, last] = where_.equal_range(r);
    // Equal requests share a key, so the entry to drop is the one pointing at the front of the
    // list. This must happen before pop_front(), while that iterator is still valid.
    for (; first != last; ++first) {
        if (first->second == order_.begin()) {
            where_.erase(first);
            break;
        }
    }
    order_.pop_front();
    return r;
}

void RequestQueue::clear() {
    order_.clear();
    where_.clear();
}

Upload::Upload(PeerConnection& connection, QueueFunc ratelimiter_queue, Measure& totalup, Measure& totalup2,
               Choker& choker, PieceStore& storage, std::int64_t max_slice_length, double max_rate_period)
    : connection(connection),
      measure(max_rate_period),
      ratelimiter_queue_(std::move(ratelimiter_queue)),
      totalup_(totalup),
      totalup2_(totalup2),
      choker_(choker),
      storage_(storage),
      max_slice_length_(max_slice_length) {
    if (storage.do_I_have_anything()) connection.send_bitfield(storage.get_have_list());
}

void Upload::got_interested() {
    if (interested_) return;
    interested_ = true;
    choker_.interested(connection);
}

void Upload::got_not_interested() {
    if (!interested_) return;
    interested_ = false;
    // Blocks the peer asked for earlier are no longer wanted, so none of them is sent.
    buffer_.clear();
    choker_.not_interested(connection);
}

void Upload::got_request(std::int64_t index, std::int64_t begin, std::int64_t length) {
    if (!interested_ || length > max_slice_length_) {
        connection.close();
        return;
    }
    // Requests that crossed our choke on the wire are void.
    if (connection.choke_sent()) return;
    if (buffer_.size() >= max_queued_requests) {
        connection.close();
        return;
    }
    buffer_.push(Request{index, begin, length});
    // A connection already waiting in the ring is not queued twice, and one with unsent data is
    // not queued here.
    if (!connection.in_upload_queue() && connection.is_flushed()) ratelimiter_queue_(connection);
}

void Upload::got_cancel(std::int64_t index, std::int64_t begin, std::int64_t length) {
    buffer_.cancel(Request{index, begin, length});
}

std::optional<UploadChunk> Upload::get_upload_chunk() {
    const std::optional<Request> next = buffer_.pop();
    if (!next) return std::nullopt;
    const Request& r = *next;
    // The store decides whether the span can be served; a request for a piece not held, or past
    // its end, costs the peer its connection.
    std::optional<std::string> block = storage_.get_piece(r.index, r.begin, r.length);
    if (!block) {
        connection.close();
        return std::nullopt;
    }
    const auto length = static_cast<std::int64_t>(block->size());
    // Only bytes really read from the store are counted, in this connection's rate and both shared
    // totals.
    measure.update_rate(length);
    totalup_.update_rate(length);
    totalup2_.update_rate(length);
    return UploadChunk{r.index, r.begin, std::move(*block)};
}

void Upload::choke() {
    if (choked_) return;
    choked_ = true;
    connection.send_choke();
}

void Upload::unchoke(std::int64_t time) {
    if (!choked_) return;
    choked_ = false;
    // Recorded only on a real change, so a repeated unchoke keeps the earlier time.
    unchoke_time_ = time;
    connection.send_unchoke();
}

}  // namespace qfdl
