/*
 * tembra.h - the configuration library: the binary configuration of Vesk.
 *
 * Three groups of callers meet here:
 *  - the loader and unloader tools: cfg_parse_deployment turns an XML
 *    deployment file and the web-service definition files (WSDF) it
 *    imports into nine sections of fixed-length records (tembra_records.h);
 *    the loader stores them with the table storage of the engine library
 *    (vnx_vtoc.h); the section cursors and cfg_unload_write read them back
 *    and print the files again;
 *  - the gateway: cfg_attach builds, for one gateway instance, a read-only
 *    root from the stored configuration and the service metadata files;
 *    cfg_acquire hands out handles on the current root (reference-counted,
 *    so that a later reload can swap the root while old handles drain);
 *    each handle carries the request's current operation and parameter
 *    cursors;
 *  - the gateway and the WSDL generator front end (wsdlwriter): the WSDL
 *    and XML schemas of a web-service definition, and the validation of
 *    payloads against a buffer definition's schema;
 *  - everybody: small lookups (buffer-type and schema-type names).
 *
 * Where the configuration is: VESKCONFIG (absolute path of the device) and
 * VESKOFFSET (its offset in 512-byte blocks, default 0).
 *
 * Service metadata (buffer and parameter definitions of an operation) is
 * read when a root is built, from the file "<name>.mif" where <name> is the
 * operation's repository service: its property "reposservice" when set,
 * else its platform service name.  The file is looked for in each
 * directory of VESKMETADIR (':'-separated) and, when that is unset, in the
 * directory of the deployment file the configuration was loaded from.  The
 * format extends the one the JSON sample converter writes (metadata.cpp
 * describes every key).
 *
 * Threads: a root is immutable once built and shared by all handles; a
 * handle is used by one thread at a time (its request's); cfg_acquire,
 * cfg_release, cfg_attach and cfg_detach are thread-safe.  The tool
 * cursors are for single-threaded tools.
 */
#ifndef TEMBRA_H
#define TEMBRA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tembra_records.h"
#include "vnx_ordal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Fixed data shared with the tools
 * ------------------------------------------------------------------- */

/* The request record of the parser: zeroed by the caller. */
typedef struct cfg_request {
    int32_t count[CFG_SECTIONS];        /* bytes 0..35: records per section */
    int32_t reserved0;
    void *records[CFG_SECTIONS];        /* bytes 40..111: packed record arrays */
    char library_area[118];             /* the library's */
    int16_t caller;                     /* byte 230: 1 shell, 2 tools, 3 gateway/console */
    int16_t debug;                      /* byte 232: debug level */
    char library_tail[6];
} cfg_request;

enum { CFG_CALLER_SHELL = 1, CFG_CALLER_TOOL = 2, CFG_CALLER_GATEWAY = 3 };

/* One row per section: its table and record length (writable: the
 * unloader's older-layout retry changes lengths). */
typedef struct cfg_section_row {
    const char *table;
    int32_t reserved;
    int32_t length;
} cfg_section_row;

extern cfg_section_row _wssection[CFG_SECTIONS];

/* Legacy WSDL options of the loader's -1 mode: SOAP version ("1.1", "1.2")
 * and style ("doc", "rpc") texts, the defaults of bindings whose SOAP
 * element leaves them out. */
typedef struct cfg_legacy_options {
    char version[6];
    char style[6];
    char reserved[12];
} cfg_legacy_options;

/* The deployment and web-service definition namespaces. */
#define CFG_DEPLOY_NS "http://www.vesk.example/Varnex/VESKDEPLOY/2007"
#define CFG_WSDF_NS "http://www.vesk.example/Varnex/WSDF/2007"

/* ---------------------------------------------------------------------
 * Parsing and storing (the loader)
 * ------------------------------------------------------------------- */

/* Parses and checks the deployment file PATH (absolute) and the definition
 * files it imports into REQ.  Every problem is printed on standard error
 * with the file, the line and what is wrong; the result is then -1 and REQ
 * holds no records.  0 on success; free REQ with cfg_request_free.  Works
 * without VESKCONFIG (a check-only run). */
int cfg_parse_deployment(cfg_request *req, const char *path, const cfg_legacy_options *legacy);
void cfg_request_free(cfg_request *req);

/* Storage sizes of one section (the loader's formulas). */
typedef struct cfg_sizes {
    int32_t chunk_pages;    /* P: pages written per call */
    int32_t per_chunk;      /* R: records per chunk */
    int32_t table_pages;    /* T */
} cfg_sizes;
/* Sizes for section SECTION with record length LENGTH and COUNT records;
 * -1 when a record does not fit CFG_RECORD_MAX (it could not be written). */
