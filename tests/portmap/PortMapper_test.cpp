// The mapper against a fake router: no packet leaves the process.
#include "engine/portmap/PortMapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/portmap/pmp_messages.h"

namespace qfdl::portmap {
namespace {

constexpr int kPort = 6881;
const std::string kRouter = "192.168.1.1";
const std::string kUs = "192.168.1.10";
const std::string kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Returns the text between <name> and </name>, or an empty string when the opening tag is missing.
// The 2 added to the name's length covers the angle brackets. The tag must carry no attributes, as
// the search is for its exact text.
std::string value_of(const std::string& body, const std::string& name) {
    const std::size_t open = body.find("<" + name + ">");
    if (open == std::string::npos) return {};
    const std::size_t start = open + name.size() + 2;
    return body.substr(start, body.find("</" + name + ">") - start);
}

// The length is computed from the body, so a reader that relies on Content-Length gets exactly the
// whole answer. The reason phrase is a mere filler.
std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string soap_ok(const std::string& action, const std::string& values = "") {
    return http_answer(200, "<s:Envelope><s:Body><u:" + action + "Response>" + values + "</u:" + action +
                                "Response></s:Body></s:Envelope>");
}

// UPnP reports a failed action as HTTP status 500 with the real reason in errorCode, so the mapper
// has to read the body to tell a conflict from a refusal.
std::string soap_fault(int code) {
    return http_answer(500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                                "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// A home router on the far side of a RouterLink: UPnP IGD with a port
// mapping table, and/or PCP, or NAT-PMP only; or answers errors, garbage or
// nothing, as each test sets it up.
class FakeRouter {
public:
    // One row of the UPnP mapping table. The default description matches what counts as made by
    // us; a test that wants a foreign mapping sets another one.
    struct Entry {
        int external;
        int internal;
        std::string client;
        std::string description = "qfdl";
    };
    // How the router treats packets to kPmpPort: silence, PCP answers, NAT-PMP answers with PCP
    // refused, or bytes that make no sense.
    enum class Pmp { none, pcp, natpmp_only, garbage };

    bool upnp = false;
    Pmp pmp = Pmp::none;
    // The address our machine appears to have towards the router; an empty one stands for no
    // route.
    std::string local = kUs;
    bool has_gateway = true;
    int add_fault = 0;        // AddPortMapping answers this fault for any port
    int pmp_port = 0;         // the external port PCP/NAT-PMP hand out (0 = as asked)
    bool http_hangs = false;  // HTTP exchanges never answer
    std::string description_answer;

    // Guards the table, the records, the hanging flag and the answer queue, since the mapper works
    // on its own thread while the test looks on. The settings above are written before the mapper
    // is built and so need no lock.
    std::mutex mutex;
    std::vector<Entry> table;
    std::vector<int> busy_ports;  // ports programs of our machine listen on
    std::condition_variable table_changed;
    std::vector<std::string> actions;
    std::vector<std::uint32_t> pmp_lifetimes;
    int sends = 0;
    bool hanging = false;  // an HTTP exchange is waiting for the stop
    std::condition_variable hanging_changed;

    FakeRouter() {
        description_answer = http_answer(
            200, "<root><device><serviceList><service><serviceType>" + kServiceType +
                     "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>");
    }

    // Plays the router's receiving side. An answer is queued at once, under the lock, and waits
    // for receive(); a packet that gets no answer just vanishes, as on a real network, and the
    // mapper has to run into its timeout.
    void send(const std::string& address, int port, std::string_view data) {
        std::lock_guard<std::mutex> lock(mutex);
        ++sends;
        if (address == kSsdpGroup && port == kSsdpPort && upnp) {
            // The location names port 5000 and /rootDesc.xml, the host, port and path that http()
            // below serves. A change here must be made there too.
            queue.push_back(
                {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                 "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
                 kRouter, 1900});
        }
        if (address != kRouter || port != kPmpPort || pmp == Pmp::none) return;
        if (pmp == Pmp::garbage) {
            // The garbage is as long as the request, so a check of the length alone would not be
            // enough to reject it.
            queue.push_back({std::string(data.size(), '\x7f'), kRouter, kPmpPort});
            return;
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
        // Numbers in both protocols are big-endian. The casts to unsigned keep bytes above 127
        // from turning negative and spoiling the sum.
        const auto u32 = [&](std::size_t i) {
            return std::uint32_t(byte(i)) << 24 | std::uint32_t(byte(i + 1)) << 16 | std::uint32_t(byte(i + 2)) << 8 |
                   byte(i + 3);
        };
        // PCP and NAT-PMP share one port, and the first byte, the version, tells them apart: 2 is
        // PCP, 0 is NAT-PMP.
        if (byte(0) == 2) {
            if (pmp == Pmp::natpmp_only) {
                // A router without PCP replies to the version 2 request in version 0. The NAT-PMP
                // case further down expects the mapper to go on with the older protocol after
                // this. The explicit length is needed because the literal contains null bytes.
                queue.push_back({std::string("\0\x81\0\x01\0\0\0\0", 8), kRouter, kPmpPort});
                return;
            }
            const std::uint32_t lifetime = u32(4);
            pmp_lifetimes.push_back(lifetime);
            // The external port asked for lies in bytes 42 and 43, high byte first: 6881 arrives
            // as 26 and 225, and 26 * 256 + 225 = 6881.
            const int asked = byte(42) << 8 | byte(43);
            // Lifetime 0 asks for deletion and is answered with port 0. Otherwise a port set by
            // the test wins over the one asked for: with pmp_port 51000, a request for 6881 gets
            // 51000.
            const int given = lifetime == 0 ? 0 : (pmp_port ? pmp_port : asked);
            // The answer starts as a copy of the request, so the fields a client compares with its
            // own request come back unchanged; only the ones below are overwritten.
            std::string answer(data);
            answer[1] = static_cast<char>(0x81);
            answer[3] = 0;
            answer[42] = static_cast<char>(given >> 8);
            answer[43] = static_cast<char>(given & 0xff);
            // PCP carries addresses in 16 bytes, so the IPv4 address is written in its IPv4-mapped
            // IPv6 form. The tests expect to read it as 203.0.113.5.
            answer.replace(44, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xcb\0\x71\x05", 16));
            queue.push_back({answer, kRouter, kPmpPort});
        } else if (byte(0) == 0 && byte(1) == 0) {
            // In NAT-PMP the external address is a request of its own, operation 0, whereas a PCP
            // mapping answer already includes it.
            queue.push_back({std::string("\0\x80\0\0\0\0\0\x01\xcb\0\x71\x05", 12), kRouter, kPmpPort});
        } else if (byte(0) == 0 && byte(1) == 2) {
            // A NAT-PMP request to map a TCP port. Its lifetime starts at byte 8, not at byte 4 as
            // in PCP.
            const std::uint32_t lifetime = u32(8);
            pmp_lifetimes.push_back(lifetime);
            const int given = lifetime == 0 ? 0 : (pmp_port ? pmp_port : (byte(6) << 8 | byte(7)));
            // The answer grows to 16 bytes: 8 of header, 2 of internal port copied from the
            // request, 2 of the port given and 4 of lifetime, also copied.
            std::string answer("\0\x82\0\0\0\0\0\x01", 8);
            answer += data.substr(4, 2);
            answer += static_cast<char>(given >> 8);
            answer += static_cast<char>(given & 0xff);
            answer += data.substr(8, 4);
            queue.push_back({answer, kRouter, kPmpPort});
        }
    }

    // Hands out the oldest queued answer, or waits at most 20 ms and returns nothing. It may
    // therefore return well before the timeout: asked to wait 0.5, it gives up after 0.02, and the
    // caller has to keep its own deadline. An answer queued during the sleep is found by the next
    // call.
    std::optional<platform::Datagram> receive(double timeout) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!queue.empty()) {
                auto datagram = queue.front();
                queue.pop_front();
                return datagram;
            }
        }
        // The sleep is outside the lock, so that a test or send() can get at the router meanwhile.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(timeout, 0.02)));
        return std::nullopt;
    }

    std::optional<std::string> http(const std::string& host, int port, std::string_view request,
                                    const std::function<bool()>& cancelled) {
        // Any other host or port behaves like one that cannot be reached.
        if (host != kRouter || port != 5000) return std::nullopt;
        // The flag is set under the mutex, so a test waiting on hanging_changed cannot miss it.
        // The wait itself holds no lock and ends when cancelled() says so, which makes a prompt
        // stop depend on the mapper's cancel function.
        if (http_hangs) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                hanging = true;
            }
            hanging_changed.notify_all();
            while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex);
        const std::string text(request);
        if (text.rfind("GET /rootDesc.xml ", 0) == 0) return description_answer;
        // The action is taken from the SOAPAction header, where it stands between the # after the
        // service type and the closing quote: ...WANIPConnection:1#AddPortMapping" gives
        // AddPortMapping.
        const std::size_t hash = text.find('#');
        const std::string action = text.substr(hash + 1, text.find('"', hash) - hash - 1);
        actions.push_back(action);
        if (action == "GetGenericPortMappingEntry") {
            const std::size_t index = std::stoul(value_of(text, "NewPortMappingIndex"));
            // A client reads the table by counting the index up from 0; this fault tells it that
            // it has passed the last entry.
            if (index >= table.size()) return soap_fault(kSpecifiedArrayIndexInvalid);
            const Entry& e = table[index];
            return soap_ok(action, "<NewExternalPort>" + std::to_string(e.external) +
                                       "</NewExternalPort><NewProtocol>TCP"
                                       "</NewProtocol><NewInternalPort>" +
                                       std::to_string(e.internal) + "</NewInternalPort><NewInternalClient>" + e.client +
                                       "</NewInternalClient>"
                                       "<NewPortMappingDescription>" +
                                       e.description + "</NewPortMappingDescription>");
        }
        if (action == "AddPortMapping") {
            // The fault is given before the table is looked at, so trying other external ports
            // does not help the mapper.
            if (add_fault) return soap_fault(add_fault);
            const int external = std::stoi(value_of(text, "NewExternalPort"));
            const Entry wanted{external, std::stoi(value_of(text, "NewInternalPort")),
                               value_of(text, "NewInternalClient"), value_of(text, "NewPortMappingDescription")};
            for (Entry& e : table) {
                if (e.external != external) continue;
                if (e.client != wanted.client) return soap_fault(kConflictInMappingEntry);
                e = wanted;
                return soap_ok(action);
            }
            table.push_back(wanted);
            return soap_ok(action);
        }
        if (action == "DeletePortMapping") {
            const int external = std::stoi(value_of(text, "NewExternalPort"));
            // Deleting a port that has no entry also counts as success. The notification wakes the
            // test that waits for the clean-up.
            std::erase_if(table, [&](const Entry& e) { return e.external == external; });
            table_changed.notify_all();
            return soap_ok(action);
        }
        if (action == "GetExternalIPAddress")
            return soap_ok(action, "<NewExternalIPAddress>203.0.113.5</NewExternalIPAddress>");
        // An action this router does not know gets a fault, not silence, so the mapper need not
        // wait for a timeout.
        return soap_fault(401);
    }

private:
    std::deque<platform::Datagram> queue;
};

// Lets the mapper talk to a FakeRouter as if to the network. The mapper owns the link, but the
// link holds only a reference to the router, so each test declares its router before the mapper
// and thereby destroys it after.
class FakeLink final : public RouterLink {
public:
    explicit FakeLink(FakeRouter& router) : router_(router) {}
    std::optional<std::string> default_gateway() override {
        return router_.has_gateway ? std::optional<std::string>(kRouter) : std::nullopt;
    }
    std::optional<std::string> local_address_towards(const std::string&) override {
        return router_.local.empty() ? std::nullopt : std::optional<std::string>(router_.local);
    }
    // Sending always succeeds here; a router that does not help shows up as missing answers, not
    // as a failed send. The address to send from is ignored.
    bool send(const std::string& address, int port, std::string_view data, const std::string&) override {
        router_.send(address, port, data);
        return true;
    }
    std::optional<platform::Datagram> receive(double timeout) override { return router_.receive(timeout); }
    bool port_in_use(int port) override {
        std::lock_guard<std::mutex> lock(router_.mutex);
        return std::find(router_.busy_ports.begin(), router_.busy_ports.end(), port) != router_.busy_ports.end();
    }
    // The unnamed limits on size and time are ignored, so an exchange that hangs is ended by
    // cancelled and by nothing else.
    std::optional<std::string> http(const std::string& host, int port, std::string_view request, std::size_t, double,
                                    const std::function<bool(std::string_view)>&,
                                    const std::function<bool()>& cancelled) override {
        return router_.http(host, port, request, cancelled);
    }

private:
    FakeRouter& router_;
};

// Collects the mapper's reports, which come from its thread.
class Reports {
public:
    // The returned function keeps a pointer to this object and is called from the mapper's thread,
    // so a Reports must be declared before the mapper that uses it.
    PortMapper::Report sink() {
        return [this](const PortMapping& mapping) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(mapping);
            arrived_.notify_all();
        };
    }
    // The first report; fails the test when none comes within 20 s.
    PortMapping first() {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool came = arrived_.wait_for(lock, std::chrono::seconds(20), [this] { return !seen_.empty(); });
        EXPECT_TRUE(came);
        // EXPECT_TRUE does not leave the function, so the timeout case needs a value of its own;
        // front() of an empty vector would be undefined.
        return came ? seen_.front() : PortMapping{};
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<PortMapping> seen_;
};

// Short waits keep the tests quick where a router stays silent and each step has to run into its
// timeout.
PortMapper::Timing quick() {
    PortMapper::Timing timing;
    timing.discovery = 0.5;
    timing.exchange = 0.5;
    timing.stop_budget = 0.5;
    return timing;
}

TEST(PortMapper, UpnpMapsOurPortAndDeletesItAtTheEnd) {
    FakeRouter router;
    router.upnp = true;
    Reports reports;
    {
        // The inner scope ends the mapper while the router lives on, so the checks after it see
        // what the mapper's end did.
        PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), quick());
        const PortMapping mapping = reports.first();
        EXPECT_EQ(mapping.reach, Reachability::mapped);
        EXPECT_EQ(mapping.method, "UPnP");
        EXPECT_EQ(mapping.external_port, kPort);
        EXPECT_EQ(mapping.external_address, "203.0.113.5");
        // Declared after the mapper, the lock is released before the mapper is destroyed. Held any
        // longer, it would block the DeletePortMapping request that the destructor waits for.
        std::lock_guard<std::mutex> lock(router.mutex);
        ASSERT_EQ(router.table.size(), 1u);
        EXPECT_EQ(router.table[0].client, kUs);
        EXPECT_EQ(router.table[0].internal, kPort);
    }
    // No lock is needed here, as the mapper and its thread are gone.
    EXPECT_TRUE(router.table.empty());
    EXPECT_EQ(router.actions.back(), "DeletePortMapping");
}

