#pragma once
// The seam between a peer connection (net) and the per-connection transfer
// states (transfer). A connection owns one UploadState and one DownloadState
// and calls them as messages arrive; both states talk back to their
// connection only through PeerConnection. Keeping the seam abstract lets each
// side be built and tested with fakes of the other.

#include "engine/transfer/Bitfield.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qfdl {

// A peer id of this client begins with this many bytes naming the client and
// its version.
inline constexpr std::size_t peer_id_client_length = 8;

// What the transfer side may do with a peer connection. Loop thread only.
class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    virtual void send_interested() = 0;
    virtual void send_not_interested() = 0;
    virtual void send_choke() = 0;
    virtual void send_unchoke() = 0;
    virtual void send_request(std::int64_t index, std::int64_t begin, std::int64_t length) = 0;
    virtual void send_cancel(std::int64_t index, std::int64_t begin, std::int64_t length) = 0;
    virtual void send_bitfield(const std::string& bitfield) = 0;
    virtual void send_have(std::int64_t index) = 0;

    // Whether the choke state last put on the wire is choked.
    virtual bool choke_sent() const = 0;
    // Whether the connection waits in the upload rate limiter's ring.
    virtual bool in_upload_queue() const = 0;
    // Whether the socket has nothing left to write.
    virtual bool is_flushed() const = 0;

    virtual const std::string& ip() const = 0;
    // The peer's 20-byte id from its handshake.
    virtual const std::string& id() const = 0;
    virtual bool locally_initiated() const = 0;
    // How many requests the peer said it keeps queued, if it said.
    virtual std::optional<std::int64_t> request_queue() const = 0;
    virtual bool closed() const = 0;
    virtual void close() = 0;
};

// The next block an upload state wants on the wire.
struct UploadChunk {
    std::int64_t index;
    std::int64_t begin;
    std::string block;
};

// What a connection calls on its upload side.
class UploadState {
public:
    virtual ~UploadState() = default;

    virtual void got_interested() = 0;
    virtual void got_not_interested() = 0;
    virtual void got_request(std::int64_t index, std::int64_t begin, std::int64_t length) = 0;
    virtual void got_cancel(std::int64_t index, std::int64_t begin, std::int64_t length) = 0;
    virtual std::optional<UploadChunk> get_upload_chunk() = 0;
    // The choke state the upload side wants the peer to see.
    virtual bool choked() const = 0;
    // Told once a CHOKE has actually been queued for sending.
    virtual void sent_choke() = 0;
    // Whether requests are pending (there are blocks to send).
    virtual bool has_buffered() const = 0;
};

// What a connection calls on its download side.
class DownloadState {
public:
    virtual ~DownloadState() = default;

    virtual void got_choke() = 0;
    virtual void got_unchoke() = 0;
    virtual void got_have(std::int64_t index) = 0;
    virtual void got_have_bitfield(Bitfield have) = 0;
    // Returns true when, with this block, the store holds the whole piece verified.
    virtual bool got_piece(std::int64_t index, std::int64_t begin, std::string_view block) = 0;
    virtual void disconnected() = 0;
};

}  // namespace qfdl
