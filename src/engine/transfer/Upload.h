#pragma once
// The upload state of one connection: whether we choke the peer, whether it
// is interested, and the block requests it has queued, which are served when
// the upload rate limiter lets the connection send. Loop thread only.

#include "engine/transfer/Downloader.h"
#include "engine/transfer/Measure.h"
#include "engine/transfer/PeerInterfaces.h"
#include "engine/transfer/PieceStore.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace qfdl {

class Choker;

class Upload : public UploadState {
public:
    // Puts a connection with something to send into the upload rate limiter's ring.
    using QueueFunc = std::function<void(PeerConnection&)>;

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
    const std::deque<Request>& buffer() const { return buffer_; }

    PeerConnection& connection;
    Measure measure;  // our upload rate to this peer

private:
    QueueFunc ratelimiter_queue;
    Measure& totalup;
    Measure& totalup2;
    Choker& choker;
    PieceStore& storage;
    std::int64_t max_slice_length;
    bool choked_ = true;
    std::optional<std::int64_t> unchoke_time_;
    bool interested_ = false;
    std::deque<Request> buffer_;
};

}  // namespace qfdl