TEST(PortMapper, TakenPortGivesAnotherExternalPort) {
    FakeRouter router;
    router.upnp = true;
    // Another computer holds our port, so the first AddPortMapping meets a conflict and the mapper
    // has to try a different external port.
    router.table.push_back({kPort, kPort, "192.168.1.77"});
    Reports reports;
    PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), quick());
    const PortMapping mapping = reports.first();
    EXPECT_EQ(mapping.reach, Reachability::mapped);
    EXPECT_NE(mapping.external_port, kPort);
    std::lock_guard<std::mutex> lock(router.mutex);
    ASSERT_EQ(router.table.size(), 2u);
    // New entries are appended, so index 1 is the mapper's own and must agree with the port it
    // reported.
    EXPECT_EQ(router.table[1].external, mapping.external_port);
}

TEST(PortMapper, MappingOfAKilledRunIsTakenUpNotDuplicated) {
    FakeRouter router;
    router.upnp = true;
    router.table.push_back({kPort, kPort, "192.168.1.77"});
    router.table.push_back({40000, kPort, kUs});  // left by our killed run
    Reports reports;
    PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), quick());
    const PortMapping mapping = reports.first();
    // The mapper has to find the old entry by our address and internal port. Asking for 6881
    // afresh would meet the conflict and end in a third entry.
    EXPECT_EQ(mapping.external_port, 40000);
    std::lock_guard<std::mutex> lock(router.mutex);
    EXPECT_EQ(router.table.size(), 2u);
}

