#!/bin/sh
# Makes the throw-away keys and certificates of the engine library's
# crypto tests in directory $1, beside the test certificates that $2 (the
# demo's certificate script) makes there: an issuer that takes the test
# CA's name with another key and a certificate it signed, a certificate
# that becomes valid only in the future, a DSA key with a 160-bit
# subgroup, and EC keys on the three JWS curves.  Nothing made here is
# ever committed.
set -e
d=$1
sh "$2" "$d"
cd "$d"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -key rogue.key -out impostor.pem -days 30 -subj "/CN=Vesk Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
q openssl req -newkey rsa:2048 -nodes -keyout forged.key -out forged.csr -subj "/CN=forged"
q openssl x509 -req -in forged.csr -CA impostor.pem -CAkey rogue.key -CAcreateserial -out forged.crt -days 30
q openssl req -newkey rsa:2048 -nodes -keyout future.key -out future.csr -subj "/CN=future"
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in future.csr -out future.crt \
    -startdate 20990101000000Z -enddate 20991231000000Z
q openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
    -out dsa.params
q openssl genpkey -paramfile dsa.params -out dsa.key
for c in P-256 P-384 P-521; do
    q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$c -out ec$c.key
done
test -s ecP-521.key
