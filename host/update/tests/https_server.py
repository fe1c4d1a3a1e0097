#!/usr/bin/env python3
"""A small HTTPS server on the loopback for the updater tests.

Serves the files under ROOT. A file ROOT/routes.json, read at each request,
may give a path another answer:
  {"/path": {"status": 204}}                 status with no body
  {"/path": {"status": 500, "body": "..."}}  status with a text body
  {"/path": {"cut": 100}}                    announce the whole file, send 100 bytes, hang up
  {"/path": {"delay": 2.5}}                  wait that many seconds before answering
The chosen port goes to PORT_FILE once the server listens.
"""
import http.server
import json
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        routes = {}
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            pass
        path = self.path.split("?", 1)[0]
        route = routes.get(path, {})
        if "delay" in route:
            time.sleep(route["delay"])
        if "status" in route:
            body = route.get("body", "").encode()
            self.send_response(route["status"])
            if route["status"] != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if route["status"] != 204:
                self.wfile.write(body)
            return
        file = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not file.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if "cut" in route:
            self.wfile.write(data[: route["cut"]])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(data)


def main():
    cert, key, root, port_file = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