TEST(PortMapper, MappingsOfAKilledRunOnAnotherPortAreDeleted) {
    for (const auto pmp : {FakeRouter::Pmp::none, FakeRouter::Pmp::pcp}) {  // mapped over UPnP, then over PCP
        FakeRouter router;
        router.upnp = true;
        router.pmp = pmp;
        // An entry may be deleted when three things hold together: it points to our address, it
        // bears our description and nothing listens on its internal port. Each of the other three
        // rows fails exactly one of them.
        router.table = {{40000, 7000, kUs},                  // a killed run's: nothing listens on 7000
                        {40001, 7001, kUs},                  // another program of ours still listens
                        {40002, 7002, "192.168.1.77"},       // another computer's
                        {40003, 7003, kUs, "game server"}};  // not made by us
        router.busy_ports = {7001};
        Reports reports;
        PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), quick());
        EXPECT_EQ(reports.first().reach, Reachability::mapped);
        std::unique_lock<std::mutex> lock(router.mutex);
        // The clean-up follows the report.
        router.table_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::none_of(router.table.begin(), router.table.end(),
                                [](const auto& e) { return e.internal == 7000; });
        });
        std::vector<int> left;
        for (const auto& e : router.table)
            if (e.internal != kPort) left.push_back(e.internal);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<int>{7001, 7002, 7003})) << "pmp " << static_cast<int>(pmp);
    }
}

