/*
 * soapheader.cpp - the hand-written serializers of the SOAP header record,
 * of one wsse:Security block and of WS-Addressing reference parameters,
 * and the on-demand creation of those records (see soapheader.h).
 *
 * Built together with the generated serializers, which call these for the
 * header hooks of the engine (soap_putheader, soap_getheader) and for
 * every endpoint reference they read.  Everything works on the caller's
 * engine context; there is no shared state.
 */
#include "soapheader.h"

#include <cstring>
#include <new>

#include "vnxmisc.h"

namespace {

/* A zeroed block of the context's memory holding a T, or NULL. */
template <class T>
T *context_new(struct soap *soap)
{
    // The memory belongs to the engine context and goes when the context's data is released, so no
    // caller frees it and no destructor runs. soap_malloc does not clear what it returns, hence
    // the memset.
    void *p = soap_malloc(soap, sizeof(T));
    // No error is set here; read_child and the two soap_new functions turn the NULL into SOAP_EOM.
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(T));
    return new (p) T();
}

// A case-sensitive substring test. Absent text counts as no match, so a header without an Action
// is written as an ordinary message.
bool contains(const char *text, const char *what)
{
    return text && strstr(text, what) != nullptr;
}

/* Reads the element the engine stands on as DOM, into the context. */
struct soap_dom_element *read_dom(struct soap *soap)
{
    // Without a tag to expect, the engine accepts whatever element comes next and allocates the
    // node itself. NULL also comes back at the end of the children, with SOAP_NO_TAG in
    // soap->error, and the reference-parameters reader ends its loop on that.
    return soap_in_xsd__anyType(soap, nullptr, nullptr, nullptr);
}

/* 1 when the element the engine has peeked at is TAG. */
bool peeked_is(struct soap *soap, const char *tag)
{
    // Peeking leaves the element in place for the real reader. The match goes by namespace through
    // the context's table, so a peer's own prefix is accepted. The call may leave soap->error at
    // SOAP_OK although the tag differs, so callers that go on trying must put SOAP_TAG_MISMATCH
    // back.
    return soap_peek_element(soap) == SOAP_OK && soap_match_tag(soap, soap->tag, tag) == SOAP_OK;
}

/* Skips the current child, or marks the end of the children: the loop
 * tail of every reader here. */
int skip_or_end(struct soap *soap)
{
    // SOAP_TAG_MISMATCH means that no reader wanted the child. Another code is passed through
    // untouched: SOAP_NO_TAG tells the loop that the end tag is next, and the rest are real
    // failures.
    if (soap->error == SOAP_TAG_MISMATCH) {
        // A block skipped here is one this reader understands (or has no
        // use for): its mustUnderstand mark is no reason to refuse it.
        soap->mustUnderstand = 0;
        // At the end of the children there is nothing to ignore and this yields SOAP_NO_TAG, which
        // ends the caller's loop. After a skipped child it yields SOAP_OK and the loop goes on.
        soap->error = soap_ignore_element(soap);
    }
    return soap->error;
}

/* ---------------------------------------------------------------------
 * Security block: the repeatable children
 * ------------------------------------------------------------------- */

template <class Cell>
void append_cell(Cell **head, Cell **tail, Cell *cell)
{
    append_to_list(head, tail, cell);
}

// Reads one repeatable child into a new cell and links it. For a ds:Signature the cell is a
// wsse_ds_Signature, READ is soap_in_ds__SignatureType, and the cell ends up both in the signature
// list and in the ordered child list.
template <class Cell, class Read>
int read_child(struct soap *soap, struct _wsse__Security *a, int kind, const char *tag, Read read)
{
    Cell *cell = context_new<Cell>(soap);
    if (!cell)
        return soap->error = SOAP_EOM;
    // The reader fills the value inside the cell instead of allocating one. Linking waits until
    // the value is complete, so a failed read leaves the block's lists as they were; the unused
    // cell stays in the context's memory.
    if (!read(soap, tag, &cell->value, ""))
        return soap->error;
    if (drosk_wsse_append_child(soap, a, kind, cell) != 0)
        return soap->error = SOAP_EOM;
    return SOAP_OK;
}

// Writes one entry of the ordered child list. The cell is an untyped pointer, so the casts rely on
// KIND naming the type the cell was created with; a wrong pair would read foreign memory as a
// signature or key.
int out_child(struct soap *soap, const wsse_security_child *c)
{
    switch (c->kind) {
    case WSSE_CHILD_ENCRYPTED_KEY:
        return soap_out_xenc__EncryptedKeyType(soap, "xenc:EncryptedKey", -1,
                                               &static_cast<wsse_xenc_EncryptedKey *>(c->cell)->value, "");
    case WSSE_CHILD_REFERENCE_LIST:
        return soap_out__xenc__ReferenceList(soap, "xenc:ReferenceList", -1,
                                             &static_cast<wsse_xenc_ReferenceList *>(c->cell)->value, "");
    case WSSE_CHILD_SIGNATURE:
        return soap_out_ds__SignatureType(soap, "ds:Signature", -1,
                                          &static_cast<wsse_ds_Signature *>(c->cell)->value, "");
    case WSSE_CHILD_ENCRYPTED_DATA:
        return soap_out_xenc__EncryptedDataType(soap, "xenc:EncryptedData", -1,
                                                &static_cast<wsse_xenc_EncryptedData *>(c->cell)->value, "");
    default:
        return SOAP_OK;
    }
}

