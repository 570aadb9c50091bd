#pragma once
// Shared helpers of the network tests: a configuration with the shipped
// defaults, a loop driver with a real-time bound, a raw peer on a plain
// blocking-free socket, and recording fakes of the transfer states.

#include "engine/common/value.h"
#include "engine/net/RawServer.h"
#include "engine/transfer/PeerInterfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qfdl::test {

inline Config net_config() {
    Config config;
    config["bind"] = "";
    config["max_initiate"] = 40;
    config["max_allow_in"] = 80;
    config["keepalive_interval"] = 120.0;
    config["max_message_length"] = 8388608;
    config["socket_timeout"] = 300.0;
    config["timeout_check_interval"] = 60.0;
    config["one_connection_per_ip"] = 1;
    config["peer_socket_tos"] = 8;
    config["close_with_rst"] = 0;
    return config;
}

// Runs loop passes until `done` holds or a real-time bound passes.
inline bool pump_until(RawServer& server, const std::function<bool()>& done, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        server.listen_once(0.005);
    }
    return true;
}

// Runs a few passes so that everything already on the wire is handled.
inline void settle(RawServer& server, int passes = 20) {
    for (int i = 0; i < passes; ++i) {
        server.listen_once(0.002);
    }
}

inline std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A framed message: length prefix, type, then the rest.
inline std::string msg(unsigned char type, const std::string& rest = "") {
    return u32(static_cast<std::uint32_t>(1 + rest.size())) + static_cast<char>(type) + rest;
}

// The reserved bytes of a peer that speaks the extension protocol, as we do.
inline const std::string kExtensionReserved("\0\0\0\0\0\x10\0\0", 8);

inline std::string handshake(const std::string& infohash, const std::string& peer_id,
                             const std::string& reserved = std::string(8, '\0')) {
    return std::string(1, '\x13') + "BitTorrent protocol" + reserved + infohash + peer_id;
}

// The handshake we send.
inline std::string our_handshake(const std::string& infohash, const std::string& peer_id) {
    return handshake(infohash, peer_id, kExtensionReserved);
}

// A plain socket playing the remote peer; never blocks.
class RawPeer {
public:
    RawPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit RawPeer(int fd) : fd_(fd) { make_nonblocking(); }
    ~RawPeer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Loopback connects complete in the kernel's backlog without the loop.
    // `source` is the loopback address to connect from (host byte order).
    bool connect_to(int port, std::uint32_t source = INADDR_LOOPBACK) {
        sockaddr_in from = loopback(0);
        from.sin_addr.s_addr = htonl(source);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            return false;
        }
        sockaddr_in where = loopback(port);
        const bool ok = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        make_nonblocking();
        return ok;
    }
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                throw std::runtime_error("raw peer send failed");
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    // Collects what has arrived; notes end of stream and resets.
    const std::string& received() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                data_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                eof_ = true;
            } else if (errno != EAGAIN) {
                eof_ = true;
                reset_ = errno == ECONNRESET;
            }
            return data_;
        }
    }
    bool eof() {
        received();
        return eof_;
    }
    bool reset() {
        received();
        return reset_;
    }
    void clear() { data_.clear(); }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    static sockaddr_in loopback(int port) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(port));
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return where;
    }

private:
    void make_nonblocking() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK); }

    int fd_;
    std::string data_;
    bool eof_ = false;
    bool reset_ = false;
};

// A plain listening socket on a free loopback port, standing in for a peer
// that our side dials.
class RawListener {
public:
    // Listens on `address`, a loopback address (host byte order).
    explicit RawListener(std::uint32_t address = INADDR_LOOPBACK)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in where = RawPeer::loopback(0);
        where.sin_addr.s_addr = htonl(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 64);
        socklen_t size = sizeof where;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size);
        port_ = ntohs(where.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int port() const { return port_; }
    std::unique_ptr<RawPeer> accept() {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
    }

private:
    int fd_;
    int port_ = 0;
};

// Runs the loop until `remote` has accepted a connection; null on time-out.
inline std::unique_ptr<RawPeer> accept_from(RawServer& server, RawListener& remote) {
    std::unique_ptr<RawPeer> peer;
    pump_until(server, [&] { return (peer = remote.accept()) != nullptr; });
    return peer;
}

// What the fakes saw, in order.
struct Calls {
    std::vector<std::string> log;
    void add(std::string entry) { log.push_back(std::move(entry)); }
};

class FakeUpload : public UploadState {
public:
    explicit FakeUpload(Calls& calls) : calls_(calls) {}
    void got_interested() override { calls_.add("interested"); }
    void got_not_interested() override { calls_.add("not_interested"); }
    void got_request(std::int64_t i, std::int64_t b, std::int64_t l) override {
        calls_.add("request " + std::to_string(i) + " " + std::to_string(b) + " " + std::to_string(l));
    }
    void got_cancel(std::int64_t i, std::int64_t b, std::int64_t l) override {
        calls_.add("cancel " + std::to_string(i) + " " + std::to_string(b) + " " + std::to_string(l));
    }
    std::optional<UploadChunk> get_upload_chunk() override {
        if (chunks.empty()) {
            return std::nullopt;
        }
        UploadChunk chunk = std::move(chunks.front());
        chunks.pop_front();
        return chunk;
    }
    bool choked() const override { return choked_; }
    void sent_choke() override { calls_.add("sent_choke"); }
    bool has_buffered() const override { return !chunks.empty(); }

    std::deque<UploadChunk> chunks;
    bool choked_ = true;

private:
    Calls& calls_;
};

class FakeDownload : public DownloadState {
public:
    explicit FakeDownload(Calls& calls) : calls_(calls) {}
    void got_choke() override { calls_.add("choke"); }
    void got_unchoke() override { calls_.add("unchoke"); }
    void got_have(std::int64_t index) override { calls_.add("have " + std::to_string(index)); }
    void got_have_bitfield(Bitfield have) override {
        std::string bits;
        for (std::int64_t i = 0; i < have.size(); ++i) {
            bits += have[i] ? '1' : '0';
        }
        calls_.add("bitfield " + bits);
    }
    bool got_piece(std::int64_t index, std::int64_t begin, std::string_view block) override {
        calls_.add("piece " + std::to_string(index) + " " + std::to_string(begin) + " " + std::to_string(block.size()));
        if (on_piece) {
            on_piece();
        }
        return piece_completes;
    }
    void disconnected() override { calls_.add("disconnected"); }

    bool piece_completes = false;
    std::function<void()> on_piece;  // runs inside got_piece, as the Downloader's replies do

private:
    Calls& calls_;
};

class RecordingContext : public Context {
public:
    void got_exception(std::exception_ptr failure) override {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    std::vector<std::string> failures;
};

}  // namespace qfdl::test