TEST(PortMapper, GatewayProtocolsMapAndDeleteAtTheEnd) {
    struct Case {
        FakeRouter::Pmp pmp;
        int router_port;  // what the router hands out, 0 = the port asked for
        const char* method;
        int external;
    };
    const Case cases[] = {
        {FakeRouter::Pmp::pcp, 51000, "PCP", 51000},  // the router's port wins
        {FakeRouter::Pmp::natpmp_only, 0, "NAT-PMP", kPort},
    };
    for (const auto& c : cases) {
        FakeRouter router;
        router.pmp = c.pmp;
        router.pmp_port = c.router_port;
        Reports reports;
        {
            PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), quick());
            const PortMapping mapping = reports.first();
            EXPECT_EQ(mapping.reach, Reachability::mapped) << c.method;
            EXPECT_EQ(mapping.method, c.method);
            EXPECT_EQ(mapping.external_port, c.external) << c.method;
            EXPECT_EQ(mapping.external_address, "203.0.113.5") << c.method;
        }
        // The mapper is gone by now, so the last recorded lifetime is that of its final request.
        ASSERT_FALSE(router.pmp_lifetimes.empty());
        EXPECT_EQ(router.pmp_lifetimes.back(), 0u) << c.method;  // lifetime 0: deleted
    }
}

