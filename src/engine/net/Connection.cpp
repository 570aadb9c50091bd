/*
 * Speaks the peer wire protocol over one socket. Incoming bytes go from data_came_in through
 * read_all, which cuts them into units of next_len_ bytes, to read_step, a state machine that
 * passes the handshake and then loops over length, type and payload; got_message_checked hands
 * finished messages to the upload and download states. Outgoing messages are framed, held back
 * while a piece is half sent, and batched while input is being read. Every regular ending goes
 * through sever, which tells the owner and sets the transfer states aside.
 */
#include "engine/net/Connection.h"

#include "engine/common/big_endian.h"

#include "engine/net/Encoder.h"
#include "engine/net/SingleportListener.h"
#include "engine/common/failure.h"
#include "engine/metainfo/bencode.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace qfdl {
namespace {

constexpr std::size_t kReservedLength = 8;
// Serves for the infohash and for the peer id, which are equally long.
constexpr std::size_t kHashLength = 20;
// The extension protocol: a bit of the reserved bytes says a peer speaks it;
// its handshake is EXTENDED message 0 carrying a bencoded dictionary.
constexpr std::size_t kExtensionByte = 5;
constexpr char kExtensionBit = 0x10;
constexpr char kExtendedHandshake = 0;
// What we tell peers we keep of their requests ("reqq"), well within what
// Upload keeps before it gives up on a peer.
constexpr std::int64_t kRequestQueueWeKeep = 2000;
// An extension handshake is a few hundred bytes; we take up no other
// extension message, so this only bounds what a peer may make us buffer.
constexpr std::size_t kLongestExtended = 1 << 16;
// A buffer this large is given back after its message instead of kept.
constexpr std::size_t kKeptBufferCapacity = 65536;

// The start of a message whose last `tail_size` bytes follow separately: the
// length prefix, the type and the 32-bit fields.
std::string frame_head(MessageType type, std::initializer_list<std::int64_t> fields, std::size_t tail_size) {
    std::string out;
    // The length prefix counts the type byte, the fields and the tail, but not itself: a REQUEST
    // with three fields gives 1 + 12 = 13.
    const std::size_t payload = 1 + 4 * fields.size() + tail_size;
    // Includes room for the tail, so that frame can append it without another allocation.
    out.reserve(4 + payload);
    append_be32(out, static_cast<std::uint32_t>(payload));
    out.push_back(static_cast<char>(type));
    for (const auto field : fields) {
        append_be32(out, static_cast<std::uint32_t>(field));
    }
    return out;
}

std::string frame(MessageType type, std::initializer_list<std::int64_t> fields, std::string_view tail = {}) {
    return frame_head(type, fields, tail.size()).append(tail);
}

}  // namespace

// An outgoing connection needs its encoder from the start, as the handshake names the torrent. An
// incoming one may come without, and then needs the listener to find it in read_infohash. ip_ is
// read from the member connection_, since the parameter has been moved from; connection_ must
// therefore be declared before ip_.
Connection::Connection(Encoder* encoder, SingleportListener* listener, std::shared_ptr<SingleSocket> connection,
                       std::optional<std::string> id, bool is_local)
    : encoder_(encoder),
      listener_(listener),
      connection_(std::move(connection)),
      id_(std::move(id)),
      ip_(connection_->ip),
      locally_initiated_(is_local) {
    if (locally_initiated_) {
        std::string hello = handshake_header();
        // Our own id goes out at once only if the peer's is known in advance. Otherwise
        // read_peer_id sends it after checking who answered.
        if (id_) {
            hello += encoder_->my_id();
        }
        connection_->write(hello);
    }
}

const std::string& Connection::id() const {
    // Static, because the method returns a reference that must outlive the call.
    static const std::string unknown;
    return id_ ? *id_ : unknown;
}

std::string Connection::handshake_header() const {
    std::string header;
    header.reserve(1 + kProtocolName.size() + kReservedLength + kHashLength);
    header.push_back(static_cast<char>(kProtocolName.size()));
    header.append(kProtocolName);
    std::string reserved(kReservedLength, '\0');
    reserved[kExtensionByte] = kExtensionBit;
    header.append(reserved);
    header.append(encoder_->download_id());
    return header;
}

// ---- reading ----

void Connection::data_came_in(SingleSocket&, std::string_view bytes) {
    // A handler may make the owner drop this connection; this reference keeps it alive until the
    // last flush.
    const auto keep_alive = shared_from_this();
    // From here on send_raw collects into batched_, so the replies to one chunk of input leave in
    // one write. The flag has to be cleared on both ways out, or later sends would wait in the
    // batch.
    reading_ = true;
    try {
        read_all(bytes);
    } catch (...) {
        reading_ = false;
        flush_batched();
        throw;
    }
    reading_ = false;
    flush_batched();
}

