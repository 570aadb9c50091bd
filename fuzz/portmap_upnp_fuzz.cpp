// What the router's web server answers: the HTTP answer, read as a device
// description and as a SOAP answer. Accepted control URLs stay on the
// router; kept values are bounded.
#include "engine/portmap/upnp_messages.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = fuzz::bytes_of(data, size);
    const auto answer = portmap::parse_http_answer(raw, true);
    if (!answer) return 0;
    fuzz::require(answer->status >= 100 && answer->status <= 599, "a status in range");
    fuzz::require(answer->body.size() <= raw.size(), "the body comes from the answer");
    const portmap::HttpUrl location{"192.168.1.1", 5000, "/desc/root.xml"};
    if (const auto point = portmap::parse_device_description(answer->body, location)) {
        fuzz::require(point->control.host == location.host, "the control URL stays on the router");
        fuzz::require(!point->control.path.empty() && point->control.path.front() == '/', "an absolute path");
    }
    if (const auto soap = portmap::parse_soap_answer(*answer, {"NewExternalIPAddress", "NewExternalPort"})) {
        fuzz::require(!soap->ok || soap->values.size() == 2, "one value per name asked");
        for (const auto& value : soap->values)
            fuzz::require(value.size() <= portmap::kMaxValueLength, "bounded values");
    }
    return 0;
}
