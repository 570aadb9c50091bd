#pragma once
// Asks the home router to forward our listening TCP port, on a thread of its
// own so that the download never waits for the router: UPnP IGD and PCP with
// a fall-back to NAT-PMP, whichever answers first; keeps the mapping alive
// until stopped, then deletes it within a short, fixed time. Every outcome
// (mapped, no router, public address) goes to `report` on the mapper's
// thread; the owner hands it on to its own thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/common/value.h"
#include "engine/portmap/RouterLink.h"
#include "engine/portmap/pmp_messages.h"
#include "engine/portmap/upnp_messages.h"

namespace qfdl::portmap {

struct PortMapSettings {
    bool enabled = true;

    static PortMapSettings from(const Config& config);
};

enum class Reachability {
    unknown,         // still asking, or never asked
    mapped,          // the router forwards external_port to us
    public_address,  // nothing to map: we are on a public address
    not_reachable,   // no router answered, or it refused
};

struct PortMapping {
    Reachability reach = Reachability::unknown;
    int external_port = 0;
    std::string external_address;  // as the router says, may be empty
    std::string method;            // "UPnP", "PCP" or "NAT-PMP"
};

// Whether a local address sits behind a NAT: private, shared (carrier-grade
// NAT) and link-local ranges.
bool is_behind_nat(const std::string& dotted_address);

class PortMapper {
public:
    using Report = std::function<void(const PortMapping&)>;
    // Times in seconds; tests shorten them.
    struct Timing {
        double discovery = 3.0;      // how long to wait for routers to answer
        double exchange = 2.0;       // one HTTP exchange with the router
        double stop_budget = 1.0;    // deleting the mapping when stopped
        double retry = 300.0;        // asking again after no router answered
        std::uint32_t lease = 3600;  // asked for; renewed at half of what is granted
    };

    // Starts asking at once. `internal_port` is our listening port.
    PortMapper(int internal_port, std::unique_ptr<RouterLink> link, Report report, Timing timing);
    PortMapper(int internal_port, std::unique_ptr<RouterLink> link, Report report);
    // Stops, deleting the mapping within about Timing::stop_budget.
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

private:
    // The mapping held, with what renewing and deleting it needs.
    struct Held {
        PortMapping mapping;
        std::string client;                // our address as the router sees it
        std::optional<ControlPoint> upnp;  // for UPnP
        std::uint32_t lease = 0;           // granted; 0 = until deleted
        bool natpmp = false;               // PCP refused by version: NAT-PMP
    };

    void run();
    // One round of discovery and mapping; nothing when no router mapped.
    std::optional<Held> discover(PortMapping& outcome);
    std::optional<Held> map_with_upnp(const HttpUrl& location, const std::string& local);
    bool renew(Held& held);
    void remove_stale(const Held& held);
    void remove(const Held& held);

    std::optional<SoapAnswer> call(const ControlPoint& service, const char* action,
                                   const std::vector<std::pair<std::string, std::string>>& arguments,
                                   const std::vector<std::string>& wanted, double timeout,
                                   const std::function<bool()>& cancelled);
    std::optional<std::string> fetch(const HttpUrl& url, const std::string& request, std::size_t max_bytes,
                                     double timeout, const std::function<bool()>& cancelled);
    std::optional<PmpAnswer> ask_gateway(const std::string& gateway, const std::string& client, bool& natpmp,
                                         std::uint32_t lifetime, int external_port, double budget);
    // Waits up to `seconds` unless stopped; true when stopped.
    bool wait_or_stop(double seconds);
    bool stopping() const { return stopping_.load(); }

    const int internal_port_;
    std::unique_ptr<RouterLink> link_;
    Report report_;
    const Timing timing_;
    std::optional<HttpUrl> igd_location_;  // the UPnP router that answered, if any
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// When to renew a mapping granted for `lifetime` seconds (0 = never).
double renew_after(std::uint32_t lifetime);

}  // namespace qfdl::portmap