// The marking counterpart of out_child: gSOAP must see shared data before the writing starts. A
// kind added to one of the two switches belongs in the other as well, and in
// drosk_wsse_append_child.
void serialize_child(struct soap *soap, const wsse_security_child *c)
{
    switch (c->kind) {
    case WSSE_CHILD_ENCRYPTED_KEY:
        soap_serialize_xenc__EncryptedKeyType(soap, &static_cast<wsse_xenc_EncryptedKey *>(c->cell)->value);
        break;
    case WSSE_CHILD_REFERENCE_LIST:
        soap_serialize__xenc__ReferenceList(soap, &static_cast<wsse_xenc_ReferenceList *>(c->cell)->value);
        break;
    case WSSE_CHILD_SIGNATURE:
        soap_serialize_ds__SignatureType(soap, &static_cast<wsse_ds_Signature *>(c->cell)->value);
        break;
    case WSSE_CHILD_ENCRYPTED_DATA:
        soap_serialize_xenc__EncryptedDataType(soap, &static_cast<wsse_xenc_EncryptedData *>(c->cell)->value);
        break;
    default:
        break;
    }
}

/* Counts of what a Security block reader has taken so far. */
struct security_allowance {
    // The numbers count down: each says how many more of its kind may be taken. At zero the kind
    // is no longer tried and its further elements are skipped, so the first ones in the document
    // win.
    int timestamp = 1;
    // Two, because the block record has two slots, UsernameToken and UsernameToken2.
    int username = 2;
    int token = 1;
    int reference = 1;
    int saml = 1;
    int confirmation = 1;
    // Indexed by the child kind, so the kind constants must stay below 5 and a further kind needs
    // a longer array. Entry 0 starts at zero, which means a kind of that value would not be taken.
    int repeated[5] = {0, WSSE_MAX_REPEATED_CHILDREN, WSSE_MAX_REPEATED_CHILDREN,
                       WSSE_MAX_REPEATED_CHILDREN, WSSE_MAX_REPEATED_CHILDREN};
};

/* One child of a Security block: taken, or SOAP_TAG_MISMATCH to skip it. */
int read_security_child(struct soap *soap, struct _wsse__Security *a, security_allowance *left)
{
    // Each attempt runs only while soap->error is SOAP_TAG_MISMATCH. A reader that meets a
    // different element returns NULL with that code and leaves the element for the next attempt; a
    // real error makes the remaining attempts fall through to the final return.
    if (left->timestamp && soap->error == SOAP_TAG_MISMATCH) {
        if ((a->wsu__Timestamp = soap_in__wsu__Timestamp(soap, "wsu:Timestamp", nullptr, ""))) {
            left->timestamp--;
            return SOAP_OK;
        }
    }
    if (left->username && soap->error == SOAP_TAG_MISMATCH) {
        _wsse__UsernameToken *t = soap_in__wsse__UsernameToken(soap, "wsse:UsernameToken", nullptr, "");
        if (t) {
            // The count before the decrement picks the slot: 2 for the first token, which goes to
            // UsernameToken, then 1 for the second, which goes to UsernameToken2. The count is
            // then 0 and a third token is skipped.
            if (left->username-- == 2)
                a->UsernameToken = t;
            else
                a->UsernameToken2 = t;
            return SOAP_OK;
        }
    }
    if (left->token && soap->error == SOAP_TAG_MISMATCH) {
        if ((a->BinarySecurityToken =
                 soap_in__wsse__BinarySecurityToken(soap, "wsse:BinarySecurityToken", nullptr, ""))) {
            left->token--;
            return SOAP_OK;
        }
    }
    if (left->reference && soap->error == SOAP_TAG_MISMATCH) {
        if ((a->SecurityTokenReference =
                 soap_in__wsse__SecurityTokenReference(soap, "wsse:SecurityTokenReference", nullptr, ""))) {
            left->reference--;
            return SOAP_OK;
        }
    }
    if (left->saml && soap->error == SOAP_TAG_MISMATCH) {
        // One assertion, of either version: the allowance is shared.
        bool v2 = peeked_is(soap, "saml:Assertion");
        // The version has to be settled before read_dom consumes the element, since it decides
        // which of the two slots gets the tree. The saml prefix stands for the 2.0 namespace in
        // the gateway's table, saml11 for the 1.0 one.
        if (v2 || peeked_is(soap, "saml11:Assertion")) {
            struct soap_dom_element *e = read_dom(soap);
            if (!e)
                return soap->error;
            (v2 ? a->saml2__Assertion : a->saml1__Assertion) = e;
            left->saml--;
            return SOAP_OK;
        }
        // The peeks succeeded but neither tag fitted. Without this reset the attempts below would
        // be passed over and the function would return SOAP_OK for a child it had not taken.
        // SOAP_NO_TAG is left alone, as it ends the block.
        if (soap->error == SOAP_OK)
            soap->error = SOAP_TAG_MISMATCH;
    }
    // The order of this table does not affect the order of the children: one call takes one
    // element, and the caller's loop goes through them as they stand in the document.
    struct {
        int kind;
        const char *tag;
    } const repeated[] = {
        {WSSE_CHILD_SIGNATURE, "ds:Signature"},
        {WSSE_CHILD_ENCRYPTED_KEY, "xenc:EncryptedKey"},
        {WSSE_CHILD_REFERENCE_LIST, "xenc:ReferenceList"},
        {WSSE_CHILD_ENCRYPTED_DATA, "xenc:EncryptedData"},
    };
    for (const auto &r : repeated) {
        if (soap->error != SOAP_TAG_MISMATCH)
            break;
        // The tag is checked before read_child because that allocates its cell first; trying it
        // blindly would leave an unused cell behind for each kind that does not fit.
        if (!left->repeated[r.kind] || !peeked_is(soap, r.tag)) {
            // Restores the state that the next round and the confirmation test below look for.
            // When the peek met the end tag the error is SOAP_NO_TAG instead, and the next round
            // breaks out.
            if (soap->error == SOAP_OK)
                soap->error = SOAP_TAG_MISMATCH;
            continue;
        }
        int rc = SOAP_OK;
        switch (r.kind) {
        case WSSE_CHILD_SIGNATURE:
            rc = read_child<wsse_ds_Signature>(soap, a, r.kind, r.tag, soap_in_ds__SignatureType);
            break;
        case WSSE_CHILD_ENCRYPTED_KEY:
            rc = read_child<wsse_xenc_EncryptedKey>(soap, a, r.kind, r.tag, soap_in_xenc__EncryptedKeyType);
            break;
        case WSSE_CHILD_REFERENCE_LIST:
            rc = read_child<wsse_xenc_ReferenceList>(soap, a, r.kind, r.tag, soap_in__xenc__ReferenceList);
            break;
        default:
            rc = read_child<wsse_xenc_EncryptedData>(soap, a, r.kind, r.tag, soap_in_xenc__EncryptedDataType);
            break;
        }
        // The tag has matched, so the result is final either way and no further kind is tried for
        // this element. The allowance shrinks only for a child that was really linked.
        if (rc == SOAP_OK)
            left->repeated[r.kind]--;
        return rc;
    }
    if (left->confirmation && soap->error == SOAP_TAG_MISMATCH) {
        if ((a->wsse11__SignatureConfirmationType = soap_in_wsse11__SignatureConfirmationType(
                 soap, "wsse11:SignatureConfirmationType", nullptr, ""))) {
            left->confirmation--;
            return SOAP_OK;
        }
    }
    // What the caller makes of it: SOAP_TAG_MISMATCH skips the child, SOAP_NO_TAG ends the block,
    // and another error abandons the whole header.
    return soap->error;
}

