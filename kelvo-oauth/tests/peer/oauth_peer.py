"""An independent client of a running OAuth server: Authlib (client-credentials grant, introspection),
PyJWT (PyJWKClient on jwks_uri, jwt.decode with RS256 and the issuer) and requests for the discovery
documents. Debian's python3-authlib, python3-jwt, python3-requests.

  oauth_peer.py BASE_URL [CA_FILE]
      Prints "ok <issuer>" when every check passes, else "fail: <what>" and exits 1. For https the CA file is
      the server's certificate (SSL_CERT_FILE is set to it for PyJWKClient's urllib).
"""
import json
import sys

import jwt
import requests
from authlib.integrations.requests_client import OAuth2Session


def fail(what):
    print("fail: " + what)
    sys.exit(1)


def main():
    base = sys.argv[1]
    verify = sys.argv[2] if len(sys.argv) > 2 else True
    a = requests.get(base + "/.well-known/oauth-authorization-server", verify=verify, timeout=10)
    b = requests.get(base + "/.well-known/openid-configuration", verify=verify, timeout=10)
    if a.status_code != 200 or b.status_code != 200:
        fail("discovery status %d %d" % (a.status_code, b.status_code))
    if a.content != b.content:
        fail("discovery documents differ")
    meta = json.loads(a.content)
    for member in ("issuer", "token_endpoint", "jwks_uri", "introspection_endpoint"):
        if member not in meta:
            fail("metadata lacks " + member)
    if "client_credentials" not in meta.get("grant_types_supported", []):
        fail("client_credentials not advertised")
    if "client_secret_post" not in meta.get("token_endpoint_auth_methods_supported", []):
        fail("client_secret_post not advertised")
    session = OAuth2Session("peer-client", "ignored-secret", scope="openid profile",
                            token_endpoint_auth_method="client_secret_post")
    token = session.fetch_token(meta["token_endpoint"], grant_type="client_credentials", timeout=10,
                                verify=verify)
    access = token["access_token"]
    if token.get("token_type", "").lower() != "bearer":
        fail("token_type " + repr(token.get("token_type")))
    signing_key = jwt.PyJWKClient(meta["jwks_uri"]).get_signing_key_from_jwt(access)
    claims = jwt.decode(access, signing_key.key, algorithms=["RS256"], issuer=meta["issuer"],
                        options={"require": ["exp", "iat", "iss", "sub"]})
    if claims["sub"] != "peer-client" or claims.get("scope") != "openid profile":
        fail("claims " + json.dumps(claims))
    answer = session.introspect_token(meta["introspection_endpoint"], token=access, timeout=10, verify=verify)
    if answer.status_code != 200 or answer.json().get("active") is not True:
        fail("introspection %d %s" % (answer.status_code, answer.text))
    bogus = session.introspect_token(meta["introspection_endpoint"], token=access[:-4] + "AAAA", timeout=10,
                                   verify=verify)
    if bogus.status_code != 200 or bogus.json().get("active") is not False:
        fail("tampered token introspected as %s" % bogus.text)
    print("ok " + meta["issuer"])


if __name__ == "__main__":
    main()
