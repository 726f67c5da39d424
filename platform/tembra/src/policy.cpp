/*
 * policy.cpp - reading WS-SecurityPolicy files (see policy.h).
 */
#include "policy.h"

#include <cstring>

#include "xmltree.h"

namespace tembra {

namespace {

// Both sets of names are accepted, and one_of compares them whole, so a namespace that differs by
// even a trailing slash counts as foreign.
const char *const kPolicyNs[] = {"http://schemas.xmlsoap.org/ws/2004/09/policy", "http://www.w3.org/ns/ws-policy"};
const char *const kSecurityNs[] = {"http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512",
                                   "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702"};

// N is deduced from the array passed in, so a namespace added to either table is searched without
// a length to keep in step.
template <size_t N>
bool one_of(const std::string &ns, const char *const (&list)[N])
{
    for (const char *n : list)
        if (ns == n)
            return true;
    return false;
}

// The inclusion value of a token assertion; absent means always.
bool inclusion_of(const XmlNode &token, int32_t *value, std::string *why)
{
    // Stays empty when no attribute matches. An IncludeToken attribute with an empty value is
    // therefore treated like an absent one.
    std::string uri;
    for (const auto &a : token.attrs) {
        // Attribute names may carry a prefix, which is cut at the last colon: sp:IncludeToken
        // becomes IncludeToken. The prefix itself is not checked against a namespace.
        size_t colon = a.first.rfind(':');
        if ((colon == std::string::npos ? a.first : a.first.substr(colon + 1)) == "IncludeToken")
            uri = a.second;
    }
    if (uri.empty()) {
        *value = CFG_INCLUDE_ALWAYS;
        return true;
    }
    static const struct {
        const char *tail;
        int32_t value;
    } names[] = {{"/IncludeToken/Never", CFG_INCLUDE_NEVER},
                 {"/IncludeToken/Once", CFG_INCLUDE_ONCE},
                 {"/IncludeToken/Always", CFG_INCLUDE_ALWAYS},
                 {"/IncludeToken/AlwaysToInitiator", CFG_INCLUDE_TO_INITIATOR},
                 {"/IncludeToken/AlwaysToRecipient", CFG_INCLUDE_TO_RECIPIENT}};
    // The value must equal one of the security namespaces followed by a tail from the table. The
    // bare tail /IncludeToken/Once is refused, and so is a right tail behind another namespace.
    for (const auto &n : names) {
        for (const char *ns : kSecurityNs) {
            if (uri == std::string(ns) + n.tail) {
                *value = n.value;
                return true;
            }
        }
    }
    *why = "the token inclusion '" + uri + "' is not known";
    return false;
}

// Whether the nested policy of a token assertion holds the local name NAME.
bool nested_has(const XmlNode &n, const char *name)
{
    // The search goes down through all levels, because the assertion may sit inside a wsp:Policy
    // within the token. The wrapping elements are not checked here.
    for (const auto &k : n.kids) {
        if (k->name == name && one_of(k->ns, kSecurityNs))
            return true;
        if (nested_has(*k, name))
            return true;
    }
    return false;
}

bool read_assertions(const XmlNode &n, SecurityPolicy *p, std::string *why);

// A binding's nested assertions: only those that change nothing the
// gateway checks, and the timestamp it puts on replies.
bool read_binding(const XmlNode &n, cfg_pol_binding *b, std::string *why)
{
    // Policy operators are walked through with the same output record, so a timestamp asked for at
    // some depth ends up in the one binding. Layout and AlgorithmSuite are accepted and leave no
    // trace.
    for (const auto &k : n.kids) {
        if (one_of(k->ns, kPolicyNs) && (k->name == "Policy" || k->name == "ExactlyOne" || k->name == "All")) {
            if (!read_binding(*k, b, why))
                return false;
        } else if (one_of(k->ns, kSecurityNs) && k->name == "IncludeTimestamp") {
            b->timestamp = 1;
        } else if (!(one_of(k->ns, kSecurityNs) && (k->name == "Layout" || k->name == "AlgorithmSuite"))) {
            *why = "the binding assertion " + k->name + " (line " + std::to_string(k->line) + ") is not understood";
            return false;
        }
    }
    return true;
}

bool read_one(const XmlNode &e, SecurityPolicy *p, std::string *why)
{
    const std::string where = " (line " + std::to_string(e.line) + ")";
    // The operators lead back into read_assertions, which makes the two functions recurse until
    // only assertions are left. Alternatives below ExactlyOne are thus added together, not chosen
    // between.
    if (one_of(e.ns, kPolicyNs)) {
        if (e.name == "Policy" || e.name == "ExactlyOne" || e.name == "All")
            return read_assertions(e, p, why);
        *why = "the policy element " + e.name + where + " is not understood";
        return false;
    }
    if (!one_of(e.ns, kSecurityNs)) {
        *why = "the assertion {" + e.ns + "}" + e.name + where + " is not understood";
        return false;
    }
    // The wrapper is not recorded: a token inside SignedSupportingTokens gives the same result as
    // one inside SupportingTokens.
    if (e.name == "SupportingTokens" || e.name == "SignedSupportingTokens")
        return read_assertions(e, p, why);
    if (e.name == "UsernameToken") {
        if (!inclusion_of(e, &p->username_inclusion.value, why))
            return false;
        // Set after the inclusion has been read, so a token with an unknown inclusion is not
        // marked as present. A later UsernameToken overwrites the inclusion and password type of
        // an earlier one.
        p->has_username = true;
        p->username.password_type = nested_has(e, "HashPassword") ? 1 : 0;
        return true;
    }
    if (e.name == "X509Token") {
        if (!inclusion_of(e, &p->x509_inclusion.value, why))
            return false;
        p->has_x509 = true;
        return true;
    }
    // The position in this list is the index into binding and has_binding. cfg_get_policy maps
    // kinds 7, 8 and 52 to 0, 1 and 2 in the same order, so the two must change together.
    static const char *const kBindings[3] = {"AsymmetricBinding", "SymmetricBinding", "TransportBinding"};
    for (int i = 0; i < 3; i++) {
        if (e.name == kBindings[i]) {
            p->has_binding[i] = true;
            p->binding[i].inclusion = CFG_INCLUDE_ALWAYS;
            return read_binding(e, &p->binding[i], why);
        }
    }
    if (e.name == "SignedParts") {
        for (const auto &k : e.kids) {
            if (k->name == "Body" && one_of(k->ns, kSecurityNs)) {
                p->sign_body = true;
            } else {
                *why = "signed part " + k->name + where + " is not understood";
                return false;
            }
        }
        if (!p->sign_body) {
            *why = "sp:SignedParts" + where + " names no sp:Body";
            return false;
        }
        return true;
    }
    *why = "the assertion sp:" + e.name + where + " is not understood";
    return false;
}

bool read_assertions(const XmlNode &n, SecurityPolicy *p, std::string *why)
{
    // Stops at the first refusal. What was read before it stays in the policy, so a caller that
    // gets false has to discard the whole object.
    for (const auto &k : n.kids)
        if (!read_one(*k, p, why))
            return false;
    return true;
}

} // namespace

// The records point at members of this same object. A copy made afterwards would still point into
// the original, so op_policy copies the policy into the root first and publishes it there.
void SecurityPolicy::publish()
{
    // A token with inclusion Never is left out of tokens but stays in inclusion, where its value
    // can still be read.
    const bool username_sent = has_username && username_inclusion.value != CFG_INCLUDE_NEVER;
    const bool x509_sent = has_x509 && x509_inclusion.value != CFG_INCLUDE_NEVER;
    tokens.username = username_sent ? &username : nullptr;
    tokens.x509 = x509_sent ? &x509_token : nullptr;
    // Serves as a mark that the body must be signed: cfg_get_policy tests it for null before
    // answering with the record.
    protection.signature = sign_body ? &protection : nullptr;
    inclusion.username = has_username ? &username_inclusion : nullptr;
    inclusion.x509 = has_x509 ? &x509_inclusion : nullptr;
}

bool read_security_policy(const std::string &path, SecurityPolicy *policy, std::string *why)
{
    int line = 0;
    std::string error;
    std::unique_ptr<XmlNode> root = parse_xml_file(path, &error, &line);
    // A line of zero means the error has no position, and the message is then passed on without
    // one.
    if (!root) {
        *why = line ? "line " + std::to_string(line) + ": " + error : error;
        return false;
    }
    // The root must be Policy itself; ExactlyOne or All is accepted only further down.
    if (!(root->name == "Policy" && one_of(root->ns, kPolicyNs))) {
        *why = "the file is not a wsp:Policy";
        return false;
    }
    return read_assertions(*root, policy, why);
}

} // namespace tembra
