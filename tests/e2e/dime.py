#!/usr/bin/env python3
"""DIME messages for the tests, written from the record format.

  dime.py encode JSON   the message of a JSON description, on stdout
  dime.py decode FILE   the records of the message in FILE, one a line:
                        MB ME CF type-format id type data (id and type
                        "-" when empty, data in hexadecimal)

A record header is 12 bytes: version (5 bits, 1) with the flags MB, ME and
CF; the type format (4 bits: 0 unchanged, 1 media type, 2 absolute URI,
3 unknown, 4 none) and 4 reserved bits; then the lengths of the options
(16 bits), the id (16 bits), the type (16 bits) and the data (32 bits),
big-endian.  Options, id, type and data follow, each padded with zero
bytes to a multiple of 4.

The description is {"records": [record, ...]} where a record has "data"
(text whose characters are bytes 0-255), optional "id", "type", "tnf"
(type format, 2 when a type is given, else 4) and "chunks" (sizes of the
chunks its data is cut into).  For broken messages a record may also set
"version", "flags" (replaces MB/ME/CF as computed), "data_length" (the
length the header states) and "cut" (bytes dropped from the message's
end, on the last record only).
"""
import json
import struct
import sys

MB, ME, CF = 0x04, 0x02, 0x01


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def header(version, flags, tnf, options, rid, rtype, length):
    return struct.pack(">BBHHHI", (version << 3) | flags, tnf << 4, len(options), len(rid), len(rtype), length)


def encode(desc):
    out = b""
    records = desc["records"]
    for n, r in enumerate(records):
        data = r.get("data", "").encode("latin-1")
        rid = r.get("id", "").encode("latin-1")
        rtype = r.get("type", "").encode("latin-1")
        tnf = r.get("tnf", 2 if rtype else 4)
        sizes = r.get("chunks") or [len(data)]
        at = 0
        for k, size in enumerate(sizes):
            piece = data[at:at + size] if k + 1 < len(sizes) else data[at:]
            at += len(piece)
            first_chunk, last_chunk = k == 0, k + 1 == len(sizes)
            flags = (MB if n == 0 and first_chunk else 0) | (ME if n + 1 == len(records) and last_chunk else 0)
            flags |= 0 if last_chunk else CF
            flags = r.get("flags", flags)
            head_id = rid if first_chunk else b""
            head_type = rtype if first_chunk else b""
            length = r.get("data_length", len(piece))
            out += header(r.get("version", 1), flags, tnf if first_chunk else 0, b"", head_id, head_type, length)
            out += pad(head_id) + pad(head_type) + pad(piece)
    cut = records[-1].get("cut", 0) if records else 0
    return out[:len(out) - cut] if cut else out


def decode(msg):
    records, at = [], 0
    while at < len(msg):
        if len(msg) - at < 12:
            raise ValueError("a record header is cut at byte %d" % at)
        b0, b1, olen, ilen, tlen, dlen = struct.unpack(">BBHHHI", msg[at:at + 12])
        at += 12
        fields = []
        for n in (olen, ilen, tlen, dlen):
            fields.append(msg[at:at + n])
            at += n + (-n % 4)
        if b0 >> 3 != 1 or at > len(msg):
            raise ValueError("the record before byte %d is no DIME record of version 1" % at)
        records.append({"version": b0 >> 3, "mb": bool(b0 & MB), "me": bool(b0 & ME), "cf": bool(b0 & CF),
                        "tnf": b1 >> 4, "id": fields[1].decode("latin-1"), "type": fields[2].decode("latin-1"),
                        "data": fields[3].decode("latin-1")})
    return records


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "encode":
        sys.stdout.buffer.write(encode(json.loads(sys.argv[2])))
    elif len(sys.argv) == 3 and sys.argv[1] == "decode":
        with open(sys.argv[2], "rb") as f:
            for r in decode(f.read()):
                print(int(r["mb"]), int(r["me"]), int(r["cf"]), r["tnf"], r["id"] or "-", r["type"] or "-",
                      r["data"].encode("latin-1").hex())
    else:
        sys.exit("usage: dime.py encode JSON | decode FILE")


if __name__ == "__main__":
    main()
