/*
 * root.cpp - the gateway's view of the configuration: roots and handles.
 *
 * cfg_attach reads the stored configuration once and builds a root for
 * one gateway instance: the instance record with its properties turned
 * into typed fields, the inbound and callback endpoint chains, the
 * bindings, inbound and outbound operations with their buffer and
 * parameter definitions (from the service metadata files), the HTTP
 * services, plug-ins and certificate settings.  A root never changes once
 * built; its strings and records live in the root's own containers, whose
 * addresses stay put (deques), so that the pointers handed out stay valid
 * as long as the root.
 *
 * The WSDL generator front end builds a root of one web-service
 * definition instead (build_generation): its bindings, their access
 * points as the inbound chain and their operations, no instance.
 *
 * Handles count references to their root: cfg_detach (and a later reload)
 * drops the current root, which is freed when its last handle is
 * released.  g_mutex guards the current-root pointer; the reference count
 * is atomic; a handle's own state (current operation, buffer, cursors)
 * belongs to the one thread using it.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "tembra.h"
#include "policy.h"
#include "tembra_internal.h"
#include "xmltree.h"
#include "vnx_record.h"

namespace {

using tembra::MetaBuffer;
using tembra::MetaParam;
using tembra::MetaService;

// An operation as the root keeps it. Callers are handed pub; the other members are reached through
// the functions that take a handle.
struct OpView {
    cfg_operation pub{};
    // Request, reply and fault, in the order op_buffer uses. An entry is null when the metadata
    // file was not found or gives that buffer no type.
    const cfg_buffer_def *buffers[3] = {nullptr, nullptr, nullptr};
    // Found by binding, so an inbound operation can have one too if its binding is also used
    // outbound. That is why cfg_current_outbound tests the direction before handing it out.
    const cfg_endpoint *target = nullptr;
    const char *definition = nullptr;
};

// Owns what the handles point to. Its records also point at one another, through the next chains,
// from in_ops into ops and from a parameter to its buffer, so elements may be appended but not
// erased or moved.
struct Root {
    // Starts at one for whoever builds the root. Installing it passes that reference on to g_root,
    // so no increment is needed there.
    std::atomic<int> refs{1};
    std::deque<std::string> strings;
    cfg_instance inst{};
    std::deque<cfg_endpoint> endpoints;
    std::deque<cfg_binding> bindings;
    std::deque<OpView> ops;
    // The same OpView objects as in ops, split by direction and kept in the order build_ops met
    // them. Selection by name takes the first match in this order.
    std::vector<OpView *> in_ops, out_ops;
    std::deque<cfg_service_name> services;
    std::deque<cfg_http_service> http;
    std::deque<cfg_plugin> plugins;
    std::deque<cfg_buffer_def> buffers;
    std::deque<cfg_param> params;
    std::deque<cfg_rm_policy> rm_policies;
    std::deque<tembra::SecurityPolicy> policies;
    // Keyed by the address of the binding view. This works because binding_view makes a single
    // view for each binding index.
    std::map<const cfg_binding *, const cfg_rm_policy *> rm_of;
    const cfg_endpoint *first_inbound = nullptr;
    const cfg_endpoint *first_callback = nullptr;
    // Private key, client verification mark, trusted certificate, certificate path and trusted
    // identity provider certificate. cfg_get_cert_setting takes the index directly and
    // cfg_get_cert_dir relies on index 3, so the order is fixed.
    const char *cert[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const char *first_inbound_def = nullptr;

    // Copies the text into the root and returns a pointer that lasts as long as the root. Short
    // strings may keep their characters inside the string object, so a container that moves its
    // elements would break these pointers.
    const char *s(const std::string &v)
    {
        strings.push_back(v);
        return strings.back().c_str();
    }
    // Turns an empty text into null, for fields where null means not configured. Fields filled
    // with s() hold an empty string instead.
    const char *opt(const char *v) { return v && *v ? s(v) : nullptr; }
};

// One depth of a parameter walk. A null pos means the list is empty or its end has been passed;
// parent is the parameter that was entered to get here, null at the top level.
struct Level {
    const cfg_param *pos = nullptr;
    const cfg_param *parent = nullptr;
};

struct Cursor {
    std::vector<Level> stack;   // empty: at the top of the buffer
};

} // namespace

// Holds one reference to its root from cfg_acquire to cfg_release. The op, buffer and cursor
// members all point into that root, so none of them may be used after the release.
struct cfg_handle {
    Root *root = nullptr;
    OpView *op = nullptr;
    // The definition whose lists the cursors walk. Choosing another operation resets it together
    // with both cursors, as they would otherwise point at the former operation's parameters.
    const cfg_buffer_def *buffer = nullptr;
    Cursor cursor[2];
    vnx_mutex_t *lock = nullptr;
};

namespace {

std::mutex g_mutex;
Root *g_root = nullptr;     // the current root, one reference of its own
int g_admin_server = 0;     // set once at start-up by the console server

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. A
// null root is accepted, as there is no old root on the first attach.
void unref(Root *r)
{
    if (r && r->refs.fetch_sub(1) == 1)
        delete r;
}

// The word true in upper or lower case is the one accepted spelling. A missing property, 1 or yes
// counts as false.
bool truthy(const char *v)
{
    return v && strcasecmp(v, "true") == 0;
}

// Returns a pointer into the property table, not a copy, and the first entry of that name wins. A
// property that is present but empty gives an empty string, which callers must tell from null.
const char *prop(const cfg_property *props, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (props[i].name[0] && strcmp(props[i].name, name) == 0)
            return props[i].value;
    return nullptr;
}

// Fills a Root from a snapshot and is then thrown away. Texts are copied into the root as they are
// read, so the finished root needs neither the builder nor the snapshot.
class RootBuilder {
public:
    RootBuilder(const tembra::Snapshot &snap, Root *root) : snap_(snap), r_(root) {}
    bool build(const std::string &id);
    bool build_generation(int definition);

private:
    const tembra::Snapshot &snap_;
    // Not owned: the caller deletes the root when a build returns false, since it may then be
    // partly filled.
    Root *r_;
    // Set by build() and null during build_generation(), so functions that read the instance
    // record, op_policy among them, may run only on the first path.
    const cfg_instance_record *in_ = nullptr;
    // One view per binding index. Endpoints and operations share it, and comparisons by address
    // depend on that.
    std::map<int, cfg_binding *> bind_views_;
    // Parsed services by file path, pointing into meta_store_, whose elements keep their address
    // as more are added.
    std::map<std::string, const MetaService *> meta_;
    std::deque<MetaService> meta_store_;
    std::vector<std::string> dirs_;

    // The cast is unchecked: the section passed must be the one that holds records of type R.
    // Callers treat a null result as no such record.
    template <class R>
    const R *rec(int section, int index) const
    {
        return static_cast<const R *>(snap_.record(section, index));
    }

    cfg_binding *binding_view(int index);
    cfg_endpoint *endpoint_view(const cfg_endpoint_record *e, int type);
    bool check_policies(int binding);
    bool rm_policy(int binding, const std::string &location);
    bool op_policy(int binding, const cfg_operation_record *o, const void **out);
    std::string deploy_dir_ = ".";
    std::set<int> rm_slots_;     /* policy records read as reliable-messaging policies */
    void instance_fields();
    bool operations();
    bool build_ops(const std::vector<int> &inbound, const std::vector<int> &outbound,
                   const std::map<int, const cfg_endpoint *> &targets, bool check);
    void http_services();
    bool metadata(OpView *op, const cfg_operation_record *o);
    const cfg_param *params(const std::vector<MetaParam> &list, int kind, bool header,
                            const cfg_buffer_def *def);
    cfg_buffer_def *buffer(const MetaBuffer &mb, int kind, const MetaService &svc);
};

