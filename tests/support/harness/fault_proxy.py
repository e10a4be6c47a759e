"""Fault-injecting HTTPS reverse proxy in front of the test registry.

Terminates TLS with the server certificate and forwards each request to the
registry over TLS (one upstream connection per client connection), keeping
the client's Host header so the registry's absolute upload Locations point
back at the proxy. Chunked request bodies pass through as chunked; HEAD
answers keep the upstream Content-Length.

Faults are rules added at run time on the control port (or on the proxy
port itself) with GET /__fault?<query>:
  match=<prefix of "METHOD /path?query">, contains=<substring of it>
  if_header=<Name: prefix> (only requests whose header Name starts with prefix)
  count=N (default 1; -1 for every matching answer)
  skip=N (let the first N matching requests pass untouched; default 0)
  one action: status=NNN [retry_after=S] [location=<url>] [www_authenticate=<challenge>]
                         [body=<text> | body_file=<path>]
              | body_limit=BYTES (a request body longer than BYTES is drained and answered
                                  413, as a proxy with a body size limit does; shorter
                                  ones are forwarded; count defaults to -1)
              | add_header=<Name: value> (forward, adding the header to the answer)
              | replace_status=NNN (forward, so the registry acts on the request, then
                                    answer NNN instead, as when an answer is lost and a
                                    repeat finds the work done)
              | drop=1 | cut=BYTES | cut_request=BYTES | corrupt=OFFSET | link=<value>
              | paginate=N [absolute=1] (count defaults to -1)
              | synthetic=1 (answer with the synthetic manifest the path's digest names)
              | stall=headers (read the request, then never answer)
              | stall=body (forward, send the headers, then never send the body)
              | trickle=MS (forward, then send the body one byte every MS milliseconds)
A stalled connection stays open until the client closes it.
Rules are tried in the order added; the first with answers left applies.
A status rule may add one header of its own: header=<Name: value>.
/__synth?count=N&size=BYTES makes N distinct image manifests of exactly
BYTES each (valid JSON; kept as a recipe, not as bytes) and answers their
digests, one a line, for synthetic rules to serve.
Other control paths: /__clear (drop all rules), /__log (one line per request:
connection, method, target, status, fault, auth scheme, user agent),
/__stats (connections, handshakes, resumed), /__reset (log and counters).

Usage: fault_proxy.py --upstream 127.0.0.1:PORT --dir DIR   (DIR from make_certs.py)
"""
import argparse
import hashlib
import http.client
import json
import os
import ssl
import threading
import time
import urllib.parse

import common

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
              "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade", "expect"}
ACTIONS = ("status", "drop", "cut", "cut_request", "corrupt", "link", "paginate", "stall", "trickle",
           "body_limit", "add_header", "replace_status", "synthetic")
MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json"


def error_body(status):
    code = {429: "TOOMANYREQUESTS", 416: "BLOB_UPLOAD_INVALID"}.get(status, "UNAVAILABLE")
    return json.dumps({"errors": [{"code": code, "message": "fault injected by the test proxy"}]})


TOO_LARGE = ("<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
             "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n")


class Synthetic:
    """Manifests made up on request: many distinct ones of one size, each
    with its true digest, remembered as a shared prefix and a short suffix."""

    HEAD = ('{"schemaVersion":2,"mediaType":"%s","config":{"mediaType":"application/vnd.oci.empty.v1+json",'
            '"digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},'
            '"layers":[],"annotations":{"pad":"' % MANIFEST_TYPE).encode()

    def __init__(self):
        self._lock = threading.Lock()
        self._made = {}  # digest -> (prefix, suffix)

    def make(self, query):
        count, size = int(query.get("count", "1")), int(query.get("size", "1024"))
        pad = size - len(self.HEAD) - len(b'"},"n":"00000000"}')
        if pad < 0 or count > 10 ** 8:
            raise ValueError("size too small or count too large")
        prefix = self.HEAD + b"x" * pad + b'"},"n":"'
        start = hashlib.sha256(prefix)
        digests = []
        with self._lock:
            for i in range(count):
                suffix = b'%08d"}' % i
                h = start.copy()
                h.update(suffix)
                digests.append("sha256:" + h.hexdigest())
                self._made[digests[-1]] = (prefix, suffix)
        return "".join(d + "\n" for d in digests)

    def get(self, digest):
        with self._lock:
            parts = self._made.get(digest)
        return None if parts is None else parts[0] + parts[1]