int cfg_section_sizes(int section, int32_t length, int32_t count, cfg_sizes *out);
/* Device size estimate in pages, (54 + sum of T) * 1.2. */
double cfg_device_estimate(const cfg_sizes sizes[CFG_SECTIONS]);

/* ---------------------------------------------------------------------
 * Section cursors (the unloader and other tools)
 * ------------------------------------------------------------------- */

int cfg_tool_init(void);
/* Names the configuration the cursors read (NULL: VESKCONFIG/VESKOFFSET).
 * The first cursor call reads all nine sections at once, so that one run
 * never mixes two loads. */
int cfg_open(const char *configuration, int flags);
/* CTX is reserved (NULL).  Open: 0 or -1 (the reason on standard error).
 * Next: the next record, NULL at the end (opens the cursor when needed).
 * Record: the record at INDEX, NULL when none.  One cursor per section. */
int cfg_section_open(void *ctx, int section, int mode);
const void *cfg_section_next(void *ctx, int section);
const void *cfg_section_record(void *ctx, int section, int index);
int cfg_section_count(void *ctx, int section);
void cfg_section_close(void *ctx, int section);

/* How cfg_unload_write creates definition files: OPEN returns the stream
 * for definition N (from 1) stored at STORED, and the Import location to
 * write in LOC; NULL when it cannot be created.  CLOSE returns 0 or -1. */
typedef struct cfg_unload_io {
    void *arg;
    FILE *(*open_definition)(void *arg, int n, const char *stored, char *loc, size_t size);
    int (*close_definition)(void *arg, FILE *file);
} cfg_unload_io;
/* Writes the deployment file to OUT and the definition files through IO,
 * from the section cursors.  Every problem is an "ERROR: ..." line on
 * standard error; the result is their number (0: complete). */
int cfg_unload_write(FILE *out, const cfg_unload_io *io);

/* XML escaping of the unloader: attribute values (& < > " and the line
 * characters) and element text (& < >). */
void cfg_xml_attr(FILE *out, const char *text);
void cfg_xml_text(FILE *out, const char *text);

/* ---------------------------------------------------------------------
 * Gateway view
 * ------------------------------------------------------------------- */

typedef struct cfg_handle cfg_handle;

/* Attaches to the configuration for instance ID: builds its root.  CALLER
 * is the caller kind (3), SLOTS reserved (16).  0, or -1 with the reason in
 * the user log. */
int cfg_attach(const char *instance_id, int caller, int slots);
void cfg_detach(void);
/* A handle on the current root, or NULL when not attached. */
cfg_handle *cfg_acquire(void);
void cfg_release(cfg_handle *handle);
/* Gives the handle the caller's lock (kept for the caller; the library
 * does not take it, since handles share nothing mutable). */
void cfg_set_lock(cfg_handle *handle, vnx_mutex_t *lock);
/* Set to 1 by the console server (the administration server), else 0. */
void cfg_set_admin_server(int flag);

/* Instance flag bits (cfg_instance.flags), each from an instance property
 * ("true" in any case sets it). */
enum {
    CFG_IF_MULTI_ENCODING = 1,      /* enableMultiEncoding */
    CFG_IF_SOAP_VALIDATION = 2,     /* enableSOAPValidation */
    CFG_IF_URCODE_HEADER = 4,       /* enableURCodeHeader */
    CFG_IF_HTTP_HEADERS = 8,        /* enableHTTPHeaders */
    CFG_IF_REQUEST_LINE = 16,       /* enableRequestLine */
    CFG_IF_SERVICE_ENCODING = 32    /* enablePerServiceEncoding */
};

enum {
    CFG_DEFAULT_WORKERS = 50,
    CFG_DEFAULT_MAX_CONTENT = 100 * 1024 * 1024
};

/* The gateway instance (its properties already turned into fields):
 * timeout -> net_timeout, max_backlog -> backlog, thread_pool_size ->
 * workers (default CFG_DEFAULT_WORKERS; an explicit 0 is kept),
 * max_content_length (unset or 0: CFG_DEFAULT_MAX_CONTENT),
 * internalEncoding -> encoding, socksAddrList -> proxy_list, and the
 * flag properties above. */