cfg_binding *RootBuilder::binding_view(int index)
{
    // Returning the view made earlier is more than a saving. The callback chain and the
    // xsiTypeCheck mark are written into it later and must be seen by all users of the binding.
    auto it = bind_views_.find(index);
    if (it != bind_views_.end())
        return it->second;
    const cfg_binding_record *b = rec<cfg_binding_record>(CFG_SEC_BINDING, index);
    if (!b)
        return nullptr;
    const cfg_definition_record *d = rec<cfg_definition_record>(CFG_SEC_DEFINITION, b->definition);
    r_->bindings.emplace_back();
    cfg_binding &v = r_->bindings.back();
    v.id = r_->s(b->id);
    // A binding whose definition record is missing still gets empty strings here, so later
    // comparisons of definition names need no null test.
    v.definition = r_->s(d ? d->name : "");
    v.servicegroup = r_->s(b->servicegroup);
    v.kind = b->kind;
    v.soap_version = b->soap_version;
    v.style = b->style;
    v.use = b->use;
    v.ns = r_->s(d ? d->wsdl_namespace : "");
    v.wsname = r_->s(d ? d->wsname : "");
    v.port_type = r_->s(std::string(b->id) + "PortType");
    // Shares the pointer already stored for ns; both live in the root's strings.
    v.target_ns = v.ns;
    bind_views_[index] = &v;
    return &v;
}

// Makes a new view on each call, unlike binding_view, because a view carries the next links of one
// chain. The same record used inbound and outbound therefore needs two views.
cfg_endpoint *RootBuilder::endpoint_view(const cfg_endpoint_record *e, int type)
{
    r_->endpoints.emplace_back();
    cfg_endpoint &v = r_->endpoints.back();
    v.endpoint = r_->s(e->address);
    v.kind = 1;
    v.type = type;
    v.path = r_->s(e->path);
    v.host = r_->s(e->host);
    v.port = static_cast<uint16_t>(e->port);
    v.tls = e->tls;
    v.security = e->tls_code;
    v.credmap = 0;
    v.credmap_text = r_->s(e->realm);
    v.realm = v.credmap_text;
    v.id = r_->s(e->id);
    v.binding = binding_view(e->binding);
    return &v;
}

// The reliable-messaging policy of a binding is read from its policy
// files; every other policy file is read as a security policy of the
// binding's operations (op_policy).
bool RootBuilder::check_policies(int binding)
{
    const cfg_binding_record *b = rec<cfg_binding_record>(CFG_SEC_BINDING, binding);
    if (!b)
        return true;
    // A slot already known as reliable messaging is read again when another binding names it, so
    // that each such binding gets its own entry in rm_of. Negative slots are unused.
    for (int i = 0; i < CFG_POLICY_SLOTS; i++) {
        if (b->policies[i] < 0)
            continue;
        const cfg_policy_record *p = rec<cfg_policy_record>(CFG_SEC_POLICY, b->policies[i]);
        // A file that is not a reliable-messaging policy is no error here. It stays out of
        // rm_slots_, and op_policy then reads it as a security policy and reports what it cannot
        // accept.
        if (p && p->location[0] && rm_policy(binding, p->location))
            rm_slots_.insert(b->policies[i]);
    }
    return true;
}

namespace {

const char WSP_NS[] = "http://schemas.xmlsoap.org/ws/2004/09/policy";
const char RM_POLICY_NS[] = "http://schemas.xmlsoap.org/ws/2005/02/rm/policy";
const char OWN_POLICY_NS[] = "http://www.vesk.varnex.example/wsrm/policy";

bool milliseconds(const tembra::XmlNode &e, const char *name, int32_t *out)
{
    const std::string &v = e.attr(name);
    // Nine digits at most keep the number at 999999999 or below, which fits in 32 bits; a tenth
    // digit could exceed 2147483647. Signs, blanks and an empty value are refused, and the output
    // is then left as it was.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = static_cast<int32_t>(std::stol(v));
    return true;
}

} // namespace

// Reads LOCATION as the reliable-messaging policy of BINDING: false when
// it is not one (or cannot be read).
bool RootBuilder::rm_policy(int binding, const std::string &location)
{
    const cfg_deploy_record *d = rec<cfg_deploy_record>(CFG_SEC_DEPLOY, 0);
    std::string path = location;
    // A relative location starts from the directory of the deployment file: with conf/gw.xml, the
    // location rm.xml becomes conf/rm.xml. A deployment file without a slash gives the current
    // directory.
    if (path[0] != '/' && d) {
        std::string file = d->file;
        size_t slash = file.rfind('/');
        path = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/" + location;
    }
    std::string error;
    int line = 0;
    if (!tembra::init_xerces())
        return false;
    std::unique_ptr<tembra::XmlNode> root = tembra::parse_xml_file(path, &error, &line);
    if (!root || root->name != "Policy" || root->ns != WSP_NS)
        return false;
    cfg_rm_policy pol{};
    bool assertion = false;
    // The policy is collected in a local record and reaches the root only when everything has been
    // accepted. One unknown element makes the whole file count as not being a reliable-messaging
    // policy.
    for (const auto &k : root->kids) {
        const tembra::XmlNode &e = *k;
        if (e.ns == RM_POLICY_NS && e.name == "RMAssertion") {
            assertion = true;
            for (const auto &c : e.kids) {
                bool ok = true;
                // AcknowledgementInterval passes without being stored; any other name outside this
                // list rejects the file.
                if (c->ns != RM_POLICY_NS)
                    ok = false;
                else if (c->name == "InactivityTimeout")
                    ok = milliseconds(*c, "Milliseconds", &pol.inactivity_ms);
                else if (c->name == "BaseRetransmissionInterval")
                    ok = milliseconds(*c, "Milliseconds", &pol.retran_ms);
                else if (c->name == "ExponentialBackoff")
                    pol.backoff = 1;
                else if (c->name != "AcknowledgementInterval")
                    ok = false;
                if (!ok)
                    return false;
            }
        } else if (e.ns == OWN_POLICY_NS && e.name == "InOrderDelivery") {
            pol.flags |= CFG_RM_IN_ORDER;
        } else if (e.ns == OWN_POLICY_NS && e.name == "Expires" && !e.text.empty()) {
            pol.expires = r_->s(e.text);
        } else if (e.ns == OWN_POLICY_NS && e.name == "MaxRetransmissions") {
            if (!milliseconds(e, "Count", &pol.max_retries))
                return false;
        } else {
            return false;
        }
    }
    // The extra elements of the own namespace are not enough: without an RMAssertion the file is
    // left to the security reader.
    if (!assertion)
        return false;
    r_->rm_policies.push_back(pol);
    // If several files of a binding qualify, the entry is overwritten and the last slot decides.
    r_->rm_of[binding_view(binding)] = &r_->rm_policies.back();
    return true;
}

