/*
 * Checks the text side of UPnP port mapping in the order a client goes through it: the SSDP search
 * and its answer, the HTTP answer that carries the device description, the control point found in
 * that description, and the SOAP call and its result. Parsers return an empty optional for input
 * they refuse, so the tables pair each input with whether a value is expected and compare the
 * fields when there is one. The builders `description` and `service` supply the XML for the
 * description cases.
 */
#include "engine/portmap/upnp_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace qfdl::portmap {
namespace {

TEST(HttpUrl, ParsesOnlyHttpWithDottedHosts) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        std::string path;
    };
    // The scheme is matched without regard to case, and a URL with neither port nor path gets port
    // 80 and "/". Ports run from 1 to 65535 and each part of the address up to 255, so 0, 65536
    // and 256 mark the first values outside. The last URL is refused for its length of over 600
    // characters.
    const Case cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", 5000, "/rootDesc.xml"},
        {"HTTP://10.0.0.1", true, "10.0.0.1", 80, "/"},
        {"http://10.0.0.1:0/x", false, "", 0, ""},
        {"http://10.0.0.1:65536/x", false, "", 0, ""},
        {"http://router.lan/x", false, "", 0, ""},
        {"http://10.0.0.256/x", false, "", 0, ""},
        {"https://10.0.0.1/x", false, "", 0, ""},
        {"http://10.0.0.1/a b", false, "", 0, ""},
        {"http://10.0.0.1/" + std::string(600, 'a'), false, "", 0, ""},
    };
    for (const auto& c : cases) {
        const auto url = parse_http_url(c.url);
        // An assertion rather than an expectation, because the lines below read the optional: a
        // mismatch has to end the test before them.
        ASSERT_EQ(url.has_value(), c.ok) << c.url;
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

TEST(Ssdp, SearchAsksForOneTarget) {
    const std::string search = ssdp_search("urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    // rfind with position 0 can match at the very start alone, which makes this a prefix test.
    EXPECT_EQ(search.rfind("M-SEARCH * HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(search.find("\r\nMAN: \"ssdp:discover\"\r\n"), std::string::npos);
    // The double line end shows that ST is the last header and that the blank line closing the
    // request is there.
    EXPECT_NE(search.find("\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n"), std::string::npos);
}

TEST(Ssdp, AnswersOfGatewaysOnTheirOwnHost) {
    // The address the answer is taken to come from. A LOCATION on another host is refused, so an
    // answer cannot direct the client to a third machine.
    const std::string gateway = "192.168.1.1";
    struct Case {
        std::string datagram;
        bool ok;
    };
    // The second answer is accepted with bare \n line ends, lower-case header names and no space
    // after the colon. One line without a colon is enough to refuse an otherwise usable answer.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
         true},
        {"HTTP/1.1 200 OK\nst:urn:schemas-upnp-org:service:WANIPConnection:2\nlocation:http://192.168.1.1/d.xml\n\n",
         true},
        // another kind of device, another host, no location, an error status, not HTTP
        {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nLOCATION: "
         "http://192.168.1.1/d.xml\r\n\r\n",
         false},
        {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
         "http://192.168.1.7/d.xml\r\n\r\n",
         false},
        {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n", false},
        {"HTTP/1.1 404 Not Found\r\nST: InternetGatewayDevice\r\nLOCATION: http://192.168.1.1/d.xml\r\n\r\n", false},
        {"NOTIFY * HTTP/1.1\r\nNT: InternetGatewayDevice\r\nLOCATION: http://192.168.1.1/d.xml\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nST: InternetGatewayDevice\r\nbroken header line\r\nLOCATION: http://192.168.1.1/d.xml\r\n",
         false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto url = parse_ssdp_answer(c.datagram, gateway);
        EXPECT_EQ(url.has_value(), c.ok) << c.datagram;
    }
    EXPECT_EQ(parse_ssdp_answer(cases[0].datagram, gateway)->port, 5000);
}

TEST(HttpAnswer, BodyEndsWhereTheHeadSays) {
    struct Case {
        std::string raw;
        bool at_end;
        bool ok;
        int status;
        std::string body;
    };
    // With a Content-Length the body is cut there, so "hello and more" gives "hello", and a
    // shorter body is no answer even once the connection has ended. Without a length, the end of
    // the connection ends the body. In the chunked case 3 bytes "abc" and 2 bytes "de" join to
    // "abcde", and the extension after the semicolon is ignored. The chunk size of sixteen f
    // digits is the largest 64-bit number, which would wrap if added to a position.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", false, true, 200, "hello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, false, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, false, 0, ""},
        {"HTTP/1.0 500 Internal Server Error\r\n\r\nfault", true, true, 500, "fault"},
        {"HTTP/1.0 200 OK\r\n\r\nstill coming", false, false, 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", false, true, 200,
         "abcde"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, false, 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc\r\n0\r\n\r\n", true, false, 0,
         ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, false, 0, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", true, false, 0, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", true, false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto answer = parse_http_answer(c.raw, c.at_end);
        ASSERT_EQ(answer.has_value(), c.ok) << c.raw;
        if (!answer) continue;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
}

// Puts the services into a device nested below the root device, so the parser has to search deeper
// than the top level. `url_base` goes in as it is and must be a whole element or empty.
std::string description(const std::string& services, const std::string& url_base = "") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
           "<serviceList>" +
           services + "</serviceList></device></deviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
           "</controlURL><eventSubURL>/evt</eventSubURL></service>";
}

TEST(DeviceDescription, FindsTheWanConnectionService) {
    const HttpUrl location = *parse_http_url("http://192.168.1.1:5000/desc/root.xml");
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const std::string common = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
    struct Case {
        std::string xml;
        bool ok;
        std::string type;
        std::string path;
        int port;
    };
    // An IP connection is preferred to a PPP one even when listed later. The relative "ctl/ppp" is
    // resolved against /desc/root.xml and becomes /desc/ctl/ppp, blanks around a URL are dropped,
    // and a URLBase replaces the port of the location, 7000 instead of 5000.
    const Case cases[] = {
        {description(service(common, "/common") + service(ip1, "/ctl/IPConn")), true, ip1, "/ctl/IPConn", 5000},
        {description(service(ppp1, "/ppp") + service(ip1, "/ip")), true, ip1, "/ip", 5000},
        {description(service(ppp1, "ctl/ppp")), true, ppp1, "/desc/ctl/ppp", 5000},
        {description(service("urn:schemas-upnp-org:service:WANIPConnection:2", " http://192.168.1.1:6000/c2 ")), true,
         "urn:schemas-upnp-org:service:WANIPConnection:2", "/c2", 6000},
        {description(service(ip1, "/c"), "<URLBase>http://192.168.1.1:7000/</URLBase>"), true, ip1, "/c", 7000},
        // a control URL on another host, or of another scheme; no WAN service; broken XML
        {description(service(ip1, "http://10.9.9.9/c")), false, "", "", 0},
        {description(service(ip1, "ftp://192.168.1.1/c")), false, "", "", 0},
        {description(service(common, "/common")), false, "", "", 0},
        {"<root><service><serviceType>" + ip1 + "</serviceType><controlURL>/c", false, "", "", 0},
        {std::string(kMaxDescriptionBytes + 1, ' '), false, "", "", 0},
    };
    for (const auto& c : cases) {
        const auto point = parse_device_description(c.xml, location);
        // The cut keeps the failure message short for the case that is over the size limit.
        ASSERT_EQ(point.has_value(), c.ok) << c.xml.substr(0, 300);
        if (!point) continue;
        EXPECT_EQ(point->service_type, c.type);
        EXPECT_EQ(point->control.path, c.path);
        EXPECT_EQ(point->control.port, c.port);
        EXPECT_EQ(point->control.host, "192.168.1.1");
    }
}

TEST(Soap, RequestNamesTheActionAndEscapesValues) {
    const ControlPoint point{*parse_http_url("http://192.168.1.1:5000/ctl"),
                             "urn:schemas-upnp-org:service:WANIPConnection:1"};
    const std::string request = soap_request(point, "AddPortMapping", {{"NewPortMappingDescription", "a<b&c"}});
    EXPECT_EQ(request.rfind("POST /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\n", 0), 0u);
    EXPECT_NE(request.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""),
              std::string::npos);
    EXPECT_NE(request.find("<NewPortMappingDescription>a&lt;b&amp;c</NewPortMappingDescription>"), std::string::npos);
    // Skips the four bytes of the blank line, so that the header is compared with the exact number
    // of bytes after it.
    const std::size_t body = request.find("\r\n\r\n") + 4;
    EXPECT_NE(request.find("Content-Length: " + std::to_string(request.size() - body) + "\r\n"), std::string::npos);
}

TEST(Soap, AnswersAndFaults) {
    const std::string ok_body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress> 203.0.113.5 </NewExternalIPAddress>"
        "<NewOther>a&amp;b</NewOther></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
    const std::string fault_body =
        "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError><errorCode>718</errorCode>"
        "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></"
        "s:Envelope>";
    // Values come back in the order of this list, with an empty string for a name the answer
    // lacks.
    const std::vector<std::string> wanted = {"NewExternalIPAddress", "NewOther", "NewMissing"};

    const auto ok = parse_soap_answer({200, ok_body}, wanted);
    ASSERT_TRUE(ok && ok->ok);
    // Blanks around a value are trimmed and entities decoded, so "a&amp;b" reads "a&b".
    EXPECT_EQ(ok->values, (std::vector<std::string>{"203.0.113.5", "a&b", ""}));

    // A fault is still a parsed answer: the optional is filled, `ok` is false and the code comes
    // from the errorCode element.
    const auto fault = parse_soap_answer({500, fault_body}, wanted);
    ASSERT_TRUE(fault.has_value());
    EXPECT_FALSE(fault->ok);
    EXPECT_EQ(fault->error_code, kConflictInMappingEntry);

    // Status 500 counts as a fault even when the body is no XML; the code then stays 0.
    const auto bare = parse_soap_answer({500, "oops"}, wanted);
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->ok);
    EXPECT_EQ(bare->error_code, 0);

    EXPECT_FALSE(parse_soap_answer({200, "not soap"}, wanted).has_value());
    EXPECT_FALSE(parse_soap_answer({302, ok_body}, wanted).has_value());
    // One byte over the limit refuses the whole answer instead of shortening the value.
    const std::string long_value =
        "<s:Body><NewExternalIPAddress>" + std::string(kMaxValueLength + 1, '1') + "</NewExternalIPAddress></s:Body>";
    EXPECT_FALSE(parse_soap_answer({200, long_value}, wanted).has_value());
}

}  // namespace
}  // namespace qfdl::portmap