typedef struct cfg_instance {
    const char *tlog_name;          /* "" when unset */
    const char *tlog_device;
    int32_t maxtran;
    int32_t transport_mode;         /* always 1 */
    int16_t backlog;                /* 0: the built-in 20 */
    int16_t net_timeout;            /* seconds; 0: the built-in 300 */
    const char *proxy_list;         /* NULL when unset */
    const char *http_rest_endpoint; /* NULL when unset (host:port, no scheme) */
    const char *https_rest_endpoint;
    const char *wsat_endpoint;      /* NULL when unset */
    int16_t workers;
    uint32_t flags;                 /* CFG_IF_* */
    int16_t wsa_count;              /* WS-Addressing endpoints of the instance */
    const char *encoding;           /* "" when unset */
    int64_t max_content_length;
    int16_t inbound_count;          /* endpoints in the inbound chain */
    int16_t callback_count;         /* endpoints in the callback chain */
    int16_t reliable_messaging;     /* bit 0: enabled (enableWSRM) */
    int32_t ack_mode;
    const char *sign_default;       /* defaultSignName, "" when unset */
    int16_t sign_use_default;       /* useDefaultSignName */
    int16_t sign_fallback;          /* signNameFallback */
    const char *id;
} cfg_instance;

/* Endpoint types (cfg_endpoint.type). */
enum {
    CFG_EPT_SERVICE = 1,            /* an inbound service endpoint */
    CFG_EPT_CALLBACK = 2,           /* a WS-Addressing reply endpoint of the gateway */
    CFG_EPT_OUTBOUND = 4            /* an outside service the gateway calls */
};

typedef struct cfg_binding cfg_binding;

/* An endpoint: the inbound and callback chains, an outbound service's
 * target (cfg_current_outbound) and an HTTP service's address. */
typedef struct cfg_endpoint {
    const char *endpoint;           /* the URL */
    int32_t kind;                   /* 1: HTTP */
    int32_t type;                   /* CFG_EPT_* */
    const char *path;               /* "/..." */
    const char *host;
    uint16_t port;
    int32_t tls;                    /* nonzero for https */
    int32_t security;               /* TLS version code: 0, 9, 10, 769 */
    int32_t credmap;                /* credential-mapping setting (0) */
    const char *credmap_text;       /* the Realm text, "" when none */
    const char *realm;
    const char *id;
    const cfg_binding *binding;     /* NULL for an HTTP service */
    const struct cfg_endpoint *next;       /* next in its chain */
    const struct cfg_endpoint *next_wsa;   /* next callback endpoint of the binding */
} cfg_endpoint;

struct cfg_binding {
    const char *id;
    const char *definition;         /* its web-service definition's name */
    const char *servicegroup;
    int32_t kind;                   /* CFG_BINDING_SOAP */
    int32_t soap_version;           /* 1 SOAP 1.1, 2 SOAP 1.2 */
    int32_t style;                  /* 1 rpc, 2 document */
    int32_t use;                    /* 1 encoded, 2 literal */
    const char *ns;                 /* the definition's WSDL namespace */
    const char *wsname;
    const char *port_type;          /* "<id>PortType" */
    const char *target_ns;
    int32_t xsi_type_check;         /* any operation property xsiTypeCheck=true */
    const cfg_endpoint *wsa_endpoints;   /* chained by next_wsa */
};

typedef struct cfg_message {
    const char *name;
    const char *wsa_action;
    const char *msghandler;
} cfg_message;

typedef struct cfg_operation {
    const char *name;               /* the operation (body element) name */
    int32_t direction;              /* 1 inbound web service, 2 outbound */
    const char *ns;                 /* namespace attribute, else the definition's */
    int32_t style;                  /* 1 rpc, 2 document */
    const char *service;            /* platform service */
    const char *timing_names[2];    /* operation and platform service */
    int32_t pattern;                /* 1 request-response, 2 one-way (messagePattern=oneway) */
    int32_t wsa_use;                /* 1 when the instance gives the binding WS-Addressing */
    int32_t wsa_version;            /* 1: 2004/08 */
    const void *policy_ref;         /* the operation's security policy, or NULL */
    const cfg_binding *binding;
    const char *soap_action;
    cfg_message input, output, fault;
    int32_t header_mode;            /* soapHeaderMode=config */
    int32_t raw_header;             /* rawSoapHeader=true */
    int32_t xml_qualified;          /* xmlQualified=true */
    const char *realm;
    const char *reposservice;
    const char *definition;
} cfg_operation;