/* ---------------------------------------------------------------------
 * Header record: reading
 * ------------------------------------------------------------------- */

struct header_allowance {
    // Remaining allowances as in security_allowance, one set per header read. Single-valued blocks
    // have one each, so of two wsa:To elements the first is kept and the second skipped.
    int sequence = 1;
    int security = WSSE_MAX_SECURITY_BLOCKS;
    int message_id = 1, relates_to = 1, from = 1, reply_to = 1, fault_to = 1, to = 1, action = 1;
    int coordination = 1;
    int urcode = 1;
};

// Tries one single-valued block. False means either that the element is a different one, with
// soap->error still SOAP_TAG_MISMATCH, or that reading failed, with another code there; the caller
// has to look. The slot and the allowance change only on success.
template <class T, class Read>
bool take(struct soap *soap, int *left, T **slot, const char *tag, Read read)
{
    if (!*left || soap->error != SOAP_TAG_MISMATCH)
        return false;
    T *p = read(soap, tag, nullptr, "");
    if (!p)
        return false;
    *slot = p;
    (*left)--;
    return true;
}

// The same contract as take, for elements of plain text. It is separate because soap_in_string
// fills a string pointer rather than returning a new record.
bool take_text(struct soap *soap, int *left, char **slot, const char *tag)
{
    if (!*left || soap->error != SOAP_TAG_MISMATCH)
        return false;
    // Read into a local first, so that a failed read leaves the header's field untouched.
    char *text = nullptr;
    if (!soap_in_string(soap, tag, &text, "xsd:string"))
        return false;
    *slot = text;
    (*left)--;
    return true;
}

/* One child of the header: taken, kept as an unrecognised block, or
 * SOAP_TAG_MISMATCH to skip a known block whose allowance is used up. */
