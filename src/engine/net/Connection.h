#pragma once
// One peer connection: the 68-byte handshake, then length-prefixed messages.
// Reads incrementally without losing or reordering bytes, validates every
// message, and slices piece messages for the upload rate limiter. Loop thread
// only; held by shared pointers (its owner, the socket's handler slot and the
// rate limiter's ring), so a closed connection stays valid while referenced.

#include "engine/net/RateLimiter.h"
#include "engine/net/RawServer.h"
#include "engine/transfer/PeerInterfaces.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qfdl {

class Encoder;
class SingleportListener;

// Message types of the peer wire protocol.
enum MessageType : unsigned char {
    CHOKE = 0,
    UNCHOKE = 1,
    INTERESTED = 2,
    NOT_INTERESTED = 3,
    HAVE = 4,
    BITFIELD = 5,
    REQUEST = 6,
    PIECE = 7,
    CANCEL = 8,
    EXTENDED = 20,
};

inline constexpr std::string_view kProtocolName = "BitTorrent protocol";

class Connection final : public PeerConnection,
                         public SocketHandler,
                         public UploadRingMember,
                         public std::enable_shared_from_this<Connection> {
public:
    // A real peer sends its handshake as soon as it has connected: one that
    // has not completed it by then, either way, is closed.
    static constexpr double handshake_timeout = 20.0;
    // The task to run at that time-out: closes `c` unless its handshake is
    // complete, whoever owns it by then; nothing once it is gone.
    static std::function<void()> handshake_deadline(const std::shared_ptr<Connection>& c);

    // Exactly one of `encoder` (outgoing, or incoming once matched to a
    // torrent) and `listener` (incoming, torrent not yet known) is given. An
    // outgoing connection writes its handshake at once.
    Connection(Encoder* encoder, SingleportListener* listener, std::shared_ptr<SingleSocket> connection,
               std::optional<std::string> id, bool is_local);

    // PeerConnection
    void send_interested() override;
    void send_not_interested() override;
    void send_choke() override;
    void send_unchoke() override;
    void send_request(std::int64_t index, std::int64_t begin, std::int64_t length) override;
    void send_cancel(std::int64_t index, std::int64_t begin, std::int64_t length) override;
    void send_bitfield(const std::string& bitfield) override;
    void send_have(std::int64_t index) override;
    bool choke_sent() const override { return choke_sent_; }
    bool in_upload_queue() const override { return next_upload != nullptr; }
    bool is_flushed() const override { return connection_->is_flushed(); }
    const std::string& ip() const override { return ip_; }
    const std::string& id() const override;
    bool locally_initiated() const override { return locally_initiated_; }
    std::optional<std::int64_t> request_queue() const override { return request_queue_; }
    bool closed() const override { return closed_; }
    // Closes the socket silently and severs the connection.
    void close() override;

    // SocketHandler
    void data_came_in(SingleSocket& socket, std::string_view bytes) override;
    void connection_flushed(SingleSocket& socket) override;
    void connection_lost(SingleSocket& socket) override;

    // UploadRingMember
    std::int64_t send_partial(std::int64_t bytes) override;
    bool exempt_from_limit() const override;
    void report_upload_failure(std::exception_ptr failure) override;

    void send_keepalive();

    bool complete() const { return complete_; }
    const std::optional<std::string>& known_id() const { return id_; }
    const std::shared_ptr<SingleSocket>& connection() const { return connection_; }
    UploadState* upload() const { return upload_.get(); }
    DownloadState* download() const { return download_.get(); }

    // Owner hand-over and shutdown, for Encoder and SingleportListener.
    void set_encoder(Encoder* encoder) { encoder_ = encoder; }
    void set_transfer_states(std::unique_ptr<UploadState> upload, std::unique_ptr<DownloadState> download);
    // Closes the socket without severing: the torrent is going away.
    void abandon();

private:
    enum class ReadState {
        protocol_length,
        protocol_name,
        reserved,
        infohash,
        peer_id,
        length_prefix,
        message_type,
        message
    };

    void read_all(std::string_view bytes);
    // Acts on one completed demand; false ends the reader (drop).
    bool read_step(std::string_view message);
    bool read_infohash(std::string_view infohash);
    bool read_peer_id(std::string_view peer_id);
    bool read_message(std::string_view payload);
    // The longest message of `type` (type byte included) this connection can
    // need; 0 for types it does not speak.
    std::size_t longest_message(unsigned char type) const;
    void got_message(unsigned char type, std::string_view payload);
    bool got_message_checked(unsigned char type, std::string_view payload);
    void send_extended_handshake();
    // The extension handshake's "reqq"; other extension messages are ignored.
    void got_extended(std::string_view payload);
    std::string handshake_header() const;
    void send_framed(std::string message);
    // Writes now, or while a read is being handled, after it in one send.
    void send_raw(std::string_view bytes);
    void flush_batched();
    void reconcile_choke();
    void sever();

    Encoder* encoder_;
    SingleportListener* listener_;
    std::shared_ptr<SingleSocket> connection_;
    std::optional<std::string> id_;
    std::string ip_;
    bool locally_initiated_;
    bool complete_ = false;
    bool closed_ = false;
    std::unique_ptr<UploadState> upload_;
    std::unique_ptr<DownloadState> download_;
    // Severed states live on until the connection goes: one of them may be
    // the caller that closed it.
    std::unique_ptr<UploadState> retired_upload_;
    std::unique_ptr<DownloadState> retired_download_;

    ReadState state_ = ReadState::protocol_length;
    std::size_t next_len_ = 1;
    std::string buffer_;              // bytes received toward next_len_
    std::size_t message_length_ = 0;  // of the message being read, type byte included
    unsigned char message_type_ = 0;
    // A PIECE may carry no more than the longest block we asked this peer for.
    std::size_t longest_request_ = 0;

    bool got_anything_ = false;
    bool peer_extended_ = false;  // its handshake set the extension protocol bit
    std::optional<std::int64_t> request_queue_;
    bool choke_sent_ = true;
    // The piece message being sliced: its 13-byte head, its block, and how
    // much of the two has been written.
    bool partial_in_progress_ = false;
    std::string partial_head_;
    std::string partial_block_;
    std::size_t partial_offset_ = 0;
    std::vector<std::string> outqueue_;
    // Messages sent while a read is handled (the requests that replace the
    // blocks it brought) leave together when it is done.
    bool reading_ = false;
    std::string batched_;
};

}  // namespace qfdl