/* Buffer kinds of cfg_get_buffer and cfg_select_params. */
enum { CFG_BUF_REQUEST = 2, CFG_BUF_REPLY = 4, CFG_BUF_FAULT = 8 };
enum { CFG_MAP_INTERNAL = 1, CFG_MAP_EXTERNAL = 2 };

/* Namespace kinds of cfg_schema_info.xmlns_type and cfg_param.xmlns_type. */
enum { CFG_XMLNS_NONE = 0, CFG_XMLNS_XSD = 1, CFG_XMLNS_TYPEDEF = 2, CFG_XMLNS_EXT = 4 };

typedef struct cfg_schema_info {
    const char *ns;                 /* namespace URI, NULL when none */
    const char *prefix;
    const char *form;               /* "qualified" or "unqualified", NULL */
    int32_t xmlns_type;             /* CFG_XMLNS_*: EXT when a namespace is given */
    const char *location;           /* absolute path of the schema file that
                                       declares the element (or type) in NS,
                                       NULL when the schema is ours */
} cfg_schema_info;

typedef struct cfg_param cfg_param;

typedef struct cfg_buffer_def {
    const char *type;               /* "STRING", ..., or a custom type name */
    int32_t code;                   /* buffer-type code, 0 for NULL and custom types */
    const char *subtype;            /* view or record name, "" */
    int32_t max_length;             /* 0: no limit */
    int32_t schema_type;            /* schema-type row (cfg_schema_type_code) */
    const char *element;            /* element name */
    const char *xsi_type;           /* type name for xsi:type, "" */
    cfg_schema_info element_schema; /* xmlns of the element */
    cfg_schema_info type_schema;    /* xmlns_type */
    int32_t use;                    /* 1 encoded (from the binding), 2 literal */
    int32_t mapping;                /* CFG_MAP_* */
    const char *custom_type;        /* NULL unless a custom type */
    const char *encoding;           /* "" */
    const cfg_param *params;        /* body parameters */
    const cfg_param *header_params; /* SOAP header parameters */
} cfg_buffer_def;

/* Parameter flags. */
enum { CFG_PF_HIDDEN = 2, CFG_PF_NILLABLE = 4, CFG_PF_COLLAPSE = 16 };
/* Datatypes with a structured meaning (others: the scalar value kinds). */
enum {
    CFG_DT_BYTE = 0, CFG_DT_SHORT = 1, CFG_DT_INT = 2, CFG_DT_LONG = 3,
    CFG_DT_FLOAT = 4, CFG_DT_DOUBLE = 5, CFG_DT_STRING = 6, CFG_DT_CARRAY = 7,
    CFG_DT_DECIMAL = 8, CFG_DT_XML = 9, CFG_DT_QBL32 = 11, CFG_DT_VIEW32 = 12,
    CFG_DT_MBSTRING = 13, CFG_DT_CHAR = 14, CFG_DT_BOOL = 15, CFG_DT_LLONG = 21,
    CFG_DT_GROUP = 24
};

/* Access of a parameter in its service description. */
enum { CFG_ACCESS_IN = 1, CFG_ACCESS_OUT = 2, CFG_ACCESS_INOUT = 3, CFG_ACCESS_ERR = 4 };

struct cfg_param {
    const char *name;               /* field or member name */
    const char *type;               /* type text of the description */
    const char *subtype;
    const char *choice;             /* first member of its choice group, "" */
    int32_t field_id;               /* fldnum, 0 when none */
    int32_t min_occurs, max_occurs; /* max 0: unbounded */
    int32_t max_length;             /* 0: none */
    int32_t fraction_digits;
    int32_t flags;                  /* CFG_PF_* */
    int32_t datatype;               /* CFG_DT_* or a scalar value kind */
    int32_t schema_type;            /* schema-type row, 0 default */
    int32_t xml_kind;               /* 1 with the word "attribute" in xml_name: an attribute */
    const char *xml_name;           /* element name when not the name, "" */
    int32_t xmlns_type;             /* 1 XML Schema, 2 typedef, 4 xmlns */
    const char *xmlns;
    const char *schema_type_name;   /* xsi:type local name, "" */
    int32_t type_ns_kind;           /* 1 xsd, 2 varnex, other: type_ns */
    cfg_schema_info type_ns;
    int32_t member_index;           /* RECORD member index, -1 none */
    int32_t param_code;             /* RECORD parameter code, 0 */
    int32_t nested;                 /* 1 when it has parameters of its own */
    int32_t access;                 /* CFG_ACCESS_* */
    const cfg_param *next;          /* next of the same level */
    const cfg_param *children;      /* first nested parameter */
    const cfg_buffer_def *definition;
};

