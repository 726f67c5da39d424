/*
 * soap_client.h - a small SOAP client over raw loopback sockets for the
 * end-to-end tests: requests written byte for byte (so a test controls
 * every header, keep-alive and pipelining), replies read back by their
 * framing (Content-Length, chunked, or until the close), and just enough
 * XML reading to pick the text of an element by its local name; and
 * SoapApp, the demo application booted for such a test.
 *
 * Nothing here is shared between threads: each client thread owns its
 * SoapConnection.
 */
#ifndef VESK_TEST_SOAP_CLIENT_H
#define VESK_TEST_SOAP_CLIENT_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "demo_gateway.h"
#include "vnx_appdesc.h"

namespace vesk::test {

const char SOAP11_ENV[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char SOAP12_ENV[] = "http://www.w3.org/2003/05/soap-envelope";
const char SOAP11_ENC[] = "http://schemas.xmlsoap.org/soap/encoding/";

// A SOAP envelope of VERSION (1 or 2) around BODY (and HEADER, when not
// empty, as the content of a Header element).  ENVELOPE_ATTRS go on the
// Envelope element.
inline std::string soap_envelope(int version, const std::string &body, const std::string &header = "",
                                 const std::string &envelope_attrs = "")
{
    std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") +
                      (version == 2 ? SOAP12_ENV : SOAP11_ENV) +
                      "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"" +
                      envelope_attrs + ">";
    if (!header.empty())
        out += "<SOAP-ENV:Header>" + header + "</SOAP-ENV:Header>";
    return out + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// An HTTP/1.1 POST of a SOAP message of VERSION to PATH.  EXTRA: further
// header lines, each ending in CRLF.
inline std::string soap_post(const std::string &path, int version, const std::string &envelope, bool keep_alive,
                             const std::string &extra = "")
{
    std::string type = version == 2 ? "application/soap+xml; charset=utf-8"
                                    : "text/xml; charset=utf-8\r\nSOAPAction: \"\"";
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n" +
           (keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + extra +
           "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

// The demo's document/literal request of OP: the buffer wrapper holding
// CONTENT (already XML).
inline std::string demo_body(const std::string &op, const std::string &content)
{
    return "<m:" + op + " xmlns:m=\"urn:vesk:demo\"><m:inbuf>" + content + "</m:inbuf></m:" + op + ">";
}

// A POST of that request to the demo's document endpoint.
inline std::string demo_request(const std::string &op, const std::string &content, int version = 1,
                                bool keep_alive = true)
{
    return soap_post("/demo", version, soap_envelope(version, demo_body(op, content)), keep_alive);
}

inline std::string base64_encode(const std::string &bytes)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = (uint8_t)bytes[i] << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Decodes TEXT (blanks skipped, '=' ends the data); false on a character
// outside the alphabet.
inline bool base64_decode(const std::string &text, std::string *out)
{
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out += (char)((acc >> bits) & 0xFF);
        }
    }
    return true;
}

// The predefined entities and numeric character references of TEXT
// resolved (to UTF-8).
inline std::string xml_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (semi == std::string::npos) {
            out += text[i];
            continue;
        }
        std::string ent = text.substr(i + 1, semi - i - 1);
        uint32_t cp = 0;
        if (ent == "lt")
            cp = '<';
        else if (ent == "gt")
            cp = '>';
        else if (ent == "amp")
            cp = '&';
        else if (ent == "quot")
            cp = '"';
        else if (ent == "apos")
            cp = '\'';
        else if (ent.size() > 1 && ent[0] == '#')
            cp = (uint32_t)(ent[1] == 'x' ? strtoul(ent.c_str() + 2, nullptr, 16) : strtoul(ent.c_str() + 1, nullptr, 10));
        if (cp == 0) {
            out += text[i];
            continue;
        }
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | cp >> 6);
            out += (char)(0x80 | (cp & 63));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | cp >> 12);
            out += (char)(0x80 | ((cp >> 6) & 63));
            out += (char)(0x80 | (cp & 63));
        } else {
            out += (char)(0xF0 | cp >> 18);
            out += (char)(0x80 | ((cp >> 12) & 63));
            out += (char)(0x80 | ((cp >> 6) & 63));
            out += (char)(0x80 | (cp & 63));
        }
        i = semi;
    }
    return out;
}

