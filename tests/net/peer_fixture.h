/*
 * Drives an Encoder end to end on one thread: raw loopback sockets send bytes in, and the tests
 * run the server's loop by hand. A finished handshake reaches the connection_made callback, which
 * hands the Encoder a pair of fakes and files them under the connection's address. Tests then read
 * what arrived from calls, steer replies through uploads and downloads, and see the order of
 * connections in made and lost. Engine time comes from the manual clock, while waits for sockets
 * are bounded in real time.
 */
#pragma once
// One torrent's connection set-up on a real loop: a listener on a free
// loopback port, an Encoder with recording fakes, and raw peers to drive it.

#include "engine/common/bttime.h"
#include "engine/net/Encoder.h"
#include "engine/net/RateLimiter.h"
#include "engine/net/SingleportListener.h"
#include "net_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace qfdl::test {

class PeerFixture : public ::testing::Test {
protected:
    static constexpr std::int64_t kPieces = 10;

    void SetUp() override {
        // Read here and not in an initializer, so a derived constructor can still change config;
        // server_settings has already been built from it by then.
        encoder_settings = EncoderSettings::from(config);
        limiter.set_parameters(0, 1380);
        listener.open_port(0, server_settings);
        encoder = make_encoder(infohash, my_id);
        listener.add_torrent(infohash, *encoder);
    }

    std::unique_ptr<Encoder> make_encoder(const std::string& hash, const std::string& id) {
        return std::make_unique<Encoder>(
            encoder_settings,
            Encoder::Callbacks{.connection_made =
                                   [this](const std::shared_ptr<Connection>& c) {
                                       // The fake keeps a reference to this map entry, which stays
                                       // valid because std::map does not move entries when others
                                       // are added.
                                       auto upload = std::make_unique<FakeUpload>(calls[c.get()]);
                                       // Kept before ownership moves to the Encoder; the raw
                                       // pointer must not be used once the states are destroyed.
                                       uploads[c.get()] = upload.get();
                                       auto download = std::make_unique<FakeDownload>(calls[c.get()]);
                                       downloads[c.get()] = download.get();
                                       made.push_back(c);
                                       return Encoder::TransferStates{std::move(upload), std::move(download)};
                                   },
                               .connection_lost = [this](const std::shared_ptr<Connection>& c) { lost.push_back(c); },
                               .on_lan = [this](const std::string& ip) { return lan_addresses.contains(ip); }},
            kPieces, limiter, server, id,
            [this](std::function<void()> f, double delay) { server.add_task(std::move(f), delay, &torrent); }, hash,
            &torrent);
    }

    // Each peer comes from a loopback address of its own (127.0.0.2 and up),
    // as peers on different hosts do, unless `source` names one.
    std::unique_ptr<RawPeer> connect_peer(std::optional<std::uint32_t> source = std::nullopt) {
        auto peer = std::make_unique<RawPeer>();
        // The argument of value_or is evaluated even when source is given, so hosts_ advances on
        // every call.
        EXPECT_TRUE(peer->connect_to(listener.port(), source.value_or(INADDR_LOOPBACK + ++hosts_)));
        return peer;
    }

    // An incoming peer whose handshake has completed.
    std::unique_ptr<RawPeer> complete_peer(const std::string& peer_id,
                                           std::optional<std::uint32_t> source = std::nullopt) {
        const std::size_t before = made.size();
        auto peer = connect_peer(source);
        peer->send(handshake(infohash, peer_id));
        // Waits for exactly one more connection, so no other peer may complete its handshake
        // during this wait.
        EXPECT_TRUE(pump_until(server, [&] { return made.size() == before + 1; }));
        // Our handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes; clearing it leaves later checks with
        // only the messages that follow.
        EXPECT_TRUE(pump_until(server, [&] { return peer->received().size() >= 68; }));
        peer->clear();
        return peer;
    }

    std::string peer_id(char c) const { return std::string(20, c); }

    ManualClock clock{1000.0};
    Config config = net_config();
    EncoderSettings encoder_settings;
    Flag doneflag;
    RecordingContext torrent;
    RawServerSettings server_settings = RawServerSettings::from(config);
    RawServer server{doneflag, server_settings, true, [](Severity, const std::string&) {}};
    RateLimiter limiter{[this](std::function<void()> f, double delay) { server.add_task(std::move(f), delay); }};
    SingleportListener listener{server};
    std::string infohash = std::string(20, 'H');
    std::string my_id = std::string(20, 'M');
    std::map<const Connection*, Calls> calls;
    std::map<const Connection*, FakeUpload*> uploads;
    std::map<const Connection*, FakeDownload*> downloads;
    // Holding the connections here keeps their addresses from being reused as keys in the maps
    // above.
    std::vector<std::shared_ptr<Connection>> made;
    std::vector<std::shared_ptr<Connection>> lost;
    std::unique_ptr<Encoder> encoder;
    std::set<std::string> lan_addresses;  // peers whose uploads skip the rate limit
    std::uint32_t hosts_ = 0;

    // Registers the torrent during construction, before SetUp can schedule work for it. It must
    // stay below server and torrent, which it uses.
    struct ContextRegistration {
        ContextRegistration(RawServer& s, Context* c) { s.add_context(c); }
    } registration{server, &torrent};
};

}  // namespace qfdl::test