TEST(PortMapper, RoutersThatDoNotHelpLeaveUsNotReachable) {
    struct Case {
        const char* what;
        bool upnp;
        FakeRouter::Pmp pmp;
        int add_fault;
        std::string description;
    };
    // An empty description keeps the router's normal one. The cases fail at different stages: no
    // answer to the search, a good description but a refused mapping, unreadable answers
    // throughout, and a description that cannot be fetched.
    const Case cases[] = {
        {"nothing answers", false, FakeRouter::Pmp::none, 0, ""},
        {"mapping refused", true, FakeRouter::Pmp::none, 501, ""},
        {"garbage everywhere", true, FakeRouter::Pmp::garbage, 0, http_answer(200, std::string(5000, '<'))},
        {"description missing", true, FakeRouter::Pmp::none, 0, http_answer(404, "")},
    };
    for (const auto& c : cases) {
        FakeRouter router;
        router.upnp = c.upnp;
        router.pmp = c.pmp;
        router.add_fault = c.add_fault;
        if (!c.description.empty()) router.description_answer = c.description;
        Reports reports;
        PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), quick());
        EXPECT_EQ(reports.first().reach, Reachability::not_reachable) << c.what;
        std::lock_guard<std::mutex> lock(router.mutex);
        // Being unreachable must not leave a half-made mapping behind.
        EXPECT_TRUE(router.table.empty()) << c.what;
    }
}