void Connection::read_all(std::string_view bytes) {
    while (!closed_) {
        // buffer_ holds the start of the current unit and is always shorter than next_len_. With 1
        // byte of a 4-byte length prefix stored, 3 more are needed.
        const std::size_t needed = next_len_ - buffer_.size();
        if (bytes.size() < needed) {
            buffer_.append(bytes);
            return;
        }
        // A unit that arrived whole is parsed in place; only one split over several reads is
        // copied into buffer_. The view ends with read_step, since the buffer is emptied below or
        // by sever.
        std::string_view message = bytes.substr(0, needed);
        if (!buffer_.empty()) {
            buffer_.append(message);
            message = buffer_;
        }
        bytes.remove_prefix(needed);
        const bool keep_reading = read_step(message);
        if (buffer_.capacity() > kKeptBufferCapacity) {
            std::string().swap(buffer_);
        } else {
            buffer_.clear();
        }
        if (!keep_reading) {
            close();
            return;
        }
    }
}

// Takes one unit of exactly next_len_ bytes, then sets the state and length for the next. False
// makes read_all close the connection.
bool Connection::read_step(std::string_view message) {
    switch (state_) {
    case ReadState::protocol_length:
        if (static_cast<unsigned char>(message[0]) != kProtocolName.size()) {
            return false;
        }
        state_ = ReadState::protocol_name;
        next_len_ = kProtocolName.size();
        return true;
    case ReadState::protocol_name:
        if (message != kProtocolName) {
            return false;
        }
        state_ = ReadState::reserved;
        next_len_ = kReservedLength;
        return true;
    case ReadState::reserved:
        // Only noted here; our extension handshake has to wait until the connection is complete.
        peer_extended_ = (message[kExtensionByte] & kExtensionBit) != 0;
        state_ = ReadState::infohash;
        next_len_ = kHashLength;
        return true;
    case ReadState::infohash:
        return read_infohash(message);
    case ReadState::peer_id:
        return read_peer_id(message);
    case ReadState::length_prefix: {
        const std::uint32_t length = read_be32(message);
        if (length > static_cast<std::uint64_t>(encoder_->settings().max_message_length)) {
            return false;
        }
        // Length 0 is a keep-alive: state and next_len_ stay, and the next prefix follows
        // directly.
        if (length > 0) {
            state_ = ReadState::message_type;
            next_len_ = 1;
            message_length_ = length;
        }
        return true;
    }
    case ReadState::message_type:
        // Checked against what this type can need before its payload is buffered.
        message_type_ = static_cast<unsigned char>(message[0]);
        if (message_length_ > longest_message(message_type_)) {
            return false;
        }
        // Only the type byte was announced, so there is no payload to wait for.
        if (message_length_ == 1) {
            return read_message({});
        }
        state_ = ReadState::message;
        next_len_ = message_length_ - 1;
        return true;
    case ReadState::message:
        return read_message(message);
    }
    return false;
}

bool Connection::read_message(std::string_view payload) {
    got_message(message_type_, payload);
    // Set after the handler ran; a connection closed by it reports false and is not read further.
    state_ = ReadState::length_prefix;
    next_len_ = 4;
    return !closed_;
}

// Upper bounds that include the type byte; exact sizes are checked once the message is here. An
// unknown type gets 0, which refuses it at any length.
std::size_t Connection::longest_message(unsigned char type) const {
    switch (type) {
    case CHOKE:
    case UNCHOKE:
    case INTERESTED:
    case NOT_INTERESTED:
        return 1;
    case HAVE:
        return 5;
    case BITFIELD:
        // One bit per piece, rounded up to whole bytes: 10 pieces give 1 + 17 / 8 = 3.
        return 1 + static_cast<std::size_t>((encoder_->numpieces() + 7) / 8);
    case REQUEST:
    case CANCEL:
        return 13;
    case PIECE:
        // Type, index and begin take 9 bytes, and a block may be no longer than the largest we
        // have asked for.
        return 9 + longest_request_;
    case EXTENDED:
        return kLongestExtended;
    default:
        return 0;
    }
}