typedef struct cfg_service_name {
    const struct cfg_service_name *next;
    const char *name;
} cfg_service_name;

typedef struct cfg_plugin {
    const struct cfg_plugin *next;
    const char *interface_id;       /* "" until the plug-in framework fills it */
    const char *impl_name;
    const char *library;
    const char *params;             /* "" */
} cfg_plugin;

/* HTTP method codes: the SOAP engine's. */
enum { CFG_HTTP_POST = 2000, CFG_HTTP_GET = 2002, CFG_HTTP_PUT = 2003, CFG_HTTP_DELETE = 2005 };

typedef struct cfg_http_method {
    const char *method;             /* "GET", ... or "" for an unused entry */
    const char *service;            /* platform service */
    const char *input_buffer;       /* buffer type text "TYPE[/subtype]" */
    int32_t json_top_level_array;
    int32_t enable_rply_buffer;
    const char *reposservice;
    void *reply_template;           /* the gateway's template slots */
    void *input_template;
} cfg_http_method;

typedef struct cfg_http_service {
    struct cfg_http_service *next;
    int32_t kind;                   /* 1 inbound, 2 outbound */
    const char *name;
    cfg_http_method methods[CFG_HTTP_METHODS];
    void *reply_template;           /* outbound template slots */
    void *input_template;
    const char *buffer_type;        /* outbound output buffer "TYPE[/subtype]" */
    const char *encoding;           /* "" */
    int32_t method_code;            /* outbound: CFG_HTTP_* */
    const char *format;             /* "JSON", "XML" or "" (content type) */
    const cfg_endpoint *endpoint;   /* outbound address */
    int32_t json_top_level_array;
    int32_t enable_rply_buffer;
} cfg_http_service;

const cfg_instance *cfg_get_instance(cfg_handle *h);
/* Outbound SOAP services to advertise. */
const cfg_service_name *cfg_get_services(cfg_handle *h);
/* The HTTP service table of the root (the argument of cfg_find_http_service). */
cfg_http_service *cfg_get_http_services(cfg_handle *h);
cfg_http_service *cfg_find_http_service(cfg_http_service *table, const char *name);
const cfg_endpoint *cfg_first_inbound_endpoint(cfg_handle *h);
const cfg_endpoint *cfg_first_callback_endpoint(cfg_handle *h);
const cfg_plugin *cfg_get_plugins(cfg_handle *h);
/* 0 private key or wallet, 1 verify client ("true" or NULL), 2 trusted
 * certificates, 3 certificate directory, 4 trusted identity-provider
 * certificate; NULL when unset. */
const char *cfg_get_cert_setting(cfg_handle *h, int which);
/* The certificate directory: from variable VAR (status 0), else setting 3
 * (status 17), else NULL (status 34). */
const char *cfg_get_cert_dir(vnx_ctx *ctx, const char *var, cfg_handle *h, int *status);
/* The password of the private key KEY (a key file's name) from the key
 * password file named by VESK_KEYPASS_FILE: lines "name:password", the
 * file readable by its owner only.  0 with the password in *BUFFER (a
 * caller's buffer of 256 bytes; a longer password replaces it with one
 * from malloc, which the caller wipes and frees) and *LENGTH its length;
 * -1 with *LENGTH -1 when none is configured. */
int cfg_get_key_password(vnx_ctx *ctx, const char *key, char **buffer, int *length);
/* The reliable-messaging policy of a binding (kind 2), read from its
 * policy file: a wsp:Policy holding a wsrm:RMAssertion of the 2005/02
 * policy namespace (InactivityTimeout, BaseRetransmissionInterval with
 * their Milliseconds, ExponentialBackoff) and, in the gateway's own policy
 * namespace, InOrderDelivery, Expires (an xsd:duration) and
 * MaxRetransmissions Count. */
typedef struct cfg_rm_policy {
    int32_t inactivity_ms;          /* 0: none */
    int32_t retran_ms;              /* base retransmission interval */
    uint8_t flags;                  /* CFG_RM_IN_ORDER */
    int32_t backoff;                /* non-zero: exponential back-off */
    const char *expires;            /* NULL: none */
    int32_t max_retries;            /* 0: not set */
} cfg_rm_policy;
enum { CFG_RM_IN_ORDER = 8, CFG_POLICY_RM = 2 };

