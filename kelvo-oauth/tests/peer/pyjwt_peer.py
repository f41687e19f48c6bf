"""An independent peer for the OAuth server's tokens and keys: PyJWT (Debian's python3-jwt) and cryptography.

  pyjwt_peer.py verify JWKS_FILE ISSUER TOKEN_FILE...
      For each token: the key of the set whose kid is in the token's header, then jwt.decode with RS256 only,
      the issuer, and exp, iat, iss and sub required. One line per token: the claims as JSON, or
      "error: <exception class>".
  pyjwt_peer.py sign PRIVATE_KEY_PEM ISSUER OUT_FILE
      Tokens made by PyJWT, one "name<TAB>token" line each, for the server to introspect.
  pyjwt_peer.py jwks-matches JWKS_FILE PRIVATE_KEY_PEM
      "match" when the set's only key has the modulus and exponent of the PEM key.
"""
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def load_set(path):
    with open(path) as f:
        return jwt.PyJWKSet.from_dict(json.load(f))


def verify(jwks_path, issuer, token_paths):
    key_set = load_set(jwks_path)
    for path in token_paths:
        with open(path) as f:
            token = f.read().strip()
        try:
            kid = jwt.get_unverified_header(token)["kid"]
            key = next(k for k in key_set.keys if k.key_id == kid)
            claims = jwt.decode(token, key.key, algorithms=["RS256"], issuer=issuer,
                                options={"require": ["exp", "iat", "iss", "sub"]})
            print(json.dumps(claims, separators=(",", ":")))
        except Exception as e:  # the class names the reason
            print("error: " + type(e).__name__)


def sign(pem_path, issuer, out_path):
    with open(pem_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = int(time.time())
    good = {"iss": issuer, "sub": "peer", "scope": "read", "exp": now + 300, "iat": now}
    kid = {"kid": "ovzxq-qeslm-5"}
    tokens = {
        "rs256": jwt.encode(good, key, algorithm="RS256", headers=kid),
        "rs256-no-kid": jwt.encode(good, key, algorithm="RS256"),
        "rs256-expired-30s": jwt.encode(dict(good, exp=now - 30), key, algorithm="RS256"),
        "rs256-expired-120s": jwt.encode(dict(good, exp=now - 120), key, algorithm="RS256"),
        "rs256-other-issuer": jwt.encode(dict(good, iss=issuer + "/"), key, algorithm="RS256"),
        "rs256-aud": jwt.encode(dict(good, aud="api"), key, algorithm="RS256"),
        "rs256-no-iat": jwt.encode({k: v for k, v in good.items() if k != "iat"}, key, algorithm="RS256"),
        "rs256-other-key": jwt.encode(good, other, algorithm="RS256", headers=kid),
        "rs384": jwt.encode(good, key, algorithm="RS384", headers=kid),
        "ps256": jwt.encode(good, key, algorithm="PS256", headers=kid),
        "hs256": jwt.encode(good, "a shared secret", algorithm="HS256"),
        "es256": jwt.encode(good, ec.generate_private_key(ec.SECP256R1()), algorithm="ES256"),
    }
    with open(out_path, "w") as f:
        for name, token in tokens.items():
            f.write(name + "\t" + token + "\n")


def jwks_matches(jwks_path, pem_path):
    key_set = load_set(jwks_path)
    with open(pem_path, "rb") as f:
        private = serialization.load_pem_private_key(f.read(), password=None)
    ours = key_set.keys[0].key.public_numbers()
    theirs = private.public_key().public_numbers()
    print("match" if len(key_set.keys) == 1 and ours.n == theirs.n and ours.e == theirs.e else "differ")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "verify":
        verify(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "sign":
        sign(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "jwks-matches":
        jwks_matches(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + cmd)