// The security policy of operation O of BINDING: the policy files of the
// binding, of the operation and of its input, read as one policy.  A file
// that cannot be read or asks for what is not understood stops the
// instance (a policy dropped in silence would let every request in).
bool RootBuilder::op_policy(int binding, const cfg_operation_record *o, const void **out)
{
    *out = nullptr;
    std::vector<int> slots;
    const cfg_binding_record *b = rec<cfg_binding_record>(CFG_SEC_BINDING, binding);
    // Slots found to be reliable-messaging policies are skipped, as the security reader would
    // refuse their assertions and stop the instance.
    for (int i = 0; b && i < CFG_POLICY_SLOTS; i++)
        if (b->policies[i] >= 0 && !rm_slots_.count(b->policies[i]))
            slots.push_back(b->policies[i]);
    // These come after the binding's files. Where a later file repeats a token, its inclusion and
    // password type replace the earlier ones.
    for (int row : {CFG_POL_OPERATION, CFG_POL_INPUT})
        for (int i = 0; i < CFG_POLICY_SLOTS; i++)
            if (o->policies[row][i] >= 0)
                slots.push_back(o->policies[row][i]);
    if (slots.empty())
        return true;
    tembra::SecurityPolicy policy;
    // All files add to the same policy object, so the result is the sum of their demands. A slot
    // without a record or location adds nothing.
    for (int slot : slots) {
        const cfg_policy_record *p = rec<cfg_policy_record>(CFG_SEC_POLICY, slot);
        if (!p || !p->location[0])
            continue;
        std::string path = p->location;
        if (path[0] != '/')
            path = deploy_dir_ + "/" + path;
        std::string why;
        if (!tembra::read_security_policy(path, &policy, &why)) {
            vnx_catlog(VNX_SET_TOOLS, tembra::MSG_POLICY, in_->id, path.c_str(), why.c_str());
            return false;
        }
    }
    // Files made up of empty policy elements ask for nothing. The operation then keeps a null
    // policy reference, the same as one without policy files.
    if (policy.empty())
        return true;
    // The copy has to come before publish(), which stores addresses of the object's own members.
    // Those must be addresses inside the root, not inside the local variable.
    r_->policies.push_back(policy);
    r_->policies.back().publish();
    *out = &r_->policies.back();
    return true;
}

// Turns the textual properties into typed fields. It needs in_ to be set, and a property that is
// not given leaves its numeric field at zero unless a default is named here.
void RootBuilder::instance_fields()
{
    const cfg_property *p = in_->props;
    const int n = CFG_INSTANCE_PROPS;
    cfg_instance &i = r_->inst;
    i.id = r_->s(in_->id);
    i.tlog_name = r_->s(in_->tlog_name);
    i.tlog_device = r_->s(in_->tlog_device);
    i.maxtran = in_->maxtran;
    i.transport_mode = 1;
    const char *v;
    i.backlog = (v = prop(p, n, "max_backlog")) ? static_cast<int16_t>(atoi(v)) : 0;
    i.net_timeout = (v = prop(p, n, "timeout")) ? static_cast<int16_t>(atoi(v)) : 0;
    i.proxy_list = r_->opt(prop(p, n, "socksAddrList"));
    i.http_rest_endpoint = r_->opt(in_->http_address);
    i.https_rest_endpoint = r_->opt(in_->https_address);
    i.wsat_endpoint = r_->opt(in_->wsat_endpoint);
    // No built-in worker count in the gateway: the configuration's default.
    i.workers = (v = prop(p, n, "thread_pool_size")) ? static_cast<int16_t>(atoi(v))
                                                     : static_cast<int16_t>(CFG_DEFAULT_WORKERS);
    static const struct {
        const char *name;
        uint32_t bit;
    } flags[] = {
        {"enableMultiEncoding", CFG_IF_MULTI_ENCODING}, {"enableSOAPValidation", CFG_IF_SOAP_VALIDATION},
        {"enableURCodeHeader", CFG_IF_URCODE_HEADER},   {"enableHTTPHeaders", CFG_IF_HTTP_HEADERS},
        {"enableRequestLine", CFG_IF_REQUEST_LINE},     {"enablePerServiceEncoding", CFG_IF_SERVICE_ENCODING},
    };
    i.flags = 0;
    for (const auto &f : flags)
        if (truthy(prop(p, n, f.name)))
            i.flags |= f.bit;
    i.encoding = r_->s((v = prop(p, n, "internalEncoding")) ? v : "");
    // Text without a leading number reads as zero, and zero and negative values both fall back to
    // the default. A configured 0 therefore does not mean no limit.
    long long mcl = (v = prop(p, n, "max_content_length")) ? atoll(v) : 0;
    i.max_content_length = mcl > 0 ? mcl : static_cast<int64_t>(CFG_DEFAULT_MAX_CONTENT);
    i.reliable_messaging = truthy(prop(p, n, "enableWSRM")) ? 1 : 0;
    i.ack_mode = (v = prop(p, n, "wsrmAckMode")) ? atoi(v) : 0;
    i.sign_default = r_->s((v = prop(p, n, "defaultSignName")) ? v : "");
    i.sign_use_default = truthy(prop(p, n, "useDefaultSignName")) ? 1 : 0;
    i.sign_fallback = truthy(prop(p, n, "signNameFallback")) ? 1 : 0;
}

const cfg_param *RootBuilder::params(const std::vector<MetaParam> &list, int kind, bool header,
                                     const cfg_buffer_def *def)
{
    // Parameters are joined by next rather than by their place in the deque, because the children
    // of one are appended before its next sibling.
    cfg_param *first = nullptr, *prev = nullptr;
    for (const MetaParam &m : list) {
        // Kind 0 is the request, 1 the reply and 2 the fault. An in-out parameter passes for both
        // 0 and 1 and so gets separate records in the two buffers.
        bool wanted = kind == 0 ? m.access == CFG_ACCESS_IN || m.access == CFG_ACCESS_INOUT
                    : kind == 1 ? m.access == CFG_ACCESS_OUT || m.access == CFG_ACCESS_INOUT
                                : m.access == CFG_ACCESS_ERR;
        // Children inherit their parent's access and header mark.
        if (m.header != header)
            continue;
        if (!wanted)
            continue;
        r_->params.emplace_back();
        cfg_param &p = r_->params.back();
        p.name = r_->s(m.name);
        p.type = r_->s(m.type);
        p.subtype = r_->s(m.subtype);
        p.choice = r_->s(m.choice);
        p.field_id = m.field_id;
        // Negative counts mean not given. A plain parameter then gets 1 and 1, an array 0 and 0; a
        // given bound is kept, so an array with only a maximum of 5 gets 0 and 5.
        p.min_occurs = m.min_occurs >= 0 ? m.min_occurs : (m.array ? 0 : 1);
        p.max_occurs = m.max_occurs >= 0 ? m.max_occurs : (m.array ? 0 : 1);
        p.max_length = m.max_length;
        p.fraction_digits = m.fraction_digits;
        p.flags = m.flags;
        int dt = tembra::datatype_of(m.type);
        // A parameter with children but no type name is a nested record. An unknown type name
        // gives a negative code and is treated as a string.
        p.datatype = m.type.empty() && !m.children.empty() ? CFG_DT_QBL32 : (dt < 0 ? CFG_DT_STRING : dt);
        p.schema_type = m.schema_type;
        p.xml_kind = m.attribute ? 1 : 0;
        p.xml_name = r_->s(m.attribute ? "attribute" : m.xml_name);
        p.xmlns_type = m.xmlns.empty() ? 0 : 4;
        p.xmlns = r_->opt(m.xmlns.c_str());
        p.schema_type_name = r_->s(m.xsd_type);
        p.type_ns_kind = m.type_ns.empty() ? 1 : 3;
        p.type_ns.ns = r_->opt(m.type_ns.c_str());
        p.member_index = m.member_index;
        p.param_code = 0;
        p.nested = m.children.empty() ? 0 : 1;
        p.access = m.access;
        p.definition = def;
        if (!m.children.empty()) {
            // The children of a parameter follow it into its buffer.
            std::vector<MetaParam> kids = m.children;
            // Works on a copy because the parsed service is shared by all operations using it.
            // With the parent's access and header mark the children pass the two filters above
            // instead of being dropped.
            for (MetaParam &k : kids) {
                k.access = m.access;
                k.header = m.header;
            }
            // The reference p stays valid although the recursion appends to the same deque. A
            // vector could move the record here and leave p dangling.
            p.children = params(kids, kind, header, def);
        }
        if (prev)
            prev->next = &p;
        else
            first = &p;
        prev = &p;
    }
    return first;
}