/* The security policy of an operation, from the WS-SecurityPolicy files of
 * its binding, of the operation itself and of its input.  Inclusion
 * values: 0 never, 1 once, 2 always, 3 always to the initiator, 4 always
 * to the recipient. */
enum {
    CFG_INCLUDE_NEVER = 0,
    CFG_INCLUDE_ONCE = 1,
    CFG_INCLUDE_ALWAYS = 2,
    CFG_INCLUDE_TO_INITIATOR = 3,
    CFG_INCLUDE_TO_RECIPIENT = 4
};
typedef struct cfg_pol_username {
    int32_t password_type;          /* 0 password text, 1 password digest */
} cfg_pol_username;
typedef struct cfg_pol_inclusion {
    int32_t value;                  /* CFG_INCLUDE_* */
} cfg_pol_inclusion;
/* Kind 3: the tokens the request must carry (a member is NULL when the
 * policy asks for no such token). */
typedef struct cfg_pol_tokens {
    const cfg_pol_username *username;
    const void *x509;
} cfg_pol_tokens;
/* Kind 4: message protection; SIGNATURE is set when the Body must be
 * signed. */
typedef struct cfg_pol_protection {
    const void *encryption;
    const void *parts;
    const void *signature;
} cfg_pol_protection;
/* Kind 11: how each token is included (a member is NULL when the policy
 * says nothing of that token). */
typedef struct cfg_pol_tokens_inclusion {
    const cfg_pol_inclusion *username;
    const cfg_pol_inclusion *x509;
} cfg_pol_tokens_inclusion;

/* Kinds 7, 8 and 52: the asymmetric, symmetric and transport binding of
 * an operation's policy; TIMESTAMP is nonzero when it asks for a
 * wsu:Timestamp in the messages. */
typedef struct cfg_pol_binding {
    int32_t inclusion;              /* CFG_INCLUDE_ALWAYS */
    int32_t timestamp;
} cfg_pol_binding;

/* Policy assertions of KIND for OBJECT: for CFG_POLICY_RM and an endpoint,
 * its binding's cfg_rm_policy; for an operation's policy_ref and kinds 3,
 * 4 and 11, the record of that kind, or NULL when the policy has
 * none; for an operation record and kinds 7, 8 and 52, the binding of its
 * policy (cfg_pol_binding) or NULL.  Other kinds have no assertions here. */
const void *cfg_get_policy(cfg_handle *h, const void *object, int kind);

/* Makes operation NAME of the binding of ENDPOINT (an inbound chain
 * record; NULL: any inbound binding of the instance, in order) current.
 * 0, or -1 when there is none (the current operation stays). */
int cfg_select_operation(cfg_handle *h, const cfg_endpoint *endpoint, const char *name);
/* Makes the outbound operation whose platform service is NAME current.
 * 0, or -1 when NAME is no outbound SOAP service. */
int cfg_select_outbound_service(cfg_handle *h, const char *name);
const cfg_operation *cfg_current_operation(cfg_handle *h);
/* The target endpoint of the current outbound operation (WHICH 0). */
const cfg_endpoint *cfg_current_outbound(cfg_handle *h, int which);
/* The web-service definition of the current operation, or NULL; the first
 * inbound definition of the instance, or NULL. */
const char *cfg_current_definition_name(cfg_handle *h);
const char *cfg_first_inbound_definition_name(cfg_handle *h);

/* The current operation's buffer definition of KIND (CFG_BUF_*), or NULL.
 * While both parameter cursors stand at the top (no level entered), KIND
 * also becomes the buffer that cfg_enter_param enters from the top; the
 * cursors themselves never move. */
const cfg_buffer_def *cfg_get_buffer(cfg_handle *h, int kind);

enum { CFG_CURSOR_BODY = 0, CFG_CURSOR_HEADER = 1, CFG_NO_PARAM = 11 };
/* Selects buffer KIND and puts the body cursor on its first body parameter
 * and the header cursor on its first header parameter.  0, or -1 when the
 * operation has no such buffer. */
int cfg_select_params(cfg_handle *h, int kind);
/* The parameter under CURSOR, or NULL (past the end, or at the top). */
const cfg_param *cfg_current_param(cfg_handle *h, int cursor);
/* 0 when the cursor moved to a next parameter; CFG_NO_PARAM at the end
 * (the cursor then stands past the last). */
int cfg_next_param(cfg_handle *h, int cursor);
/* Into the current parameter's level (from the top: into the buffer's
 * parameters): 0, or CFG_NO_PARAM when that level is empty. */
