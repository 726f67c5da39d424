/*
 * tls.h - what the TLS transport (tls_transport.cpp) and its credentials
 * (tls_credentials.cpp) share: the loaded TLS library's operation table,
 * the two environments, the transport's own state, the identity records,
 * and the cipher-suite and version settings.
 *
 * Callers: the TLS transport, the handshake threads of the network
 * thread, the tests of the cipher parser.  Everything process-wide here is
 * written during start-up (transport init, on the platform thread) or by
 * the first credential load, and only read afterwards.
 */
#ifndef DROSK_TLS_H
#define DROSK_TLS_H

#include <stdint.h>
#include <string>

#include "corbel.h"
#include "webserver.h"

/* Codes the gateway itself sets. */
enum {
    TLS_BAD_CIPHERS = 29040,
    TLS_NO_KEY_SETTING = 29106,
    TLS_SHORT_KEY = 28797,
    TLS_CERT_NOT_VALID = 29227
};
enum { TLS_SIDE_CLIENT = 0, TLS_SIDE_SERVER = 1 };
enum { TLS_MAX_CIPHERS = 255 };

/* The TLS transport's own state (TransportClass.state). */
struct TlsState {
    int32_t key_bits = 0;
    void *server_session = nullptr;
    vnx_mutex_t mutex;           /* set protocol plus create session */
    std::string key_setting;     /* path of the PEM key file, or a wallet location */
    std::string password;        /* the domain key as hexadecimal text; empty: none */
    std::string wallet_password; /* the wallet's: its setting, else the domain key's text */
    std::string trusted;         /* PEM text */
    std::string cert_dir;
    int32_t verify_client = 0;
    void *server_env = nullptr;
};

extern int32_t tls_library_loaded;
extern TlsLibraryOps tls_ops;
extern void *tls_server_env;
extern void *tls_client_env;
extern tls_identity_record tls_server_identity;
extern tls_identity_record tls_client_identity;
extern const tls_identity_record *tls_credentials_loaded;
extern int32_t tls_wallet_in_use;
extern int32_t tls_wallet_converted;

/* A library operation by slot, as its type. */
template <typename Fn>
inline Fn tls_op(int slot)
{
    return reinterpret_cast<Fn>(tls_ops.slot[slot]);
}

/* One handshake step of CONN's session: 0 done, 28861 more data, else
 * failure. */
int tls_handshake_step(Connection *conn, const tls_identity_record *identity);
int tls_env_init(void);
int tls_load_credentials(int side, int flags, TransportClass *transport, int version);
int tls_config_new(int side, int version);
void tls_set_ciphers(void *settings, int key_bits);
/* Appends the suites of TEXT to the list; the count taken. */
int tls_parse_cipher_list(const char *text);
/* The list built so far (tests) and a reset that forgets it. */
int tls_cipher_list_get(uint32_t *out, int room);
void tls_cipher_list_reset(void);
int tls_force_version(void);
int tls_min_key_length(void);
/* Walks the certificates of the identity: mode 3 from the list the
 * library builds (cursor NULL starts), mode 2 from the identity's own.
 * 0 with *DER and *LENGTH, -1 at the end or for another mode. */
int tls_wallet_next_cert(const unsigned char **der, uint32_t *length, int mode, void **cursor);

#endif /* DROSK_TLS_H */