// Builds one definition with its two parameter lists, or returns null when the metadata gives no
// type for this kind. KIND also selects the default element name, such as outbuf for 1.
cfg_buffer_def *RootBuilder::buffer(const MetaBuffer &mb, int kind, const MetaService &svc)
{
    if (mb.type.empty())
        return nullptr;
    r_->buffers.emplace_back();
    cfg_buffer_def &b = r_->buffers.back();
    static const char *const elements[3] = {"inbuf", "outbuf", "errbuf"};
    b.type = r_->s(mb.type);
    b.code = cfg_buffer_type_code(mb.type.c_str());
    b.subtype = r_->s(mb.subtype);
    b.max_length = mb.max_length;
    // The schema type used when the metadata names none, which is marked by a negative value.
    // Buffer codes without a rule here get zero.
    int def_schema = 0;
    if (b.code == 4 || b.code == 9 || b.code == 11)
        def_schema = cfg_schema_type_code("string");
    else if (b.code == 1 || b.code == 10)
        def_schema = cfg_schema_type_code("base64Binary");
    b.schema_type = mb.schema_type >= 0 ? mb.schema_type : def_schema;
    b.element = r_->s(mb.element.empty() ? elements[kind] : mb.element);
    b.xsi_type = r_->s(mb.xsi_type);
    b.element_schema.ns = r_->opt(mb.ns.c_str());
    b.element_schema.prefix = r_->opt(mb.prefix.c_str());
    b.element_schema.form = r_->opt(mb.form.c_str());
    // Without a namespace the element is marked as having none, while the type below falls back to
    // the XML Schema marking. The two defaults differ on purpose of use: CFG_XMLNS_NONE here,
    // CFG_XMLNS_XSD there.
    b.element_schema.xmlns_type = mb.ns.empty() ? CFG_XMLNS_NONE : CFG_XMLNS_EXT;
    std::string schema = tembra::schema_path(svc.file, mb.schema);
    b.element_schema.location = mb.ns.empty() ? nullptr : r_->opt(schema.c_str());
    b.type_schema.ns = r_->opt(mb.type_ns.c_str());
    b.type_schema.prefix = r_->opt(mb.type_prefix.c_str());
    b.type_schema.xmlns_type = mb.type_ns.empty() ? CFG_XMLNS_XSD : CFG_XMLNS_EXT;
    // One schema file may declare the element and its type.
    b.type_schema.location = mb.type_ns.empty() ? nullptr : r_->opt(schema.c_str());
    b.use = 2;
    b.mapping = mb.mapping == "external" ? CFG_MAP_EXTERNAL : CFG_MAP_INTERNAL;
    // Code 0 covers both a type name that is not known and NULL, so NULL has to be ruled out by
    // name. A custom type without its own name uses the buffer type's name.
    bool custom = b.code == 0 && strcasecmp(mb.type.c_str(), "NULL") != 0;
    b.custom_type = custom ? r_->s(mb.custom.empty() ? mb.type : mb.custom) : nullptr;
    b.encoding = r_->s(mb.encoding);
    // The buffer's address goes into each parameter as its definition, which is why the record is
    // placed in the root before its lists are built.
    b.params = params(svc.params, kind, false, &b);
    b.header_params = params(svc.params, kind, true, &b);
    return &b;
}

// Attaches the three buffer definitions to an operation. The caller must have set reposservice and
// binding in the view before, as both are read here.
bool RootBuilder::metadata(OpView *op, const cfg_operation_record *o)
{
    std::string name = op->pub.reposservice;
    std::string file = tembra::find_metadata(dirs_, name);
    // A missing file is reported but does not stop the build: the operation remains selectable
    // with three null buffers. A file that exists and cannot be parsed does stop it.
    if (file.empty()) {
        vnx_catlog(VNX_SET_TOOLS, tembra::MSG_METADATA, o->service, name);
        return true;
    }
    auto it = meta_.find(file);
    // A file shared by several operations is parsed once. Their buffer definitions are still built
    // separately, because the use value comes from the operation's own binding.
    if (it == meta_.end()) {
        meta_store_.emplace_back();
        MetaService &svc = meta_store_.back();
        std::vector<std::pair<int, std::string>> errors;
        if (!tembra::parse_metadata(file, &svc, &errors)) {
            for (const auto &e : errors)
                vnx_catlog(VNX_SET_TOOLS, tembra::MSG_PROBLEM, file, e.first, e.second);
            return false;
        }
        it = meta_.emplace(file, &svc).first;
    }
    const MetaService &svc = *it->second;
    for (int k = 0; k < 3; k++) {
        cfg_buffer_def *b = buffer(svc.buffers[k], k, svc);
        // Replaces the 2 set by buffer() when the operation has a binding.
        if (b)
            b->use = op->pub.binding ? op->pub.binding->use : 2;
        op->buffers[k] = b;
    }
    return true;
}

bool RootBuilder::operations()
{
    // Bindings in the order the instance first names them.
    std::vector<int> inbound, outbound;
    // The lists hold a handful of bindings, and the order of first mention must survive, so
    // duplicates are found by a scan instead of a sorted set. The first entry of inbound also
    // names the first inbound definition.
    auto note = [](std::vector<int> &v, int b) {
        for (int x : v)
            if (x == b)
                return;
        v.push_back(b);
    };
    std::map<int, const cfg_endpoint *> targets;
    for (int i = 0; i < CFG_INBOUND_SLOTS; i++)
        if (const cfg_endpoint_record *e = rec<cfg_endpoint_record>(CFG_SEC_ENDPOINT, in_->inbound[i]))
            note(inbound, e->binding);
    for (int i = 0; i < CFG_OUTBOUND_SLOTS; i++)
        if (const cfg_endpoint_record *e = rec<cfg_endpoint_record>(CFG_SEC_ENDPOINT, in_->outbound_used[i])) {
            note(outbound, e->binding);
            // The first outbound endpoint of a binding becomes the target of its operations;
            // further endpoints of that binding are passed over without a view.
            if (!targets.count(e->binding))
                targets[e->binding] = endpoint_view(e, CFG_EPT_OUTBOUND);
        }
    return build_ops(inbound, outbound, targets, true);
}