int cfg_enter_param(cfg_handle *h, int cursor);
/* Back to the parameter whose level the cursor is in: 0, or -1 at the top. */
int cfg_leave_param(cfg_handle *h, int cursor);

/* ---------------------------------------------------------------------
 * WSDL and schemas (wsdl.cpp, schema.cpp, validate.cpp)
 *
 * The WSDL of a web-service definition is WSDL 1.1 with the XML Schema
 * types of its operations' buffer and parameter definitions, one SOAP
 * binding per configured binding and one port per endpoint.  The types of
 * an operation live in its namespace (the Service element's namespace,
 * else the definition's WSDL namespace); the fault details in the
 * definition's typedef namespace "urn:pack.<definition>_typedef.vesk11",
 * where the gateway writes them.
 * wsdl.cpp describes the document and every option in full.
 * ------------------------------------------------------------------- */

/* The WSDL options record of the generator front end: four texts of 6
 * bytes (the same shape as cfg_legacy_options). */
typedef struct cfg_wsdl_options {
    char version[6];                /* "1.1", "1.2" */
    char style[6];                  /* "doc", "rpc" */
    char mtom[6];                   /* binary data: "pack", "raw", "mtom" */
    char toolkit[6];                /* "telm", "orin" (the gateway's: "rir", "axis") */
} cfg_wsdl_options;

/* Mode bits of cfg_generate_wsdl and cfg_write_wsdl (the gateway passes
 * 3; a download always has its schemas inside). */
enum {
    CFG_WSDL_INLINE = 1,            /* the schemas inside wsdl:types */
    CFG_WSDL_ULOG = 2               /* problems to the user log, else standard error */
};
enum { CFG_SCHEMA_UNKNOWN = 15 };

/* The WSDL of definition DEFINITION (NULL or "": the first inbound
 * definition) of the handle's root, with the options as texts (NULL or ""
 * each: its default "1.1", "doc", "pack", "rir").  0 with a malloc'd
 * text in *TEXT (the caller frees it) and its length in *WORD; -1 for an
 * unknown definition or option, or a definition that cannot be described
 * (the reason goes where MODE says). */
int cfg_generate_wsdl(char **text, int *word, cfg_handle *h, const char *version, const char *style,
                      const char *mappolicy, const char *toolkit, const char *definition, int mode,
                      int no_wrapper);
/* Schema NAME of the root: "<definition>.xsd" (the types of the
 * definition's first namespace), "<definition>_<n>.xsd" (of its n-th) or
 * the file name of an external schema file a buffer definition names.
 * 0 with a malloc'd text, CFG_SCHEMA_UNKNOWN for a name that is none of
 * these, -1 when it cannot be produced. */
int cfg_get_schema(cfg_handle *h, char **text, const char *name);
/* Validates BODY (the XML text of one payload element) against SCHEMA (a
 * const cfg_schema_info *: the element's or the type's schema information
 * of a buffer definition).  The schema is the file SCHEMA->location, else
 * the generated schema of SCHEMA->ns of the current operation's
 * definition.  0 when valid; -1 with a message of at most MIN(SIZE, 128)
 * bytes (terminator included) in MESSAGE. */
int cfg_validate_body(cfg_handle *h, const char *body, const void *schema, char *message, size_t size);

/* The WSDL generator front end (wsdlwriter), single-threaded:
 *  - cfg_set_generator_switch(1): generate without the buffer wrapper
 *    element (as the gateway's DROSK_WSDL_NO_BUF_WRAPPER does);
 *  - cfg_find_wsdf: reads the stored configuration, finds definition NAME
 *    and copies its record to *DEF.  Empty option texts take the values
 *    of its first binding.  1: found, the given version and style match a
 *    binding; 0: found, but no binding has the given version (or style):
 *    the WSDL describes every binding with it; -1: not found or no
 *    configuration (the reason on standard error);
 *  - cfg_prepare_wsdf: checks the found definition's service metadata
 *    (problems on standard error); 0 or -1;
 *  - cfg_prepare_generation: builds the root of the found definition (its
 *    bindings, their access points and operations), which cfg_acquire
 *    then hands out; 0 or -1;
 *  - cfg_write_wsdl: writes the WSDL to PATH (mode and options as in
 *    cfg_generate_wsdl) through a copy beside it, so that a failure
 *    leaves an earlier file as it was.  REFER non-zero (or MODE without
 *    CFG_WSDL_INLINE): the schemas are written as files beside PATH,
 *    replacing files of those names, and the WSDL imports them.  0 or -1. */