bool Connection::read_infohash(std::string_view infohash) {
    if (encoder_ == nullptr) {
        // Expected to attach an encoder to this connection; if there is still none, the torrent is
        // not served here.
        listener_->select_torrent(*this, std::string(infohash));
        if (encoder_ == nullptr) {
            return false;
        }
    } else if (infohash != encoder_->download_id()) {
        return false;
    }
    // An incoming peer gets our whole handshake only now, since the reply needs the infohash of
    // the chosen torrent.
    if (!locally_initiated_) {
        send_raw(handshake_header() + encoder_->my_id());
    }
    state_ = ReadState::peer_id;
    next_len_ = kHashLength;
    return true;
}

bool Connection::read_peer_id(std::string_view peer_id) {
    if (!id_) {
        const std::string received(peer_id);
        // We reached ourselves. Both ends see it, but only the dialing one reports it.
        if (received == encoder_->my_id()) {
            if (locally_initiated_) {
                encoder_->found_self(*this);
            }
            return false;
        }
        if (encoder_->is_duplicate(*this, received)) {
            return false;
        }
        id_ = received;
        // Completes the handshake that the constructor sent without our id.
        if (locally_initiated_) {
            send_raw(encoder_->my_id());
        } else {
            encoder_->set_everinc();
        }
    } else if (peer_id != *id_) {
        return false;
    }
    // Set before the callback, so that a close from within it already retires the transfer states.
    complete_ = true;
    try {
        encoder_->connection_completed(*this);
    } catch (...) {
        // Without its transfer states the connection cannot go on.
        close();
        throw;
    }
    if (peer_extended_ && !closed_) send_extended_handshake();
    state_ = ReadState::length_prefix;
    next_len_ = 4;
    return !closed_;
}

// Sent after the bitfield, which must come first. An empty "m": we take up no
// extension messages, only tell how many requests we keep.
void Connection::send_extended_handshake() {
    const Value handshake(Dict{{"m", Value(Dict{})}, {"reqq", Value(kRequestQueueWeKeep)}});
    // The payload is a zero byte followed by d1:mde4:reqqi2000ee.
    send_framed(frame(EXTENDED, {}, std::string(1, kExtendedHandshake) + bencode(handshake)));
}

void Connection::got_extended(std::string_view payload) {
    if (payload.empty() || payload[0] != kExtendedHandshake) return;  // none was offered: ignore
    try {
        const Value handshake = bdecode(payload.substr(1));
        const Value* reqq = handshake.is_dict() ? handshake.find("reqq") : nullptr;
        // A missing, non-integer or non-positive "reqq" leaves request_queue_ as it was.
        if (reqq != nullptr && reqq->is_int() && reqq->as_int() > 0) request_queue_ = reqq->as_int();
    } catch (const BTFailure&) {
        // A garbled handshake tells us nothing; the peer is served as one without it.
    }
}

void Connection::got_message(unsigned char type, std::string_view payload) {
    if (!got_message_checked(type, payload)) {
        close();
    }
}

// Returns false for a protocol violation. Handlers may close the connection.
bool Connection::got_message_checked(unsigned char type, std::string_view payload) {
    if (type == EXTENDED) {
        // May come before the bitfield without making it late.
        got_extended(payload);
        return true;
    }
    // Has to be worked out before got_anything_ is set, or the first bitfield would count as late.
    const bool late_bitfield = type == BITFIELD && got_anything_;
    got_anything_ = true;
    // Relies on the four types without payload having the lowest numbers.
    if (type <= NOT_INTERESTED && !payload.empty()) {
        return false;
    }
    // The size is compared first, so read_be32 never sees fewer than 4 bytes.
    const auto valid_index = [&](std::size_t size) {
        return payload.size() == size && read_be32(payload) < encoder_->numpieces();
    };
    switch (type) {
    case CHOKE:
        download_->got_choke();
        return true;
    case UNCHOKE:
        download_->got_unchoke();
        return true;
    case INTERESTED:
        upload_->got_interested();
        return true;
    case NOT_INTERESTED:
        upload_->got_not_interested();
        return true;
    case HAVE:
        if (!valid_index(4)) {
            return false;
        }
        download_->got_have(read_be32(payload));
        return true;
    case BITFIELD: {
        std::optional<Bitfield> have;
        try {
            have.emplace(encoder_->numpieces(), payload);
        } catch (const MalformedBitfield&) {
            return false;
        }
        if (late_bitfield) {
            // Some clients (aria2) announce new pieces with a fresh bitfield
            // instead of HAVE messages; take it as the haves it lists.
            for (std::int64_t i = 0; i < have->size() && !closed_; ++i) {
                if ((*have)[i]) {
                    download_->got_have(i);
                }
            }
            return true;
        }
        download_->got_have_bitfield(std::move(*have));
        return true;
    }
    case REQUEST:
    case CANCEL: {
        if (!valid_index(12)) {
            return false;
        }
        const std::int64_t index = read_be32(payload);
        const std::int64_t begin = read_be32(payload.substr(4));
        const std::int64_t length = read_be32(payload.substr(8));
        if (type == REQUEST) {
            upload_->got_request(index, begin, length);
        } else {
            upload_->got_cancel(index, begin, length);
        }
        return true;
    }
    case PIECE: {
        // Index and begin take 8 bytes, and at least one byte of block must follow.
        if (payload.size() <= 8 || read_be32(payload) >= encoder_->numpieces()) {
            return false;
        }
        // Copied out first: got_piece may close the connection, which frees the buffer that
        // payload can point into.
        const std::int64_t index = read_be32(payload);
        if (download_->got_piece(index, read_be32(payload.substr(4)), payload.substr(8))) {
            encoder_->send_have_to_complete(index);
        }
        return true;
    }
    default:
        return false;
    }
}

