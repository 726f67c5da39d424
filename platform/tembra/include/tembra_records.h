/*
 * tembra_records.h - the record layouts of the binary configuration.
 *
 * The binary configuration is nine sections of fixed-length records, each
 * section a table of 512-byte pages on a storage device (vnx_vtoc.h).  The
 * loader (gorsen) writes the records that the parser produced; the
 * unloader (harlix) and the gateway read them back through the library.
 * These layouts are the one definition both sides share.
 *
 * Rules every record follows:
 *  - it starts with a cfg_rec_head whose mark, length and index must all
 *    match for the place to hold a record: zero-filled places and places
 *    read with a wrong record length never pass for records;
 *  - records refer to each other by index (their position in their
 *    section), 16-bit in slot arrays; an unused slot holds -1;
 *  - texts are NUL-terminated UTF-8 in fixed fields; the parser refuses a
 *    value that does not fit, so a record never holds a cut value;
 *  - every record fits the loader's write buffer (CFG_RECORD_MAX bytes).
 */
#ifndef TEMBRA_RECORDS_H
#define TEMBRA_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CFG_SECTIONS = 9,
    CFG_RECORD_MAX = 24576,     /* the loader's write buffer, bytes */
    CFG_INSTANCE_ID_MAX = 12,

    CFG_SEC_DEPLOY = 0,
    CFG_SEC_INSTANCE = 1,
    CFG_SEC_DEFINITION = 2,
    CFG_SEC_BINDING = 3,
    CFG_SEC_ENDPOINT = 4,
    CFG_SEC_OPERATION = 5,
    CFG_SEC_POLICY = 6,
    CFG_SEC_PLUGIN = 7,
    CFG_SEC_HTTP = 8,

    CFG_INBOUND_SLOTS = 2048,
    CFG_OUTBOUND_SLOTS = 1024,
    CFG_WSA_SLOTS = 1024,
    CFG_HTTP_SLOTS = 1024,
    CFG_INSTANCE_PROPS = 16,
    CFG_OPERATION_PROPS = 8,
    CFG_POLICY_SLOTS = 32,
    CFG_HTTP_METHODS = 4,
    CFG_MAX_RECORDS = 32767     /* per section: indexes are 16-bit */
};

/* Text field sizes (bytes, terminator included). */
enum {
    CFG_FILE_LEN = 257,
    CFG_ID_LEN = 128,
    CFG_URL_LEN = 1024,
    CFG_PATH_LEN = 1024,
    CFG_CERT_LEN = 4096,
    CFG_PROP_NAME_LEN = 64,
    CFG_PROP_VALUE_LEN = 512,
    CFG_HOST_LEN = 256,
    CFG_TLOG_NAME_LEN = 19,
    CFG_METHOD_LEN = 16,
    CFG_BUFTYPE_LEN = 64
};

/* Binding kinds (cfg_binding_record.kind). */
enum {
    CFG_BINDING_SOAP = 1        /* SOAP over HTTP; soapAction and namespace apply */
};

/* Endpoint direction words (cfg_endpoint_record.direction). */
enum {
    CFG_EP_ACCESS_POINT = 1,    /* an access point of a definition's binding */
    CFG_EP_WSA_CALLBACK = 2     /* the gateway's WS-Addressing reply address */
};

/* TLS version codes of an endpoint (the tlsversion attribute). */
enum {
    CFG_TLS_NONE = 0,
    CFG_TLS_1_1 = 9,
    CFG_TLS_1_2 = 10,
    CFG_TLS_1_0 = 769
};

/* HTTP service direction words. */
enum {
    CFG_HTTP_INBOUND = 1,
    CFG_HTTP_OUTBOUND = 2
};

typedef struct cfg_rec_head {
    uint32_t mark;      /* CFG_REC_MARK(section) in a used place */
    int32_t length;     /* the record length it was written with */
    int32_t index;      /* its own position in its section */
    int32_t reserved;
} cfg_rec_head;

#define CFG_REC_MARK(section) (0x56430000u | ((uint32_t)(section) << 8) | 0x5Au)

typedef struct cfg_property {
    char name[CFG_PROP_NAME_LEN];
    char value[CFG_PROP_VALUE_LEN];
} cfg_property;

/* Section 0: the deployment. */
typedef struct cfg_deploy_record {
    cfg_rec_head head;
    char file[CFG_FILE_LEN];             /* the deployment file it was loaded from */
    char private_key[CFG_PATH_LEN];
    char trusted_cert[CFG_CERT_LEN];
    char cert_path[CFG_PATH_LEN];
    char trusted_idp_cert[CFG_CERT_LEN];
    int32_t verify_client;               /* nonzero: true */
} cfg_deploy_record;