int read_header_child(struct soap *soap, struct SOAP_ENV__Header *a, header_allowance *left)
{
    if (take(soap, &left->sequence, &a->wsrm__Sequence, "wsrm:Sequence", soap_in_wsrm__SequenceType))
        return SOAP_OK;
    // The block is built completely, by its own reader with its own allowances, before it joins
    // the list. Blocks past the limit fall to the table of known tags below and are skipped.
    if (left->security && soap->error == SOAP_TAG_MISMATCH) {
        _wsse__Security *b = soap_in__wsse__Security(soap, "wsse:Security", nullptr, "");
        if (b) {
            drosk_wsse_append_security(a, b);
            left->security--;
            return SOAP_OK;
        }
    }
    // The chain stops at the first attempt that takes the element. If one fails for a real reason,
    // those after it see that soap->error is no longer SOAP_TAG_MISMATCH and return false at once,
    // so the error survives to the check below.
    if (take_text(soap, &left->message_id, &a->wsa__MessageID, "wsa:MessageID") ||
        take(soap, &left->relates_to, &a->wsa__RelatesTo, "wsa:RelatesTo", soap_in_wsa__Relationship) ||
        take(soap, &left->from, &a->wsa__From, "wsa:From", soap_in_wsa__EndpointReferenceType) ||
        take(soap, &left->reply_to, &a->wsa__ReplyTo, "wsa:ReplyTo", soap_in_wsa__EndpointReferenceType) ||
        take(soap, &left->fault_to, &a->wsa__FaultTo, "wsa:FaultTo", soap_in_wsa__EndpointReferenceType) ||
        take_text(soap, &left->to, &a->wsa__To, "wsa:To") ||
        take_text(soap, &left->action, &a->wsa__Action, "wsa:Action") ||
        take(soap, &left->coordination, &a->wscoor__CoordinationContext, "wscoor:CoordinationContext",
             soap_in_wscoor__CoordinationContextType) ||
        // Written by the gateway itself: a peer gateway's reply reads back.
        take_text(soap, &left->urcode, &a->tx__tpurcode, "tx:tpurcode"))
        return SOAP_OK;
    // Ends here for real errors and for SOAP_NO_TAG, the end of the header's children.
    if (soap->error != SOAP_TAG_MISMATCH)
        return soap->error;
    // Blocks this reader knows but does not keep, and known blocks past
    // their allowance, are skipped; a block nobody knows is kept whole.
    static const char *const known[] = {
        "wsrm:Sequence", "wsrm:SequenceAcknowledgement", "wsrm:AckRequested", "wsrm:SequenceFault",
        "wsse:Security", "wsa:MessageID", "wsa:RelatesTo", "wsa:From", "wsa:ReplyTo", "wsa:FaultTo",
        "wsa:To", "wsa:Action", "wscoor:CoordinationContext", "tx:tpurcode",
    };
    // Makes sure that soap->tag, soap->mustUnderstand and soap->other describe the current element
    // before they are used below.
    if (soap_peek_element(soap) != SOAP_OK)
        return soap->error;
    // A match is handed back as a mismatch, so that skip_or_end drops the element and clears its
    // mustUnderstand mark. A wsrm:AckRequested therefore passes even when marked, while an
    // unlisted block with the mark is refused below.
    for (const char *tag : known)
        if (soap_match_tag(soap, soap->tag, tag) == SOAP_OK)
            return soap->error = SOAP_TAG_MISMATCH;
    // A block addressed to us that must be understood and is not: the
    // message cannot be processed.
    if (soap->mustUnderstand && !soap->other)
        return soap->error = SOAP_MUSTUNDERSTAND;
    // The record must not be linked before its element is read: a reader of the list may then
    // count on a DOM tree in each record added here.
    auto *record = static_cast<header_unknown_element *>(soap_malloc(soap, sizeof(header_unknown_element)));
    if (!record)
        return soap->error = SOAP_EOM;
    memset(record, 0, sizeof *record);
    // This consumes the element, so the mustUnderstand test has to stand before it.
    if (!(record->element = read_dom(soap)))
        return soap->error;
    drosk_header_append_unknown(a, record);
    return SOAP_OK;
}

/* ---------------------------------------------------------------------
 * Header record: writing
 * ------------------------------------------------------------------- */

int out_epr(struct soap *soap, const char *tag, const struct wsa__EndpointReferenceType *p, bool must)
{
    if (!p)
        return SOAP_OK;
    // The engine puts the attribute on the next element it starts and then clears the flag.
    // Setting it before the NULL check would mark whichever element happened to follow an absent
    // one.
    if (must)
        soap->mustUnderstand = 1;
    return soap_out_wsa__EndpointReferenceType(soap, tag, -1, p, "");
}

int out_text(struct soap *soap, const char *tag, char *const *p, bool must)
{
    // Only an absent string is left out; an empty one still gives an empty element.
    if (!*p)
        return SOAP_OK;
    if (must)
        soap->mustUnderstand = 1;
    return soap_out_string(soap, tag, -1, p, "");
}

int out_security_blocks(struct soap *soap, const struct SOAP_ENV__Header *a)
{
    for (const _wsse__Security *b = a->wsse__Security; b; b = b->next) {
        // Set inside the loop because the start tag of each block uses the flag up; set once
        // before it, only the first block would carry the mark.
        soap->mustUnderstand = 1;
        if (soap_out__wsse__Security(soap, "wsse:Security", -1, b, ""))
            return soap->error;
    }
    return SOAP_OK;
}

/* Appends a new node as the last child of the DOM element being built. */
struct soap_dom_element *append_dom_child(struct soap *soap)
{
    // The parent is the element now open in the tree under construction. With none open, or
    // without memory, the result is NULL and the callers report SOAP_EOM for both.
    struct soap_dom_element *parent = soap->dom;
    struct soap_dom_element *node = parent ? soap_elt_new(soap, nullptr, nullptr) : nullptr;
    if (!node)
        return nullptr;
    node->prnt = parent;
    // Walks the links rather than the nodes, so an empty child list needs no special case: LINK
    // then still points at the parent's elts. soap->dom is not moved, so what follows is attached
    // to the same parent.
    struct soap_dom_element **link = &parent->elts;
    while (*link)
        link = &(*link)->next;
    *link = node;
    return node;
}

