#pragma once
// The upload state of one connection: whether we choke the peer, whether it
// is interested, and the block requests it has queued, which are served when
// the upload rate limiter lets the connection send. Loop thread only.

#include "engine/transfer/Downloader.h"
#include "engine/transfer/Measure.h"
#include "engine/transfer/PeerInterfaces.h"
#include "engine/transfer/PieceStore.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

namespace qfdl {

class Choker;

// A peer's block requests in arrival order, with cancel in constant time:
// a peer may cancel as fast as it requests.
class RequestQueue {
public:
    void push(const Request& r);
    // Removes the oldest queued request equal to `r`; false when none is queued.
    bool cancel(const Request& r);
    std::optional<Request> pop();
    void clear();
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

private:
    struct Queued {
        Request request;
        std::uint64_t arrival;
    };
    using Position = std::list<Queued>::iterator;
    std::list<Queued> order_;
    std::unordered_multimap<Request, Position, RequestHash> where_;
    std::uint64_t arrivals_ = 0;
};

class Upload : public UploadState {
public:
    // Puts a connection with something to send into the upload rate limiter's ring.
    using QueueFunc = std::function<void(PeerConnection&)>;
    // More requests queued than any real client keeps outstanding: the peer is
    // closed rather than let grow our memory without bound.
    static constexpr std::size_t max_queued_requests = 4096;

    // Sends the store's bitfield at once when it holds any piece, so that it
    // is the first message after the handshake. Every reference must outlive
    // the Upload.
    Upload(PeerConnection& connection, QueueFunc ratelimiter_queue, Measure& totalup, Measure& totalup2, Choker& choker,
           PieceStore& storage, std::int64_t max_slice_length, double max_rate_period);

    void got_interested() override;
    void got_not_interested() override;
    void got_request(std::int64_t index, std::int64_t begin, std::int64_t length) override;
    void got_cancel(std::int64_t index, std::int64_t begin, std::int64_t length) override;
    std::optional<UploadChunk> get_upload_chunk() override;
    bool choked() const override { return choked_; }
    void sent_choke() override { buffer_.clear(); }
    bool has_buffered() const override { return !buffer_.empty(); }

    void choke();
    // `time` is the choker's round count, kept as `unchoke_time`.
    void unchoke(std::int64_t time);
    double get_rate() { return measure.get_rate(); }

    bool interested() const { return interested_; }
    std::optional<std::int64_t> unchoke_time() const { return unchoke_time_; }
    std::size_t queued_requests() const { return buffer_.size(); }

    PeerConnection& connection;
    Measure measure;  // our upload rate to this peer

private:
    QueueFunc ratelimiter_queue_;
    Measure& totalup_;
    Measure& totalup2_;
    Choker& choker_;
    PieceStore& storage_;
    std::int64_t max_slice_length_;
    bool choked_ = true;
    std::optional<std::int64_t> unchoke_time_;
    bool interested_ = false;
    RequestQueue buffer_;
};

}  // namespace qfdl
