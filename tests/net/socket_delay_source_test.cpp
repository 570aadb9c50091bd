/*
 * Drives a SocketDelaySource over real loopback connections while a lambda stands in for the
 * system's round-trip query, so a test sets the answer and sees which sockets were asked. A test
 * dials the listener, sends a known number of bytes and checks the next DelayReading. Readings
 * cover what was sent since the previous read(), which is why a first read() is often thrown away:
 * it absorbs the greeting that dial() sends.
 */
#include "engine/common/bttime.h"
#include "engine/net/RawServer.h"
#include "engine/net/SocketDelaySource.h"
#include "net_support.h"

#include <gtest/gtest.h>

#include <set>

namespace qfdl {
namespace {

using test::pump_until;
using test::RawListener;
using test::RawPeer;

class QuietHandler : public SocketHandler {
public:
    void data_came_in(SingleSocket&, std::string_view) override {}
    void connection_flushed(SingleSocket&) override {}
    void connection_lost(SingleSocket&) override {}
};

class SocketDelaySourceTest : public ::testing::Test {
protected:
    // Writes before the connection is up, then pumps until it is connected and the greeting has
    // left the buffer. Those 5 bytes count towards the next reading. Accepted peers are kept in
    // the fixture so that the remote ends stay open.
    std::shared_ptr<SingleSocket> dial() {
        auto socket = server.start_connection({"127.0.0.1", remote.port()}, std::make_shared<QuietHandler>());
        socket->write("hello");
        EXPECT_TRUE(pump_until(server, [&] {
            if (auto peer = remote.accept()) peers.push_back(std::move(peer));
            return socket->connected && socket->is_flushed();
        }));
        return socket;
    }
    // Returns once the socket's buffer is empty, so the next read() sees all the bytes. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void send(SingleSocket& socket, std::size_t bytes) {
        socket.write(std::string(bytes, 'x'));
        ASSERT_TRUE(pump_until(server, [&] { return socket.is_flushed(); }));
    }

    ManualClock clock{1000.0};
    Config config = test::net_config();
    Flag doneflag;
    RawServerSettings server_settings = RawServerSettings::from(config);
    RawServer server{doneflag, server_settings, true, [](Severity, const std::string&) {}};
    RawListener remote;
    std::vector<std::unique_ptr<RawPeer>> peers;
    bool answers = true;
    std::set<platform::SocketHandle> asked;
    // Declared last because the lambda uses asked and answers, and the source uses server. The
    // handle is recorded even when the answer is withheld.
    SocketDelaySource source{server, [this](platform::SocketHandle handle) -> std::optional<platform::TcpRoundTrip> {
                                 asked.insert(handle);
                                 if (!answers) return std::nullopt;
                                 return platform::TcpRoundTrip{0.050, 0.040};
                             }};
};

TEST_F(SocketDelaySourceTest, SamplesOnlyConnectionsThatSentAFullSegmentSinceTheirLastSample) {
    auto busy = dial();
    auto idle = dial();
    source.read();  // takes in what the greetings sent
    asked.clear();

    send(*busy, 2000);
    send(*idle, 10);
    DelayReading reading = source.read();
    EXPECT_TRUE(reading.measurable);
    // 2000 + 10: the idle connection's bytes count in the total although it gives no sample.
    EXPECT_EQ(reading.bytes_sent, 2010);
    ASSERT_EQ(reading.samples.size(), 1u);
    EXPECT_EQ(reading.samples[0].round_trip, 0.050);
    EXPECT_EQ(asked, std::set{busy->fileno()});
    const std::uint64_t busy_id = reading.samples[0].connection;

    // Small sends add up to a sample in the end.
    send(*idle, SocketDelaySource::bytes_per_sample);
    // Too little for a new sample, as the 2000 bytes before busy's last sample no longer count;
    // the single sample must be idle's.
    send(*busy, 1000);
    reading = source.read();
    ASSERT_EQ(reading.samples.size(), 1u);
    EXPECT_NE(reading.samples[0].connection, busy_id);

    reading = source.read();
    EXPECT_TRUE(reading.measurable);
    EXPECT_EQ(reading.bytes_sent, 0);
    EXPECT_TRUE(reading.samples.empty());
}

TEST_F(SocketDelaySourceTest, IsUnmeasurableWhenNoConnectionAskedCanTell) {
    auto socket = dial();
    source.read();
    answers = false;
    EXPECT_TRUE(source.read().measurable);  // nobody sent: nothing asked
    send(*socket, 2000);
    const DelayReading reading = source.read();
    EXPECT_FALSE(reading.measurable);
    EXPECT_TRUE(reading.samples.empty());
}

TEST_F(SocketDelaySourceTest, PeersOnTheLanAreLeftOut) {
    auto socket = dial();
    source.read();
    source.set_lan([](const std::string& ip) { return ip == "127.0.0.1"; });
    send(*socket, 2000);
    DelayReading reading = source.read();
    EXPECT_EQ(reading.bytes_sent, 0);
    EXPECT_TRUE(reading.samples.empty());
    // Holds without clearing asked first, since the greeting was too short to have its socket
    // asked.
    EXPECT_TRUE(asked.empty());
}

// The system may hand a closed socket's handle to the next one, so each round closes and settles
// before dialling again; three distinct names show that they don't follow the handle.
TEST_F(SocketDelaySourceTest, ANewConnectionNeverTakesAClosedOnesName) {
    std::set<std::uint64_t> names;
    for (int i = 0; i < 3; ++i) {
        auto socket = dial();
        send(*socket, 2000);
        const DelayReading reading = source.read();
        ASSERT_EQ(reading.samples.size(), 1u);
        names.insert(reading.samples[0].connection);
        socket->close();
        test::settle(server);
    }
    EXPECT_EQ(names.size(), 3u);
}

}  // namespace
}  // namespace qfdl