TEST(PortMapper, PublicAddressOrNoRouteMapsNothing) {
    FakeRouter public_router;
    public_router.upnp = true;
    // An address outside the private ranges means there is no router to ask, so the mapper must
    // report this without sending a packet, even though UPnP would answer.
    public_router.local = "203.0.113.9";
    Reports on_public;
    {
        PortMapper mapper(kPort, std::make_unique<FakeLink>(public_router), on_public.sink(), quick());
        EXPECT_EQ(on_public.first().reach, Reachability::public_address);
    }
    // Read after the mapper's end, so that a late packet would be counted as well.
    EXPECT_EQ(public_router.sends, 0);

    FakeRouter unrouted;
    unrouted.has_gateway = false;
    unrouted.local.clear();
    Reports nowhere;
    {
        PortMapper mapper(kPort, std::make_unique<FakeLink>(unrouted), nowhere.sink(), quick());
        EXPECT_EQ(nowhere.first().reach, Reachability::not_reachable);
    }
    EXPECT_EQ(unrouted.sends, 0);
}

TEST(PortMapper, StoppingDoesNotWaitForAHangingRouter) {
    FakeRouter router;
    router.upnp = true;
    router.http_hangs = true;
    PortMapper::Timing timing = quick();
    timing.exchange = 3600;  // only the stop can end the exchange
    Reports reports;
    {
        PortMapper mapper(kPort, std::make_unique<FakeLink>(router), reports.sink(), timing);
        std::unique_lock<std::mutex> lock(router.mutex);
        // The stop is tested only once the exchange is known to hang. Leaving the scope frees the
        // lock first and then destroys the mapper, which has to cancel the exchange.
        ASSERT_TRUE(router.hanging_changed.wait_for(lock, std::chrono::seconds(20), [&] { return router.hanging; }));
    }
    // The destructor returned although the exchange would have run for an hour.
    EXPECT_TRUE(router.table.empty());
}

TEST(PortMapper, AddressRanges) {
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},     {"172.16.0.1", true}, {"172.31.255.255", true},  {"172.32.0.1", false},
        {"192.168.0.5", true},  {"100.64.0.1", true}, {"100.128.0.1", false},    {"169.254.3.4", true},
        {"203.0.113.9", false}, {"8.8.8.8", false},   {"not an address", false}, {"10.1.2", false},
    };
    for (const auto& [address, behind] : cases) EXPECT_EQ(is_behind_nat(address), behind) << address;
}

TEST(PortMapper, RenewsAtHalfTheLease) {
    EXPECT_EQ(renew_after(3600), 1800);
    // Half of 20 would be 10, which is lifted to the lower bound of 30, even though that is past
    // the end of so short a lease.
    EXPECT_EQ(renew_after(20), 30);  // never hammer the router
    EXPECT_LT(renew_after(0), 0);    // a permanent mapping is not renewed
}

}  // namespace
}  // namespace qfdl::portmap
