/*
 * attachment.cpp - binary attachments (see attachment.h).
 */
#include "attachment.h"

#include <cstdio>
#include <cstring>

#include "reply.h"
#include "scostore.h"
#include "stdsoap2.h"
#include "transport/http.h"
#include "vnx_ordal.h"
#include "wsuuid.h"

namespace {

const char *const XOP_NS = "http://www.w3.org/2004/08/xop/include";

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Logged as well: the reply loses its value.
const char *write_failed(DataMappingContext *ctx, int line)
{
    return dm_memory_error(ctx, "attachment.cpp", line);
}

} // namespace

const char *attachment_read_carray(const char *reference, dm_binary *out, DataMappingContext *ctx, SCO *sco)
{
    struct soap *soap = sco ? sco->soap : nullptr;
    const char *ref = or_empty(reference);
    const struct soap_multipart *part = nullptr;
    int how = -1;
    // A DIME record is named by its id as it stands.
    const bool dime = ctx->attachment_mode == DM_ATT_DIME;
    const struct soap_multipart *list = soap ? (dime ? soap->dime.list : soap->mime.list) : nullptr;
    for (const struct soap_multipart *p = list; p && how < 0; p = p->next) {
        how = dime && p->id && strcmp(p->id, ref) == 0 ? 0 : match_content_ref(ref, p);
        if (how == -100)
            return dm_memory_error(ctx, "attachment.cpp", __LINE__);
        if (how >= 0)
            part = p;
    }
    if (!part)
        return dm_error(ctx, 1026, ref);
    if (how == 1)
        ctx->bracketed_cid = 0; // the client writes bare content ids: so does the reply
    switch (part->encoding) {
    case SOAP_MIME_NONE:
    case SOAP_MIME_7BIT:
    case SOAP_MIME_8BIT:
    case SOAP_MIME_BINARY:
        out->bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(part->ptr));
        out->length = (int64_t)part->size;
        return nullptr;
    case SOAP_MIME_BASE64: {
        // The decoder wants a terminated text; the part's bytes are not.
        char *text = static_cast<char *>(soap_malloc(soap, part->size + 1));
        if (!text)
            return dm_memory_error(ctx, "attachment.cpp", __LINE__);
        memcpy(text, part->ptr, part->size);
        text[part->size] = '\0';
        int n = 0;
        const char *bytes = soap_base642s(soap, text, nullptr, 0, &n);
        if (!bytes)
            return dm_error(ctx, 1027, ref);
        out->bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes));
        out->length = n;
        return nullptr;
    }
    default:
        return dm_error(ctx, 1028, ref);
    }
}

const char *attachment_write_carray(gdom_element *element, const dm_binary *bytes, DataMappingContext *ctx,
                                    SCO *sco)
{
    struct soap *soap = sco ? sco->soap : nullptr;
    if (!soap || !element || !bytes)
        return write_failed(ctx, __LINE__);
    char uuid[50];
    char reference[512];
    char content_id[512];
    if (ws_uuid_create(uuid, sizeof uuid) != 0)
        return write_failed(ctx, __LINE__);
    const cfg_operation *op = ctx->operation;
    snprintf(reference, sizeof reference, "cid:CARRAY=%s-%s@%s", op ? or_empty(op->definition) : "",
             op ? or_empty(op->name) : "", uuid);
    if (ctx->attachment_mode == DM_ATT_DIME) {
        // A record is named by an id of its own, which the href repeats.
        const char *id = soap_strdup(soap, uuid);
        if (!id || gdom_set_attr(element, nullptr, soap->version == 2 ? "ref" : "href", id) != 0 ||
            http_add_dime_record(sco, id, "application/octet-stream", reinterpret_cast<const char *>(bytes->bytes),
                                 (size_t)bytes->length) != 0)
            return write_failed(ctx, __LINE__);
        return nullptr;
    }
    const bool mtom = ctx->attachment_mode == DM_ATT_MTOM;
    // Under SOAP with attachments the content id is always bracketed.
    snprintf(content_id, sizeof content_id, (mtom && !ctx->bracketed_cid) ? "%s" : "<%s>", reference + 4);
    if (mtom) {
        gdom_element *inc = gdom_add_child(element, XOP_NS, "xop:Include");
        if (!inc || gdom_set_attr(inc, nullptr, "xmlns:xop", XOP_NS) != 0 ||
            gdom_set_attr(inc, nullptr, "href", reference) != 0)
            return write_failed(ctx, __LINE__);
    } else if (gdom_set_attr(element, nullptr, soap->version == 2 ? "ref" : "href", reference) != 0) {
        return write_failed(ctx, __LINE__);
    }
    soap_set_mime(soap, nullptr, nullptr);
    // The received parts moved to the engine's list of the message read;
    // the reply's parts start a list of their own.
    if (!soap->mime.first)
        soap->mime.last = nullptr;
    if (soap_set_mime_attachment(soap, reinterpret_cast<const char *>(bytes->bytes), (size_t)bytes->length,
                                 SOAP_MIME_BINARY, "application/octet-stream", soap_strdup(soap, content_id),
                                 nullptr, nullptr) != SOAP_OK)
        return write_failed(ctx, __LINE__);
    return nullptr;
}
