#!/usr/bin/env python3
"""Loopback update server for the updater tests (Python standard library only).

Speaks the update protocol: GET /v1/update?component=C&version=latest[&have=S][&ssl=0] answers
with a redirect to /pkg/C/<stamp>.zip, whose reply carries the package and its MD5 sum in the
X-Content-Md5 header. Packages are zipped at request time from folders the test prepared.

    update_server.py --dir DIR [--tls]

DIR/scenario.json is read at every request:
    {"mode": "normal",                       # see MODES
     "components": {"<component>": {"stamp": "20261213001",
                                     "source": "<folder whose files become the package>",
                                     "hostile": "traversal"}}}   # optional, see HOSTILE
Every request line is appended to DIR/requests.log. With --tls the server makes a self-signed
certificate for 127.0.0.1 and localhost in DIR (cert.pem, key.pem) and speaks HTTPS only. The
first line on standard output is the port.
"""
import argparse
import hashlib
import http.server
import io
import json
import os
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zipfile
import zlib

MODES = {
    "normal", "no_md5", "wrong_md5", "upper_md5", "lower_header", "no_redirect", "status500",
    "empty200", "redirect_ftp", "redirect_other_host", "hang",
}
HOSTILE = {"traversal", "absolute", "backslash", "symlink", "many", "huge"}


def zip_folder(folder, extra=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for root, _dirs, files in os.walk(folder):
            for name in sorted(files):
                path = os.path.join(root, name)
                z.write(path, os.path.relpath(path, folder))
        if extra:
            extra(z)
    return buf.getvalue()


def raw_zip_declaring(name, data, declared):
    """A stored member whose headers declare `declared` bytes (zip64), holding only `data`."""
    crc = zlib.crc32(data) & 0xFFFFFFFF
    fname = name.encode()
    extra_local = struct.pack("<HHQQ", 1, 16, declared, len(data))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                        len(fname), len(extra_local)) + fname + extra_local + data
    extra_central = struct.pack("<HHQQ", 1, 16, declared, len(data))
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0, 0, 0x21, crc,
                          0xFFFFFFFF, 0xFFFFFFFF, len(fname), len(extra_central), 0, 0, 0,
                          (0o100644 << 16), 0) + fname + extra_central
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end


def build_package(entry):
    source = entry.get("source", "")
    hostile = entry.get("hostile", "")
    if hostile == "huge":
        return raw_zip_declaring("avvscan.dat", b"x", 10 * 1024 ** 3)

    def add_hostile(z):
        if hostile == "traversal":
            z.writestr("../x", "escaped\n")
        elif hostile == "absolute":
            z.writestr("/abs", "escaped\n")
        elif hostile == "backslash":
            z.writestr("..\\x", "escaped\n")
        elif hostile == "symlink":
            info = zipfile.ZipInfo("link")
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, "/etc/passwd")
        elif hostile == "many":
            for i in range(100000):
                z.writestr("f%06d" % i, b"")

    return zip_folder(source, add_hostile if hostile else None)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QfUpdateServer/1.0"

    def log_message(self, fmt, *args):
        pass

    def scenario(self):
        try:
            with open(os.path.join(self.server.dir, "scenario.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"mode": "normal", "components": {}}

    def note(self):
        with self.server.log_lock, open(os.path.join(self.server.dir, "requests.log"), "a") as f:
            f.write(self.path + "\n")

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def send_package(self, body, mode):
        digest = hashlib.md5(body).hexdigest()
        headers = []
        if mode == "wrong_md5":
            headers.append(("X-Content-Md5", hashlib.md5(body + b"!").hexdigest()))
        elif mode == "upper_md5":
            headers.append(("X-Content-Md5", digest.upper()))
        elif mode == "lower_header":
            headers.append(("x-content-md5", "  " + digest + " "))
        elif mode != "no_md5":
            headers.append(("X-Content-Md5", digest))
        headers.append(("Content-Type", "application/zip"))
        self.reply(200, body, headers)

    def do_GET(self):
        self.note()
        scen = self.scenario()
        mode = scen.get("mode", "normal")
        url = urllib.parse.urlsplit(self.path)
        components = scen.get("components", {})
        if url.path == "/v1/update":
            q = urllib.parse.parse_qs(url.query)
            comp = q.get("component", [""])[0]
            entry = components.get(comp)
            if mode == "hang":
                time.sleep(120)
                return
            if mode == "status500":
                return self.reply(500, b"internal trouble\n")
            if mode == "empty200":
                return self.reply(200)
            if entry is None:
                return self.reply(404, b"no such component\n")
            stamp = entry["stamp"]
            if q.get("have", [""])[0] == stamp:
                return self.reply(404, b"no update\n")
            if mode == "no_redirect":
                return self.send_package(build_package(entry), mode)
            location = "/pkg/%s/%s.zip" % (comp, stamp)
            if mode == "redirect_ftp":
                location = "ftp://127.0.0.1:%d%s" % (self.server.server_address[1], location)
            elif mode == "redirect_other_host":
                location = "http://localhost:%d%s" % (self.server.server_address[1], location)
            return self.reply(302, b"", [("Location", location)])
        parts = url.path.split("/")
        if len(parts) == 4 and parts[1] == "pkg" and parts[2] in components:
            return self.send_package(build_package(components[parts[2]]), mode)
        return self.reply(404, b"not found\n")


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    server.log_lock = threading.Lock()
    if args.tls:
        cert, key = make_certificate(args.dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