// Where the start tag of the first element with local name LOCAL begins
// in XML at or after FROM (npos when there is none); *TAG_END is set past
// its '>', *EMPTY when it is an empty-element tag.
inline size_t xml_find_start(const std::string &xml, const std::string &local, size_t from, size_t *tag_end,
                             bool *empty)
{
    for (size_t p = xml.find('<', from); p != std::string::npos; p = xml.find('<', p + 1)) {
        if (p + 1 >= xml.size() || xml[p + 1] == '/' || xml[p + 1] == '?' || xml[p + 1] == '!')
            continue;
        size_t name_end = xml.find_first_of(" \t\r\n/>", p + 1);
        if (name_end == std::string::npos)
            return std::string::npos;
        std::string qname = xml.substr(p + 1, name_end - p - 1);
        size_t colon = qname.find(':');
        if ((colon == std::string::npos ? qname : qname.substr(colon + 1)) != local)
            continue;
        size_t gt = xml.find('>', name_end);
        if (gt == std::string::npos)
            return std::string::npos;
        *tag_end = gt + 1;
        *empty = xml[gt - 1] == '/';
        return p;
    }
    return std::string::npos;
}

// The raw content of the first element whose local name is LOCAL (a
// path "a/b" descends: b inside the first a), or "" with *FOUND false.
inline std::string xml_inner(const std::string &xml, const std::string &path, bool *found = nullptr)
{
    size_t begin = 0, end = xml.size();
    size_t start = 0;
    if (found)
        *found = false;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string local = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        size_t tag_end = 0;
        bool empty = false;
        size_t p = xml_find_start(xml, local, begin, &tag_end, &empty);
        if (p == std::string::npos || p >= end)
            return "";
        if (empty) {
            begin = end = tag_end;
        } else {
            // The matching end tag: nested elements of the same name are
            // counted so that the outer one ends at its own end tag.
            std::string qname = xml.substr(p + 1, xml.find_first_of(" \t\r\n/>", p + 1) - p - 1);
            int depth = 1;
            size_t q = tag_end;
            while (depth > 0) {
                size_t open = xml.find("<" + qname, q);
                size_t close = xml.find("</" + qname + ">", q);
                if (close == std::string::npos)
                    return "";
                if (open != std::string::npos && open < close &&
                    std::string(" \t\r\n/>").find(xml[open + 1 + qname.size()]) != std::string::npos) {
                    depth++;
                    q = open + 1;
                    continue;
                }
                depth--;
                q = close + qname.size() + 3;
                if (depth == 0) {
                    begin = tag_end;
                    end = close;
                }
            }
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (found)
        *found = true;
    return xml.substr(begin, end - begin);
}

// The text of the element at PATH with its references resolved.
inline std::string xml_text(const std::string &xml, const std::string &path, bool *found = nullptr)
{
    return xml_unescape(xml_inner(xml, path, found));
}

// The value of attribute ATTR (as written, prefix included) of the first
// element whose local name is LOCAL, "" when absent.
inline std::string xml_attr(const std::string &xml, const std::string &local, const std::string &attr)
{
    size_t tag_end = 0;
    bool empty = false;
    size_t p = xml_find_start(xml, local, 0, &tag_end, &empty);
    if (p == std::string::npos)
        return "";
    std::string tag = xml.substr(p, tag_end - p);
    for (size_t a = tag.find(attr + "=\""); a != std::string::npos; a = tag.find(attr + "=\"", a + 1)) {
        char before = tag[a - 1];
        if (before != ' ' && before != ':' && before != '\t' && before != '\n')
            continue;
        size_t v = a + attr.size() + 2;
        return tag.substr(v, tag.find('"', v) - v);
    }
    return "";
}

// One HTTP response as it arrived.
struct HttpReply {
    bool complete = false;     // a whole message was read
    int status = 0;
    std::string head;          // status line and header lines
    std::string body;
    bool closed = false;       // the server closed the connection after it
    // The value of header NAME (case-insensitive), "" when absent.
    std::string header(const char *name) const
    {
        size_t n = strlen(name);
        for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
            if (head.size() > p + 2 + n && strncasecmp(head.c_str() + p + 2, name, n) == 0 &&
                head[p + 2 + n] == ':') {
                size_t v = head.find_first_not_of(' ', p + 3 + n);
                size_t e = head.find("\r\n", v);
                return head.substr(v, e == std::string::npos ? std::string::npos : e - v);
            }
        }
        return "";
    }
    bool keeps_alive() const { return strcasecmp(header("Connection").c_str(), "close") != 0 && !closed; }
};

