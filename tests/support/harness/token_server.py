"""Bearer token server for the test registry (docker-registry `auth: token`).

GET /token?service=..&scope=..[&scope=..] with Basic credentials, or the
OAuth2 form POST /token (grant_type=password), answers
    {"token": JWT, "access_token": JWT, "expires_in": N, "issued_at": ...}
The JWT is ES256-signed by the signer certificate, which travels in the
header's x5c and chains to the CA the registry trusts. Full users get every
action they ask for; pull-only users get at most "pull". Bad or missing
credentials get 401.

Usage: token_server.py --dir DIR --issuer ISS --service SVC
                       --user NAME:PASS [--user ...] [--reader NAME:PASS ...]
(DIR holds server.pem/key and signer.pem/key from make_certs.py.)
Control port: /__log (user, scopes, status per request), /__reset, and
faults in the fault proxy's query form: /__fault?<query> with match=,
contains= (on "METHOD /path?query"), count=N and one action:
    status=NNN [body=<text>]   answer NNN (200 included) with the body, or a
                               short JSON error without one
    drop=1                     close the connection without an answer
then /__clear. A faulted request is logged with its status (0 for drop).
"""
import argparse
import base64
import json
import os
import time
import urllib.parse
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

import common


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Signer:
    def __init__(self, directory):
        with open(os.path.join(directory, "signer.pem"), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(directory, "signer.key"), "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), password=None)
        self.x5c = base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()

    def sign(self, claims):
        header = {"typ": "JWT", "alg": "ES256", "x5c": [self.x5c]}
        signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                         b64url(json.dumps(claims, separators=(",", ":")).encode()))
        der = self.key.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return signing_input + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def parse_scopes(values):
    """Scopes arrive as repeated parameters and/or space-separated in one."""
    out = []
    for value in values:
        out.extend(v for v in value.split(" ") if v)
    return out


def access_for(scopes, pull_only):
    access = []
    for scope in scopes:
        kind, sep, rest = scope.partition(":")
        name, sep2, actions = rest.rpartition(":")
        if not sep or not sep2 or not name:
            continue
        wanted = [a for a in actions.split(",") if a]
        if pull_only:
            wanted = [a for a in wanted if a == "pull"]
        access.append({"type": kind, "name": name, "actions": wanted})
    return access


FAULT_ACTIONS = ("status", "drop")


def make_handler(args, signer, log, faults):
    full = dict(u.split(":", 1) for u in args.user)
    readers = dict(u.split(":", 1) for u in args.reader)

    class Handler(common.QuietHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/token":
                self.send_text(404, "not found\n")
                return
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            user, password = self.basic_credentials()
            if not self.injected_fault(user, query):
                self.answer(user, password, query)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
            if urllib.parse.urlsplit(self.path).path != "/token":
                self.send_text(404, "not found\n")
                return
            if form.get("grant_type", [""])[0] != "password":
                self.send_text(400, '{"error":"unsupported_grant_type"}', "application/json")
                return
            user = form.get("username", [""])[0]
            if not self.injected_fault(user, form):
                self.answer(user, form.get("password", [""])[0], form)

        def injected_fault(self, user, params):
            """Applies the first fault rule matching this request, if any."""
            rule = faults.take(self.command + " " + self.path)
            if rule is None:
                return False
            scopes = " ".join(parse_scopes(params.get("scope", [])))
            if rule.action == "drop":
                log.add(user, scopes, 0)
                self.hang_up()
                return True
            status = int(rule.value)
            body = rule.body if rule.body is not None else '{"details":"fault injected by the test token server"}'
            log.add(user, scopes, status)
            self.send_text(status, body, "application/json")
            return True

        def basic_credentials(self):
            value = self.headers.get("Authorization", "")
            if not value.lower().startswith("basic "):
                return "", None
            try:
                user, _, password = base64.b64decode(value[6:].strip()).decode().partition(":")
            except ValueError:
                return "", None
            return user, password

        def answer(self, user, password, params):
            scopes = parse_scopes(params.get("scope", []))
            if password is not None and full.get(user) == password:
                pull_only = False
            elif password is not None and readers.get(user) == password:
                pull_only = True
            else:
                log.add(user, " ".join(scopes), 401)
                self.send_text(401, '{"details":"invalid credentials"}', "application/json",
                               [("WWW-Authenticate", 'Basic realm="harness-token"')])
                return
            now = int(time.time())
            claims = {
                "iss": args.issuer,
                "sub": user,
                "aud": params.get("service", [args.service])[0] or args.service,
                "exp": now + args.expires_in,
                "nbf": now - 10,
                "iat": now,
                "jti": uuid.uuid4().hex,
                "access": access_for(scopes, pull_only),
            }
            token = signer.sign(claims)
            body = json.dumps({"token": token, "access_token": token, "expires_in": args.expires_in,
                               "issued_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))})
            log.add(user, " ".join(scopes), 200)
            self.send_text(200, body, "application/json")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--reader", action="append", default=[])
    parser.add_argument("--expires-in", type=int, default=300)
    args = parser.parse_args()

    log, faults = common.Log(), common.Faults(FAULT_ACTIONS)
    server = common.TLSServer(make_handler(args, Signer(args.dir), log, faults),
                              os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    control = common.serve_control({
        "/__log": lambda q: log.text(),
        "/__reset": lambda q: (log.clear(), server.reset_stats(), "ok\n")[-1],
        "/__stats": common.stats_route(server),
        "/__fault": faults.add,
        "/__clear": lambda q: faults.clear(),
    })
    common.run(server, control)


if __name__ == "__main__":
    main()
