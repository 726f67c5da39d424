/*
 * Builds what the mapping tests run on: a global test environment that compiles a deployment into
 * a temporary configuration and starts the modules, and helpers that drive single SCOs against it.
 * A test usually constructs a MappedSco, feeds it an envelope with receive(), converts it with
 * to_buffer(), supplies a reply through echo() or reply_with(), and calls to_soap(). All of these
 * steps hand data on through fields of the one SCO: body_doc, request_buf and reply_data. The
 * text, buffer and Xml helpers make inputs and inspect results, and InstanceOverride swaps the
 * process-wide instance record.
 */
#include "mapping_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "FSM.h"
#include "drosk_modules.h"
#include "gdom.h"
#include "handler.h"
#include "kestin.h"
#include "sco.h"
#include "tool_runner.h"
#include "transport/http.h"
#include "ulog_reader.h"
#include "vnx_rt.h"
#include "vnxserver.h"
#include "wspi.h"

namespace vesk::test {

namespace {

// Zeroed memory makes the module's text start out as an empty string. The block comes from calloc,
// so multienc_free has to release it with free.
void *multienc_new()
{
    return calloc(1, DM_MULTIENC_TEXT_SIZE);
}

void multienc_free(void *p)
{
    free(p);
}

/* The configuration and the modules, once per test program. */
class MappingEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = new TempDir;
        std::string config = dir_->path() + "/config.dev";
        // The tool learns its output path through VESKCONFIG, and the two other variables are kept
        // out of its environment so that settings of the developer's shell cannot influence the
        // result.
        auto r = run_tool(GORSEN_PATH, {"-y", std::string(MAPPING_CONFIG_DIR) + "/deployment.xml"},
                          {{"VESKCONFIG", config}, {"VESKOFFSET", kUnset}, {"VESKMETADIR", kUnset}}, dir_->path());
        // A failed ASSERT leaves SetUp at once, so no later step runs on a half-built environment.
        ASSERT_EQ(r.status, 0) << r.err;
        setenv("VESKCONFIG", config.c_str(), 1);
        unsetenv("VESKOFFSET");
        unsetenv("VESKMETADIR");
        ASSERT_EQ(module_registry_init(), 0);
        ASSERT_EQ(SCO_storage_init(), 0);
        server_use_modules(drosk_modules, drosk_module_count);
        ASSERT_EQ(server_modules_start(), 0);
        // The character-set module's data as the gateway's start-up makes
        // it (unless the module registered itself already).
        module_register(MULTIENC_MODULE, multienc_new, multienc_free);
        ASSERT_EQ(init_data_mapping(), 0);
        ASSERT_EQ(cfg_attach("mapping", 3, 16), 0);
    }
    void TearDown() override
    {
        // Detaching the configuration comes first and the registry goes near the end, after the
        // storage and modules set up on top of it. The directory is deleted last because it holds
        // the configuration file.
        cfg_detach();
        handler_unregister_all();
        SCO_storage_destroy();
        server_modules_stop();
        module_registry_destroy();
        delete dir_;
    }

private:
    TempDir *dir_ = nullptr;
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new MappingEnvironment);

// Endpoints without a path are skipped, and the first one with an equal path wins.
const cfg_endpoint *endpoint_of(cfg_handle *h, const char *path)
{
    for (const cfg_endpoint *e = cfg_first_inbound_endpoint(h); e; e = e->next)
        if (e->path && strcmp(e->path, path) == 0)
            return e;
    return nullptr;
}

} // namespace

// Every failed step returns early with ok_ still false, leaving what was acquired so far in the
// members for the destructor to release. Tests must therefore check ok() before using the object.
MappedSco::MappedSco(const char *path, const char *op, int direction)
{
    holder_ = SCO_holder_alloc();
    if (!holder_)
        return;
    sco_ = holder_get_sco(holder_);
    if (SCO_init(sco_) != 0)
        return;
    sco_->direction = direction;
    if (FSM_SCO_setup(holder_) < 0)
        return;
    cfg_ = cfg_acquire();
    if (!cfg_)
        return;
    // An outbound operation is known by its platform service.
    const cfg_endpoint *ep = nullptr;
    if (direction == SCO_DIR_OUTBOUND) {
        if (cfg_select_outbound_service(cfg_, op) != 0 || !(ep = cfg_current_outbound(cfg_, 0)))
            return;
    } else if (!(ep = endpoint_of(cfg_, path)) || cfg_select_operation(cfg_, ep, op) != 0) {
        return;
    }
    sco_->cfg_handle = cfg_;
    // The definition belongs to the configuration handle, which is why the destructor releases the
    // handle only after the SCO is gone.
    sco_->service_def = cfg_current_operation(cfg_);
    sco_->service_name = WS_MSessionStrDup(sco_->session, sco_->service_def->service);
    // An endpoint without a binding is treated as version 1, SOAP 1.1.
    int version = ep->binding ? ep->binding->soap_version : 1;
    if (drosk_set_namespace(holder_, version) != 0)
        return;
    drosk_setup_soap_namespace(sco_->soap, nullptr, nullptr);
    sco_->soap->version = version;
    ok_ = true;
}