// ---- sending ----

void Connection::send_framed(std::string message) {
    if (partial_in_progress_) {
        outqueue_.push_back(std::move(message));
    } else {
        send_raw(message);
    }
}

void Connection::send_raw(std::string_view bytes) {
    if (reading_) {
        batched_.append(bytes);
    } else {
        connection_->write(bytes);
    }
}

// Writes the batch in the order it was collected; on a closed connection it is dropped.
void Connection::flush_batched() {
    if (batched_.empty()) {
        return;
    }
    if (!closed_) {
        connection_->write(batched_);
    }
    if (batched_.capacity() > kKeptBufferCapacity) {
        std::string().swap(batched_);
    } else {
        batched_.clear();
    }
}

void Connection::send_interested() { send_framed(frame(INTERESTED, {})); }

void Connection::send_not_interested() { send_framed(frame(NOT_INTERESTED, {})); }

// Does nothing while a piece is under way: reconcile_choke compares the wanted state with
// choke_sent_ when the piece ends. The same goes for send_unchoke.
void Connection::send_choke() {
    if (partial_in_progress_) {
        return;
    }
    send_framed(frame(CHOKE, {}));
    choke_sent_ = true;
    if (upload_) {
        upload_->sent_choke();
    }
}

void Connection::send_unchoke() {
    if (partial_in_progress_) {
        return;
    }
    send_framed(frame(UNCHOKE, {}));
    choke_sent_ = false;
}

void Connection::send_request(std::int64_t index, std::int64_t begin, std::int64_t length) {
    // Raised before the request leaves, so that longest_message admits the answer.
    longest_request_ = std::max(longest_request_, static_cast<std::size_t>(length));
    send_framed(frame(REQUEST, {index, begin, length}));
}

void Connection::send_cancel(std::int64_t index, std::int64_t begin, std::int64_t length) {
    send_framed(frame(CANCEL, {index, begin, length}));
}

void Connection::send_bitfield(const std::string& bitfield) { send_framed(frame(BITFIELD, {}, bitfield)); }

void Connection::send_have(std::int64_t index) { send_framed(frame(HAVE, {index})); }

// A length prefix of zero and nothing else.
void Connection::send_keepalive() { send_framed(std::string(4, '\0')); }

// Sends up to `bytes` of the current piece message, fetching the next block if none is under way;
// a negative value means no limit. Returns the bytes written, 0 if there is nothing to send. A
// 16384-byte block makes 13 + 16384 = 16397 bytes: at 5000 a call, three calls leave 1397 and the
// fourth finishes. Messages queued meanwhile go out with that last slice and are counted, so the
// result can exceed `bytes`.
std::int64_t Connection::send_partial(std::int64_t bytes) {
    if (closed_) {
        return 0;
    }
    // What was sent before the block goes before it.
    flush_batched();
    if (!partial_in_progress_) {
        if (!upload_) {
            return 0;
        }
        auto chunk = upload_->get_upload_chunk();
        // Fetching the block may have closed the connection, so closed_ is tested again.
        if (!chunk || closed_) {
            return 0;
        }
        // Framed once per block; slices are views into head and block.
        partial_head_ = frame_head(PIECE, {chunk->index, chunk->begin}, chunk->block.size());
        partial_block_ = std::move(chunk->block);
        partial_offset_ = 0;
        partial_in_progress_ = true;
    }
    // The unsent rest of the piece message, as views into its two parts.
    const auto rest_from = [&](std::size_t offset) {
        const std::string_view head(partial_head_);
        const std::string_view block(partial_block_);
        if (offset < head.size()) {
            return std::array{head.substr(offset), block};
        }
        return std::array{std::string_view(), block.substr(offset - head.size())};
    };
    const std::size_t total = partial_head_.size() + partial_block_.size();
    const std::size_t remaining = total - partial_offset_;
    if (bytes >= 0 && static_cast<std::uint64_t>(bytes) < remaining) {
        auto slice = rest_from(partial_offset_);
        std::size_t allowed = static_cast<std::size_t>(bytes);
        // Spends the allowance on the head first and the remainder on the block: at offset 10 of a
        // 13-byte head, 100 bytes split into 3 and 97.
        for (auto& part : slice) {
            part = part.substr(0, allowed);
            allowed -= part.size();
        }
        connection_->write(slice);
        partial_offset_ += static_cast<std::size_t>(bytes);
        return bytes;
    }
    partial_in_progress_ = false;
    // Must run before the parts are gathered, since it may add a choke or unchoke to outqueue_.
    // That message then follows the block and whatever was queued earlier.
    reconcile_choke();
    const auto rest = rest_from(partial_offset_);
    std::vector<std::string_view> parts(rest.begin(), rest.end());
    std::size_t written = remaining;
    for (const auto& queued : outqueue_) {
        parts.emplace_back(queued);
        written += queued.size();
    }
    connection_->write(parts);
    // Cleared only after the write, because parts holds views into all of these.
    outqueue_.clear();
    partial_head_.clear();
    partial_block_.clear();
    partial_offset_ = 0;
    return static_cast<std::int64_t>(written);
}