// Writes caller-supplied XML as it is. Nothing is escaped, so the text must be well formed and use
// prefixes that are declared at this point of the message.
int out_literal(struct soap *soap, char *const *text)
{
    // Empty text is treated like none, which also avoids an empty node in DOM mode.
    if (!*text || !**text)
        return SOAP_OK;
    if (!(soap->mode & SOAP_XML_DOM))
        return soap_send(soap, *text);
    // Building a DOM: a node without a name, whose code the DOM printer
    // writes verbatim.
    struct soap_dom_element *node = append_dom_child(soap);
    if (!node)
        return soap->error = SOAP_EOM;
    // The node borrows the string, which therefore has to live until the tree has been printed.
    node->code = *text;
    return SOAP_OK;
}

// The root is a mere container: its children are written as header blocks, its own name and
// attributes are not.
int out_extras(struct soap *soap, const struct soap_dom_element *root)
{
    if (!root)
        return SOAP_OK;
    for (const struct soap_dom_element *c = root->elts; c; c = c->next) {
        if (!(soap->mode & SOAP_XML_DOM)) {
            if (soap_out_xsd__anyType(soap, nullptr, -1, c, nullptr))
                return soap->error;
            continue;
        }
        // Building a DOM: the block joins the header as it is (its own
        // children and attributes are shared, not copied).
        struct soap_dom_element *node = append_dom_child(soap);
        if (!node)
            return soap->error = SOAP_EOM;
        // The next and prnt links are deliberately not among the copied members, since
        // append_dom_child has set them. With extras A and B, copying A's next would attach B
        // behind A once by the link and again in the next round. Because attributes and children
        // are shared, the source tree must outlive the new one.
        node->nstr = c->nstr;
        node->name = c->name;
        node->lead = c->lead;
        node->text = c->text;
        node->code = c->code;
        node->tail = c->tail;
        node->node = c->node;
        node->type = c->type;
        node->atts = c->atts;
        node->elts = c->elts;
    }
    return SOAP_OK;
}

} // namespace

/* ---------------------------------------------------------------------
 * Creation and lists
 * ------------------------------------------------------------------- */

struct SOAP_ENV__Header *soap_new_SOAP_ENV__Header(struct soap *soap, int)
{
    // Makes one record whatever count is passed; the parameter exists for the signature the
    // engine's hooks call.
    SOAP_ENV__Header *h = context_new<SOAP_ENV__Header>(soap);
    if (!h)
        soap->error = SOAP_EOM;
    else
        soap_default_SOAP_ENV__Header(soap, h);
    return h;
}

struct _wsse__Security *soap_new__wsse__Security(struct soap *soap, int)
{
    _wsse__Security *b = context_new<_wsse__Security>(soap);
    if (!b)
        soap->error = SOAP_EOM;
    else
        soap_default__wsse__Security(soap, b);
    return b;
}

struct SOAP_ENV__Header *drosk_soap_header(struct soap *soap)
{
    if (!soap)
        return nullptr;
    // An existing record is returned as it is, with what is already in it. A failed allocation
    // leaves soap->header NULL and SOAP_EOM in soap->error.
    if (!soap->header)
        soap->header = soap_new_SOAP_ENV__Header(soap);
    return soap->header;
}

// Returns the first Security block of the context's header. With CREATE zero it is a pure lookup
// that changes nothing and gives NULL when the header or the block is missing; otherwise both are
// made as needed.
struct _wsse__Security *drosk_wsse_security(struct soap *soap, int create)
{
    if (!soap)
        return nullptr;
    SOAP_ENV__Header *h = create ? drosk_soap_header(soap) : soap->header;
    if (!h)
        return nullptr;
    if (!h->wsse__Security && create)
        drosk_wsse_append_security(h, soap_new__wsse__Security(soap));
    return h->wsse__Security;
}

void drosk_wsse_append_security(struct SOAP_ENV__Header *header, struct _wsse__Security *block)
{
    if (header)
        append_to_list(&header->wsse__Security, &header->wsse__Security_tail, block);
}

// Links a cell into two lists, that of its kind and the ordered one. After a signature, a key and
// another signature, ds__Signature holds two cells, xenc__EncryptedKey one, and children three in
// that order. The writer follows children, so a cell added to a kind list by hand would not be
// sent. Returns 0, or -1 without setting soap->error.
int drosk_wsse_append_child(struct soap *soap, struct _wsse__Security *block, int kind, void *cell)
{
    if (!block || !cell)
        return -1;
    // The entry is allocated before a list is touched, so running out of memory leaves the block
    // unchanged.
    auto *c = static_cast<wsse_security_child *>(soap_malloc(soap, sizeof(wsse_security_child)));
    if (!c)
        return -1;
    memset(c, 0, sizeof *c);
    c->kind = kind;
    c->cell = cell;
    switch (kind) {
    case WSSE_CHILD_ENCRYPTED_KEY:
        append_cell(&block->xenc__EncryptedKey, &block->xenc__EncryptedKey_tail,
                    static_cast<wsse_xenc_EncryptedKey *>(cell));
        break;
    case WSSE_CHILD_REFERENCE_LIST:
        append_cell(&block->xenc__ReferenceList, &block->xenc__ReferenceList_tail,
                    static_cast<wsse_xenc_ReferenceList *>(cell));
        break;
    case WSSE_CHILD_SIGNATURE:
        append_cell(&block->ds__Signature, &block->ds__Signature_tail, static_cast<wsse_ds_Signature *>(cell));
        break;
    case WSSE_CHILD_ENCRYPTED_DATA:
        append_cell(&block->xenc__EncryptedData, &block->xenc__EncryptedData_tail,
                    static_cast<wsse_xenc_EncryptedData *>(cell));
        break;
    default:
        return -1;
    }
    // Reached only for the four known kinds; an unknown one has returned above, so out_child finds
    // no entry from here that it cannot write.
    append_to_list(&block->children, &block->children_tail, c);
    return 0;
}

