/*
 * Builds the text of UPnP requests and picks the answers apart, doing no I/O and keeping no state
 * between calls. Discovery goes from ssdp_search through parse_ssdp_answer to a description URL.
 * http_get asks for that description, parse_http_answer unwraps it and parse_device_description
 * reduces it to a ControlPoint, which soap_request and parse_soap_answer then work with. The
 * parsing helpers mostly pass views into the caller's buffer, while the exported parsers return
 * strings of their own. XML is scanned for tags by name, not turned into a tree.
 */
#include "engine/portmap/upnp_messages.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qfdl::portmap {
namespace {

// std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
// become, hence the cast first.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

bool contains_nocase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return lower(x) == lower(y); }) != text.end();
}

std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The whole text must be the number: "80" gives 80, while " 80", "+80", "80x" and an empty text
// give nothing, and so does a value too large for the type. Signed types accept a minus sign, so a
// caller that needs a range checks it.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool is_dotted_ipv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // The part is one to three digits by now, so it always parses and the dereference holds.
        if (*parse_number<int>(part) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        // After a trailing dot the remaining text is empty, and the next round refuses it as an
        // empty part: "1.2.3." fails before the count matters.
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Splits an HTTP head into lines; calls `take(name, value)` per header line
// and answers the first line, or nothing when a line is not a header.
template <typename Take>
std::optional<std::string_view> for_each_header(std::string_view head, Take take) {
    const std::size_t first_end = head.find('\n');
    const std::string_view first = trim(head.substr(0, first_end));
    if (first_end == std::string_view::npos) return first;
    std::string_view rest = head.substr(first_end + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Blank lines are skipped rather than ending the walk, because an SSDP datagram comes in
        // whole, with the blank line that closes it.
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        // `take` may already have run for earlier lines, so callers look at the result before
        // using what they collected.
        if (colon == std::string_view::npos) return std::nullopt;
        take(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return first;
}

// "HTTP/1.x NNN ..." to NNN.
std::optional<int> status_of(std::string_view status_line) {
    // In "HTTP/1.1 200 OK" the spaces sit at 8 and 12 and the code at 9 to 11. The size test comes
    // before the indexing; "HTTP/1.1 200" without a reason is exactly 12 long and passes.
    if (!starts_nocase(status_line, "HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' '))
        return std::nullopt;
    const auto code = parse_number<int>(status_line.substr(9, 3));
    if (!code || *code < 100 || *code > 599) return std::nullopt;
    return code;
}

// The text of the first element named `name` (any namespace prefix) at or
// after `from`, and where its closing tag ends; nothing when absent.
struct Element {
    std::string_view text;
    std::size_t end = 0;
};
// Looks at one tag after another at any depth, so `name` need not be a direct child. Passing the
// returned `end` back as `from` continues behind the element found. Names compare with case.
std::optional<Element> find_element(std::string_view xml, std::string_view name, std::size_t from = 0) {
    while (true) {
        const std::size_t open = xml.find('<', from);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = xml.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view tag = xml.substr(open + 1, close - open - 1);
        from = close + 1;
        // Cuts off attributes. A closing tag begins with the slash, so its name becomes empty here
        // and does not match.
        tag = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        if (const std::size_t colon = tag.find(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
        // A self-closing element has no text and counts as absent; the search goes on to a later
        // one.
        if (tag != name || xml[close - 1] == '/') continue;
        // The closing tag: "</" then the same name, perhaps prefixed.
        std::size_t search = from;
        // Closing tags with other names are stepped over, so the text of an outer element keeps
        // its children's markup, ready for another find_element.
        while (true) {
            const std::size_t end_open = xml.find("</", search);
            if (end_open == std::string_view::npos) return std::nullopt;
            const std::size_t end_close = xml.find('>', end_open);
            if (end_close == std::string_view::npos) return std::nullopt;
            std::string_view end_tag = trim(xml.substr(end_open + 2, end_close - end_open - 2));
            if (const std::size_t colon = end_tag.find(':'); colon != std::string_view::npos)
                end_tag.remove_prefix(colon + 1);
            if (end_tag == name) return Element{xml.substr(from, end_open - from), end_close + 1};
            search = end_close + 1;
        }
    }
}

// The five predefined entities and numeric ones below 128; anything else
// is kept as written.
std::string xml_unescape(std::string_view text) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // Output is never scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    // Stops on the entity's last byte, since the loop's own increment steps past
                    // it: for "&lt;" this adds 3.
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (!replaced && text.substr(i, 2) == "&#") {
                const std::size_t semi = text.find(';', i);
                // For "&#65;" the semicolon is 4 bytes on and the digits between give 'A'. The
                // limit keeps a stray "&#" from pairing with a semicolon far away; hexadecimal
                // forms such as "&#x41;" fail the decimal parse and stay as written.
                if (semi != std::string_view::npos && semi - i <= 6) {
                    const auto code = parse_number<int>(text.substr(i + 2, semi - i - 2));
                    if (code && *code > 0 && *code < 128) {
                        out += static_cast<char>(*code);
                        i = semi;
                        replaced = true;
                    }
                }
            }
        }
        if (!replaced) out += text[i];
    }
    return out;
}

// Quotes are escaped too, because soap_request puts the result inside an attribute as well as
// between tags.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string host_header(const HttpUrl& url) { return url.host + ":" + std::to_string(url.port); }

// A control URL as the description writes it: absolute, absolute path, or
// relative to the base's folder.
std::optional<HttpUrl> resolve_url(std::string_view reference, const HttpUrl& base) {
    if (reference.size() > kMaxUrlLength) return std::nullopt;
    if (starts_nocase(reference, "http://")) return parse_http_url(reference);
    if (reference.find(':') != std::string_view::npos && reference.find(':') < reference.find('/'))
        return std::nullopt;  // another scheme
    HttpUrl resolved = base;
    if (!reference.empty() && reference.front() == '/') {
        resolved.path = std::string(reference);
    } else {
        // Keeps the base path up to and including its last slash: "/desc/root.xml" with "ctl/ip"
        // gives "/desc/ctl/ip".
        resolved.path = base.path.substr(0, base.path.rfind('/') + 1) + std::string(reference);
    }
    return resolved;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    if (url.size() > kMaxUrlLength || !starts_nocase(url, "http://")) return std::nullopt;
    url.remove_prefix(7);
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    HttpUrl parsed;
    parsed.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        const auto port = parse_number<int>(authority.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        parsed.port = *port;
        authority = authority.substr(0, colon);
    }
    if (!is_dotted_ipv4(authority)) return std::nullopt;
    // The path goes into the request line as it stands, where a space or a line break would end it
    // early.
    if (std::any_of(parsed.path.begin(), parsed.path.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return std::nullopt;
    parsed.host = std::string(authority);
    return parsed;
}

// MX asks devices to spread their answers over at most that many seconds. The quotes around
// ssdp:discover belong to the protocol, and the empty line ends the request.
std::string ssdp_search(std::string_view search_target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) +
           "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + std::string(search_target) + "\r\n\r\n";
}

std::vector<std::string> ssdp_search_targets() {
    return {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
            "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
}

std::optional<HttpUrl> parse_ssdp_answer(std::string_view datagram, std::string_view sender_address) {
    std::optional<std::string_view> location, target;
    // Headers may come in any order; of a repeated one the last value counts.
    const auto first = for_each_header(datagram, [&](std::string_view name, std::string_view value) {
        if (equal_nocase(name, "LOCATION")) location = value;
        if (equal_nocase(name, "ST")) target = value;
    });
    if (!first || status_of(*first) != 200 || !location || !target) return std::nullopt;
    if (!contains_nocase(*target, "InternetGatewayDevice") && !contains_nocase(*target, "WANIPConnection") &&
        !contains_nocase(*target, "WANPPPConnection"))
        return std::nullopt;
    // The hosts are compared as text, so `sender_address` has to be the bare dotted form without a
    // port.
    auto url = parse_http_url(*location);
    // Another host on the LAN must not send us to fetch from a third one.
    if (!url || url->host != sender_address) return std::nullopt;
    return url;
}

// Each call starts from the first byte and leaves `raw` alone, so a caller can try again with the
// longer buffer as bytes arrive. Incomplete and malformed answers look the same to it.
std::optional<HttpAnswer> parse_http_answer(std::string_view raw, bool at_end) {
    std::size_t head_end = raw.find("\r\n\r\n");
    // When the search failed this sum wraps around, but it is then replaced below before its first
    // use.
    std::size_t body_start = head_end + 4;
    if (head_end == std::string_view::npos) {
        head_end = raw.find("\n\n");
        if (head_end == std::string_view::npos) return std::nullopt;
        body_start = head_end + 2;
    }
    std::optional<std::string_view> length_text;
    bool chunked = false;
    const auto first = for_each_header(raw.substr(0, head_end), [&](std::string_view name, std::string_view value) {
        if (equal_nocase(name, "Content-Length")) length_text = value;
        if (equal_nocase(name, "Transfer-Encoding") && contains_nocase(value, "chunked")) chunked = true;
    });
    if (!first) return std::nullopt;
    const auto status = status_of(*first);
    if (!status) return std::nullopt;
    std::string_view body = raw.substr(body_start);
    HttpAnswer answer;
    answer.status = *status;
    // Chunked coding is tested first because HTTP/1.1 lets it override a Content-Length.
    if (chunked) {
        // Each round takes a hexadecimal size line, that many bytes and a line ending.
        // "5\r\nhello\r\n0\r\n" appends "hello" and ends at the zero; trailers behind it are not
        // waited for.
        while (true) {
            const std::size_t line_end = body.find('\n');
            if (line_end == std::string_view::npos) return std::nullopt;
            std::string_view size_text = trim(body.substr(0, line_end));
            // Drops chunk extensions, which follow a semicolon.
            size_text = size_text.substr(0, size_text.find(';'));
            const auto size = parse_number<std::size_t>(size_text, 16);
            // A chunk larger than everything received cannot be complete. This also keeps the
            // addition below from overflowing.
            if (!size || *size > raw.size()) return std::nullopt;
            body.remove_prefix(line_end + 1);
            if (*size == 0) return answer;
            // The extra byte is the least a line ending takes. If only its "\r" has arrived, the
            // checks below answer nothing, as for any unfinished chunk.
            if (body.size() < *size + 1) return std::nullopt;
            answer.body.append(body.substr(0, *size));
            body.remove_prefix(*size);
            if (body.substr(0, 2) == "\r\n")
                body.remove_prefix(2);
            else if (body.substr(0, 1) == "\n")
                body.remove_prefix(1);
            else
                return std::nullopt;
        }
    }
    if (length_text) {
        const auto length = parse_number<std::size_t>(*length_text);
        // Bytes beyond the announced length are not an error; they are left out of the body.
        if (!length || body.size() < *length) return std::nullopt;
        answer.body = std::string(body.substr(0, *length));
        return answer;
    }
    // With neither chunks nor a length only the closed connection marks the end, so until then
    // more may follow.
    if (!at_end) return std::nullopt;
    answer.body = std::string(body);
    return answer;
}

std::optional<ControlPoint> parse_device_description(std::string_view xml, const HttpUrl& location) {
    if (xml.size() > kMaxDescriptionBytes) return std::nullopt;
    HttpUrl base = location;
    if (const auto url_base = find_element(xml, "URLBase")) {
        const auto parsed = parse_http_url(trim(url_base->text));
        // A URLBase that is malformed or names another host is ignored, and the location stays the
        // base.
        if (parsed && parsed->host == location.host) base = *parsed;
    }
    std::optional<ControlPoint> ppp;
    std::size_t from = 0;
    // Visits the services in document order, whichever nested device they belong to. "serviceList"
    // does not match, since find_element wants the whole name.
    while (true) {
        const auto service = find_element(xml, "service", from);
        if (!service) break;
        from = service->end;
        const auto type = find_element(service->text, "serviceType");
        const auto control = find_element(service->text, "controlURL");
        if (!type || !control) continue;
        const std::string_view type_text = trim(type->text);
        // The prefix stops after the colon, so any version of the service matches.
        const bool ip = starts_nocase(type_text, "urn:schemas-upnp-org:service:WANIPConnection:");
        const bool is_ppp = starts_nocase(type_text, "urn:schemas-upnp-org:service:WANPPPConnection:");
        if ((!ip && !is_ppp) || type_text.size() > kMaxValueLength) continue;
        // The unescaped string is a temporary that lives to the end of this statement; resolve_url
        // copies what it keeps.
        auto control_url = resolve_url(trim(xml_unescape(control->text)), base);
        // An absolute control URL can name any address, so the host is checked once more after
        // resolving.
        if (!control_url || control_url->host != location.host) continue;
        ControlPoint point{std::move(*control_url), std::string(type_text)};
        // An IP service ends the search at once. A PPP one is only remembered, the first of them,
        // because an IP service may still follow.
        if (ip) return point;
        if (!ppp) ppp = std::move(point);
    }
    return ppp;
}

// Asking the server to close lets parse_http_answer find the end of a body sent without a length.
std::string http_get(const HttpUrl& url) {
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + host_header(url) + "\r\nConnection: close\r\n\r\n";
}

std::string soap_request(const ControlPoint& service, std::string_view action,
                         const std::vector<std::pair<std::string, std::string>>& arguments) {
    // The body is built before the head, which has to state its size in bytes. The action and the
    // argument names go in unescaped, so they must be valid XML names.
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        std::string(action) + " xmlns:u=\"" + xml_escape(service.service_type) + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    body += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
    return "POST " + service.control.path + " HTTP/1.1\r\nHost: " + host_header(service.control) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service.service_type + "#" +
           std::string(action) + "\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::optional<SoapAnswer> parse_soap_answer(const HttpAnswer& answer, const std::vector<std::string>& wanted) {
    if (answer.body.size() > kMaxSoapAnswerBytes) return std::nullopt;
    const std::string_view body = answer.body;
    SoapAnswer parsed;
    if (answer.status == 200) {
        // Keeps a 200 page that is no SOAP envelope from passing as a success with empty values.
        if (!find_element(body, "Body")) return std::nullopt;
        parsed.ok = true;
        // Pushes one value per name, so values[i] belongs to wanted[i] even when an element is
        // absent.
        for (const std::string& name : wanted) {
            const auto element = find_element(body, name);
            // Trimming comes before unescaping, so white space written as an entity survives.
            std::string value = element ? xml_unescape(trim(element->text)) : std::string();
            if (value.size() > kMaxValueLength) return std::nullopt;
            parsed.values.push_back(std::move(value));
        }
        return parsed;
    }
    // Other statuses below 400, such as redirects, are neither a success nor a fault.
    if (answer.status < 400) return std::nullopt;
    if (const auto code = find_element(body, "errorCode")) {
        // `ok` stays false here. A 500 with "<errorCode>718</errorCode>" gives 718; text that is
        // no number gives 0.
        parsed.error_code = parse_number<int>(trim(code->text)).value_or(0);
    }
    return parsed;
}

}  // namespace qfdl::portmap
