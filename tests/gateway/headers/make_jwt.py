"""Makes a JWT with PyJWT, a library this project did not write.

    make_jwt.py ALG KEYFILE CLAIMS_JSON

ALG is a JWS algorithm (RS256, ES256, HS256, none, ...); KEYFILE the PEM
private key (for HS256 the secret text; ignored for none); CLAIMS_JSON
the payload.  Prints the compact serialisation.
"""
import json
import sys

import jwt


def main():
    alg, keyfile, claims = sys.argv[1:4]
    key = None
    if alg != "none":
        with open(keyfile, "rb") as f:
            key = f.read()
    print(jwt.encode(json.loads(claims), key, algorithm=alg))


if __name__ == "__main__":
    main()
