#!/usr/bin/python3
"""A tampering HTTP proxy for tests: forwards GET and HEAD to a real web server and changes
what comes back, as a hostile mirror or a server with a stale validator would.

Usage: tampering_proxy.py UPSTREAM_HOST UPSTREAM_PORT LISTEN_HOST CONFIG PORT_FILE LOG
       [CERT KEY]

CONFIG is read afresh for every request, so a test changes the tampering at any time by
replacing the file (write, then rename). Its lines:
    replace PATH OFFSET HEX   the bytes [OFFSET, OFFSET + len) of PATH's file become HEX's
                              in every answer that covers any of them
    etag VALUE                every answer's ETag becomes VALUE (quotes included), and
                              conditional requests are judged against it, not the server's
    last-modified VALUE       the same for Last-Modified
The port the proxy listens on is written to PORT_FILE once it listens. LOG gets one line a
request: "METHOD PATH RANGE-OR-- STATUS tampered" (or "intact").
"""

import email.utils
import http.client
import http.server
import os
import re
import socketserver
import ssl
import sys
import threading
import urllib.parse

HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
    "transfer-encoding", "upgrade", "content-length",
}
CONDITIONS = {"if-none-match", "if-modified-since", "if-range", "if-match", "if-unmodified-since"}


class tampering:
    def __init__(self):
        self.replacements = []  # (path, offset, bytes)
        self.etag = None
        self.last_modified = None


def read_config(path):
    config = tampering()
    try:
        with open(path, encoding="ascii") as lines:
            for line in lines:
                words = line.split(None, 1)
                if len(words) != 2:
                    continue
                key, rest = words[0], words[1].rstrip("\n")
                if key == "replace":
                    name, offset, data = rest.split()
                    config.replacements.append((name, int(offset), bytes.fromhex(data)))
                elif key == "etag":
                    config.etag = rest
                elif key == "last-modified":
                    config.last_modified = rest
    except FileNotFoundError:
        pass
    return config


def replace_in(body, body_offset, path, config):
    """Applies the replacements of `path` to `body`, which holds the file's bytes from
    `body_offset`; returns the body and whether any byte was replaced."""
    changed = False
    for name, offset, data in config.replacements:
        if name != path:
            continue
        start = max(offset, body_offset)
        end = min(offset + len(data), body_offset + len(body))
        if start >= end:
            continue
        body = (body[:start - body_offset] + data[start - offset:end - offset] +
                body[end - body_offset:])
        changed = True
    return body, changed


CONTENT_RANGE = re.compile(r"bytes\s+(\d+)-(\d+)/(\d+|\*)")


def range_start(content_range):
    match = CONTENT_RANGE.match(content_range or "")
    return int(match.group(1)) if match else None


def tamper_multipart(body, boundary, path, config):
    """Each part of a multipart/byteranges answer carries its own Content-Range."""
    delimiter = b"--" + boundary.encode("ascii")
    pieces = body.split(delimiter)
    changed = False
    for index in range(1, len(pieces)):
        piece = pieces[index]
        head_end = piece.find(b"\r\n\r\n")
        if head_end < 0:
            continue
        head = piece[:head_end].decode("latin-1")
        match = re.search(r"content-range:\s*(.*)", head, re.IGNORECASE)
        start = range_start(match.group(1).strip()) if match else None
        if start is None:
            continue
        data_start = head_end + 4
        data_end = len(piece) - 2 if piece.endswith(b"\r\n") else len(piece)
        data, part_changed = replace_in(piece[data_start:data_end], start, path, config)
        pieces[index] = piece[:data_start] + data + piece[data_end:]
        changed = changed or part_changed
    return delimiter.join(pieces), changed


def not_older(a, b):
    try:
        return email.utils.parsedate_to_datetime(a) >= email.utils.parsedate_to_datetime(b)
    except (TypeError, ValueError):
        return False


def etag_list_has(header, etag):
    values = [value.strip() for value in header.split(",")]
    return "*" in values or etag in values or ("W/" + etag) in values


