// The program around a gSOAP client that a test generates from a WSDL
// download (wsdl2h, soapcpp2 -j): calls one TOUPPER operation of the
// generated proxy class and prints its answer.  Not built by CMake: the
// test compiles it beside the generated code, whose proxy class, namespace
// table and TOUPPER methods the test names in client_config.h:
//
//     #include "soapDocLiteralProxy.h"
//     #include "DocLiteral.nsmap"
//     #define PROXY_CLASS DocLiteralProxy
//     #define OPERATIONS OP(0, TOUPPER) OP(1, TOUPPER_)
//
// (wsdl2h names the TOUPPER of the n-th binding that has one TOUPPER
// followed by n underscores.)
//
//     client INDEX ENDPOINT TEXT
//
// prints "TOUPPER => ANSWER" and exits 0, or prints the fault on standard
// error and exits 1.  Document style passes the request element with its
// inbuf and reads outbuf from the response element; rpc style passes the
// string and gets the string back.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client_config.h"

namespace {

void assign(std::string &to, const std::string &v) { to = v; }
void assign(std::string *&to, const std::string &v) { to = new std::string(v); }
std::string shown(const std::string &s) { return s; }
std::string shown(const std::string *s) { return s ? *s : std::string("(no outbuf)"); }

template <class P, class In, class Out>
int call(P &p, int (P::*op)(const char *, const char *, In *, Out &), const char *endpoint, const std::string &text,
         std::string *answer)
{
    In in;
    assign(in.inbuf, text);
    Out out;
    int rc = (p.*op)(endpoint, nullptr, &in, out);
    if (rc == SOAP_OK)
        *answer = shown(out.outbuf);
    return rc;
}

template <class P>
int call(P &p, int (P::*op)(const char *, const char *, const std::string &, std::string &), const char *endpoint,
         const std::string &text, std::string *answer)
{
    return (p.*op)(endpoint, nullptr, text, *answer);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s INDEX ENDPOINT TEXT\n", argv[0]);
        return 2;
    }
    PROXY_CLASS proxy;
    std::string answer;
    int rc = -1;
    switch (atoi(argv[1])) {
#define OP(index, name)                                                                                              \
    case index:                                                                                                      \
        rc = call(proxy, &PROXY_CLASS::name, argv[2], argv[3], &answer);                                             \
        break;
        OPERATIONS
#undef OP
    default:
        fprintf(stderr, "the client has no TOUPPER of index %s\n", argv[1]);
        return 2;
    }
    if (rc != SOAP_OK) {
        proxy.soap_stream_fault(std::cerr);
        return 1;
    }
    printf("TOUPPER => %s\n", answer.c_str());
    return 0;
}
