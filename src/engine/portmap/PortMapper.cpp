/*
 * Gains an external port on the router for internal_port_, keeps it alive and gives it back, all
 * on one thread that the constructor starts. discover asks the gateway over PCP or NAT-PMP while
 * SSDP answers lead to map_with_upnp; the first mapping gained ends the search. run reports the
 * outcome, lets remove_stale clear what earlier runs left, then calls renew at intervals set by
 * the lease. The Held record tells renew and remove which protocol to speak. The destructor sets
 * the stop flag and joins; a stop during the wait between renewals leads to remove.
 */
#include "engine/portmap/PortMapper.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "engine/common/option_values.h"
#include "engine/portmap/pmp_messages.h"
#include "platform/sha1.h"

namespace qfdl::portmap {
namespace {

using Clock = std::chrono::steady_clock;

// Written into each UPnP mapping and compared by remove_stale: with a different text, mappings
// that an earlier run left over UPnP are no longer recognised.
constexpr const char* kDescription = "qfdl";
constexpr int kMaxTableEntries = 64;  // entries of the router's table looked through
constexpr int kMaxPortAttempts = 4;   // external ports tried when ours is taken
constexpr int kMaxPmpSends = 4;       // 0.25 s, 0.5 s, 1 s, 2 s apart
constexpr double kFirstPmpWait = 0.25;
constexpr double kSlice = 0.1;  // how often a wait looks at the stop flag
constexpr double kRetryAfterFailedRenew = 60;

// Negative once `when` has passed, so callers clamp it to 0 before handing it to receive.
double seconds_until(Clock::time_point when) { return std::chrono::duration<double>(when - Clock::now()).count(); }
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool in_range(std::uint32_t address, std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == network;
}

bool is_loopback(const std::string& dotted) {
    const auto address = ipv4_value(dotted);
    return address && in_range(*address, 0x7f000000, 8);
}

// The same for every run on this address and port: a run that follows a
// killed one may renew or delete the mapping it left, which a PCP server
// allows only under the nonce that made it.
PcpNonce mapping_nonce(const std::string& client, int internal_port) {
    // The hashed text must stay the same between versions of the program, or a later run computes
    // another nonce and can neither renew nor recognise a mapping made under this one.
    const std::string digest = platform::sha1("qfdl port mapping " + client + ":" + std::to_string(internal_port));
    PcpNonce nonce{};
    std::copy_n(digest.begin(), nonce.size(), nonce.begin());
    return nonce;
}

// Whether a router's description of a mapping names `nonce` in hexadecimal,
// byte by byte or (as miniupnpd writes it) as three little-endian words.
bool names_nonce(const std::string& description, const PcpNonce& nonce) {
    static const char digits[] = "0123456789abcdef";
    std::string bytes, words;
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        const unsigned char byte = nonce[i];
        // Mirrors the index within its group of four: 0, 1, 2, 3 become 3, 2, 1, 0, and 5 becomes
        // 6. Nonce bytes 01 02 03 04 thus give "04030201" in `words`. The nonce's size must be a
        // multiple of four.
        const unsigned char word_byte = nonce[i - i % 4 + 3 - i % 4];
        bytes += {digits[byte >> 4], digits[byte & 0xf]};
        words += {digits[word_byte >> 4], digits[word_byte & 0xf]};
    }
    return description.find(bytes) != std::string::npos || description.find(words) != std::string::npos;
}

std::mt19937& random_source() {
    thread_local std::mt19937 source{std::random_device{}()};
    return source;
}

std::optional<int> port_value(const std::string& text) {
    // At most five digits and nothing else get through, so stoi can neither throw nor overflow.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

PortMapSettings PortMapSettings::from(const Config& config) {
    PortMapSettings settings;
    settings.enabled = option_int(config, "port_mapping") != 0;
    return settings;
}

// Private ranges (10/8, 172.16/12, 192.168/16), the shared range of carrier NAT (100.64/10) and
// link-local addresses (169.254/16). Text that is no IPv4 address gives false.
bool is_behind_nat(const std::string& dotted_address) {
    const auto address = ipv4_value(dotted_address);
    if (!address) return false;
    return in_range(*address, 0x0a000000, 8) || in_range(*address, 0xac100000, 12) ||
           in_range(*address, 0xc0a80000, 16) || in_range(*address, 0x64400000, 10) ||
           in_range(*address, 0xa9fe0000, 16);
}

// Half the lease leaves time before it ends: 7200 s renews after 3600 s, and 50 s after 30 s
// because of the lower bound. A lifetime of 0 is a permanent mapping, and -1 tells run that no
// renewal is due.
double renew_after(std::uint32_t lifetime) {
    if (lifetime == 0) return -1;
    return std::max(30.0, lifetime / 2.0);
}

PortMapper::PortMapper(int internal_port, std::unique_ptr<RouterLink> link, Report report, Timing timing)
    : internal_port_(internal_port), link_(std::move(link)), report_(std::move(report)), timing_(timing) {
    // Started in the body, when every member is initialised, because run uses them at once.
    // report_ is called on this thread, not on the caller's.
    thread_ = std::thread([this] { run(); });
}

PortMapper::PortMapper(int internal_port, std::unique_ptr<RouterLink> link, Report report)
    : PortMapper(internal_port, std::move(link), std::move(report), Timing{}) {}

PortMapper::~PortMapper() {
    {
        // The flag is set under the mutex so that wait_or_stop cannot test it, find it clear and
        // then miss the notification before it sleeps.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Returns true when stopping, whether or not the time was up. The predicate also covers a stop
// that came before the wait and wakeups without cause.
bool PortMapper::wait_or_stop(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, after(std::max(seconds, 0.0)), [this] { return stopping(); });
    return stopping();
}

void PortMapper::run() {
    std::optional<Held> held;
    while (!stopping()) {
        PortMapping outcome;
        held = discover(outcome);
        if (stopping()) break;
        report_(outcome);
        // Nothing is mapped on a public address, so there is nothing to renew or remove and the
        // thread ends.
        if (outcome.reach == Reachability::public_address) return;
        // Done after the report, so that searching the router's table does not delay the news of
        // the mapping.
        if (held) remove_stale(*held);
        if (!held) {
            if (wait_or_stop(timing_.retry)) return;
            continue;
        }
        // Keep it alive until stopped; a renewal the router refuses starts over.
        while (true) {
            const double wait = renew_after(held->lease);
            // A permanent mapping waits 1e9 seconds, about 31 years, in effect until stopped. A
            // much larger number would overflow a clock that counts nanoseconds in 64 bits.
            if (wait_or_stop(wait < 0 ? 1e9 : wait)) break;
            if (renew(*held)) continue;
            report_(PortMapping{Reachability::not_reachable, 0, {}, held->mapping.method});
            held.reset();
            if (wait_or_stop(kRetryAfterFailedRenew)) return;
            break;
        }
    }
    if (held) remove(*held);
}

std::optional<PortMapper::Held> PortMapper::discover(PortMapping& outcome) {
    outcome = PortMapping{Reachability::not_reachable, 0, {}, {}};
    const std::optional<std::string> gateway = link_->default_gateway();
    // Without a known gateway, the address used towards the SSDP group stands in, so UPnP can
    // still be tried.
    const std::optional<std::string> local = link_->local_address_towards(gateway ? *gateway : kSsdpGroup);
    if (!local || is_loopback(*local)) return std::nullopt;
    if (!is_behind_nat(*local)) {
        outcome.reach = Reachability::public_address;
        return std::nullopt;
    }
    // The searches go out before the gateway is asked, and both kinds of answer come in through
    // the one receive loop below. A datagram from the gateway's address and PMP port is a PCP or
    // NAT-PMP answer; the rest are tried as SSDP.
    for (const std::string& target : ssdp_search_targets())
        link_->send(kSsdpGroup, kSsdpPort, ssdp_search(target), *local);

    const PcpNonce nonce = mapping_nonce(*local, internal_port_);
    bool natpmp = false;
    bool gateway_done = !gateway;
    int sends = 0;
    auto next_send = Clock::now();
    const auto deadline = after(timing_.discovery);
    std::vector<std::string> tried_locations;
    while (!stopping() && Clock::now() < deadline) {
        if (!gateway_done && Clock::now() >= next_send) {
            // Reached only after the fourth request had its 2 s, so a silent gateway is given up
            // after 0.25 + 0.5 + 1 + 2 = 3.75 s, while SSDP answers are still taken until the
            // deadline.
            if (sends == kMaxPmpSends) {
                gateway_done = true;
            } else {
                const std::string request =
                    natpmp ? natpmp_map_request(internal_port_, internal_port_, timing_.lease)
                           : pcp_map_request(nonce, *local, internal_port_, internal_port_, timing_.lease);
                if (!link_->send(*gateway, kPmpPort, request, *local)) gateway_done = true;
                next_send = after(kFirstPmpWait * (1 << sends));
                ++sends;
            }
        }
        // A receive is not woken by the stop flag, so it lasts one slice at most before the loop
        // looks again.
        const auto datagram = link_->receive(std::min(kSlice, std::max(0.0, seconds_until(deadline))));
        if (!datagram) continue;
        if (gateway && datagram->address == *gateway && datagram->port == kPmpPort) {
            if (gateway_done) continue;
            const auto answer =
                natpmp ? parse_natpmp_map_answer(datagram->data) : parse_pcp_map_answer(datagram->data, nonce);
            if (!answer) continue;
            // The gateway does not know PCP. NAT-PMP starts at once with a fresh count, so that it
            // gets all four sends however many PCP used.
            if (answer->unsupported_version && !natpmp) {
                natpmp = true;
                sends = 0;
                next_send = Clock::now();
                continue;
            }
            if (answer->result != 0 || answer->internal_port != internal_port_ || answer->external_port == 0) {
                gateway_done = true;  // refused; UPnP may still answer
                continue;
            }
            Held held;
            held.mapping = PortMapping{Reachability::mapped, answer->external_port, answer->external_address,
                                       natpmp ? "NAT-PMP" : "PCP"};
            held.client = *local;
            // The lifetime the router granted, which may differ from the one asked for; renewals
            // are timed by it.
            held.lease = answer->lifetime;
            held.natpmp = natpmp;
            // A NAT-PMP mapping answer carries no external address, so it is asked for separately.
            // After half a second without a reply the mapping is used with its address left empty.
            // Other datagrams arriving meanwhile are dropped, SSDP answers among them.
            if (natpmp) {
                link_->send(*gateway, kPmpPort, natpmp_address_request(), *local);
                const auto until = after(kFirstPmpWait * 2);
                while (!stopping() && Clock::now() < until) {
                    const auto reply = link_->receive(std::min(kSlice, std::max(0.0, seconds_until(until))));
                    if (!reply || reply->address != *gateway || reply->port != kPmpPort) continue;
                    if (auto address = parse_natpmp_address_answer(reply->data)) {
                        held.mapping.external_address = std::move(*address);
                        break;
                    }
                }
            }
            outcome = held.mapping;
            return held;
        }
        const auto location = parse_ssdp_answer(datagram->data, datagram->address);
        if (!location) continue;
        // The first location is remembered even if mapping over it fails or the gateway's protocol
        // wins, because remove_stale needs a way to the router's table.
        if (!igd_location_) igd_location_ = location;
        const std::string key = location->host + ":" + std::to_string(location->port) + location->path;
        // A router may answer each search target with the same location; it is tried once. At most
        // eight different locations are tried, which bounds the time that many answering devices
        // can take.
        if (std::find(tried_locations.begin(), tried_locations.end(), key) != tried_locations.end()) continue;
        if (tried_locations.size() >= 8) continue;
        tried_locations.push_back(key);
        if (auto held = map_with_upnp(*location, *local)) {
            outcome = held->mapping;
            return held;
        }
    }
    return std::nullopt;
}

std::optional<std::string> PortMapper::fetch(const HttpUrl& url, const std::string& request, std::size_t max_bytes,
                                             double timeout, const std::function<bool()>& cancelled) {
    return link_->http(
        url.host, url.port, request, max_bytes, timeout,
        [](std::string_view raw) { return parse_http_answer(raw, false).has_value(); }, cancelled);
}

// An empty result means no usable answer came at all. A refusal by the router is a result with
// `ok` false and its error_code, which map_with_upnp uses to choose its next attempt. The values
// come in the order of `wanted`.
std::optional<SoapAnswer> PortMapper::call(const ControlPoint& service, const char* action,
                                           const std::vector<std::pair<std::string, std::string>>& arguments,
                                           const std::vector<std::string>& wanted, double timeout,
                                           const std::function<bool()>& cancelled) {
    const auto raw = fetch(service.control, soap_request(service, action, arguments), kMaxSoapAnswerBytes + 4096,
                           timeout, cancelled);
    if (!raw) return std::nullopt;
    // The HTTP status is left to parse_soap_answer: UPnP sends its error codes in the body of a
    // 500 answer, so insisting on 200 here would lose them.
    const auto answer = parse_http_answer(*raw, true);
    if (!answer) return std::nullopt;
    return parse_soap_answer(*answer, wanted);
}

std::optional<PortMapper::Held> PortMapper::map_with_upnp(const HttpUrl& location, const std::string& local) {
    const auto cancelled = [this] { return stopping(); };
    const auto raw = fetch(location, http_get(location), kMaxDescriptionBytes + 4096, timing_.exchange, cancelled);
    if (!raw) return std::nullopt;
    const auto description = parse_http_answer(*raw, true);
    if (!description || description->status != 200) return std::nullopt;
    auto service = parse_device_description(description->body, location);
    if (!service) return std::nullopt;
    // On a machine with several interfaces, the one facing the control host may have another
    // address than discovery used, and the mapping must point to it.
    const std::string client = link_->local_address_towards(service->control.host).value_or(local);
    const std::string internal = std::to_string(internal_port_);

    // A mapping an earlier run of ours left (same client and port) is taken up again.
    int external = internal_port_;
    for (int index = 0; index < kMaxTableEntries && !stopping(); ++index) {
        const auto entry = call(
            *service, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}},
            {"NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient"}, timing_.exchange, cancelled);
        // The table has no length to ask for; the router returns an error for the first index past
        // its end.
        if (!entry || !entry->ok) break;
        const auto port = port_value(entry->values[0]);
        if (port && entry->values[1] == "TCP" && entry->values[2] == internal && entry->values[3] == client) {
            external = *port;
            break;
        }
    }

    std::uint32_t lease = timing_.lease;
    bool mapped = false;
    // Five rounds at most: one more than the port attempts, because the change to a permanent
    // lease takes a round without trying another port.
    for (int attempt = 0; attempt < kMaxPortAttempts + 1 && !stopping(); ++attempt) {
        const auto added = call(*service, "AddPortMapping",
                                {{"NewRemoteHost", ""},
                                 {"NewExternalPort", std::to_string(external)},
                                 {"NewProtocol", "TCP"},
                                 {"NewInternalPort", internal},
                                 {"NewInternalClient", client},
                                 {"NewEnabled", "1"},
                                 {"NewPortMappingDescription", kDescription},
                                 {"NewLeaseDuration", std::to_string(lease)}},
                                {}, timing_.exchange, cancelled);
        if (!added) return std::nullopt;
        if (added->ok) {
            mapped = true;
            break;
        }
        // The test of `lease` allows this change once. The same error for a lease that is already
        // 0 ends in the last branch and gives up.
        if (added->error_code == kOnlyPermanentLeasesSupported && lease != 0) {
            lease = 0;
        } else if (added->error_code == kConflictInMappingEntry) {
            // Ports below 1024 are left out; a second conflict simply draws again.
            external = std::uniform_int_distribution<int>(1024, 65535)(random_source());
        } else {
            return std::nullopt;
        }
    }
    if (!mapped) return std::nullopt;

    Held held;
    held.mapping = PortMapping{Reachability::mapped, external, {}, "UPnP"};
    held.client = client;
    held.lease = lease;
    // parse_http_url serves as a check that the text can stand as a host. An answer that fails it
    // leaves the address empty but keeps the mapping.
    if (const auto address =
            call(*service, "GetExternalIPAddress", {}, {"NewExternalIPAddress"}, timing_.exchange, cancelled);
        address && address->ok && parse_http_url("http://" + address->values[0]))
        held.mapping.external_address = address->values[0];
    held.upnp = std::move(service);
    return held;
}

// A killed run of ours deleted nothing, and the next run listens on another
// port: its mappings are found in the router's table by our address, our
// description (or, for one made over PCP, our nonce for its port, which the
// router names it by) and a port that nothing here listens on any more.
void PortMapper::remove_stale(const Held& held) {
    // Unset when the gateway answered before any SSDP reply was read. The search is repeated here
    // for up to 1 s.
    if (!igd_location_) {
        for (const std::string& target : ssdp_search_targets())
            link_->send(kSsdpGroup, kSsdpPort, ssdp_search(target), held.client);
        const auto until = after(kFirstPmpWait * 4);
        while (!igd_location_ && !stopping() && Clock::now() < until) {
            const auto datagram = link_->receive(std::min(kSlice, std::max(0.0, seconds_until(until))));
            if (datagram) igd_location_ = parse_ssdp_answer(datagram->data, datagram->address);
        }
        if (!igd_location_) return;
    }
    const auto cancelled = [this] { return stopping(); };
    auto service = held.upnp;
    // A mapping made over PCP or NAT-PMP has no UPnP service, so the description is fetched to
    // reach the table.
    if (!service) {
        const auto raw =
            fetch(*igd_location_, http_get(*igd_location_), kMaxDescriptionBytes + 4096, timing_.exchange, cancelled);
        const auto description = raw ? parse_http_answer(*raw, true) : std::nullopt;
        if (!description || description->status != 200) return;
        service = parse_device_description(description->body, *igd_location_);
        if (!service) return;
    }
    // `index` is the place in the table, `asked` the number of requests. Deleting entry 2 moves
    // entry 3 to its place, so `index` stays, while `asked` still bounds the loop at 64.
    int index = 0;
    for (int asked = 0; asked < kMaxTableEntries && !stopping(); ++asked) {
        const auto entry = call(
            *service, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}},
            {"NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient", "NewPortMappingDescription"},
            timing_.exchange, cancelled);
        if (!entry || !entry->ok) return;
        const auto external = port_value(entry->values[0]);
        const auto internal = port_value(entry->values[2]);
        // The port in use now is excluded, or the mapping just made would be deleted. The nonce is
        // computed for the entry's own internal port, since that is what the run that made it
        // used.
        const bool ours =
            entry->values[1] == "TCP" && entry->values[3] == held.client && internal && *internal != internal_port_ &&
            (entry->values[4] == kDescription || names_nonce(entry->values[4], mapping_nonce(held.client, *internal)));
        // port_in_use is asked last, for our own entries alone: a port something still listens on
        // may belong to another running copy, whose mapping must stay.
        if (!external || !ours || link_->port_in_use(*internal)) {
            ++index;
            continue;
        }
        const auto removed =
            call(*service, "DeletePortMapping",
                 {{"NewRemoteHost", ""}, {"NewExternalPort", entry->values[0]}, {"NewProtocol", "TCP"}}, {},
                 timing_.exchange, cancelled);
        if (!removed || !removed->ok) ++index;  // the table did not shrink
    }
}

