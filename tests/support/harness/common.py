"""Shared pieces of the test servers: TLS listeners that count connections,
a plain-HTTP control listener, and the start-up announcement line.

Every server binds 127.0.0.1 port 0 and prints one line once it accepts
connections:
    listening on 127.0.0.1:<port> control 127.0.0.1:<control port>
The control port answers GET requests (/__log, /__reset, ...) in plain HTTP
so a test can query the server without TLS.
"""
import http.server
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse


def clean(text):
    """Makes a value safe for one tab-separated log field."""
    return str(text).replace("\t", " ").replace("\r", " ").replace("\n", " ")


def auth_scheme(headers):
    value = headers.get("Authorization", "")
    return value.split(" ", 1)[0] if value else ""


class Log:
    """Thread-safe list of tab-separated lines."""

    def __init__(self):
        self._lock = threading.Lock()
        self._lines = []

    def add(self, *fields):
        with self._lock:
            self._lines.append("\t".join(clean(f) for f in fields))

    def text(self):
        with self._lock:
            return "".join(line + "\n" for line in self._lines)

    def clear(self):
        with self._lock:
            self._lines.clear()


class TLSServer(http.server.ThreadingHTTPServer):
    """Threading HTTPS server; the TLS handshake runs in the connection's
    thread so a slow or failed handshake never blocks accept()."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, handler, cert, key):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["http/1.1"])
        self.stats_lock = threading.Lock()
        self.connections = 0
        self.handshakes = 0
        self.resumed = 0

    def finish_request(self, request, client_address):
        with self.stats_lock:
            self.connections += 1
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with self.stats_lock:
            self.handshakes += 1
            if request.session_reused:
                self.resumed += 1
            request.conn_id = self.handshakes
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            try:
                request.close()
            except OSError:
                pass

    def reset_stats(self):
        with self.stats_lock:
            self.connections = self.handshakes = self.resumed = 0

    def handle_error(self, request, client_address):
        pass  # clients that hang up mid-request are part of the tests


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def log_message(self, *args):
        pass

    def hang_up(self):
        """Closes the connection without an answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wait_for_hang_up(self):
        """Answers nothing more and keeps the connection open until the
        client gives up on it (a server that has stopped responding)."""
        self.close_connection = True
        try:
            self.connection.settimeout(None)  # the handler's own 60 s must not end it first
            while self.connection.recv(1 << 16):
                pass
        except OSError:
            pass

    def fault_headers(self, rule):
        """The extra headers a status rule asks for."""
        extra = []
        if rule.retry_after:
            extra.append(("Retry-After", rule.retry_after))
        if rule.location:
            extra.append(("Location", rule.location))
        if rule.www_authenticate:
            extra.append(("WWW-Authenticate", rule.www_authenticate))
        if rule.header:
            name, value = rule.header.split(":", 1)
            extra.append((name.strip(), value.strip()))
        return extra

    def send_text(self, status, text, content_type="text/plain", extra_headers=()):
        body = text.encode() if isinstance(text, str) else text
        if status in (204, 304):
            body = b""  # these answers never have one
        self.send_response_only(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def serve_control(routes):
    """Starts the plain-HTTP control listener; routes maps a path to a
    function(query dict) returning the answer text. Returns its port."""

    class Handler(QuietHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            route = routes.get(url.path)
            if route is None:
                self.send_text(404, "unknown control path\n")
                return
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            try:
                self.send_text(200, route(query))
            except ValueError as e:
                self.send_text(400, "%s\n" % e)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def run(server, control_port):
    """Announces the ports and serves until killed."""
    print("listening on 127.0.0.1:%d control 127.0.0.1:%d" % (server.server_address[1], control_port),
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def stats_route(server):
    def route(_query):
        with server.stats_lock:
            return "connections %d\nhandshakes %d\nresumed %d\n" % (
                server.connections, server.handshakes, server.resumed)
    return route


class Rule:
    """One fault rule from a /__fault query: which requests (match, contains),
    how many answers (count) and one action out of the server's allowed ones."""

    def __init__(self, query, allowed):
        actions = [a for a in allowed if a in query]
        if len(actions) != 1:
            raise ValueError("a fault needs exactly one of " + ", ".join(allowed))
        self.action = actions[0]
        self.value = query[self.action]
        self.match = query.get("match", "")
        self.contains = query.get("contains", "")
        self.retry_after = query.get("retry_after", "")
        self.location = query.get("location", "")
        self.www_authenticate = query.get("www_authenticate", "")
        self.header = query.get("header", "")  # "Name: value", one more header of a status answer
        if self.header and ":" not in self.header:
            raise ValueError("header is Name: value")
        # "Name: prefix": only requests whose header Name starts with prefix
        self.if_header = query.get("if_header", "")
        if self.if_header and ":" not in self.if_header:
            raise ValueError("if_header is Name: prefix")
        self.body = query.get("body")
        if "body_file" in query:
            try:
                with open(query["body_file"], "rb") as f:
                    self.body = f.read()
            except OSError as e:
                raise ValueError("body_file: %s" % e)
        self.absolute = query.get("absolute", "") not in ("", "0")
        self.left = int(query.get("count", "-1" if self.action in ("paginate", "body_limit") else "1"))
        self.skip = int(query.get("skip", "0"))
        if self.action in ("status", "cut", "cut_request", "corrupt", "paginate", "trickle", "body_limit",
                           "replace_status"):
            int(self.value)  # raises ValueError on junk
        if self.action == "stall" and self.value not in ("headers", "body"):
            raise ValueError("stall is headers or body")

    def matches(self, key, headers=None):
        if self.left == 0 or not key.startswith(self.match) or self.contains not in key:
            return False
        if self.if_header:
            name, _, prefix = self.if_header.partition(":")
            value = headers.get(name.strip(), "") if headers is not None else ""
            if value is None or not value.startswith(prefix.strip()):
                return False
        if self.action == "paginate" and not (
                key.startswith("GET ") and urllib.parse.urlsplit(key[4:]).path.endswith("/tags/list")):
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        return True


class Faults:
    """The rules a server applies, added and cleared from its control port."""

    def __init__(self, allowed):
        self._allowed = allowed
        self._lock = threading.Lock()
        self._rules = []

    def add(self, query):
        rule = Rule(query, self._allowed)
        with self._lock:
            self._rules.append(rule)
        return "ok\n"

    def clear(self):
        with self._lock:
            self._rules.clear()
        return "ok\n"

    def take(self, key, headers=None):
        with self._lock:
            for rule in self._rules:
                if rule.matches(key, headers):
                    if rule.left > 0:
                        rule.left -= 1
                    return rule
        return None