// A client connection to a loopback port.
class SoapConnection {
public:
    explicit SoapConnection(int port, int wait_ms = 60000) : wait_ms_(wait_ms)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SoapConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SoapConnection(const SoapConnection &) = delete;
    SoapConnection &operator=(const SoapConnection &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool peer_closed() const { return eof_; }

    bool send(const std::string &bytes)
    {
        size_t off = 0;
        while (fd_ >= 0 && off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return fd_ >= 0;
    }

    // The next response.  Its end is found by its framing; without one it
    // ends at the close.  The bound is a guard against a hang, never a
    // measure of speed.
    HttpReply read_reply()
    {
        HttpReply r;
        size_t head_end;
        while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return finish_partial(r);
        r.head = in_.substr(0, head_end + 2);
        r.status = r.head.size() > 12 ? atoi(r.head.c_str() + 9) : 0;
        size_t body = head_end + 4;
        std::string length = r.header("Content-Length");
        if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
            if (!read_chunked(body, &r))
                return finish_partial(r);
        } else if (!length.empty() || r.status == 100 || r.status == 204 || r.status == 304) {
            size_t n = length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
            while (in_.size() < body + n)
                if (!fill())
                    return finish_partial(r);
            r.body = in_.substr(body, n);
            in_.erase(0, body + n);
        } else {
            while (fill()) {
            }
            r.body = in_.substr(body);
            in_.clear();
            r.complete = eof_;
            r.closed = eof_;
            return r;
        }
        r.complete = true;
        if (!r.keeps_alive())
            r.closed = wait_close();
        return r;
    }

    // A request and its response.
    HttpReply exchange(const std::string &request)
    {
        if (!send(request)) {
            HttpReply r;
            r.closed = true;
            return r;
        }
        return read_reply();
    }

    // True when the server closes the connection (with nothing more sent)
    // within the bound.
    bool wait_close()
    {
        while (in_.empty() && fill()) {
        }
        return eof_ && in_.empty();
    }

private:
    int fd_ = -1;
    int wait_ms_;
    bool eof_ = false;
    std::string in_;

    bool fill()
    {
        if (fd_ < 0 || eof_)
            return false;
        char buf[16384];
        pollfd p{fd_, POLLIN, 0};
        int n = poll(&p, 1, wait_ms_);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        ssize_t k = recv(fd_, buf, sizeof buf, 0);
        if (k < 0 && errno == EINTR)
            return true;
        // A close with the client's bytes still unread arrives as a reset.
        if (k == 0 || (k < 0 && errno == ECONNRESET)) {
            eof_ = true;
            return false;
        }
        if (k < 0)
            return false;
        in_.append(buf, (size_t)k);
        return true;
    }

    bool read_chunked(size_t pos, HttpReply *r)
    {
        for (;;) {
            size_t eol;
            while ((eol = in_.find("\r\n", pos)) == std::string::npos)
                if (!fill())
                    return false;
            size_t n = strtoul(in_.c_str() + pos, nullptr, 16);
            if (n == 0) {
                // The last chunk: trailers up to an empty line.
                size_t end;
                while ((end = in_.find("\r\n\r\n", eol)) == std::string::npos)
                    if (!fill())
                        return false;
                in_.erase(0, end + 4);
                return true;
            }
            while (in_.size() < eol + 2 + n + 2)
                if (!fill())
                    return false;
            r->body += in_.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
        }
    }

    HttpReply finish_partial(HttpReply &r)
    {
        r.head = r.head.empty() ? in_ : r.head;
        r.closed = eof_;
        in_.clear();
        return r;
    }
};

// How a test's application differs from the plain demo one.
struct SoapAppOptions {
    int security = 0;              // the domain's security level
    std::string app_password;      // the application password (level 1)
    int block_time = 30;           // seconds a platform call may take
    int demo_servers = 1;
    // One further demo server for each entry, offering only the services
    // it names ("TOUPPER" or "TOUPPER,ECHO").
    std::vector<std::string> subset_servers;
    std::vector<std::string> drosk_env; // NAME=VALUE settings of drosk alone
    std::string instance_xml;      // into the demo instance (DemoConfig)
    std::string system_xml;        // into the deployment's System element (DemoConfig)
    std::vector<std::pair<std::string, std::string>> config_files; // beside the demo's (DemoConfig)
};

// The demo application: the demo configuration on a free loopback port,
// the demo server(s) and drosk booted on it, shut down at the end.
class SoapApp {
public:
    explicit SoapApp(const SoapAppOptions &o = {}) : cfg_("", o.instance_xml, o.system_xml, o.config_files)
    {
        if (!cfg_.loaded()) {
            ADD_FAILURE() << "the demo configuration did not load";
            return;
        }
        AppSpec spec;
        spec.security = o.security;
        spec.block_time = o.block_time;
        // Every call in flight is a platform client of its own.
        spec.extra.push_back("MAXCLIENTS 2000");
        if (!o.app_password.empty()) {
            char hash[256];
            if (vnx_password_hash(o.app_password.c_str(), -1, 1000, hash, sizeof hash) != 0) {
                ADD_FAILURE() << "cannot hash the application password";
                return;
            }
            spec.extra.push_back(std::string("APPPW ") + hash);
        }
        for (int i = 0; i < o.demo_servers; i++)
            spec.servers.push_back({"APP", 1 + i, "vnxdemo", {}, {}, 0});
        for (const std::string &services : o.subset_servers)
            spec.servers.push_back({"APP", 1 + (int)spec.servers.size(), "vnxdemo", {"-o", services}, {}, 0});
        drosk_id_ = 1 + (int)spec.servers.size();
        spec.servers.push_back({"APP", drosk_id_, "drosk", {"-i", "demo"}, o.drosk_env, 0});
        app_ = std::make_unique<AppFixture>(spec);
        std::string out;
        up_ = app_->boot(&out);
        if (!up_)
            ADD_FAILURE() << out;
    }
    // Stops the application; what the gateway's sanitizers reported on the
    // way (its output goes to its log) is a failure of the test.
    ~SoapApp()
    {
        if (!app_ || !up_)
            return;
        app_->shutdown();
        std::string log = file_text(app_->dir() + "/drosk.1." + std::to_string(drosk_id_) + ".log");
        for (const char *mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"}) {
            if (log.find(mark) != std::string::npos) {
                ADD_FAILURE() << "drosk reported a fault:\n" << log;
                break;
            }
        }
    }
    SoapApp(const SoapApp &) = delete;
    SoapApp &operator=(const SoapApp &) = delete;

    bool up() const { return up_; }
    int port() const { return cfg_.port(); }
    const AppFixture &app() const { return *app_; }

private:
    DemoConfig cfg_;
    std::unique_ptr<AppFixture> app_;
    int drosk_id_ = 0;
    bool up_ = false;
};

// A test suite that shares one SoapApp: a suite's SetUpTestSuite calls
// start with its options.
class SoapSuite : public ::testing::Test {
protected:
    static void start(const SoapAppOptions &o = {}) { app_ = new SoapApp(o); }
    static void TearDownTestSuite()
    {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(app_ && app_->up()); }
    static int port() { return app_->port(); }

private:
    static inline SoapApp *app_ = nullptr;
};

} // namespace vesk::test

#endif
