/*
 * socks5_server.h - a small SOCKS 5 server on loopback for tests: it
 * takes connections until it is destroyed, records what the last one
 * sent, answers as its behaviour says (which the test may change at any
 * time) and, when it grants a connect, relays both ways on a thread of
 * the connection's own.
 */
#ifndef VESK_TEST_SOCKS5_SERVER_H
#define VESK_TEST_SOCKS5_SERVER_H

#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loopback.h"

namespace vesk::test {

class Socks5Server {
public:
    // GRANT and GRANT_NAMED both relay and differ only in the address form of the reply. NO_METHOD
    // and WRONG_VERSION end the talk after the greeting, CLOSE_AFTER_REQUEST after the request
    // without a reply, and REFUSE with an error reply.
    enum Behaviour { GRANT, NO_METHOD, REFUSE, GRANT_NAMED, CLOSE_AFTER_REQUEST, WRONG_VERSION };
    explicit Socks5Server(Behaviour b) : b_(b)
    {
        // The socket listens before the constructor returns, so port() is set and a client can
        // connect even before the thread first polls.
        fd_ = loopback_listen(&port_, 64);
        accepter_ = std::thread([this] { accept_all(); });
    }
    ~Socks5Server()
    {
        stop_ = true;
        // The accepting thread is joined first: after that sessions_ can no longer grow while the
        // loop walks it.
        accepter_.join();
        for (std::thread &t : sessions_)
            t.join();
        close(fd_);
    }
    Socks5Server(const Socks5Server &) = delete;
    Socks5Server &operator=(const Socks5Server &) = delete;

    int port() const { return port_; }
    void behave(Behaviour b) { b_ = b; }
    // The greeting and the connect request of the last connection, as
    // they came; how many connections were accepted and how many connect
    // requests were granted.
    std::string greeting() const
    {
        std::lock_guard<std::mutex> l(mu_);
        return greeting_;
    }
    std::string request() const
    {
        std::lock_guard<std::mutex> l(mu_);
        return request_;
    }
    int accepted() const { return accepted_; }
    int granted() const { return granted_; }

private:
    std::atomic<Behaviour> b_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, granted_{0};
    mutable std::mutex mu_;
    std::string greeting_, request_;
    std::thread accepter_;
    std::vector<std::thread> sessions_; // only the accepting thread adds

    void accept_all()
    {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            // The wait is cut into 10 ms pieces so that stop_ is noticed soon even when nobody
            // connects.
            if (poll(&p, 1, 10) <= 0)
                continue;
            int s = accept(fd_, nullptr, nullptr);
            if (s < 0)
                continue;
            accepted_++;
            sessions_.emplace_back([this, s] { serve(s); });
        }
    }
    // Collects exactly N bytes in OUT; false when the peer closes or the server stops first.
    bool read_n(int s, std::string *out, size_t n)
    {
        while (out->size() < n && !stop_) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            char buf[64];
            // Asks for no more than is missing, so with 4 of 10 bytes in hand it asks for 6 and
            // leaves what follows in the socket for the relay.
            ssize_t k = recv(s, buf, n - out->size() < sizeof buf ? n - out->size() : sizeof buf, 0);
            if (k <= 0)
                return false;
            out->append(buf, (size_t)k);
        }
        return out->size() == n;
    }
    void serve(int s)
    {
        // Read once, so a behave() call in mid-connection affects only connections served later.
        const Behaviour b = b_;
        std::string g, r;
        // Three bytes are a greeting that offers one method: version, count, method.
        if (read_n(s, &g, 3)) {
            {
                std::lock_guard<std::mutex> l(mu_);
                greeting_ = g;
            }
            // Method 0 is "no authentication" and 255 is "none acceptable"; version 4 in place of
            // 5 makes the answer a wrong one.
            const unsigned char choice[2] = {(unsigned char)(b == WRONG_VERSION ? 4 : 5),
                                             (unsigned char)(b == NO_METHOD ? 255 : 0)};
            send(s, choice, 2, MSG_NOSIGNAL);
            // Ten bytes are a connect request for an IPv4 address: four of header, four of
            // address, two of port.
            if (b != NO_METHOD && b != WRONG_VERSION && read_n(s, &r, 10)) {
                {
                    std::lock_guard<std::mutex> l(mu_);
                    request_ = r;
                }
                if (b != CLOSE_AFTER_REQUEST)
                    answer(s, r, b);
            }
        }
        close(s);
    }
    void answer(int s, const std::string &r, Behaviour b)
    {
        std::string reply;
        // The length is given because the text holds zero bytes, at which a plain conversion would
        // stop. The last two bytes are port 0x0438 = 1080.
        if (b == GRANT_NAMED)
            reply = std::string("\x05\x00\x00\x03\x05proxy\x04\x38", 12);
        else
            reply = std::string("\x05") + (char)(b == REFUSE ? 5 : 0) + std::string("\x00\x01\x7f\x00\x00\x01\x04\x38", 8);
        send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (b == REFUSE)
            return;
        // Reply and count both come before the target is tried, so a target that cannot be reached
        // still counts as granted and the client just sees the connection close.
        granted_++;
        sockaddr_in d{};
        d.sin_family = AF_INET;
        // Address and port are in network order in the request, as sockaddr_in wants them, so they
        // are copied unconverted.
        memcpy(&d.sin_addr, r.data() + 4, 4);
        memcpy(&d.sin_port, r.data() + 8, 2);
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(t, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
            close(t);
            return;
        }
        pollfd fds[2] = {{s, POLLIN, 0}, {t, POLLIN, 0}};
        while (!stop_) {
            if (poll(fds, 2, 10) <= 0)
                continue;
            bool done = false;
            for (int i = 0; i < 2; i++) {
                // A hang-up or error also sets revents; the recv below then returns 0 or less and
                // ends the relay.
                if (!fds[i].revents)
                    continue;
                char buf[4096];
                ssize_t k = recv(fds[i].fd, buf, sizeof buf, 0);
                // 1 - i is the other side. The end of either side ends the relay in both
                // directions.
                if (k <= 0 || send(fds[1 - i].fd, buf, (size_t)k, MSG_NOSIGNAL) != k)
                    done = true;
            }
            if (done)
                break;
        }
        close(t);
    }
};

} // namespace vesk::test

#endif