void cfg_set_generator_switch(int on);
int cfg_find_wsdf(cfg_request *req, const char *name, cfg_wsdl_options *options, cfg_definition_record *def);
int cfg_prepare_wsdf(cfg_request *req);
int cfg_prepare_generation(void);
int cfg_write_wsdl(const char *path, cfg_handle *h, const cfg_wsdl_options *options,
                   const cfg_definition_record *def, int mode, int refer);

/* Not available yet: each fails with a clear message. */
int cfg_stage_reload(const char *instance_id, int slots, void **new_listeners);
int cfg_commit_reload(const char *instance_id, int slots, int *status);
/* The SAML key store: the file DROSK_SAML_FILENAME names (default
 * "saml_key.meta" in the working directory), read once per process.  One
 * entry a line: "global secret=BASE64" (the global shared secret),
 * "issuer NAME [local=ID] [secret=BASE64] [c]" (an identity-provider
 * issuer whose assertions are taken) and "user NAME secret=BASE64"; '#'
 * lines and blank lines are skipped, any other line is passed over with a
 * message that shows no secret.  The file holds secrets: one that others
 * than its owner may read is not used.  The store, or NULL with a message
 * when the file cannot be used. */
void *cfg_saml_open_store(vnx_ctx *ctx);
/* The entry of ISSUER (compared exactly) in STORE, or NULL. */
const void *cfg_saml_find_issuer(vnx_ctx *ctx, void *store, const char *issuer, int flags);
/* A cookie of the gateway: its name and value (owned), its attributes,
 * and further cookies of the same request. */
typedef struct cfg_cookie_attr cfg_cookie_attr;
typedef struct cfg_cookie {
    char *name;
    char *value;
    int32_t value_length;
    cfg_cookie_attr *attrs;
    struct cfg_cookie *next;
} cfg_cookie;
/* Attribute kinds: 1 Max-Age (a number of seconds; a negative one is left
 * out: the cookie lasts the browser session), 4 Secure, 5 HttpOnly. */
enum { CFG_COOKIE_MAX_AGE = 1, CFG_COOKIE_SECURE = 4, CFG_COOKIE_HTTP_ONLY = 5 };
cfg_cookie *cfg_cookie_new(void);
void cfg_cookie_free(cfg_cookie *cookie);   /* NULL: nothing; with the cookies after it */
/* Takes the cookie of the active name from the Cookie header VALUE: 0, -1
 * when the header has none (or it is malformed). */
int cfg_cookie_parse(cfg_cookie *cookie, const char *value);
/* 0 when COOKIE has a name and a value. */
int cfg_cookie_check(cfg_cookie *cookie, int mode);
cfg_cookie_attr *cfg_cookie_attr_new(int kind, long number, int value_type);
void cfg_cookie_add_attr(cfg_cookie *cookie, cfg_cookie_attr *attr);
/* What a Cookie header holds of the gateway's: 0 nothing, 1 an
 * application-key cookie, 2 a session cookie, 3 an access-manager cookie
 * (by the prefix). */
int cfg_cookie_kind(const char *header);
/* The Set-Cookie text of COOKIE into *OUT (malloc'd): its length, or -1. */
int cfg_cookie_format(const cfg_cookie *cookie, char **out);
const char *cfg_cookie_name_session(void);
const char *cfg_cookie_name_appkey(void);
const char *cfg_cookie_name_prefix(void);
/* The active cookie name (the application-key name until set). */
void cfg_cookie_set_name(const char *name);
const char *cfg_cookie_get_name(void);

/* RECORD member types: conversion type and field type (24 for a group). */
int cfg_rec_ctype(int member_type);
int cfg_rec_field_type(int member_type);

/* ---------------------------------------------------------------------
 * Names and codes
 * ------------------------------------------------------------------- */

/* Buffer-type code of a type name (1 CARRAY ... 12 RECORD), 0 otherwise;
 * the name of a code, or NULL. */
int cfg_buffer_type_code(const char *name);
const char *cfg_buffer_type_name(int code);
/* Schema-type row of an XML Schema type name (1 boolean, 2 base64Binary,
 * 3 hexBinary, 4 float, 5 double, 6..36 text types with 18 string and 31
 * decimal, 37 long ... 44 unsignedByte), 0 for none; and its name. */
int cfg_schema_type_code(const char *name);
const char *cfg_schema_type_name(int code);

#ifdef __cplusplus
}
#endif

#endif /* TEMBRA_H */