// Returns the gateway's answer even when it is a refusal, so callers check `result`; empty means
// that sending failed or no answer came within `budget`. `natpmp` is changed for the caller when
// the gateway does not know PCP. The stop flag is not looked at, because remove calls this after
// it is set.
std::optional<PmpAnswer> PortMapper::ask_gateway(const std::string& gateway, const std::string& client, bool& natpmp,
                                                 std::uint32_t lifetime, int external_port, double budget) {
    const PcpNonce nonce = mapping_nonce(client, internal_port_);
    const auto deadline = after(budget);
    for (int sends = 0; sends < kMaxPmpSends && Clock::now() < deadline; ++sends) {
        const std::string request = natpmp ? natpmp_map_request(internal_port_, external_port, lifetime)
                                           : pcp_map_request(nonce, client, internal_port_, external_port, lifetime);
        if (!link_->send(gateway, kPmpPort, request, client)) return std::nullopt;
        const auto until = std::min(deadline, after(kFirstPmpWait * (1 << sends)));
        while (Clock::now() < until) {
            const auto datagram = link_->receive(std::max(0.0, seconds_until(until)));
            if (!datagram || datagram->address != gateway || datagram->port != kPmpPort) continue;
            const auto answer =
                natpmp ? parse_natpmp_map_answer(datagram->data) : parse_pcp_map_answer(datagram->data, nonce);
            if (!answer) continue;
            if (answer->unsupported_version && !natpmp) {
                natpmp = true;
                // Leaves the receive loop so that the next round sends NAT-PMP at once. Unlike in
                // discover the count goes on: a change after the first request leaves three sends.
                break;
            }
            return answer;
        }
    }
    return std::nullopt;
}