void drosk_header_append_unknown(struct SOAP_ENV__Header *header, header_unknown_element *record)
{
    if (header)
        append_to_list(&header->unknown_head, &header->unknown_tail, record);
}

/* ---------------------------------------------------------------------
 * SOAP_ENV__Header
 * ------------------------------------------------------------------- */

SOAP_FMAC3 void SOAP_FMAC4 soap_default_SOAP_ENV__Header(struct soap *, struct SOAP_ENV__Header *a)
{
    // Pointers are dropped, not freed: what they led to belongs to the context's memory. A record
    // that is still needed must not be passed here.
    if (a)
        memset(static_cast<void *>(a), 0, sizeof *a);
}

// gSOAP's marking pass, run before the output to find data that is referenced more than once. It
// writes nothing.
SOAP_FMAC3 void SOAP_FMAC4 soap_serialize_SOAP_ENV__Header(struct soap *soap, const struct SOAP_ENV__Header *a)
{
    if (!a)
        return;
    if (a->wsrm__Sequence)
        soap_serialize_wsrm__SequenceType(soap, a->wsrm__Sequence);
    for (const _wsse__Security *b = a->wsse__Security; b; b = b->next)
        soap_serialize__wsse__Security(soap, b);
    soap_serialize_string(soap, &a->wsa__MessageID);
    if (a->wsa__RelatesTo)
        soap_serialize_wsa__Relationship(soap, a->wsa__RelatesTo);
    const wsa__EndpointReferenceType *eprs[] = {a->wsa__From, a->wsa__ReplyTo, a->wsa__FaultTo};
    for (const auto *e : eprs)
        if (e)
            soap_serialize_wsa__EndpointReferenceType(soap, e);
    soap_serialize_string(soap, &a->wsa__To);
    soap_serialize_string(soap, &a->wsa__Action);
    if (a->wscoor__CoordinationContext)
        soap_serialize_wscoor__CoordinationContextType(soap, a->wscoor__CoordinationContext);
}

SOAP_FMAC3 int SOAP_FMAC4 soap_out_SOAP_ENV__Header(struct soap *soap, const char *tag, int id,
                                                    const struct SOAP_ENV__Header *a, const char *type)
{
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, a, SOAP_TYPE_SOAP_ENV__Header), type))
        return soap->error;
    // Protocol messages of the transaction coordinator must be understood
    // by their receiver; an Action of the transaction protocol also carries
    // its literal reference XML.
    const bool coordination = contains(a->wsa__Action, "wscoor");
    // An Action ending in wscoor/Register sets both flags: ReplyTo, To and Action are marked
    // mustUnderstand and the literal XML is sent. One that names wsat but not wscoor sets just
    // this flag, so it gets the literal XML without the marks.
    const bool transaction = coordination || contains(a->wsa__Action, "wsat");
    if (a->wsrm__Sequence) {
        soap->mustUnderstand = 1;
        if (soap_out_wsrm__SequenceType(soap, "wsrm:Sequence", -1, a->wsrm__Sequence, ""))
            return soap->error;
    }
    if (a->wsrm__SequenceAcknowledgement &&
        soap_out__wsrm__SequenceAcknowledgement(soap, "wsrm:SequenceAcknowledgement", -1,
                                                a->wsrm__SequenceAcknowledgement, ""))
        return soap->error;
    if (a->wsrm__SequenceFault) {
        soap->mustUnderstand = 1;
        if (soap_out_wsrm__SequenceFaultType(soap, "wsrm:SequenceFault", -1, a->wsrm__SequenceFault, ""))
            return soap->error;
    }
    if (a->wsrm__AckRequested &&
        soap_out_wsrm__AckRequestedType(soap, "wsrm:AckRequested", -1, a->wsrm__AckRequested, ""))
        return soap->error;
    if (out_security_blocks(soap, a))
        return soap->error;
    if (out_text(soap, "wsa:MessageID", &a->wsa__MessageID, false) ||
        (a->wsa__RelatesTo && soap_out_wsa__Relationship(soap, "wsa:RelatesTo", -1, a->wsa__RelatesTo, "")) ||
        out_epr(soap, "wsa:From", a->wsa__From, false) ||
        out_epr(soap, "wsa:ReplyTo", a->wsa__ReplyTo, coordination) ||
        out_epr(soap, "wsa:FaultTo", a->wsa__FaultTo, false) ||
        out_text(soap, "wsa:To", &a->wsa__To, coordination) ||
        out_text(soap, "wsa:Action", &a->wsa__Action, coordination))
        return soap->error;
    // Stays directly behind wsa:Action, the place the header model promises for it. For other
    // Actions literal_xml is ignored even when set.
    if (transaction && out_literal(soap, &a->literal_xml))
        return soap->error;
    if (out_text(soap, "tx:tpurcode", &a->tx__tpurcode, false))
        return soap->error;
    if (a->wscoor__CoordinationContext &&
        soap_out_wscoor__CoordinationContextType(soap, "wscoor:CoordinationContext", -1,
                                                 a->wscoor__CoordinationContext, ""))
        return soap->error;
    if (out_extras(soap, a->extra_elements))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