// The operations of the bindings INBOUND and OUTBOUND (section-3
// indexes); CHECK reads the bindings' and operations' policies.
bool RootBuilder::build_ops(const std::vector<int> &inbound, const std::vector<int> &outbound,
                            const std::map<int, const cfg_endpoint *> &targets, bool check)
{
    // The bindings of both directions are checked before the first operation is built. op_policy
    // needs rm_slots_ complete, since a policy record may be shared between bindings.
    for (int b : inbound)
        if (check && !check_policies(b))
            return false;
    for (int b : outbound)
        if (check && !check_policies(b))
            return false;
    // Service names already put in the chain, so that a service with several outbound operations
    // is advertised once.
    std::set<std::string> advertised;
    // A binding used in both directions is handled in both passes. Its operations then get two
    // OpViews, with direction 1 and 2, that share one binding view.
    for (int pass = 0; pass < 2; pass++) {
        const std::vector<int> &binds = pass == 0 ? inbound : outbound;
        for (int bi : binds) {
            cfg_binding *bv = binding_view(bi);
            for (const auto &raw : snap_.records[CFG_SEC_OPERATION]) {
                const cfg_operation_record *o = reinterpret_cast<const cfg_operation_record *>(raw.data());
                if (o->binding != bi)
                    continue;
                r_->ops.emplace_back();
                OpView &v = r_->ops.back();
                cfg_operation &op = v.pub;
                const cfg_property *p = o->props;
                const int n = CFG_OPERATION_PROPS;
                op.name = r_->s(o->service);
                op.direction = pass == 0 ? 1 : 2;
                // The operation's own namespace wins, then the binding's, then an empty string, so
                // the field is not left null by this step.
                op.ns = o->ns[0] ? r_->s(o->ns) : (bv ? bv->ns : r_->s(""));
                op.style = bv ? bv->style : 2;
                op.service = r_->s(o->vnx_service);
                op.timing_names[0] = op.name;
                op.timing_names[1] = op.service;
                const char *mp = prop(p, n, "messagePattern");
                // Only the value oneway gives 2; a missing or unknown pattern gives 1.
                op.pattern = mp && strcasecmp(mp, "oneway") == 0 ? 2 : 1;
                // Reads the callback chain that build() hangs on the binding views, so that chain
                // must be complete before operations() runs. Inbound operations get 0.
                op.wsa_use = pass == 1 && bv && bv->wsa_endpoints ? 1 : 0;
                op.wsa_version = 1;
                // A refused policy ends the build, and with it the attach. The generator passes
                // CHECK as false and keeps the null reference.
                if (check && !op_policy(bi, o, &op.policy_ref))
                    return false;
                op.binding = bv;
                op.soap_action = r_->s(o->soap_action);
                cfg_message *msgs[3] = {&op.input, &op.output, &op.fault};
                for (int k = 0; k < 3; k++) {
                    msgs[k]->name = r_->s(o->msg[k].name);
                    msgs[k]->wsa_action = r_->s(o->msg[k].wsa_action);
                    msgs[k]->msghandler = r_->s(o->msg[k].msghandler);
                }
                const char *hm = prop(p, n, "soapHeaderMode");
                op.header_mode = hm && strcasecmp(hm, "config") == 0 ? 1 : 0;
                op.raw_header = truthy(prop(p, n, "rawSoapHeader")) ? 1 : 0;
                op.xml_qualified = truthy(prop(p, n, "xmlQualified")) ? 1 : 0;
                // The mark lies on the shared binding, so one operation that asks for it turns it
                // on for the others of the same binding as well. No operation turns it off.
                if (bv && truthy(prop(p, n, "xsiTypeCheck")))
                    bv->xsi_type_check = 1;
                op.realm = r_->s("");
                const char *repos = prop(p, n, "reposservice");
                // An operation without a reposservice property, or with an empty one, is looked up
                // in the metadata under its service name.
                op.reposservice = r_->s(repos && *repos ? repos : o->vnx_service);
                op.definition = bv ? bv->definition : r_->s("");
                v.definition = op.definition;
                auto t = targets.find(bi);
                v.target = t == targets.end() ? nullptr : t->second;
                if (!metadata(&v, o))
                    return false;
                (pass == 0 ? r_->in_ops : r_->out_ops).push_back(&v);
                if (pass == 1 && advertised.insert(o->vnx_service).second) {
                    r_->services.emplace_back();
                    r_->services.back().name = op.service;
                }
            }
        }
    }
    // Joined after the loop, when the number of entries is known. Starting at 1 and linking
    // backwards also covers an empty list and a single entry.
    for (size_t i = 1; i < r_->services.size(); i++)
        r_->services[i - 1].next = &r_->services[i];
    if (!inbound.empty()) {
        const cfg_binding *b = binding_view(inbound[0]);
        r_->first_inbound_def = b ? b->definition : nullptr;
    }
    return true;
}

// Exact, case-sensitive comparison; any other text, an empty one included, is taken as POST.
int method_code(const char *m)
{
    if (strcmp(m, "GET") == 0)
        return CFG_HTTP_GET;
    if (strcmp(m, "PUT") == 0)
        return CFG_HTTP_PUT;
    if (strcmp(m, "DELETE") == 0)
        return CFG_HTTP_DELETE;
    return CFG_HTTP_POST;
}

void RootBuilder::http_services()
{
    std::set<int> seen;
    for (int i = 0; i < CFG_HTTP_SLOTS; i++) {
        const cfg_http_record *h = rec<cfg_http_record>(CFG_SEC_HTTP, in_->http[i]);
        // A service named in two slots is listed once, at its first place. The set holds record
        // indexes, not names.
        if (!h || !seen.insert(in_->http[i]).second)
            continue;
        r_->http.emplace_back();
        cfg_http_service &s = r_->http.back();
        s.kind = h->direction;
        s.name = r_->s(h->name);
        for (int m = 0; m < CFG_HTTP_METHODS; m++) {
            s.methods[m].method = r_->s(h->methods[m].name);
            s.methods[m].service = r_->s(h->methods[m].service);
            s.methods[m].input_buffer = r_->s(h->methods[m].inputbuffer);
            s.methods[m].json_top_level_array = h->methods[m].json_top_level_array;
            s.methods[m].enable_rply_buffer = h->methods[m].enable_rply_buffer;
            s.methods[m].reposservice = r_->s(h->methods[m].reposservice);
        }
        s.buffer_type = r_->s(h->output_buffer);
        s.encoding = r_->s("");
        s.format = r_->s(h->content_type);
        if (h->direction == CFG_HTTP_OUTBOUND) {
            s.method_code = method_code(h->method);
            // A temporary record lets endpoint_view build the target like other endpoints.
            // Clearing it first leaves the id, realm and security fields empty, and its texts are
            // copied before it goes out of scope.
            cfg_endpoint_record e;
            memset(&e, 0, sizeof e);
            memcpy(e.address, h->address, sizeof e.address);
            e.binding = -1;
            // The address was checked when it was loaded; split it here.
            std::string url = h->address;
            size_t scheme = url.find("://");
            std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
            size_t slash = rest.find('/');
            std::string hostport = rest.substr(0, slash);
            std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
            // Set before the port is worked out, because the default of 443 or 80 depends on it.
            // The scheme is compared without regard to case.
            e.tls = strncasecmp(h->address, "https://", 8) == 0;
            size_t colon = hostport.rfind(':');
            std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
            e.port = colon == std::string::npos ? (e.tls ? 443 : 80) : atoi(hostport.c_str() + colon + 1);
            tembra::put(e.host, host);
            tembra::put(e.path, path);
            cfg_endpoint *ev = endpoint_view(&e, CFG_EPT_OUTBOUND);
            // The target belongs to no binding, whatever endpoint_view found for the index -1.
            ev->binding = nullptr;
            s.endpoint = ev;
        }
    }
    for (size_t i = 1; i < r_->http.size(); i++)
        r_->http[i - 1].next = &r_->http[i];
}