/* Section 1: a gateway instance. */
typedef struct cfg_instance_record {
    cfg_rec_head head;
    char id[CFG_INSTANCE_ID_MAX + 1];
    int16_t inbound[CFG_INBOUND_SLOTS];          /* section-4 indexes */
    int16_t outbound_used[CFG_OUTBOUND_SLOTS];   /* section-4 indexes */
    int16_t outbound_wsa[CFG_WSA_SLOTS];         /* section-4 indexes */
    int16_t http[CFG_HTTP_SLOTS];                /* section-8 indexes */
    char http_address[CFG_HOST_LEN];             /* REST endpoint, no scheme */
    char https_address[CFG_HOST_LEN];
    char tlog_device[CFG_PATH_LEN];
    char tlog_name[CFG_TLOG_NAME_LEN];
    char wsat_endpoint[CFG_URL_LEN];
    int32_t maxtran;
    cfg_property props[CFG_INSTANCE_PROPS];
} cfg_instance_record;

/* Section 2: a web-service definition. */
typedef struct cfg_definition_record {
    cfg_rec_head head;
    char name[CFG_ID_LEN];
    char wsdl_namespace[CFG_URL_LEN];
    char wsname[CFG_ID_LEN];
    char file[CFG_FILE_LEN];             /* as the Import location gives it */
    int32_t direction;                   /* 1 own, 2 imported */
} cfg_definition_record;

/* Section 3: a binding. */
typedef struct cfg_binding_record {
    cfg_rec_head head;
    char id[CFG_ID_LEN];
    char servicegroup[CFG_ID_LEN];
    int32_t definition;                  /* section-2 index */
    int32_t kind;                        /* CFG_BINDING_* */
    int32_t soap_version;                /* 1 SOAP 1.1, 2 SOAP 1.2 */
    int32_t style;                       /* 1 rpc, 2 document */
    int32_t use;                         /* 1 encoded, 2 literal */
    int16_t policies[CFG_POLICY_SLOTS];  /* section-6 indexes */
} cfg_binding_record;

/* Section 4: an endpoint. */
typedef struct cfg_endpoint_record {
    cfg_rec_head head;
    char id[CFG_ID_LEN];
    char address[CFG_URL_LEN];
    int32_t binding;                     /* section-3 index */
    int32_t direction;                   /* CFG_EP_* */
    int32_t tls_code;                    /* CFG_TLS_* */
    char realm[CFG_ID_LEN];
    char host[CFG_HOST_LEN];             /* split from the address */
    int32_t port;
    char path[CFG_URL_LEN];
    int32_t tls;                         /* 1 for https */
} cfg_endpoint_record;

typedef struct cfg_message_record {
    char name[CFG_ID_LEN];
    char wsa_action[CFG_URL_LEN];
    char msghandler[CFG_ID_LEN];
} cfg_message_record;

enum { CFG_POL_OPERATION = 0, CFG_POL_INPUT = 1, CFG_POL_OUTPUT = 2, CFG_POL_FAULT = 3 };
enum { CFG_MSG_INPUT = 0, CFG_MSG_OUTPUT = 1, CFG_MSG_FAULT = 2 };

/* Section 5: an operation (a Service element of a definition). */
typedef struct cfg_operation_record {
    cfg_rec_head head;
    int32_t binding;                     /* section-3 index */
    char service[CFG_ID_LEN];            /* the operation name */
    char vnx_service[CFG_ID_LEN];        /* the platform service it calls */
    char soap_action[CFG_URL_LEN];
    char ns[CFG_URL_LEN];
    int16_t policies[4][CFG_POLICY_SLOTS];   /* CFG_POL_* rows */
    cfg_message_record msg[3];           /* CFG_MSG_* */
    cfg_property props[CFG_OPERATION_PROPS];
} cfg_operation_record;

/* Section 6: a policy file. */
typedef struct cfg_policy_record {
    cfg_rec_head head;
    char location[CFG_PATH_LEN];
} cfg_policy_record;

/* Section 7: a plug-in library. */
typedef struct cfg_plugin_record {
    cfg_rec_head head;
    char library[CFG_PATH_LEN];
    char params[CFG_PATH_LEN];
    char interface_id[CFG_PROP_NAME_LEN];   /* filled by the plug-in framework */
    char impl_name[CFG_PROP_NAME_LEN];
} cfg_plugin_record;

typedef struct cfg_http_method_record {
    char name[CFG_METHOD_LEN];           /* GET, POST, DELETE or PUT */
    char reposservice[CFG_ID_LEN];
    char service[CFG_ID_LEN];
    char inputbuffer[CFG_BUFTYPE_LEN];
    int32_t json_top_level_array;        /* 1 true */
    int32_t enable_rply_buffer;          /* 1 true */
} cfg_http_method_record;

/* Section 8: an HTTP (REST) service. */
typedef struct cfg_http_record {
    cfg_rec_head head;
    int32_t direction;                   /* CFG_HTTP_* */
    char name[CFG_ID_LEN];
    char content_type[CFG_PROP_NAME_LEN];
    cfg_http_method_record methods[CFG_HTTP_METHODS];
    char method[CFG_METHOD_LEN];         /* outbound only */
    char output_buffer[CFG_BUFTYPE_LEN];
    char address[CFG_URL_LEN];
} cfg_http_record;

#ifdef __cplusplus
}
#endif

#endif /* TEMBRA_RECORDS_H */
