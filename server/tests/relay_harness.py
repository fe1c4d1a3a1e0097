"""Starts vorn-relay and talks to it the way the messenger's host does.

Everything here is written from the wire protocol alone: one JSON line per
connection, the answer read until the relay closes, and the signing payloads
built by hand from their published templates, never by the relay's code.
"""
import base64
import hashlib
import json
import os
import secrets
import select
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse
import uuid
from pathlib import Path

try:
    from nacl.signing import SigningKey
except ImportError:
    # python3-nacl is a Debian package; when another interpreter of the same
    # minor version runs the suite, borrow Debian's module folder.
    import sys
    sys.path.append("/usr/lib/python3/dist-packages")
    from nacl.signing import SigningKey

REPO = Path(__file__).resolve().parents[2]
HOST = "127.0.0.1"


def relay_binary():
    path = Path(os.environ.get("VORN_RELAY_BIN", "build/bin/vorn-relay"))
    return path if path.is_absolute() else REPO / path


def postgres_cluster():
    """The connection string of the PostgreSQL cluster the suite runs against, or None for SQLite.

    scripts/test runs the suite a second time with VORN_TEST_POSTGRES naming the file that holds
    it (scripts/postgres start)."""
    state = os.environ.get("VORN_TEST_POSTGRES")
    if not state or not os.path.exists(state):
        return None
    with open(state) as f:
        return f.read().strip() or None


def store_location(path):
    """Where a relay keeps its store: `path` itself on SQLite; on PostgreSQL a schema of its own
    per path, so that relays started on one path share one store, as they would one file."""
    cluster = postgres_cluster()
    if cluster is None or not path:
        return path
    settings = dict(item.split("=", 1) for item in cluster.split())
    schema = "relay_" + hashlib.sha1(os.path.abspath(path).encode()).hexdigest()[:20]
    subprocess.run(["psql", "-q", "-X", "-v", "ON_ERROR_STOP=1", cluster, "-c",
                    "CREATE SCHEMA IF NOT EXISTS " + schema], check=True, capture_output=True)
    return "postgresql:///%s?host=%s&user=%s&options=%s" % (
        settings["dbname"], urllib.parse.quote(settings["host"], safe=""), settings["user"],
        urllib.parse.quote("-csearch_path=" + schema, safe=""))


def now_ms():
    return int(time.time() * 1000)


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def json_string(text):
    """A JSON string literal with only the escapes JSON requires, lower-case hex."""
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    out = []
    for ch in text:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


class Identity:
    def __init__(self):
        self.signing_key = SigningKey.generate()
        self.public_key = bytes(self.signing_key.verify_key)
        self.address = b64u(self.public_key)

    def sign(self, message):
        return self.signing_key.sign(message).signature


def envelope_payload(to, sender, ciphertext, nonce, timestamp, message_id):
    return ('{"to":"%s","from":"%s","ciphertext":"%s","nonce":"%s","timestamp":%d,"messageId":%s}' % (
        b64u(to), b64u(sender), b64u(ciphertext), b64u(nonce), timestamp, json_string(message_id))).encode("utf-8")


def seal(sender, recipient, size=48, message_id=None, timestamp=None):
    """A signed wire envelope; the relay never opens it, so random bytes stand in for the ciphertext."""
    ciphertext = secrets.token_bytes(size)
    nonce = secrets.token_bytes(24)
    timestamp = now_ms() if timestamp is None else timestamp
    message_id = str(uuid.uuid4()) if message_id is None else message_id
    payload = envelope_payload(recipient.public_key, sender.public_key, ciphertext, nonce, timestamp, message_id)
    return {"to": recipient.address, "from": sender.address, "ciphertext": b64u(ciphertext), "nonce": b64u(nonce),
            "timestamp": timestamp, "messageId": message_id, "signature": b64u(sender.sign(payload))}