class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.forward()

    def do_HEAD(self):
        self.forward()

    def judged_here(self, config):
        """With fixed validators, conditions are answered by the proxy: the status it gives
        (304, 412), or None to go on; and whether If-Range lets the Range stand."""
        headers = self.headers
        if config.etag is not None and headers.get("If-Match") is not None:
            if not etag_list_has(headers["If-Match"], config.etag):
                return 412, False
        none_match = headers.get("If-None-Match")
        if none_match is not None and config.etag is not None:
            if etag_list_has(none_match, config.etag):
                return 304, False
        elif none_match is None and config.last_modified is not None:
            since = headers.get("If-Modified-Since")
            if since is not None and not_older(since, config.last_modified):
                return 304, False
        if_range = headers.get("If-Range")
        keep_range = True
        if if_range is not None and (config.etag is not None or
                                     config.last_modified is not None):
            keep_range = if_range.strip() in (config.etag, config.last_modified)
        return None, keep_range

    def upstream_headers(self, config, keep_range):
        fixed = config.etag is not None or config.last_modified is not None
        headers = {}
        for name, value in self.headers.items():
            lower = name.lower()
            if lower in HOP_BY_HOP or (fixed and lower in CONDITIONS):
                continue
            if lower == "range" and not keep_range:
                continue
            headers[name] = value
        return headers

    def send_fixed(self, status, config):
        self.send_response(status)
        self.send_validators(config)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.log_request_line(status, False)

    def send_validators(self, config):
        if config.etag is not None:
            self.send_header("ETag", config.etag)
        if config.last_modified is not None:
            self.send_header("Last-Modified", config.last_modified)

    def log_request_line(self, status, changed):
        line = "%s %s %s %d %s\n" % (self.command, self.path, self.headers.get("Range", "-"),
                                     status, "tampered" if changed else "intact")
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="latin-1") as log:
                log.write(line)

    def forward(self):
        config = read_config(self.server.config_path)
        status, keep_range = self.judged_here(config)
        if status is not None:
            self.send_fixed(status, config)
            return
        connection = http.client.HTTPConnection(self.server.upstream_host,
                                                self.server.upstream_port, timeout=120)
        try:
            connection.request(self.command, self.path,
                               headers=self.upstream_headers(config, keep_range))
            answer = connection.getresponse()
            body = answer.read()
        except (OSError, http.client.HTTPException):
            self.send_error(502)
            return
        finally:
            connection.close()
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        changed = False
        content_type = answer.getheader("Content-Type", "")
        if self.command == "GET" and answer.status == 200:
            body, changed = replace_in(body, 0, path, config)
        elif self.command == "GET" and answer.status == 206:
            boundary = re.search(r"boundary=([^;\s]+)", content_type)
            start = range_start(answer.getheader("Content-Range"))
            if start is not None:
                body, changed = replace_in(body, start, path, config)
            elif boundary is not None:
                body, changed = tamper_multipart(body, boundary.group(1).strip('"'), path,
                                                 config)
        self.send_response(answer.status, answer.reason)
        for name, value in answer.getheaders():
            lower = name.lower()
            if lower in HOP_BY_HOP:
                continue
            if lower == "etag" and config.etag is not None:
                continue
            if lower == "last-modified" and config.last_modified is not None:
                continue
            self.send_header(name, value)
        self.send_validators(config)
        if self.command == "HEAD":
            length = answer.getheader("Content-Length")
            if length is not None:
                self.send_header("Content-Length", length)
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.log_request_line(answer.status, changed)


class server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    upstream_host, upstream_port, listen_host, config_path, port_file, log_path = sys.argv[1:7]
    proxy = server((listen_host, 0), handler)
    proxy.upstream_host = upstream_host
    proxy.upstream_port = int(upstream_port)
    proxy.config_path = config_path
    proxy.log_path = log_path
    proxy.log_lock = threading.Lock()
    if len(sys.argv) > 8:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[7], sys.argv[8])
        proxy.socket = context.wrap_socket(proxy.socket, server_side=True)
    with open(port_file + ".part", "w", encoding="ascii") as out:
        out.write(str(proxy.server_address[1]))
    os.rename(port_file + ".part", port_file)
    proxy.serve_forever()


if __name__ == "__main__":
    main()