// Builds the root of one gateway instance; false means the instance was not found or an
// operation's policy or metadata was refused. The steps depend on one another: directories first,
// then the endpoint chains, then the operations.
bool RootBuilder::build(const std::string &id)
{
    // There is no early exit, so with two records of the same id the later one is used.
    for (const auto &raw : snap_.records[CFG_SEC_INSTANCE]) {
        const cfg_instance_record *in = reinterpret_cast<const cfg_instance_record *>(raw.data());
        if (id == in->id)
            in_ = in;
    }
    if (!in_)
        return false;
    const cfg_deploy_record *d = rec<cfg_deploy_record>(CFG_SEC_DEPLOY, 0);
    dirs_ = tembra::metadata_dirs(d ? d->file : "");
    if (d && strchr(d->file, '/'))
        deploy_dir_ = std::string(d->file, strrchr(d->file, '/') - d->file);
    // For a file directly under the root directory, such as /gw.xml, the part before the last
    // slash is empty. It has to become / or relative locations would lose their meaning as
    // absolute paths.
    if (d && deploy_dir_.empty())
        deploy_dir_ = "/";
    if (d) {
        r_->cert[0] = r_->opt(d->private_key);
        r_->cert[1] = d->verify_client ? r_->s("true") : nullptr;
        r_->cert[2] = r_->opt(d->trusted_cert);
        r_->cert[3] = r_->opt(d->cert_path);
        r_->cert[4] = r_->opt(d->trusted_idp_cert);
    }
    instance_fields();

    // An access point repeated in the slots is chained and counted once. The callback slots below
    // are taken as they are, without this test.
    std::set<int> seen;
    cfg_endpoint *prev = nullptr;
    int16_t count = 0;
    for (int i = 0; i < CFG_INBOUND_SLOTS; i++) {
        const cfg_endpoint_record *e = rec<cfg_endpoint_record>(CFG_SEC_ENDPOINT, in_->inbound[i]);
        if (!e || !seen.insert(in_->inbound[i]).second)
            continue;
        cfg_endpoint *v = endpoint_view(e, CFG_EPT_SERVICE);
        if (prev)
            prev->next = v;
        else
            r_->first_inbound = v;
        prev = v;
        count++;
    }
    r_->inst.inbound_count = count;
    prev = nullptr;
    count = 0;
    // The last callback view of each binding, where the next one is to be hooked on.
    std::map<const cfg_binding *, cfg_endpoint *> last_wsa;
    for (int i = 0; i < CFG_WSA_SLOTS; i++) {
        const cfg_endpoint_record *e = rec<cfg_endpoint_record>(CFG_SEC_ENDPOINT, in_->outbound_wsa[i]);
        if (!e)
            continue;
        cfg_endpoint *v = endpoint_view(e, CFG_EPT_CALLBACK);
        if (prev)
            prev->next = v;
        else
            r_->first_callback = v;
        prev = v;
        count++;
        // The view is const for readers only; the object itself is a plain cfg_binding in the root
        // that nobody else can see yet.
        cfg_binding *b = const_cast<cfg_binding *>(v->binding);
        if (b) {
            // Callbacks sit in two chains. With A and C on one binding and B on another, next runs
            // A, B, C, while next_wsa runs A, C for the first binding and its wsa_endpoints points
            // at A.
            if (last_wsa.count(b))
                last_wsa[b]->next_wsa = v;
            else
                b->wsa_endpoints = v;
            last_wsa[b] = v;
        }
    }
    r_->inst.callback_count = count;
    r_->inst.wsa_count = count;
    if (!operations())
        return false;
    http_services();
    for (const auto &raw : snap_.records[CFG_SEC_PLUGIN]) {
        const cfg_plugin_record *p = reinterpret_cast<const cfg_plugin_record *>(raw.data());
        r_->plugins.emplace_back();
        cfg_plugin &v = r_->plugins.back();
        v.interface_id = r_->s(p->interface_id);
        v.impl_name = r_->s(p->impl_name);
        v.library = r_->s(p->library);
        v.params = r_->s(p->params);
    }
    for (size_t i = 1; i < r_->plugins.size(); i++)
        r_->plugins[i - 1].next = &r_->plugins[i];
    return true;
}

// A root of one definition for the WSDL generator (DEFINITION: its
// section-2 index): every binding of it, each endpoint that is an access
// point of one of them (the inbound chain) and their operations.  Policy
// files are not read: the document does not describe policies.
bool RootBuilder::build_generation(int definition)
{
    const cfg_definition_record *def = rec<cfg_definition_record>(CFG_SEC_DEFINITION, definition);
    if (!def)
        return false;
    const cfg_deploy_record *d = rec<cfg_deploy_record>(CFG_SEC_DEPLOY, 0);
    dirs_ = tembra::metadata_dirs(d ? d->file : "");
    // These fields get an empty string instead of null, as they would from instance_fields(),
    // which cannot run here without an instance record.
    r_->inst.id = r_->s("");
    r_->inst.tlog_name = r_->inst.tlog_device = r_->inst.encoding = r_->s("");
    r_->inst.sign_default = r_->inst.id;
    std::vector<int> bindings;
    for (const auto &raw : snap_.records[CFG_SEC_BINDING]) {
        const cfg_binding_record *b = reinterpret_cast<const cfg_binding_record *>(raw.data());
        if (b->definition == definition)
            bindings.push_back(b->head.index);
    }
    cfg_endpoint *prev = nullptr;
    int16_t count = 0;
    // The chain is grouped by binding, in record order within each. No duplicates arise, because
    // an endpoint record names a single binding.
    for (int bi : bindings)
        for (const auto &raw : snap_.records[CFG_SEC_ENDPOINT]) {
            const cfg_endpoint_record *e = reinterpret_cast<const cfg_endpoint_record *>(raw.data());
            if (e->binding != bi || e->direction != CFG_EP_ACCESS_POINT)
                continue;
            cfg_endpoint *v = endpoint_view(e, CFG_EPT_SERVICE);
            if (prev)
                prev->next = v;
            else
                r_->first_inbound = v;
            prev = v;
            count++;
        }
    r_->inst.inbound_count = count;
    // With no outbound list the second pass has nothing to do. CHECK must be false, since the
    // policy reader names the instance from in_ when it reports an error.
    if (!build_ops(bindings, {}, {}, false))
        return false;
    // Set after build_ops, which fills the field from the first binding. A definition without
    // bindings still has its name here.
    r_->first_inbound_def = r_->s(def->name);
    return true;
}

// Returns the current root with a reference added for the caller. The increment happens under the
// lock: otherwise a detach on another thread could free the root between reading the pointer and
// counting it.
Root *current_root()
{
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_root)
        return nullptr;
    g_root->refs.fetch_add(1);
    return g_root;
}

const cfg_buffer_def *op_buffer(cfg_handle *h, int kind)
{
    if (!h || !h->op)
        return nullptr;
    switch (kind) {
    case CFG_BUF_REQUEST: return h->op->buffers[0];
    case CFG_BUF_REPLY: return h->op->buffers[1];
    case CFG_BUF_FAULT: return h->op->buffers[2];
    default: return nullptr;
    }
}

Cursor *cursor_of(cfg_handle *h, int cursor)
{
    if (!h || cursor < 0 || cursor > 1)
        return nullptr;
    return &h->cursor[cursor];
}

// The handle must not be null, which the callers have checked. A null result can mean no buffer or
// an empty list, and the two are not told apart.
const cfg_param *top_list(cfg_handle *h, int cursor)
{
    if (!h->buffer)
        return nullptr;
    return cursor == CFG_CURSOR_BODY ? h->buffer->params : h->buffer->header_params;
}

} // namespace