MappedSco::~MappedSco()
{
    if (sco_) {
        tpfree(sco_->request_buf);
        tpfree(sco_->reply_data);
        // The failed reply may be the very same buffer as the reply, and freeing it again would be
        // a double free.
        if (sco_->failed_reply_data != sco_->reply_data)
            tpfree(sco_->failed_reply_data);
        // Cleared so that SCO_cleanup finds no pointers to buffers already freed.
        sco_->request_buf = sco_->reply_data = sco_->failed_reply_data = nullptr;
        SCO_cleanup(sco_);
    }
    if (holder_)
        SCO_holder_release(holder_);
    cfg_release(cfg_);
}

DataMappingContext *MappedSco::context() const
{
    void *v = nullptr;
    SCO_get_property(holder_, &v, DATA_MAPPING_MODULE);
    return static_cast<DataMappingContext *>(v);
}

char *MappedSco::message_encoding() const
{
    void *v = nullptr;
    SCO_get_property(holder_, &v, MULTIENC_MODULE);
    return static_cast<char *>(v);
}

bool MappedSco::receive(const std::string &text)
{
    // The text is copied into a chunk of its own, so the caller's string need not outlive the
    // call. The extra byte keeps the allocation non-empty for an empty text and is not counted in
    // the length.
    auto *chunk = static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk)));
    auto *data = static_cast<char *>(WS_malloc_any(text.size() + 1));
    memset(chunk, 0, sizeof *chunk);
    memcpy(data, text.data(), text.size());
    chunk->data = data;
    chunk->length = (int32_t)text.size();
    chunk->owns = 1;
    // Drops input left from an earlier call before the new chunk replaces it.
    SCO_free_input_chain(sco_);
    sco_->in_head = sco_->in_tail = chunk;
    sco_->in_total = text.size();
    struct soap *s = sco_->soap;
    int version = s->version;
    // The gateway has read the HTTP head: the engine sees the XML only.
    soap_set_imode(s, SOAP_ENC_XML | SOAP_DOM_TREE);
    struct soap_dom_element *root = nullptr;
    if (soap_begin_recv(s) == SOAP_OK)
        root = soap_in_xsd__anyType(s, nullptr, nullptr, nullptr);
    // Parsing may change the engine's version, so the one chosen by the constructor is put back
    // for the later handlers.
    s->version = version;
    soap_clr_imode(s, SOAP_ENC_XML | SOAP_DOM_TREE);
    SCO_free_input_chain(sco_);
    if (!root)
        return false;
    // Only direct children of the root are looked at, and comparing local names accepts any
    // prefix, such as SOAP-ENV:Body or e:Body.
    for (gdom_element *c = gdom_first(root); c; c = gdom_next(c))
        if (strcmp(gdom_local(c->name), "Body") == 0)
            sco_->body_doc = c;
    return sco_->body_doc != nullptr;
}

// Runs only the do handler of this state's row; the chart does not move on to a following state.
int MappedSco::to_buffer()
{
    sco_->state = ST_XML2Vnx;
    return CallHandler(holder_, &fsm_states[ST_XML2Vnx].do_, sco_->event);
}

void MappedSco::echo()
{
    char *in = sco_->request_buf;
    int64_t len = sco_->request_len;
    // The buffer is taken away from the SCO before anything else, so it has one owner while it is
    // copied and freed here.
    sco_->request_buf = nullptr;
    sco_->request_len = 0;
    if (!in) {
        reply_with(nullptr, 0);
        return;
    }
    char type[VNX_TYPE_MAX + 1], subtype[VNX_SUBTYPE_MAX + 1];
    int64_t size = tptypes(in, type, subtype);
    char *out = tpalloc(type, subtype, size);
    // Copies the whole allocation, while the reply length stays that of the data: with 10 bytes
    // used in a buffer of 1024, 1024 are copied and reply_len is 10.
    memcpy(out, in, (size_t)size);
    char enc[VNX_MBENC_MAX + 1];
    if (strcmp(type, "MBSTRING") == 0 && vnx_get_mbenc(in, enc) == 0)
        vnx_set_mbenc(out, enc);
    tpfree(in);
    reply_with(out, len);
}

