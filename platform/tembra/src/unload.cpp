/*
 * unload.cpp - cfg_unload_write: the stored configuration printed back as
 * a deployment file and its web-service definition files.
 *
 * The layout is fixed: the administration console edits the output by
 * searching for "<GWInstance id=\"", "</Inbound>", "<HTTP>", "</Outbound",
 * "<Properties>" and "</GWInstance>", and a file written here must load
 * again and unload byte for byte the same.  Every value is XML-escaped
 * (so "a=1&b=2" or a quote in a property survives a round trip), and a
 * binding without a service group still gets its SOAP element and access
 * points, which would otherwise be lost on the next load.
 *
 * Reads through the section cursors (store.cpp); called by the unloader.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tembra.h"
#include "tembra_internal.h"

extern "C" {

// Prints the stored configuration as XML: one deployment document to the caller's stream and one
// definition document per definition record, through the caller's open and close callbacks.
// cfg_unload_write drives a Writer through the imports, the instances and the system part, in the
// order the document needs. Records come from the cursors' process-wide snapshot, and the pointers
// held here stay usable only while that snapshot is not read again. Records refer to one another
// by index, which is resolved on the way. Failures to open a section or a definition file are
// counted and writing goes on, so the caller must look at the count.
void cfg_xml_attr(FILE *out, const char *text)
{
    // A null text prints as an empty value. Bytes above ASCII pass through unchanged, so UTF-8
    // sequences stay whole. The apostrophe needs no escape because the values here stand between
    // double quotes.
    for (const char *p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        case '"': fputs("&quot;", out); break;
        // An attribute's line characters would come back as blanks.
        case '\t': fputs("&#9;", out); break;
        case '\n': fputs("&#10;", out); break;
        case '\r': fputs("&#13;", out); break;
        default: fputc(*p, out); break;
        }
    }
}

// For element content only: quotes, tabs and newlines stay as they are because a parser keeps them
// there, while in an attribute a bare quote would end the value. A carriage return is still
// escaped, since XML parsers turn a bare one into a newline.
void cfg_xml_text(FILE *out, const char *text)
{
    for (const char *p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        case '\r': fputs("&#13;", out); break;
        default: fputc(*p, out); break;
        }
    }
}

} // extern "C"

namespace {

// Null and empty both count as "not given", which is how optional attributes and elements are left
// out.
bool set(const char *s)
{
    return s && s[0];
}

// The helpers take the target stream as F because the same ones serve the deployment document
// (out) and the separate definition files; errors adds up over the whole run.
struct Writer {
    FILE *out;
    const cfg_unload_io *io;
    int errors = 0;

    // Reports and counts, but does not stop: the elements around the failed part are still written
    // and closed.
    void err(const char *text)
    {
        fputs(text, stderr);
        errors++;
    }

    // Writes PRE, the escaped attribute value V, then POST.
    void a(FILE *f, const char *pre, const char *v, const char *post)
    {
        // PRE and POST go out unescaped, so they must be markup from this file and never a stored
        // value. A null V gives an empty attribute.
        fputs(pre, f);
        cfg_xml_attr(f, v);
        fputs(post, f);
    }
    void t(FILE *f, const char *pre, const char *v, const char *post)
    {
        // Counterpart of a() for element content; it must not be used inside quotes, since a quote
        // in V is left alone here.
        fputs(pre, f);
        cfg_xml_text(f, v);
        fputs(post, f);
    }

    // Looks a record up by its own index, not by cursor position, and leaves the cursors where
    // they are. The result is null for a negative index or one without a record. The cast is
    // unchecked, so R must be the record type of SECTION.
    template <class R>
    const R *rec(int section, int index)
    {
        return static_cast<const R *>(cfg_section_record(nullptr, section, index));
    }

    // Opening also rewinds the section's cursor to its first record, so a section can be walked
    // any number of times.
    bool open(int section, const char *message)
    {
        if (cfg_section_open(nullptr, section, 1) != 0) {
            err(message);
            return false;
        }
        return true;
    }

    // Every record of SECTION through its cursor, in order.
    template <class R>
    std::vector<const R *> all(int section, const char *message)
    {
        // There is one cursor per section, so the walk is finished and the cursor closed before
        // the caller sees a record; callers may then nest loops or walk the section again. The
        // vector holds pointers into the snapshot, not copies. A failed open gives an empty vector
        // and one more error per call.
        std::vector<const R *> v;
        if (!open(section, message))
            return v;
        while (const void *r = cfg_section_next(nullptr, section))
            v.push_back(static_cast<const R *>(r));
        cfg_section_close(nullptr, section);
        return v;
    }

    // SLOTS holds indexes into the policy section, with a negative value for an unused slot. Slots
    // may have gaps, so all of them are visited. A null USE leaves the use attribute out.
    void policies(FILE *f, const int16_t *slots, const char *indent, const char *use)
    {
        for (int i = 0; i < CFG_POLICY_SLOTS; i++) {
            if (slots[i] < 0)
                continue;
            const cfg_policy_record *p = rec<cfg_policy_record>(CFG_SEC_POLICY, slots[i]);
            if (!p || !set(p->location))
                continue;
            fputs(indent, f);
            a(f, "<Policy location=\"", p->location, "\"");
            if (use)
                fprintf(f, " use=\"%s\"", use);
            fputs("/>\n", f);
        }
    }

    void message(FILE *f, const cfg_message_record &m, const char *tag)
    {
        // The start tag is written only once something needs it, as name, action and handler are
        // each optional. A name alone gives a start and an end tag with nothing between; a handler
        // alone gives a bare start tag around the handler; with none of the three, nothing is
        // written.
        bool opened = false;
        if (set(m.name)) {
            fprintf(f, "\t\t\t\t<%s", tag);
            a(f, " name=\"", m.name, "\"");
            opened = true;
        }
        if (set(m.wsa_action)) {
            if (!opened)
                fprintf(f, "\t\t\t\t<%s", tag);
            a(f, " wsaAction=\"", m.wsa_action, "\"");
            opened = true;
        }
        if (opened)
            fputs(">\n", f);
        // If an attribute was written, the start tag is already complete at this point, so only a
        // message with a handler and no attributes still needs one.
        if (set(m.msghandler)) {
            if (!opened)
                fprintf(f, "\t\t\t\t<%s>\n", tag);
            t(f, "\t\t\t\t\t<Msghandler>", m.msghandler, "</Msghandler>\n");
            fprintf(f, "\t\t\t\t</%s>\n", tag);
        } else if (opened) {
            fprintf(f, "\t\t\t\t</%s>\n", tag);
        }
    }

    void service(FILE *f, const cfg_operation_record *o, const cfg_binding_record *b)
    {
        a(f, "\t\t\t<Service name=\"", o->service, "\"");
        // The reference is written only when it differs from the service name: with both "PAY"
        // just name="PAY" appears, with "PAY" and "PAY2" varnexRef="PAY2" is added.
        if (strcmp(o->vnx_service, o->service) != 0)
            a(f, " varnexRef=\"", o->vnx_service, "\"");
        // The SOAP action and namespace are printed for SOAP bindings only, even if another kind
        // of binding has these fields filled.
        if (b->kind == CFG_BINDING_SOAP) {
            if (set(o->soap_action))
                a(f, " soapAction=\"", o->soap_action, "\"");
            if (set(o->ns))
                a(f, " namespace=\"", o->ns, "\"");
        }
        fputs(">\n", f);
        // Policies of the operation as a whole carry no use attribute; the other three sets are
        // told apart by it alone.
        policies(f, o->policies[CFG_POL_OPERATION], "\t\t\t\t", nullptr);
        policies(f, o->policies[CFG_POL_INPUT], "\t\t\t\t", "input");
        policies(f, o->policies[CFG_POL_OUTPUT], "\t\t\t\t", "output");
        policies(f, o->policies[CFG_POL_FAULT], "\t\t\t\t", "fault");
        message(f, o->msg[CFG_MSG_INPUT], "Input");
        message(f, o->msg[CFG_MSG_OUTPUT], "Output");
        message(f, o->msg[CFG_MSG_FAULT], "Fault");
        // An empty name marks a free slot, not the end of the list, so the scan goes on past it.
        for (int i = 0; i < CFG_OPERATION_PROPS; i++) {
            if (!set(o->props[i].name))
                continue;
            a(f, "\t\t\t\t<Property name=\"", o->props[i].name, "\"");
            a(f, " value=\"", o->props[i].value, "\"/>\n");
        }
        fputs("\t\t\t</Service>\n", f);
    }

    void definition(FILE *f, const cfg_definition_record *d)
    {
        fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", f);
        a(f, "<Definition xmlns=\"" CFG_WSDF_NS "\" name=\"", d->name, "\"");
        a(f, " wsdlNamespace=\"", d->wsdl_namespace, "\"");
        if (set(d->wsname))
            a(f, "  wsname=\"", d->wsname, "\"");
        fputs(">\n", f);
        // Bindings of all definitions share one section; those of this definition are picked by
        // comparing the stored definition index with the record's own head index.
        std::vector<const cfg_binding_record *> binds =
            all<cfg_binding_record>(CFG_SEC_BINDING, "ERROR: Cannot open BINDING section\n");
        for (const cfg_binding_record *b : binds) {
            if (b->definition != d->head.index)
                continue;
            a(f, "\t<WSBinding id=\"", b->id, "\">\n");
            // The group's policies and services exist only inside this element. The SOAP part
            // below stays outside the test, so a binding without a group keeps its endpoints.
            if (set(b->servicegroup)) {
                a(f, "\t\t<Servicegroup id=\"", b->servicegroup, "\">\n");
                policies(f, b->policies, "\t\t\t", nullptr);
                // The whole operation section is walked again for each binding that has a group,
                // which keeps the operations in stored order.
                for (const cfg_operation_record *o :
                     all<cfg_operation_record>(CFG_SEC_OPERATION, "ERROR: Cannot open OPERATION section\n"))
                    if (o->binding == b->head.index)
                        service(f, o, b);
                fputs("\t\t</Servicegroup>\n", f);
            }
            // Only the value 1 selects the first word of each pair; with all three fields 0 the
            // line reads 1.2, document, literal.
            fprintf(f, "\t\t<SOAP version=\"%s\" style=\"%s\" use=\"%s\">\n",
                    b->soap_version == 1 ? "1.1" : "1.2", b->style == 1 ? "rpc" : "document",
                    b->use == 1 ? "encoded" : "literal");
            fputs("\t\t\t<AccessingPoints>\n", f);
            for (const cfg_endpoint_record *e :
                 all<cfg_endpoint_record>(CFG_SEC_ENDPOINT, "ERROR: Cannot open ENDPOINT section\n")) {
                // Callback endpoints are not access points and are left out here; instance()
                // writes the addresses of an instance's outbound_wsa endpoints under WSAddressing
                // instead.
                if (e->binding != b->head.index || e->direction == CFG_EP_WSA_CALLBACK)
                    continue;
                a(f, "\t\t\t\t<Endpoint address=\"", e->address, "\"");
                a(f, " id=\"", e->id, "\"");
                // A code other than these three leaves tlsversion out rather than naming a
                // default.
                const char *tls = e->tls_code == CFG_TLS_1_1 ? "TLSv1.1"
                                  : e->tls_code == CFG_TLS_1_2 ? "TLSv1.2"
                                  : e->tls_code == CFG_TLS_1_0 ? "TLSv1.0" : nullptr;
                if (tls)
                    fprintf(f, " tlsversion=\"%s\"", tls);
                fputs(">", f);
                if (set(e->realm))
                    t(f, "<Realm>", e->realm, "</Realm>");
                fputs("</Endpoint>\n", f);
            }
            fputs("\t\t\t</AccessingPoints>\n", f);
            fputs("\t\t</SOAP>\n", f);
            fputs("\t</WSBinding>\n", f);
        }
        fputs("</Definition>\n", f);
    }

    void wsdf_part()
    {
        // Opened by hand rather than through all(), but to the same effect: the definitions are
        // gathered first and the cursor is closed before definition() walks other sections. After
        // a failed open the close merely resets the cursor, and an empty WSDF element is still
        // written.
        bool ok = cfg_section_open(nullptr, CFG_SEC_DEFINITION, 1) == 0;
        if (!ok)
            err("ERROR: Cannot open WSDF section\n");
        fputs("\t<WSDF>\n", out);
        std::vector<const cfg_definition_record *> defs;
        while (ok) {
            const void *r = cfg_section_next(nullptr, CFG_SEC_DEFINITION);
            if (!r)
                break;
            defs.push_back(static_cast<const cfg_definition_record *>(r));
        }
        cfg_section_close(nullptr, CFG_SEC_DEFINITION);
        int n = 0;
        for (const cfg_definition_record *d : defs) {
            char loc[1024] = "";
            // The callback gets a number counting from 1 and the stored file name, and fills in
            // LOC. It therefore has to run before the Import line, which prints LOC even when the
            // open failed.
            FILE *f = io->open_definition(io->arg, ++n, d->file, loc, sizeof loc);
            a(out, "\t\t<Import location=\"", loc, "\"></Import>\n");
            if (!f) {
                fprintf(stderr, "ERROR: Cannot open %s for writing\n", loc);
                errors++;
                continue;
            }
            definition(f, d);
            // A failed close counts as a failed write, because buffered output may reach the file
            // only at this point.
            if (io->close_definition(io->arg, f) != 0) {
                fprintf(stderr, "ERROR: Cannot write %s\n", loc);
                errors++;
            }
        }
        fputs("\t</WSDF>\n", out);
    }

    // The Binding element now open in the deployment document. It lets neighbouring endpoints of
    // one binding share an element.
    struct BindName {
        std::string def, bind;
        bool open = false;
    };

    // The definition and binding names of endpoint EP's binding.
    bool names(int ep, std::string *def, std::string *bind, const cfg_endpoint_record **out_ep)
    {
        // Follows the chain from endpoint to binding to definition. If any link is missing the
        // result is false, the outputs stay untouched, and the callers skip the endpoint.
        const cfg_endpoint_record *e = rec<cfg_endpoint_record>(CFG_SEC_ENDPOINT, ep);
        const cfg_binding_record *b = e ? rec<cfg_binding_record>(CFG_SEC_BINDING, e->binding) : nullptr;
        const cfg_definition_record *d = b ? rec<cfg_definition_record>(CFG_SEC_DEFINITION, b->definition) : nullptr;
        if (!d)
            return false;
        *def = d->name;
        *bind = b->id;
        if (out_ep)
            *out_ep = e;
        return true;
    }

    // Closes the element before it, if one is open, and starts a new one without comparing names;
    // that test belongs to the caller, and so does closing the last element. Definition "Orders"
    // with binding "B1" gives ref="Orders:B1".
    void binding_open(BindName &cur, const std::string &def, const std::string &bind)
    {
        if (cur.open)
            fputs("\t\t\t\t</Binding>\n", out);
        fputs("\t\t\t\t<Binding ref=\"", out);
        cfg_xml_attr(out, def.c_str());
        fputs(":", out);
        cfg_xml_attr(out, bind.c_str());
        fputs("\">\n", out);
        cur.def = def;
        cur.bind = bind;
        cur.open = true;
    }

    // Call this only when at least one address is set: the last branch does not test, and would
    // print an empty https attribute.
    void network(const cfg_instance_record *in)
    {
        if (set(in->http_address) && set(in->https_address)) {
            a(out, "\t\t\t\t\t<Network http=\"", in->http_address, "\"");
            a(out, " https=\"", in->https_address, "\"/>\n");
        } else if (set(in->http_address)) {
            a(out, "\t\t\t\t\t<Network http=\"", in->http_address, "\"/>\n");
        } else {
            a(out, "\t\t\t\t\t<Network https=\"", in->https_address, "\"/>\n");
        }
    }

    // Counts the slots rather than just finding one, because an instance may hold the same service
    // several times and each occurrence is printed, to be there again after a reload.
    bool in_slots(const cfg_instance_record *in, int index, int *times)
    {
        *times = 0;
        for (int i = 0; i < CFG_HTTP_SLOTS; i++)
            if (in->http[i] == index)
                (*times)++;
        return *times > 0;
    }

    void instance(const cfg_instance_record *in)
    {
        a(out, "\t\t<GWInstance id=\"", in->id, "\">\n");
        // Both the endpoints and the HTTP part can be the first to need the Inbound element, so
        // whichever comes first opens it and sets this flag.
        bool inbound_open = false;
        BindName cur;
        for (int i = 0; i < CFG_INBOUND_SLOTS; i++) {
            if (in->inbound[i] < 0)
                continue;
            std::string def, bind;
            const cfg_endpoint_record *e = nullptr;
            if (!names(in->inbound[i], &def, &bind, &e))
                continue;
            if (!inbound_open) {
                fputs("\t\t\t<Inbound>\n", out);
                inbound_open = true;
            }
            // Slot order is kept, so only neighbours are merged: slots of bindings A, A, B, A give
            // three Binding elements, not two.
            if (!cur.open || cur.def != def || cur.bind != bind)
                binding_open(cur, def, bind);
            a(out, "\t\t\t\t\t<Endpoint use=\"", e->id, "\"></Endpoint>\n");
        }
        // HTTP is a sibling of Binding, so the last Binding must be closed before the HTTP part
        // starts.
        if (cur.open)
            fputs("\t\t\t\t</Binding>\n", out);

        // Outbound services met while looking for inbound ones are remembered here, which saves a
        // second walk; walked_http tells the outbound part whether that walk took place.
        std::vector<int> outbound_http;
        bool walked_http = false;
        if (set(in->http_address) || set(in->https_address)) {
            walked_http = true;
            bool matched = false;
            for (const cfg_http_record *h :
                 all<cfg_http_record>(CFG_SEC_HTTP, "ERROR: Cannot open HTTP section\n")) {
                if (h->direction == CFG_HTTP_OUTBOUND) {
                    outbound_http.push_back(h->head.index);
                    continue;
                }
                int times = 0;
                if (!in_slots(in, h->head.index, &times))
                    continue;
                for (int k = 0; k < times; k++) {
                    // The HTTP element and its Network line are written once, ahead of the first
                    // service that matches; later services and repeats go into the same element.
                    if (!matched) {
                        if (!inbound_open)
                            fputs("\t\t\t<Inbound>\n", out);
                        inbound_open = true;
                        fputs("\t\t\t\t<HTTP>\n", out);
                        network(in);
                        matched = true;
                    }
                    a(out, "\t\t\t\t\t<Service name=\"", h->name, "\"");
                    if (set(h->content_type))
                        a(out, " content-type=\"", h->content_type, "\"");
                    fputs(">\n", out);
                    for (int m = 0; m < CFG_HTTP_METHODS; m++) {
                        const cfg_http_method_record &hm = h->methods[m];
                        if (!set(hm.name))
                            continue;
                        a(out, "\t\t\t\t\t\t<Method name=\"", hm.name, "\"");
                        a(out, " reposservice=\"", hm.reposservice, "\"");
                        a(out, " service=\"", hm.service, "\"");
                        a(out, " inputbuffer=\"", hm.inputbuffer, "\"");
                        // Both flags are always printed, and any stored value other than 1 comes
                        // out as "false".
                        fprintf(out, " jsonTopLevelArray=\"%s\" enableRplyBuffer=\"%s\"/>\n",
                                hm.json_top_level_array == 1 ? "true" : "false",
                                hm.enable_rply_buffer == 1 ? "true" : "false");
                    }
                    fputs("\t\t\t\t\t</Service>\n", out);
                }
            }
            if (matched) {
                fputs("\t\t\t\t</HTTP>\n", out);
            } else {
                // No inbound service matched, but the instance has an address: an HTTP element
                // holding just the Network line keeps that address for the next load.
                if (!inbound_open)
                    fputs("\t\t\t<Inbound>\n", out);
                inbound_open = true;
                fputs("\t\t\t\t<HTTP>\n", out);
                network(in);
                fputs("\t\t\t\t</HTTP>\n", out);
            }
        }
        if (inbound_open)
            fputs("\t\t\t</Inbound>\n", out);

        bool outbound_open = false;
        // Called before each outbound item; only the first call writes the tag, so an instance
        // with nothing outbound gets no Outbound element.
        auto open_outbound = [&] {
            if (!outbound_open)
                fputs("\t\t\t<Outbound>\n", out);
            outbound_open = true;
        };
        // Marks the outbound slots already printed beneath a WSAddressing element, so that the
        // second loop does not print them again.
        std::vector<bool> written(CFG_OUTBOUND_SLOTS, false);
        // The inbound part closed its last Binding without clearing the state. Without this reset
        // the first binding_open below would write a stray end tag.
        cur = BindName();
        for (int i = 0; i < CFG_WSA_SLOTS; i++) {
            if (in->outbound_wsa[i] < 0)
                continue;
            std::string def, bind;
            const cfg_endpoint_record *w = nullptr;
            if (!names(in->outbound_wsa[i], &def, &bind, &w))
                continue;
            open_outbound();
            // Opens a new Binding without comparing names, unlike the other loops, so each
            // WSAddressing element gets a Binding of its own.
            binding_open(cur, def, bind);
            fputs("\t\t\t\t\t<WSAddressing>\n", out);
            a(out, "\t\t\t\t\t\t<Endpoint address=\"", w->address, "\"/>\n");
            fputs("\t\t\t\t\t</WSAddressing>\n", out);
            // Draws in the used endpoints of the same binding. With slots 0 and 2 on this binding
            // and slot 1 on another, 0 and 2 are printed here and 1 is left for the loop below. If
            // two WSA slots name one binding, the first takes the endpoints.
            for (int u = 0; u < CFG_OUTBOUND_SLOTS; u++) {
                if (in->outbound_used[u] < 0 || written[u])
                    continue;
                std::string d2, b2;
                const cfg_endpoint_record *e = nullptr;
                if (!names(in->outbound_used[u], &d2, &b2, &e) || d2 != def || b2 != bind)
                    continue;
                a(out, "\t\t\t\t\t<Endpoint use=\"", e->id, "\"></Endpoint>\n");
                written[u] = true;
            }
        }
        // The remaining endpoints, in slot order. cur carries over from the loop above, so the
        // first Binding opened here also closes the last one from there.
        for (int u = 0; u < CFG_OUTBOUND_SLOTS; u++) {
            if (in->outbound_used[u] < 0 || written[u])
                continue;
            std::string def, bind;
            const cfg_endpoint_record *e = nullptr;
            if (!names(in->outbound_used[u], &def, &bind, &e))
                continue;
            open_outbound();
            if (!cur.open || cur.def != def || cur.bind != bind)
                binding_open(cur, def, bind);
            a(out, "\t\t\t\t\t<Endpoint use=\"", e->id, "\"></Endpoint>\n");
        }
        if (cur.open)
            fputs("\t\t\t\t</Binding>\n", out);

        // Without an address the inbound part never read the HTTP section, so the outbound
        // services are collected now; either way the list is in section order.
        if (!walked_http)
            for (const cfg_http_record *h :
                 all<cfg_http_record>(CFG_SEC_HTTP, "ERROR: Cannot open HTTP section\n"))
                if (h->direction == CFG_HTTP_OUTBOUND)
                    outbound_http.push_back(h->head.index);
        bool http_open = false;
        for (int idx : outbound_http) {
            int times = 0;
            if (!in_slots(in, idx, &times))
                continue;
            // No null test is needed: the index was taken from a record of this same section in
            // the same snapshot.
            const cfg_http_record *h = rec<cfg_http_record>(CFG_SEC_HTTP, idx);
            for (int k = 0; k < times; k++) {
                open_outbound();
                if (!http_open)
                    fputs("\t\t\t\t<HTTP>\n", out);
                http_open = true;
                a(out, "\t\t\t\t\t<Service name=\"", h->name, "\"");
                a(out, " method=\"", h->method, "\"");
                if (set(h->content_type))
                    a(out, " content-type=\"", h->content_type, "\"");
                a(out, " outputbuffer=\"", h->output_buffer, "\"");
                a(out, " address=\"", h->address, "\"/>\n");
            }
        }
        if (http_open)
            fputs("\t\t\t\t</HTTP>\n", out);
        if (outbound_open)
            fputs("\t\t\t</Outbound>\n", out);

        if (set(in->tlog_device))
            a(out, "\t\t\t<TLogDevice location=\"", in->tlog_device, "\"/>\n");
        if (set(in->tlog_name))
            a(out, "\t\t\t<TLogName id=\"", in->tlog_name, "\"/>\n");
        if (set(in->wsat_endpoint))
            a(out, "\t\t\t<WSATEndpoint address=\"", in->wsat_endpoint, "\"/>\n");
        // Zero or a negative number counts as not set and is left out.
        if (in->maxtran > 0)
            fprintf(out, "\t\t\t<MaxTran value=\"%d\"/>\n", in->maxtran);
        // Written even when no property is set, so that the tag the console searches for is there
        // in every instance.
        fputs("\t\t\t<Properties>\n", out);
        for (int i = 0; i < CFG_INSTANCE_PROPS; i++) {
            if (!set(in->props[i].name))
                continue;
            a(out, "\t\t\t\t<Property name=\"", in->props[i].name, "\"");
            a(out, " value=\"", in->props[i].value, "\"/>\n");
        }
        fputs("\t\t\t</Properties>\n", out);
        fputs("\t\t</GWInstance>\n", out);
    }

    void system()
    {
        // Stays null when the section is empty or cannot be opened; with several records the last
        // one would be used.
        const cfg_deploy_record *d = nullptr;
        for (const cfg_deploy_record *r : all<cfg_deploy_record>(CFG_SEC_DEPLOY, "ERROR: Cannot open section 0\n"))
            d = r;
        fputs("\t<System>\n", out);
        // The Certificate element appears only if it would have at least one child. A cleared
        // verify_client is shown by leaving VerifyClient out, not by writing "false".
        if (d && (set(d->private_key) || set(d->trusted_cert) || set(d->cert_path) || d->verify_client ||
                  set(d->trusted_idp_cert))) {
            fputs("\t\t<Certificate>\n", out);
            if (set(d->private_key))
                t(out, "\t\t\t<PrivateKey>", d->private_key, "</PrivateKey>\n");
            if (set(d->trusted_cert))
                t(out, "\t\t\t<TrustedCert>", d->trusted_cert, "</TrustedCert>\n");
            if (set(d->cert_path))
                t(out, "\t\t\t<CertPath>", d->cert_path, "</CertPath>\n");
            if (d->verify_client)
                fputs("\t\t\t<VerifyClient>true</VerifyClient>\n", out);
            if (set(d->trusted_idp_cert))
                t(out, "\t\t\t<TrustedIdpCert>", d->trusted_idp_cert, "</TrustedIdpCert>\n");
            fputs("\t\t</Certificate>\n", out);
        }
        std::vector<const cfg_plugin_record *> plugins =
            all<cfg_plugin_record>(CFG_SEC_PLUGIN, "ERROR: Cannot open section 7\n");
        // System is written even when it has nothing inside, but Plugin only with at least one
        // Interface.
        if (!plugins.empty()) {
            fputs("\t\t<Plugin>\n", out);
            for (const cfg_plugin_record *p : plugins) {
                a(out, "\t\t\t<Interface library=\"", p->library, "\"");
                // Quoted and escaped: the value would not be XML otherwise.
                if (set(p->params))
                    a(out, " params=\"", p->params, "\"");
                fputs("></Interface>\n", out);
            }
            fputs("\t\t</Plugin>\n", out);
        }
        fputs("\t</System>\n", out);
    }
};

} // namespace

// Returns the number of problems counted, 0 when there were none; OUT stays open and belongs to
// the caller. If the configuration cannot be read at all, the frame of the document is still
// written and the result is 4: one failed open each for definitions, instances, section 0 and
// plug-ins.
extern "C" int cfg_unload_write(FILE *out, const cfg_unload_io *io)
{
    Writer w{out, io};
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out);
    fputs("<Deployment xmlns=\"" CFG_DEPLOY_NS "\">\n", out);
    // The definition files are opened, written and closed in this call, in between writes to OUT,
    // so the callbacks must not disturb OUT.
    w.wsdf_part();
    fputs("\t<WSGateway>\n", out);
    for (const cfg_instance_record *in :
         w.all<cfg_instance_record>(CFG_SEC_INSTANCE, "ERROR: Cannot open section 1\n"))
        w.instance(in);
    fputs("\t</WSGateway>\n", out);
    w.system();
    fputs("</Deployment>\n", out);
    return w.errors;
}