namespace tembra {

// Collects one definition from the handle's root, by NAME or, without a name, the first inbound
// one. The result points at records of the root, so it may be used only while the handle is held.
bool definition_view(cfg_handle *h, const char *name, GenDefinition *out)
{
    if (!h || !out)
        return false;
    Root *r = h->root;
    std::string want = name && *name ? name : (r->first_inbound_def ? r->first_inbound_def : "");
    *out = GenDefinition();
    if (want.empty())
        return false;
    std::vector<const cfg_binding *> order;
    // Keeps bindings of the wanted definition, once each and in order of first appearance. The
    // scan by address works because a binding has one view.
    auto note = [&](const cfg_binding *b) {
        if (!b || want != b->definition)
            return;
        for (const cfg_binding *x : order)
            if (x == b)
                return;
        order.push_back(b);
    };
    // Bindings with an endpoint come first. The operations are then searched too, so that a
    // binding without an access point is still found.
    for (const cfg_endpoint *e = r->first_inbound; e; e = e->next)
        note(e->binding);
    for (const OpView *v : r->in_ops)
        note(v->pub.binding);
    if (order.empty())
        return false;
    out->name = want;
    out->ns = order[0]->ns;
    out->wsname = order[0]->wsname;
    for (const cfg_binding *b : order) {
        GenBinding gb;
        gb.binding = b;
        for (const cfg_endpoint *e = r->first_inbound; e; e = e->next)
            if (e->binding == b)
                gb.endpoints.push_back(e);
        for (const OpView *v : r->in_ops) {
            if (v->pub.binding != b)
                continue;
            GenOp op;
            op.op = &v->pub;
            for (int k = 0; k < 3; k++)
                op.buf[k] = v->buffers[k];
            gb.ops.push_back(op);
        }
        out->bindings.push_back(std::move(gb));
    }
    return true;
}

// The distinct definition names, in the same order of search as definition_view. Names are
// compared as text, since two bindings of one definition hold separate copies.
std::vector<std::string> definition_names(cfg_handle *h)
{
    std::vector<std::string> names;
    if (!h)
        return names;
    auto note = [&](const cfg_binding *b) {
        if (!b)
            return;
        for (const std::string &n : names)
            if (n == b->definition)
                return;
        names.push_back(b->definition);
    };
    for (const cfg_endpoint *e = h->root->first_inbound; e; e = e->next)
        note(e->binding);
    for (const OpView *v : h->root->in_ops)
        note(v->pub.binding);
    return names;
}

const cfg_operation *current_buffers(cfg_handle *h, const cfg_buffer_def *out[3])
{
    // Cleared before the tests, so the caller has three defined pointers even when null is
    // returned.
    for (int k = 0; k < 3; k++)
        out[k] = nullptr;
    if (!h || !h->op)
        return nullptr;
    for (int k = 0; k < 3; k++)
        out[k] = h->op->buffers[k];
    return &h->op->pub;
}

int install_generation_root(const Snapshot &snap, int definition)
{
    Root *root = new Root;
    RootBuilder b(snap, root);
    if (!b.build_generation(definition)) {
        // No handle has seen this root yet, so it is deleted directly instead of through unref.
        // The previous root stays current.
        delete root;
        return -1;
    }
    Root *old;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        old = g_root;
        g_root = root;
    }
    // Outside the lock, because dropping the last reference frees a whole root and should not hold
    // up threads that want the new one.
    unref(old);
    return 0;
}

} // namespace tembra

extern "C" {

// Loads, builds and only then swaps in the new root. A failure at any step leaves the former root
// in place, and handles already acquired keep the root they started with.
int cfg_attach(const char *instance_id, int caller, int slots)
{
    (void)caller;
    (void)slots;
    if (!instance_id)
        return -1;
    std::string path, error;
    long offset = 0;
    if (!tembra::config_location(&path, &offset, &error)) {
        vnx_catlog(VNX_SET_TOOLS, tembra::MSG_CONFIG, "", error);
        return -1;
    }
    tembra::Snapshot snap;
    if (tembra::load_snapshot(path, offset, &snap, &error) != 0) {
        vnx_catlog(VNX_SET_TOOLS, tembra::MSG_CONFIG, path, error);
        return -1;
    }
    Root *root = new Root;
    RootBuilder b(snap, root);
    if (!b.build(instance_id)) {
        // build() returns false for several reasons. Policy and metadata errors are reported where
        // they occur, so the message about an unknown instance is written only if the id really is
        // absent.
        bool found = false;
        for (const auto &raw : snap.records[CFG_SEC_INSTANCE])
            found = found || strcmp(reinterpret_cast<const cfg_instance_record *>(raw.data())->id, instance_id) == 0;
        if (!found)
            vnx_catlog(VNX_SET_TOOLS, tembra::MSG_INSTANCE, instance_id, path);
        delete root;
        return -1;
    }
    Root *old;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        old = g_root;
        g_root = root;
    }
    unref(old);
    return 0;
}

// Drops the reference held by g_root. Later calls to cfg_acquire return null until the next
// attach, while existing handles go on working.
void cfg_detach(void)
{
    Root *old;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        old = g_root;
        g_root = nullptr;
    }
    unref(old);
}

cfg_handle *cfg_acquire(void)
{
    Root *r = current_root();
    if (!r)
        return nullptr;
    cfg_handle *h = new (std::nothrow) cfg_handle;
    if (!h) {
        // Gives back the reference taken by current_root(), which would otherwise keep the root
        // alive for good.
        unref(r);
        return nullptr;
    }
    h->root = r;
    return h;
}

void cfg_release(cfg_handle *h)
{
    if (!h)
        return;
    // May delete the root, and with it all records obtained through this handle.
    unref(h->root);
    delete h;
}

void cfg_set_lock(cfg_handle *h, vnx_mutex_t *lock)
{
    if (h)
        h->lock = lock;
}

void cfg_set_admin_server(int flag)
{
    g_admin_server = flag ? 1 : 0;
}

const cfg_instance *cfg_get_instance(cfg_handle *h)
{
    return h ? &h->root->inst : nullptr;
}

const cfg_service_name *cfg_get_services(cfg_handle *h)
{
    return h && !h->root->services.empty() ? &h->root->services.front() : nullptr;
}

cfg_http_service *cfg_get_http_services(cfg_handle *h)
{
    return h && !h->root->http.empty() ? &h->root->http.front() : nullptr;
}

// Walks the chain from TABLE onwards, so a caller may pass a later entry to continue a search.
// Names are matched exactly.
cfg_http_service *cfg_find_http_service(cfg_http_service *table, const char *name)
{
    if (!name)
        return nullptr;
    for (cfg_http_service *s = table; s; s = s->next)
        if (strcmp(s->name, name) == 0)
            return s;
    return nullptr;
}

const cfg_endpoint *cfg_first_inbound_endpoint(cfg_handle *h)
{
    return h ? h->root->first_inbound : nullptr;
}

const cfg_endpoint *cfg_first_callback_endpoint(cfg_handle *h)
{
    return h ? h->root->first_callback : nullptr;
}

const cfg_plugin *cfg_get_plugins(cfg_handle *h)
{
    return h && !h->root->plugins.empty() ? &h->root->plugins.front() : nullptr;
}

const char *cfg_get_cert_setting(cfg_handle *h, int which)
{
    if (!h || which < 0 || which > 4)
        return nullptr;
    return h->root->cert[which];
}