// The previous reply is freed first, so BUFFER must not be the current reply itself.
void MappedSco::reply_with(char *buffer, int64_t length)
{
    tpfree(sco_->reply_data);
    sco_->reply_data = buffer;
    sco_->reply_len = length;
}

int MappedSco::to_soap()
{
    sco_->state = ST_Vnx2XML;
    // Without this, body_xml() could return the received body when the handler produces none.
    sco_->body_doc = nullptr;
    return CallHandler(holder_, &fsm_states[ST_Vnx2XML].do_, sco_->event);
}

std::string MappedSco::body_xml() const
{
    char *text = nullptr;
    size_t len = 0;
    if (!sco_->body_doc || gdom_to_bytes(sco_->body_doc, &text, &len) != 0)
        return "";
    std::string s(text, len);
    WS_free(text);
    return s;
}

// BODY is inserted without escaping, so it must be well-formed XML; it may use the xsi and xsd
// prefixes declared here. Any version other than 2 gives a SOAP 1.1 envelope.
std::string envelope(const std::string &body, int version)
{
    const char *env = version == 2 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + env +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
           "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string error_text(const SCO *sco)
{
    return sco && sco->error && sco->error->message ? sco->error->message : "";
}

std::string buffer_bytes(const char *buf, int64_t length)
{
    return buf ? std::string(buf, (size_t)length) : std::string();
}

char *make_buffer(const char *type, const std::string &bytes, const char *enc)
{
    // A STRING gets room for a terminator, so "abc" takes 4 bytes, while other types get exactly
    // their bytes. An empty one still asks for 1 byte.
    int64_t size = (int64_t)bytes.size() + (strcmp(type, "STRING") == 0 ? 1 : 0);
    char *b = tpalloc(type, nullptr, size > 0 ? size : 1);
    memcpy(b, bytes.data(), bytes.size());
    if (enc)
        vnx_set_mbenc(b, enc);
    return b;
}

Xml::Xml(const std::string &text)
{
    root_ = gdom_new_root(nullptr);
    ok_ = root_ && gdom_from_bytes(root_, text.data(), text.size()) == 0;
}

Xml::~Xml()
{
    gdom_release(root_);
}

// Each round takes one name and steps to the first child that has it. For "a/b", start goes from 0
// to 2 and then to 3, the path's size, which ends the loop. Later siblings of the same name cannot
// be reached.
const struct soap_dom_element *Xml::at(const std::string &path) const
{
    const struct soap_dom_element *e = ok_ ? root_ : nullptr;
    size_t start = 0;
    while (e && start < path.size()) {
        size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const struct soap_dom_element *c = gdom_first(e);
        while (c && name != gdom_local(c->name))
            c = gdom_next(c);
        e = c;
        start = slash == std::string::npos ? path.size() : slash + 1;
    }
    return e;
}

std::string Xml::text(const std::string &path) const
{
    const struct soap_dom_element *e = at(path);
    return e && e->text ? e->text : "";
}

std::string Xml::ns(const std::string &path) const
{
    const struct soap_dom_element *e = at(path);
    return e && e->nstr ? e->nstr : "";
}

// Either the full or the local name matches, so "type" finds xsi:type. A missing element, a
// missing attribute and an empty value all give "".
std::string Xml::attr(const std::string &path, const std::string &name) const
{
    const struct soap_dom_element *e = at(path);
    for (const struct soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next)
        if (a->name && (name == a->name || name == gdom_local(a->name)))
            return a->text ? a->text : "";
    return "";
}

int Xml::children(const std::string &path) const
{
    int n = 0;
    for (const struct soap_dom_element *c = gdom_first(at(path)); c; c = gdom_next(c))
        n++;
    return n;
}

// Fields other than the two arguments come from the attached record. ENCODING is kept as a
// pointer, so the string must outlive this object.
InstanceOverride::InstanceOverride(uint32_t flags, const char *encoding)
{
    cfg_handle *h = cfg_acquire();
    if (h) {
        copy_ = *cfg_get_instance(h);
        cfg_release(h);
    }
    copy_.flags = flags;
    copy_.encoding = encoding;
    srv_instance = &copy_;
}

InstanceOverride::~InstanceOverride()
{
    // Null is stored rather than an earlier value, so overrides do not nest: the end of an inner
    // one also ends the outer.
    srv_instance = nullptr;
}

} // namespace vesk::test
