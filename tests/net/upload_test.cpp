#include "peer_fixture.h"

#include <gmock/gmock.h>

#include <chrono>

namespace qfdl {
namespace {

using ::testing::ElementsAre;

// Two event loops in one process, each with its own torrent side: the remote
// one dials ours, and ours uploads to it through the shared rate limiter.
class UploadTest : public test::PeerFixture {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        remote_server.add_context(&remote_torrent);
        remote = std::make_unique<Encoder>(
            remote_settings,
            Encoder::Callbacks{.connection_made =
                                   [this](const std::shared_ptr<Connection>& c) {
                                       remote_connection = c;
                                       return Encoder::TransferStates{
                                           std::make_unique<test::FakeUpload>(remote_upload_calls),
                                           std::make_unique<test::FakeDownload>(remote_calls)};
                                   },
                               .connection_lost = [](const std::shared_ptr<Connection>&) {},
                               .on_lan = {}},
            kPieces, remote_limiter, remote_server, std::string(20, 'R'),
            [this](std::function<void()> f, double d) { remote_server.add_task(std::move(f), d, &remote_torrent); },
            infohash, &remote_torrent);
    }

    // Runs both loops, letting engine time pass so that rate-limited
    // wake-ups come due.
    bool pump_both(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            clock.advance(0.01);
            server.listen_once(0.002);
            remote_server.listen_once(0.002);
        }
        return true;
    }

    // The remote dials our listener; returns our side once both handshakes are done.
    std::shared_ptr<Connection> connect_both_ways() {
        remote->start_connection({"127.0.0.1", listener.port()}, std::nullopt);
        const bool done = pump_both([&] { return made.size() == 1 && remote->how_many_connections() == 1; });
        if (!done) {
            return nullptr;
        }
        // Blocks are taken only as long as what was asked for.
        remote_connection->send_request(0, 0, 16384);
        return made[0];
    }

    Config remote_config = test::net_config();
    EncoderSettings remote_settings = EncoderSettings::from(remote_config);
    Flag remote_doneflag;
    test::RecordingContext remote_torrent;
    RawServerSettings remote_server_settings = RawServerSettings::from(remote_config);
    RawServer remote_server{remote_doneflag, remote_server_settings, true, [](Severity, const std::string&) {}};
    RateLimiter remote_limiter{[this](std::function<void()> f, double d) { remote_server.add_task(std::move(f), d); }};
    test::Calls remote_calls;
    test::Calls remote_upload_calls;
    std::unique_ptr<Encoder> remote;
    std::shared_ptr<Connection> remote_connection;
};

TEST_F(UploadTest, PiecesFlowThroughTheRateLimiterToARealPeer) {
    const auto ours = connect_both_ways();
    ASSERT_NE(ours, nullptr);
    auto* upload = uploads[ours.get()];
    for (int i = 0; i < 3; ++i) {
        upload->chunks.push_back(UploadChunk{i, 0, std::string(16384, static_cast<char>('x' + i))});
    }
    limiter.set_parameters(20, 1380);
    limiter.queue(ours);
    ASSERT_TRUE(pump_both([&] { return remote_calls.log.size() == 3; }));
    EXPECT_THAT(remote_calls.log, ElementsAre("piece 0 0 16384", "piece 1 0 16384", "piece 2 0 16384"));
    EXPECT_TRUE(pump_both([&] { return !ours->in_upload_queue(); }));
}

TEST_F(UploadTest, ConnectionWithADrainedSocketRejoinsTheRing) {
    const auto ours = connect_both_ways();
    ASSERT_NE(ours, nullptr);
    auto* upload = uploads[ours.get()];
    // More than the socket takes at once: the connection leaves the ring when
    // its buffer fills and comes back through connection_flushed.
    for (int i = 0; i < 400; ++i) {
        upload->chunks.push_back(UploadChunk{i % kPieces, 0, std::string(16384, 'z')});
    }
    limiter.set_parameters(0, 1380);
    limiter.queue(ours);
    ASSERT_TRUE(pump_both([&] { return remote_calls.log.size() == 400; }));
    EXPECT_TRUE(upload->chunks.empty());
}

TEST_F(UploadTest, APeerOnTheLanIsServedPastTheRateLimit) {
    lan_addresses.insert("127.0.0.1");
    const auto ours = connect_both_ways();
    ASSERT_NE(ours, nullptr);
    auto* upload = uploads[ours.get()];
    // At 1 kB/s these would take hours; the LAN peer gets them as fast as
    // its socket drains, also after the buffer filled.
    for (int i = 0; i < 400; ++i) {
        upload->chunks.push_back(UploadChunk{i % kPieces, 0, std::string(16384, 'l')});
    }
    limiter.set_parameters(1, 1380);
    limiter.queue(ours);
    ASSERT_TRUE(pump_both([&] { return remote_calls.log.size() == 400; }));
    EXPECT_FALSE(ours->in_upload_queue());
}

}  // namespace
}  // namespace qfdl