// The environment variable comes before the configured certificate path, and an empty one counts
// as unset. Status is 0 for the variable, 17 for the configured path and 34 when neither gives a
// directory.
const char *cfg_get_cert_dir(vnx_ctx *ctx, const char *var, cfg_handle *h, int *status)
{
    (void)ctx;
    const char *v = var ? vnx_getenv(var) : nullptr;
    if (v && *v) {
        if (status)
            *status = 0;
        return v;
    }
    const char *dir = cfg_get_cert_setting(h, 3);
    if (status)
        *status = dir ? 17 : 34;
    return dir;
}

// What OBJECT must be depends on KIND: an endpoint for CFG_POLICY_RM, an operation for the binding
// kinds, otherwise an operation's policy_ref. The casts are unchecked, so a mismatch is the
// caller's error.
const void *cfg_get_policy(cfg_handle *h, const void *object, int kind)
{
    if (!h || !h->root || !object)
        return nullptr;
    if (kind == CFG_POLICY_RM) {
        const cfg_endpoint *e = static_cast<const cfg_endpoint *>(object);
        auto it = h->root->rm_of.find(e->binding);
        return it == h->root->rm_of.end() ? nullptr : it->second;
    }
    // OBJECT is one of this root's policies (an operation's policy_ref)
    // for the security kinds, an operation for its bindings; nothing else
    // has assertions.
    const bool binding = kind == 7 || kind == 8 || kind == 52;
    const void *ref = binding ? static_cast<const cfg_operation *>(object)->policy_ref : object;
    const tembra::SecurityPolicy *p = nullptr;
    // The reference is compared by address and not followed until it is known to belong to this
    // root. A pointer from a different root gives null.
    for (const tembra::SecurityPolicy &q : h->root->policies)
        if (&q == ref)
            p = &q;
    if (!p)
        return nullptr;
    if (binding) {
        const int i = kind == 7 ? 0 : kind == 8 ? 1 : 2;
        return p->has_binding[i] ? &p->binding[i] : nullptr;
    }
    switch (kind) {
    case 3:
        // A policy whose tokens all have inclusion Never answers null here but still answers kind
        // 11.
        return p->tokens.username || p->tokens.x509 ? &p->tokens : nullptr;
    case 4:
        return p->protection.signature ? &p->protection : nullptr;
    case 11:
        return p->inclusion.username || p->inclusion.x509 ? &p->inclusion : nullptr;
    default:
        return nullptr;
    }
}

// Selects an inbound operation by name. On failure the handle keeps its earlier operation, buffer
// and cursors.
int cfg_select_operation(cfg_handle *h, const cfg_endpoint *endpoint, const char *name)
{
    if (!h || !name)
        return -1;
    // An access point limits the search to its binding, so equal names in two bindings can be told
    // apart. With another endpoint type or none, the first operation of that name is taken.
    const cfg_binding *want = endpoint && endpoint->type == CFG_EPT_SERVICE ? endpoint->binding : nullptr;
    for (OpView *v : h->root->in_ops) {
        if (want && v->pub.binding != want)
            continue;
        if (strcmp(v->pub.name, name) == 0) {
            h->op = v;
            h->buffer = nullptr;
            h->cursor[0].stack.clear();
            h->cursor[1].stack.clear();
            return 0;
        }
    }
    return -1;
}

// Matches the service name of the operation, not its own name as cfg_select_operation does. If
// several outbound operations use one service, the first one built is selected.
int cfg_select_outbound_service(cfg_handle *h, const char *name)
{
    if (!h || !name)
        return -1;
    for (OpView *v : h->root->out_ops) {
        if (strcmp(v->pub.service, name) == 0) {
            h->op = v;
            h->buffer = nullptr;
            h->cursor[0].stack.clear();
            h->cursor[1].stack.clear();
            return 0;
        }
    }
    return -1;
}

const cfg_operation *cfg_current_operation(cfg_handle *h)
{
    return h && h->op ? &h->op->pub : nullptr;
}

const cfg_endpoint *cfg_current_outbound(cfg_handle *h, int which)
{
    (void)which;
    return h && h->op && h->op->pub.direction == 2 ? h->op->target : nullptr;
}

const char *cfg_current_definition_name(cfg_handle *h)
{
    return h && h->op ? h->op->definition : nullptr;
}

const char *cfg_first_inbound_definition_name(cfg_handle *h)
{
    return h ? h->root->first_inbound_def : nullptr;
}

// Looks up a definition of the selected operation. It also becomes the buffer to walk, even if
// null, but only while both cursors are at the top.
const cfg_buffer_def *cfg_get_buffer(cfg_handle *h, int kind)
{
    const cfg_buffer_def *b = op_buffer(h, kind);
    if (!h)
        return nullptr;
    // A mapping asks for other definitions in the middle of a walk: the
    // cursors keep their places then.
    if (h->cursor[0].stack.empty() && h->cursor[1].stack.empty())
        h->buffer = b;
    return b;
}

int cfg_select_params(cfg_handle *h, int kind)
{
    const cfg_buffer_def *b = op_buffer(h, kind);
    if (!b)
        return -1;
    h->buffer = b;
    for (int c = 0; c < 2; c++) {
        h->cursor[c].stack.clear();
        // Both cursors start on the first parameter of their list, not above it. The level is
        // pushed even for an empty list, with a null position, so that cfg_current_param returns
        // null and cfg_next_param reports no parameter.
        h->cursor[c].stack.push_back(Level{top_list(h, c), nullptr});
    }
    return 0;
}

const cfg_param *cfg_current_param(cfg_handle *h, int cursor)
{
    Cursor *c = cursor_of(h, cursor);
    if (!c || c->stack.empty())
        return nullptr;
    return c->stack.back().pos;
}

// Moves within the current level only. At the end the position becomes null and stays so, and
// cfg_leave_param is the way back up.
int cfg_next_param(cfg_handle *h, int cursor)
{
    Cursor *c = cursor_of(h, cursor);
    if (!c || c->stack.empty() || !c->stack.back().pos)
        return CFG_NO_PARAM;
    Level &l = c->stack.back();
    l.pos = l.pos->next;
    return l.pos ? 0 : CFG_NO_PARAM;
}

int cfg_enter_param(cfg_handle *h, int cursor)
{
    Cursor *c = cursor_of(h, cursor);
    if (!c)
        return -1;
    // After cfg_get_buffer alone the stack is empty, and the first call enters the top list. After
    // cfg_select_params the cursor is already there, and the same call goes into the children of
    // the current parameter.
    if (c->stack.empty()) {
        const cfg_param *first = top_list(h, cursor);
        if (!first)
            return CFG_NO_PARAM;
        c->stack.push_back(Level{first, nullptr});
        return 0;
    }
    const cfg_param *p = c->stack.back().pos;
    if (!p || !p->children)
        return CFG_NO_PARAM;
    c->stack.push_back(Level{p->children, p});
    return 0;
}

int cfg_leave_param(cfg_handle *h, int cursor)
{
    Cursor *c = cursor_of(h, cursor);
    if (!c || c->stack.empty())
        return -1;
    // Taken before the pop, which destroys the level. The parent is kept apart from pos because
    // pos may already be null at the end of the list.
    const cfg_param *parent = c->stack.back().parent;
    c->stack.pop_back();
    // The cursor is back on the parameter that was entered, so cfg_next_param goes on with its
    // sibling. Leaving the top level empties the stack, and cfg_get_buffer may then change the
    // buffer again.
    if (!c->stack.empty())
        c->stack.back().pos = parent;
    return 0;
}

int cfg_rec_ctype(int member_type)
{
    return qbl32_rec_ctype(member_type);
}

int cfg_rec_field_type(int member_type)
{
    return qbl32_rec_field_type(member_type);
}

} // extern "C"
