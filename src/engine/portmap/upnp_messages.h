#pragma once
// The UPnP IGD messages of port mapping as pure functions: the SSDP search
// and its answers, HTTP answers, the router's device description and the
// SOAP calls on its WAN connection service. Every parser takes untrusted
// bytes, bounds what it keeps, and answers nothing for anything malformed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfdl::portmap {

inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr int kSsdpPort = 1900;
// Limits on what a router may hand us.
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr std::size_t kMaxSoapAnswerBytes = 16 * 1024;
inline constexpr std::size_t kMaxUrlLength = 512;
inline constexpr std::size_t kMaxValueLength = 256;

// An http:// URL whose host is a dotted IPv4 address (routers give no names).
struct HttpUrl {
    std::string host;
    int port = 80;
    std::string path = "/";  // starts with '/'
};
std::optional<HttpUrl> parse_http_url(std::string_view url);

// The M-SEARCH datagram for one search target.
std::string ssdp_search(std::string_view search_target);
// The search targets we ask for: both IGD versions.
std::vector<std::string> ssdp_search_targets();

// The description URL of an Internet gateway device from an SSDP answer, when
// the answer is a 200 OK naming an IGD or WAN connection service and its
// location is served by the address that sent the answer.
std::optional<HttpUrl> parse_ssdp_answer(std::string_view datagram, std::string_view sender_address);

struct HttpAnswer {
    int status = 0;
    std::string body;
};
// A complete HTTP/1.x answer: the body ends at Content-Length, at the last
// chunk, or (when `at_end`, the connection closed) at the end of the bytes.
// Nothing while incomplete or when malformed.
std::optional<HttpAnswer> parse_http_answer(std::string_view raw, bool at_end);

// The WAN connection service of a router: where to send SOAP calls, and its
// type (urn:schemas-upnp-org:service:WANIPConnection:1 or the like).
struct ControlPoint {
    HttpUrl control;
    std::string service_type;
};
// The WANIPConnection (preferred) or WANPPPConnection service of a device
// description fetched from `location`; its control URL must stay on the
// location's host.
std::optional<ControlPoint> parse_device_description(std::string_view xml, const HttpUrl& location);

// A GET request for a description.
std::string http_get(const HttpUrl& url);
// A SOAP request calling `action` with the arguments in order; values are
// escaped for XML.
std::string soap_request(const ControlPoint& service, std::string_view action,
                         const std::vector<std::pair<std::string, std::string>>& arguments);

// A SOAP answer: success with the values asked for (absent ones empty), or a
// fault with the UPnP error code (0 when the fault carried none).
struct SoapAnswer {
    bool ok = false;
    int error_code = 0;
    std::vector<std::string> values;
};
std::optional<SoapAnswer> parse_soap_answer(const HttpAnswer& answer, const std::vector<std::string>& wanted);

// UPnP error codes the mapper acts on.
inline constexpr int kSpecifiedArrayIndexInvalid = 713;
inline constexpr int kNoSuchEntryInArray = 714;
inline constexpr int kConflictInMappingEntry = 718;
inline constexpr int kOnlyPermanentLeasesSupported = 725;

}  // namespace qfdl::portmap
