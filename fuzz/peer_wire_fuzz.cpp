// The peer wire reader after a completed handshake: a Connection of a real
// loop fed arbitrary bytes, with recording fakes for its transfer states (as
// the network tests drive it). Nothing may escape, and once the connection
// is closed nothing of it may stay behind. The first input byte sets the
// size of the chunks the bytes arrive in, so that reads split anywhere.
#include "engine/common/bttime.h"
#include "engine/net/Connection.h"
#include "engine/net/Encoder.h"
#include "engine/net/RateLimiter.h"
#include "engine/net/SingleportListener.h"
#include "fuzz_support.h"
#include "net/net_support.h"

#include <sys/socket.h>

#include <map>
#include <memory>

using namespace qfdl;

namespace {

constexpr std::int64_t kPieces = 5;  // as in the recorded conversation
const std::string kInfohash(20, 'H');

// One torrent's connection set-up on a fresh loop, as in the network tests.
struct Swarm {
    Swarm() {
        limiter.set_parameters(0, 1380);
        server.add_context(&torrent);
        listener.add_torrent(kInfohash, encoder);
    }
    ~Swarm() {
        encoder.close_connections();
        listener.remove_torrent(kInfohash);
    }

    Config config = test::net_config();
    Flag doneflag;
    test::RecordingContext torrent;
    RawServerSettings server_settings = RawServerSettings::from(config);
    RawServer server{doneflag, server_settings, true, [](Severity, const std::string&) {}};
    RateLimiter limiter{[this](std::function<void()> f, double delay) { server.add_task(std::move(f), delay); }};
    SingleportListener listener{server};
    std::map<const Connection*, test::Calls> calls;
    EncoderSettings settings = EncoderSettings::from(config);
    Encoder encoder{settings,
                    Encoder::Callbacks{.connection_made =
                                           [this](const std::shared_ptr<Connection>& c) {
                                               return Encoder::TransferStates{
                                                   std::make_unique<test::FakeUpload>(calls[c.get()]),
                                                   std::make_unique<test::FakeDownload>(calls[c.get()])};
                                           },
                                       .connection_lost = [](const std::shared_ptr<Connection>&) {}},
                    kPieces,
                    limiter,
                    server,
                    std::string(20, 'M'),
                    [this](std::function<void()> f, double delay) { server.add_task(std::move(f), delay, &torrent); },
                    kInfohash,
                    &torrent};
};

void feed(SingleSocket& socket, std::string_view bytes, std::size_t chunk) {
    while (!bytes.empty() && socket.handler) {
        const std::shared_ptr<SocketHandler> handler = socket.handler;  // may let go of itself
        const std::size_t n = std::min(chunk, bytes.size());
        handler->data_came_in(socket, bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static ManualClock clock(1000.0);
    const std::size_t chunk = 1 + data[0];
    const std::string_view wire = fuzz::bytes_of(data + 1, size - 1);

    int ends[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair");
    {
        Swarm swarm;
        const auto socket = swarm.server.wrap_socket(platform::Socket(ends[0]), nullptr, &swarm.torrent, "10.0.0.2");
        swarm.listener.external_connection_made(socket);
        feed(*socket, test::handshake(kInfohash, std::string(20, 'p')), 68);
        fuzz::require(swarm.encoder.connection_count() == 1, "the handshake completes");
        const auto connection = std::dynamic_pointer_cast<Connection>(socket->handler);
        // Blocks are taken only as long as one we asked for.
        connection->send_request(0, 0, 16384);
        feed(*socket, wire, chunk);
        if (!connection->closed()) connection->close();
        swarm.server.listen_once(0);
        fuzz::require(swarm.encoder.connection_count() == 0 && swarm.listener.pending_connections() == 0,
                      "a closed connection leaves nothing behind");
        fuzz::require(swarm.torrent.failures.empty(), "no failure reached the torrent");
    }
    ::close(ends[1]);
    return 0;
}
