"""TLS static file server standing in for a blob storage service that the
registry redirects downloads to. Serves GET and HEAD of files under --root
and records, per request, whether an Authorization header reached it (it
never should: the client must not forward credentials to another host).

Usage: static_server.py --root DIR --cert PEM --key KEY
Control port: /__log (method, path, status, auth scheme per request), /__reset,
and faults in the fault proxy's query form, /__fault?<query> with match=,
contains= (on "METHOD /path?query"), count=N and the action
    status=NNN [www_authenticate=<challenge>] [location=<url>] [body=<text>]
(for example a 401 Bearer challenge whose realm is this server), then
/__clear. Every request is logged, faulted or not, /token included.
"""
import argparse
import os
import urllib.parse

import common


def make_handler(root, log, faults):
    root = os.path.realpath(root)

    class Handler(common.QuietHandler):
        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            rule = faults.take(self.command + " " + self.path)
            if rule is not None:
                status = int(rule.value)
                log.add(self.command, path, status, common.auth_scheme(self.headers))
                body = rule.body if rule.body is not None else "fault injected by the test static server\n"
                self.send_text(status, body, "text/plain", self.fault_headers(rule))
                return
            full = os.path.realpath(os.path.join(root, path.lstrip("/")))
            status = 200
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                status = 404
            log.add(self.command, path, status, common.auth_scheme(self.headers))
            if status != 200:
                self.send_text(404, "not found\n")
                return
            size = os.path.getsize(full)
            self.send_response_only(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return
            with open(full, "rb") as f:
                while True:
                    chunk = f.read(1 << 16)
                    if not chunk:
                        break
                    self.wfile.write(chunk)

        do_HEAD = do_GET

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    log, faults = common.Log(), common.Faults(("status",))
    server = common.TLSServer(make_handler(args.root, log, faults), args.cert, args.key)
    control = common.serve_control({
        "/__fault": faults.add,
        "/__clear": lambda q: faults.clear(),
        "/__log": lambda q: log.text(),
        "/__reset": lambda q: (log.clear(), server.reset_stats(), "ok\n")[-1],
        "/__stats": common.stats_route(server),
    })
    common.run(server, control)


if __name__ == "__main__":
    main()