SOAP_FMAC3 struct SOAP_ENV__Header *SOAP_FMAC4 soap_in_SOAP_ENV__Header(struct soap *soap, const char *tag,
                                                                        struct SOAP_ENV__Header *a, const char *type)
{
    if (soap_element_begin_in(soap, tag, 0, type))
        return nullptr;
    // Allocated only after the start tag has matched, so a call for an absent header costs no
    // memory. A record passed in by the caller is reused, but its former content is cleared below.
    if (!a && !(a = soap_new_SOAP_ENV__Header(soap)))
        return nullptr;
    soap_default_SOAP_ENV__Header(soap, a);
    // An element without content, such as an empty-element tag, has no children and no end tag
    // left to read; going on would take the elements that follow it for header blocks.
    if (!soap->body)
        return a;
    header_allowance left;
    for (;;) {
        // Set afresh in each round, because the readers take this code as "nobody has claimed the
        // child yet" and do nothing under another one.
        soap->error = SOAP_TAG_MISMATCH;
        if (read_header_child(soap, a, &left) == SOAP_OK)
            continue;
        // Three outcomes: SOAP_NO_TAG leaves the loop for the end tag, SOAP_OK means a child was
        // skipped and the next one is due, and another code gives up the header.
        if (skip_or_end(soap) == SOAP_NO_TAG)
            break;
        if (soap->error)
            return nullptr;
    }
    if (soap_element_end_in(soap, tag))
        return nullptr;
    return a;
}

SOAP_FMAC3 int SOAP_FMAC4 soap_put_SOAP_ENV__Header(struct soap *soap, const struct SOAP_ENV__Header *a,
                                                    const char *tag, const char *type)
{
    if (soap_out_SOAP_ENV__Header(soap, tag ? tag : "SOAP-ENV:Header", -2, a, type))
        return soap->error;
    // Writes the elements that the record refers to by id and that stand outside it.
    return soap_putindependent(soap);
}

SOAP_FMAC3 struct SOAP_ENV__Header *SOAP_FMAC4 soap_get_SOAP_ENV__Header(struct soap *soap, struct SOAP_ENV__Header *p,
                                                                         const char *tag, const char *type)
{
    // The elements behind the record may hold data it refers to, so it counts as read only when
    // those have been read too. On failure the caller gets NULL, though the record stays in the
    // context's memory.
    if ((p = soap_in_SOAP_ENV__Header(soap, tag, p, type)))
        if (soap_getindependent(soap))
            return nullptr;
    return p;
}

/* ---------------------------------------------------------------------
 * _wsse__Security
 * ------------------------------------------------------------------- */

SOAP_FMAC3 void SOAP_FMAC4 soap_default__wsse__Security(struct soap *, struct _wsse__Security *a)
{
    if (a)
        memset(static_cast<void *>(a), 0, sizeof *a);
}

// Follows the order of soap_out__wsse__Security and covers the same members; the assertions and
// the block-level token reference are missing because they are not written.
SOAP_FMAC3 void SOAP_FMAC4 soap_serialize__wsse__Security(struct soap *soap, const struct _wsse__Security *a)
{
    if (!a)
        return;
    if (a->wsu__Timestamp)
        soap_serialize__wsu__Timestamp(soap, a->wsu__Timestamp);
    if (a->UsernameToken)
        soap_serialize__wsse__UsernameToken(soap, a->UsernameToken);
    if (a->UsernameToken2)
        soap_serialize__wsse__UsernameToken(soap, a->UsernameToken2);
    if (a->BinarySecurityToken)
        soap_serialize__wsse__BinarySecurityToken(soap, a->BinarySecurityToken);
    for (const wsse_security_child *c = a->children; c; c = c->next)
        serialize_child(soap, c);
    if (a->wsse11__SignatureConfirmationType)
        soap_serialize_wsse11__SignatureConfirmationType(soap, a->wsse11__SignatureConfirmationType);
}

SOAP_FMAC3 int SOAP_FMAC4 soap_out__wsse__Security(struct soap *soap, const char *tag, int id,
                                                   const struct _wsse__Security *a, const char *type)
{
    // Both attributes are collected first, since the start tag below writes them. Set later, they
    // would land on a child element.
    if (a->SOAP_ENV__actor)
        soap_set_attr(soap, "SOAP-ENV:actor", a->SOAP_ENV__actor, 1);
    if (a->SOAP_ENV__role)
        soap_set_attr(soap, "SOAP-ENV:role", a->SOAP_ENV__role, 1);
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, a, SOAP_TYPE__wsse__Security), type))
        return soap->error;
    // Both user name tokens go out under the same tag, so a block with just UsernameToken2 set
    // reads back with it in UsernameToken. These members precede the repeatable children: a
    // Timestamp read after a Signature is written before it.
    if ((a->wsu__Timestamp && soap_out__wsu__Timestamp(soap, "wsu:Timestamp", -1, a->wsu__Timestamp, "")) ||
        (a->UsernameToken && soap_out__wsse__UsernameToken(soap, "wsse:UsernameToken", -1, a->UsernameToken, "")) ||
        (a->UsernameToken2 && soap_out__wsse__UsernameToken(soap, "wsse:UsernameToken", -1, a->UsernameToken2, "")) ||
        (a->BinarySecurityToken &&
         soap_out__wsse__BinarySecurityToken(soap, "wsse:BinarySecurityToken", -1, a->BinarySecurityToken, "")))
        return soap->error;
    for (const wsse_security_child *c = a->children; c; c = c->next)
        if (out_child(soap, c))
            return soap->error;
    // The block-level token reference and the SAML assertions are only
    // ever read, never sent.
    if (a->wsse11__SignatureConfirmationType &&
        soap_out_wsse11__SignatureConfirmationType(soap, "wsse11:SignatureConfirmationType", -1,
                                                   a->wsse11__SignatureConfirmationType, ""))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