def make_handler(upstream, upstream_context, faults, log, synthetic):
    class Handler(common.QuietHandler):
        upstream_conn = None

        # --- plumbing ---
        def new_upstream(self):
            if self.upstream_conn is not None:
                self.upstream_conn.close()
            host, port = upstream.rsplit(":", 1)
            self.upstream_conn = http.client.HTTPSConnection(host, int(port), context=upstream_context,
                                                             timeout=120)
            return self.upstream_conn

        def finish(self):
            if self.upstream_conn is not None:
                self.upstream_conn.close()
            super().finish()

        def read_chunked(self):
            """Yields the raw chunks of a chunked request body."""
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return
                data = self.rfile.read(size)
                self.rfile.readline(3)
                yield data

        def read_body(self):
            """Yields the request body in pieces, whatever its framing."""
            if getattr(self, "buffered", None) is not None:
                yield from self.buffered
                return
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                yield from self.read_chunked()
                return
            left = int(self.headers.get("Content-Length", "0") or "0")
            while left > 0:
                data = self.rfile.read(min(left, 1 << 16))
                if not data:
                    raise ConnectionError("client body ended early")
                left -= len(data)
                yield data

        def record(self, status, fault):
            log.add(self.connection.conn_id, self.command, self.path, status, fault,
                    common.auth_scheme(self.headers), self.headers.get("User-Agent", ""))

        def body_too_large(self, limit):
            """Reads the body (kept for forwarding) and tells whether it is
            longer than limit bytes."""
            pieces, size = [], 0
            for data in self.read_body():
                size += len(data)
                pieces.append(data)
            self.buffered = pieces
            return size > limit

        # --- requests ---
        def handle_request(self):
            self.buffered = None
            if self.path.startswith("/__"):
                return self.control()
            key = "%s %s" % (self.command, self.path)
            rule = faults.take(key, self.headers)
            if rule is not None and rule.action == "body_limit":
                if self.body_too_large(int(rule.value)):
                    self.record(413, "body_limit")
                    return self.send_text(413, TOO_LARGE, "text/html")
                rule = None
            if rule is not None and rule.action == "drop":
                self.record(0, "drop")
                return self.hang_up()
            if rule is not None and rule.action == "cut_request":
                # The client is in the middle of sending its body when the
                # connection goes.
                left = int(rule.value)
                for data in self.read_body():
                    left -= len(data)
                    if left <= 0:
                        break
                self.record(0, "cut_request")
                return self.hang_up()
            if rule is not None and rule.action == "stall" and rule.value == "headers":
                for _ in self.read_body():
                    pass
                self.record(0, "stall")
                return self.wait_for_hang_up()
            if rule is not None and rule.action == "synthetic":
                return self.send_synthetic()
            if rule is not None and rule.action == "status":
                for _ in self.read_body():
                    pass
                status = int(rule.value)
                extra = self.fault_headers(rule)
                self.record(status, "status")
                text = error_body(status) if rule.body is None else rule.body
                return self.send_text(status, text, "application/json", extra)
            target = self.path
            if rule is not None and rule.action == "paginate":
                target = urllib.parse.urlsplit(self.path).path
            try:
                response = self.forward(target)
            except (OSError, http.client.HTTPException) as e:
                self.record(502, "")
                return self.send_text(502, "upstream failed: %s\n" % e)
            if rule is not None and rule.action == "replace_status":
                response.read()
                response.close()
                if response.will_close:
                    self.new_upstream()
                status = int(rule.value)
                self.record(status, "replace_status")
                return self.send_text(status, error_body(status), "application/json")
            self.relay(response, rule)

        def send_synthetic(self):
            for _ in self.read_body():
                pass
            digest = urllib.parse.urlsplit(self.path).path.rsplit("/", 1)[-1]
            body = synthetic.get(digest)
            if body is None:
                self.record(404, "synthetic")
                return self.send_text(404, error_body(404), "application/json")
            self.record(200, "synthetic")
            self.send_text(200, body, MANIFEST_TYPE, [("Docker-Content-Digest", digest)])

        def forward(self, target):
            body_framing = "chunked" in self.headers.get("Transfer-Encoding", "").lower() or \
                int(self.headers.get("Content-Length", "0") or "0") > 0
            for attempt in range(2):
                conn = self.upstream_conn or self.new_upstream()
                try:
                    conn.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        if name.lower() not in HOP_BY_HOP:
                            conn.putheader(name, value)
                    chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
                    if chunked:
                        conn.putheader("Transfer-Encoding", "chunked")
                    conn.endheaders()
                    for data in self.read_body():
                        conn.send((b"%x\r\n" % len(data)) + data + b"\r\n" if chunked else data)
                    if chunked:
                        conn.send(b"0\r\n\r\n")
                    return conn.getresponse()
                except (OSError, http.client.HTTPException):
                    # A kept-alive upstream connection may have gone stale; only a
                    # request without a body can be sent again.
                    self.new_upstream()
                    if attempt == 1 or body_framing:
                        raise
            raise AssertionError("unreachable")

        def relay(self, response, rule):
            headers = [(n, v) for n, v in response.getheaders() if n.lower() not in HOP_BY_HOP]
            fault = ""
            body = None
            if rule is not None and rule.action == "link":
                headers.append(("Link", rule.value))
                fault = "link"
            if rule is not None and rule.action == "add_header":
                name, _, value = rule.value.partition(":")
                headers.append((name.strip(), value.strip()))
                fault = "add_header"
            if rule is not None and rule.action == "paginate" and response.status == 200:
                body = self.paginate(response.read(), headers, int(rule.value), rule.absolute)
                headers = [(n, v) for n, v in headers if n.lower() != "content-length"]
                headers.append(("Content-Length", str(len(body))))
                fault = "paginate"
            if rule is not None and rule.action == "corrupt" and response.status == 200 and \
                    self.command != "HEAD":
                data = bytearray(response.read())
                at = int(rule.value)
                if at < len(data):
                    data[at] ^= 0x01  # same length, different bytes
                body = bytes(data)
                headers = [(n, v) for n, v in headers if n.lower() != "content-length"]
                headers.append(("Content-Length", str(len(body))))
                fault = "corrupt"
            cut = int(rule.value) if rule is not None and rule.action == "cut" else None
            if cut is not None:
                fault = "cut"
            stall_body = rule is not None and rule.action == "stall"
            trickle = int(rule.value) if rule is not None and rule.action == "trickle" else None
            if stall_body or trickle is not None:
                fault = rule.action
                if body is None and not (self.command == "HEAD" or response.status in (204, 304)):
                    body = response.read()
                    headers = [(n, v) for n, v in headers if n.lower() != "content-length"]
                    headers.append(("Content-Length", str(len(body))))
            length = next((v for n, v in headers if n.lower() == "content-length"), None)
            no_body = self.command == "HEAD" or response.status in (204, 304) or response.status < 200
            streamed = body is None and length is None and not no_body
            if streamed:
                headers.append(("Transfer-Encoding", "chunked"))
            self.record(response.status, fault)
            self.send_response_only(response.status, response.reason)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if stall_body:
                self.wfile.flush()
                response.close()
                return self.wait_for_hang_up()
            if no_body:
                response.read()
            elif trickle is not None and body is not None:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle / 1000.0)
            elif body is not None:
                self.wfile.write(body)
            elif cut is not None:
                self.wfile.write(response.read(cut))
                self.wfile.flush()
                self.new_upstream()  # the rest of the upstream answer is abandoned
                return self.hang_up()
            else:
                while True:
                    data = response.read1(1 << 16)
                    if not data:
                        break
                    self.wfile.write((b"%x\r\n" % len(data)) + data + b"\r\n" if streamed else data)
                if streamed:
                    self.wfile.write(b"0\r\n\r\n")
            # http.client leaves a fully read Content-Length answer open (read1
            # never closes it at length 0), and the next request on this
            # upstream connection would then fail with ResponseNotReady.
            response.close()
            if response.will_close:
                self.new_upstream()

        def paginate(self, raw, headers, size, absolute):
            document = json.loads(raw)
            tags = document.get("tags")
            if tags is None:
                return raw
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            page_size = int(query.get("n", size))
            tags = sorted(t for t in tags if t > query.get("last", ""))
            page, rest = tags[:page_size], tags[page_size:]
            document["tags"] = page
            if rest and page:
                link = "%s?%s" % (url.path, urllib.parse.urlencode({"last": page[-1], "n": page_size}))
                if absolute:
                    link = "https://%s%s" % (self.headers.get("Host", ""), link)
                headers.append(("Link", '<%s>; rel="next"' % link))
            return json.dumps(document).encode()

        def control(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            try:
                if url.path == "/__fault":
                    text = faults.add(query)
                elif url.path == "/__clear":
                    text = faults.clear()
                elif url.path == "/__log":
                    text = log.text()
                else:
                    return self.send_text(404, "unknown control path\n")
            except ValueError as e:
                return self.send_text(400, "%s\n" % e)
            self.send_text(200, text)

        do_GET = do_HEAD = do_PUT = do_POST = do_PATCH = do_DELETE = handle_request

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()

    upstream_context = ssl.create_default_context(cafile=os.path.join(args.dir, "ca.pem"))
    faults, log, synthetic = common.Faults(ACTIONS), common.Log(), Synthetic()
    server = common.TLSServer(make_handler(args.upstream, upstream_context, faults, log, synthetic),
                              os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))

    def reset(_query):
        log.clear()
        server.reset_stats()
        return "ok\n"

    control = common.serve_control({
        "/__fault": faults.add,
        "/__clear": lambda q: faults.clear(),
        "/__log": lambda q: log.text(),
        "/__stats": common.stats_route(server),
        "/__reset": reset,
        "/__synth": synthetic.make,
    })
    common.run(server, control)


if __name__ == "__main__":
    main()
