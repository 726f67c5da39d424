/*
 * tls_helpers.h - what the TLS transport's tests share: the throw-away
 * certificates of a test CA made once per test program (with the domain
 * key and VNXDIR of the build's TLS library in the environment), and the
 * transports initialised with TLS at key strength 2, the gateway's
 * identity being the server key and chain of that CA.
 */
#ifndef VESK_TEST_TLS_HELPERS_H
#define VESK_TEST_TLS_HELPERS_H

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tembra.h"
#include "transport/tls.h"
#include "ulog_reader.h"
#include "vnxserver.h"

namespace vesk::test {

// The certificates of the whole run, made once.
inline TempDir *g_dir = nullptr;
inline std::string certs() { return g_dir->path() + "/certs"; }

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_dir = new TempDir;
        std::string cmd = std::string(MAKE_TEST_CERTS) + " " + certs();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "cannot make the test certificates";
        // A domain key: the password of the wallet made from PEM.
        g_dir->write("app.desc", "APPDIR " + g_dir->path() +
                                     "\nDOMAINKEY salt=c2FsdHNhbHQ= iter=100 "
                                     "part=MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ==\n");
        setenv("VNXCONFIG", (g_dir->path() + "/app.desc").c_str(), 1);
        setenv("VNXDIR", VESK_VNXDIR, 1);
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        delete g_dir;
        g_dir = nullptr;
    }
};

// The transports with TLS at key strength 2; the gateway's identity is
// the server key and chain of the test CA, its wallet made in WALLET_DIR.
class TlsTransport {
public:
    TlsTransport()
    {
        instance_.transport_mode = 1;
        saved_ = srv_instance;
        srv_instance = &instance_;
        ok_ = transport_init(2) == 0 && tls_library_loaded;
        if (ok_) {
            auto *st = static_cast<TlsState *>(tls_transport->state);
            std::filesystem::create_directories(wallet_dir());
            std::filesystem::copy_file(certs() + "/server.pem", wallet_dir() + "/key.pem",
                                       std::filesystem::copy_options::overwrite_existing);
            st->key_setting = wallet_dir() + "/key.pem";
        }
    }
    ~TlsTransport()
    {
        transport_cleanup();
        srv_instance = saved_;
    }
    bool ok() const { return ok_; }
    cfg_instance &instance() { return instance_; }
    static std::string wallet_dir() { return g_dir->path() + "/wallet"; }

private:
    cfg_instance instance_{};
    const instance_config *saved_ = nullptr;
    bool ok_ = false;
};

inline const auto *const g_tls_env = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

} // namespace vesk::test

#endif