SOAP_FMAC3 struct _wsse__Security *SOAP_FMAC4 soap_in__wsse__Security(struct soap *soap, const char *tag,
                                                                      struct _wsse__Security *a, const char *type)
{
    if (soap_element_begin_in(soap, tag, 0, type))
        return nullptr;
    if (!a && !(a = soap_new__wsse__Security(soap)))
        return nullptr;
    soap_default__wsse__Security(soap, a);
    // Must happen before a child is read, as the next start tag replaces the engine's attribute
    // values. It also precedes the body test, so an empty block keeps its actor and role.
    if (soap_s2string(soap, soap_attr_value(soap, "SOAP-ENV:actor", 1, 0), &a->SOAP_ENV__actor) ||
        soap_s2string(soap, soap_attr_value(soap, "SOAP-ENV:role", 1, 0), &a->SOAP_ENV__role))
        return nullptr;
    if (!soap->body)
        return a;
    // New for each block, so the limits hold per block and not for the header as a whole.
    security_allowance left;
    for (;;) {
        soap->error = SOAP_TAG_MISMATCH;
        if (read_security_child(soap, a, &left) == SOAP_OK)
            continue;
        if (skip_or_end(soap) == SOAP_NO_TAG)
            break;
        if (soap->error)
            return nullptr;
    }
    if (soap_element_end_in(soap, tag))
        return nullptr;
    return a;
}

SOAP_FMAC3 int SOAP_FMAC4 soap_put__wsse__Security(struct soap *soap, const struct _wsse__Security *a,
                                                   const char *tag, const char *type)
{
    if (soap_out__wsse__Security(soap, tag ? tag : "wsse:Security", -2, a, type))
        return soap->error;
    return soap_putindependent(soap);
}

SOAP_FMAC3 struct _wsse__Security *SOAP_FMAC4 soap_get__wsse__Security(struct soap *soap, struct _wsse__Security *p,
                                                                       const char *tag, const char *type)
{
    if ((p = soap_in__wsse__Security(soap, tag, p, type)))
        if (soap_getindependent(soap))
            return nullptr;
    return p;
}

/* ---------------------------------------------------------------------
 * wsa__ReferenceParametersType
 * ------------------------------------------------------------------- */

SOAP_FMAC1 void SOAP_FMAC2 soap_default_wsa__ReferenceParametersType(struct soap *, struct wsa_reference_parameters *a)
{
    if (a)
        a->wsat__txid = nullptr;
}

SOAP_FMAC1 void SOAP_FMAC2 soap_serialize_wsa__ReferenceParametersType(struct soap *soap,
                                                                       const struct wsa_reference_parameters *a)
{
    if (a)
        soap_serialize_string(soap, &a->wsat__txid);
}

SOAP_FMAC1 int SOAP_FMAC2 soap_out_wsa__ReferenceParametersType(struct soap *soap, const char *tag, int id,
                                                               const struct wsa_reference_parameters *a,
                                                               const char *type)
{
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, a, SOAP_TYPE_wsa__ReferenceParametersType),
                               type))
        return soap->error;
    // Without a transaction reference the element is still written, but empty.
    if (a->wsat__txid && soap_out_string(soap, "wsat:txid", -1, &a->wsat__txid, ""))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

SOAP_FMAC1 struct wsa_reference_parameters *SOAP_FMAC2 soap_in_wsa__ReferenceParametersType(
    struct soap *soap, const char *tag, struct wsa_reference_parameters *a, const char *type)
{
    if (soap_element_begin_in(soap, tag, 0, type))
        return nullptr;
    if (!a && !(a = soap_new_wsa__ReferenceParametersType(soap)))
        return nullptr;
    soap_default_wsa__ReferenceParametersType(soap, a);
    if (!soap->body)
        return a;
    // Read as untyped XML and dropped: a mustUnderstand attribute inside
    // reference parameters means nothing to this reader.
    for (;;) {
        // Each round reads one whole parameter and lets go of its tree, which stays in the
        // context's memory until that is released. SOAP_NO_TAG is the normal end; with another
        // error the endpoint reference around it fails as well.
        if (!read_dom(soap)) {
            if (soap->error == SOAP_NO_TAG)
                break;
            return nullptr;
        }
    }
    if (soap_element_end_in(soap, tag))
        return nullptr;
    // The txid is still NULL here, so an endpoint reference that was read and is written again
    // does not repeat the peer's parameters.
    return a;
}