def poll_data(identity, timestamp=None, signer=None):
    timestamp = now_ms() if timestamp is None else timestamp
    signature = (signer or identity).sign(struct.pack(">Q", timestamp))
    return {"to": identity.address, "signature": b64u(signature), "timestamp": timestamp}


def transfer_payload(sender, recipient, amount, nonce):
    return ('{"from":"%s","to":"%s","amount":%d,"nonce":%d}' % (sender, recipient, amount, nonce)).encode()


def signed_transfer(sender, recipient_address, amount, nonce):
    signature = sender.sign(transfer_payload(sender.address, recipient_address, amount, nonce))
    return {"from": sender.address, "to": recipient_address, "amount": amount, "nonce": nonce,
            "signature": b64u(signature)}


def line(kind, data):
    return (json.dumps({"type": kind, "data": data}, separators=(",", ":")) + "\n").encode()


def exchange(port, payload, timeout=15):
    """One request as the host sends it: write, never half-close, read until the relay closes."""
    with socket.create_connection((HOST, port), timeout=5) as sock:
        sock.settimeout(timeout)
        sock.sendall(payload)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def open_from(address, port):
    """A connection to the relay from a chosen loopback address (127.0.0.0/8 is all ours)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((address, 0))
    sock.settimeout(5)
    sock.connect((HOST, port))
    return sock


def ask(port, kind, data, timeout=15):
    answer = exchange(port, line(kind, data), timeout)
    return json.loads(answer.decode("utf-8"), object_pairs_hook=dict)


def ask_ordered(port, kind, data):
    """The answer with every object as a list of (member, value) pairs, to check member order."""
    return json.loads(exchange(port, line(kind, data)).decode("utf-8"), object_pairs_hook=list)


def push(port, envelope):
    return ask(port, "pushEnvelope", envelope)


def poll(port, identity, timestamp=None):
    answer = ask(port, "pollEnvelopes", poll_data(identity, timestamp))
    assert answer["type"] == "pollEnvelopesResponse", answer
    return answer["data"]


class Relay:
    """A vorn-relay process on free ports with its own database."""

    def __init__(self, db=None, ports=2, args=(), env=None):
        """db: a path, None for a fresh one, or "" for the relay's own default."""
        self._tmp = tempfile.TemporaryDirectory()
        if db is None:
            db = os.path.join(self._tmp.name, "relay.db")
        self.db = db
        self.store = store_location(db)
        self.ports = []
        self.log_path = os.path.join(self._tmp.name, "relay.log")
        command = [str(relay_binary())]
        if db:
            command += ["--db", self.store]
        for _ in range(ports):
            command += ["--listen", HOST + ":0"]
        command += list(args)
        self._log = open(self.log_path, "ab")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._log, env=env)
        self._await_ready(ports)

    def _await_ready(self, count):
        deadline = time.monotonic() + 10
        pending = b""
        while len(self.ports) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.process.poll() is not None:
                raise RuntimeError("vorn-relay did not start: " + self.log())
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 4096)
            pending += chunk
            while b"\n" in pending:
                text, pending = pending.split(b"\n", 1)
                prefix = b"vorn-relay listening on "
                if text.startswith(prefix):
                    self.ports.append(int(text.rsplit(b":", 1)[1]))

    @property
    def port(self):
        return self.ports[0]

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_once_it_holds(self, text, timeout=10):
        """The log, read again until it holds `text` or `timeout` seconds have passed: the
        relay's log is written by a queue of its own, so a line may come after the answers
        that followed what it tells."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if text in log or time.monotonic() >= deadline:
                return log
            time.sleep(0.05)

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self, timeout=10):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def close(self):
        self.stop()
        self.process.stdout.close()
        self._log.close()
        log = self.log()
        self._tmp.cleanup()
        # A sanitizer build reports memory and undefined-behaviour faults here.
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if marker in log:
                raise AssertionError("vorn-relay reported a fault:\n" + log[-4000:])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