// Catches up on choke changes skipped during a piece. However often the state flipped, at most one
// message results. Without upload_ both sides compare equal, so upload_ is never null where
// sent_choke is called.
void Connection::reconcile_choke() {
    const bool choked = upload_ ? upload_->choked() : choke_sent_;
    if (choke_sent_ != choked) {
        if (choked) {
            outqueue_.push_back(frame(CHOKE, {}));
            upload_->sent_choke();
        } else {
            outqueue_.push_back(frame(UNCHOKE, {}));
        }
    }
    choke_sent_ = choked;
}

bool Connection::exempt_from_limit() const { return encoder_ != nullptr && encoder_->on_lan(ip_); }

// With the socket drained, queues for more bandwidth if a piece is half sent or blocks are
// waiting. The tests of complete_ and closed_ come first because upload_ is set aside once the
// connection is severed.
void Connection::connection_flushed(SingleSocket&) {
    if (complete_ && !closed_ && next_upload == nullptr && (partial_in_progress_ || upload_->has_buffered())) {
        encoder_->ratelimiter().queue(shared_from_this());
    }
}

void Connection::report_upload_failure(std::exception_ptr failure) {
    if (encoder_ != nullptr && encoder_->context() != nullptr) {
        encoder_->context()->got_exception(failure);
    }
}

// ---- closing ----

void Connection::set_transfer_states(std::unique_ptr<UploadState> upload, std::unique_ptr<DownloadState> download) {
    upload_ = std::move(upload);
    download_ = std::move(download);
}

std::function<void()> Connection::handshake_deadline(const std::shared_ptr<Connection>& c) {
    // Holds a weak pointer, so a pending deadline does not keep a dead connection alive. A
    // finished handshake makes it a no-op.
    return [weak = std::weak_ptr<Connection>(c)] {
        if (const auto late = weak.lock(); late && !late->closed() && !late->complete()) {
            late->close();
        }
    };
}

void Connection::close() {
    if (closed_) {
        return;
    }
    const auto keep_alive = shared_from_this();
    // Comes while closed_ is still false, or the batched bytes would be dropped instead of
    // written.
    flush_batched();
    connection_->close();
    sever();
}

void Connection::connection_lost(SingleSocket&) {
    if (!closed_) {
        sever();
    }
}

// Closes the socket without telling encoder or listener, and leaves batched output and transfer
// states alone.
void Connection::abandon() {
    if (!closed_) {
        connection_->close();
        closed_ = true;
    }
}

void Connection::sever() {
    const auto keep_alive = shared_from_this();
    // Set before the owner is told, so that a close() from its callback returns at once.
    closed_ = true;
    std::string().swap(buffer_);
    std::string().swap(batched_);
    if (encoder_ != nullptr) {
        encoder_->connection_severed(*this);
    } else {
        listener_->connection_severed(*this);
    }
    // The states are moved aside rather than destroyed, because this can run inside one of their
    // own methods, as when got_piece leads to a close. The owner was told while they were still in
    // place; afterwards upload_ and download_ are null.
    if (complete_) {
        retired_upload_ = std::move(upload_);
        retired_download_ = std::move(download_);
    }
}

}  // namespace qfdl
