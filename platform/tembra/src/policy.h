/*
 * policy.h - the security policy of an operation, read from the
 * WS-SecurityPolicy files its binding, the operation and its input name.
 *
 * Understood: wsp:Policy, wsp:ExactlyOne and wsp:All (read as one set of
 * assertions), sp:SupportingTokens and sp:SignedSupportingTokens around
 * tokens, sp:UsernameToken (with sp:HashPassword for a digest) and
 * sp:X509Token with their sp:IncludeToken, sp:SignedParts naming the
 * sp:Body, and the bindings sp:AsymmetricBinding, sp:SymmetricBinding and
 * sp:TransportBinding holding only sp:IncludeTimestamp, sp:Layout and
 * sp:AlgorithmSuite.  Any other assertion is refused: a policy whose demands are
 * silently dropped would let through requests it is written to stop.
 */
#ifndef TEMBRA_POLICY_H
#define TEMBRA_POLICY_H

#include <string>

#include "tembra.h"

namespace tembra {

struct SecurityPolicy {
    cfg_pol_username username{};
    cfg_pol_inclusion username_inclusion{};
    cfg_pol_inclusion x509_inclusion{};
    int x509_token = 0;
    bool has_username = false;
    bool has_x509 = false;
    bool sign_body = false;
    // The bindings (kinds 7, 8, 52) and whether each was given.
    cfg_pol_binding binding[3]{};
    bool has_binding[3] = {false, false, false};
    // The records cfg_get_policy answers with, pointing into this policy.
    cfg_pol_tokens tokens{};
    cfg_pol_protection protection{};
    cfg_pol_tokens_inclusion inclusion{};

    // Sets the records from the members above; call once they are final.
    void publish();
    bool empty() const
    {
        return !has_username && !has_x509 && !sign_body && !has_binding[0] && !has_binding[1] && !has_binding[2];
    }
};

// Adds the assertions of the policy file PATH to *POLICY.  false with the
// reason in *WHY when the file cannot be read or holds an assertion that
// is not understood.
bool read_security_policy(const std::string &path, SecurityPolicy *policy, std::string *why);

} // namespace tembra

#endif