bool PortMapper::renew(Held& held) {
    if (held.upnp) {
        // Adding the same mapping again extends its lease, so the external port must be the one
        // held.
        const auto added = call(*held.upnp, "AddPortMapping",
                                {{"NewRemoteHost", ""},
                                 {"NewExternalPort", std::to_string(held.mapping.external_port)},
                                 {"NewProtocol", "TCP"},
                                 {"NewInternalPort", std::to_string(internal_port_)},
                                 {"NewInternalClient", held.client},
                                 {"NewEnabled", "1"},
                                 {"NewPortMappingDescription", kDescription},
                                 {"NewLeaseDuration", std::to_string(held.lease)}},
                                {}, timing_.exchange, [this] { return stopping(); });
        return added && added->ok;
    }
    const auto gateway = link_->default_gateway();
    if (!gateway) return false;
    const auto answer = ask_gateway(*gateway, held.client, held.natpmp, timing_.lease, held.mapping.external_port,
                                    timing_.exchange * 2);
    // Another external port counts as failure, because the one reported would no longer lead here;
    // run then reports the loss and discovers anew.
    if (!answer || answer->result != 0 || answer->external_port != held.mapping.external_port) return false;
    held.lease = answer->lifetime;
    return true;
}

void PortMapper::remove(const Held& held) {
    const auto deadline = after(timing_.stop_budget);
    // The stop flag is already set at this point, so cancelling on it as elsewhere would end the
    // request at once; the deadline takes its place. The destructor waits for this, hence the
    // small budget, and a failure is not retried.
    const auto out_of_time = [deadline] { return Clock::now() >= deadline; };
    if (held.upnp) {
        call(*held.upnp, "DeletePortMapping",
             {{"NewRemoteHost", ""},
              {"NewExternalPort", std::to_string(held.mapping.external_port)},
              {"NewProtocol", "TCP"}},
             {}, timing_.stop_budget, out_of_time);
        return;
    }
    const auto gateway = link_->default_gateway();
    if (!gateway) return;
    bool natpmp = held.natpmp;
    // A lifetime of 0 deletes; NAT-PMP and PCP want no suggested port then.
    ask_gateway(*gateway, held.client, natpmp, 0, 0, timing_.stop_budget);
}

}  // namespace qfdl::portmap
