#!/bin/sh
# Makes the throw-away certificates of the demo's HTTPS listener and of
# the TLS tests in directory $1 (a wallet left there is removed): a
# test CA and, signed by it, keys and certificates for 127.0.0.1 and
# localhost (server.pem: key, certificate and CA in one file), a client,
# a host of another name, an expired one, one with a 1024-bit key; and a
# second CA with a client and a server of its own (not trusted by the
# gateway).
# Nothing made here is ever committed.
set -e
d=$1
mkdir -p "$d"
cd "$d"
rm -f ewallet.p12
q() { "$@" >/dev/null 2>&1; }
ca() { # name subject
    q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() { # name ca bits san
    q openssl req -newkey "rsa:$3" -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$4" > "$1.ext"
    q openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days 30 \
        -extfile "$1.ext"
    cat "$1.key" "$1.crt" "$2.pem" > "$1.pem"
}
ca ca "Vesk Test CA"
ca rogue "Rogue Test CA"
leaf server ca 2048 "IP:127.0.0.1,DNS:localhost"
leaf client ca 2048 "DNS:client.test"
leaf otherhost ca 2048 "DNS:other.example"
leaf short ca 1024 "IP:127.0.0.1"
leaf roguec rogue 2048 "DNS:client.test"
leaf rogueserver rogue 2048 "IP:127.0.0.1,DNS:localhost"
# Expired: signed through a minimal CA set-up that takes explicit dates.
mkdir -p ca.db && : > ca.db/index && echo 01 > ca.db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = t
[t]
dir = .
database = ca.db/index
serial = ca.db/serial
new_certs_dir = ca.db
default_md = sha256
policy = p
copy_extensions = copy
[p]
commonName = supplied
CNF
q openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=expired" \
    -addext subjectAltName=IP:127.0.0.1
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.crt \
    -startdate 20200101000000Z -enddate 20200201000000Z
cat expired.key expired.crt ca.pem > expired.pem
test -s expired.pem
