"""vorn-cli against scripted relays on loopback: each relay command's result or
error text, byte for byte, as a caller of the command line sees it."""

import json
import time
import os
import socket
import subprocess
import threading
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("VORN_CLI_BIN", os.path.join(ROOT, "build", "bin", "vorn-cli"))

ENVELOPE = {
    "to": "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY",
    "from": "ZmVkY2JhWllYV1ZVVFNSUVBPTk1MS0pJSEdGRURDQkE",
    "ciphertext": "c2VhbGVk",
    "nonce": "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j",
    "timestamp": 1765800000000,
    "messageId": "0b5c1a52-3f7e-4c4e-9d38-2a8f1c6b7e10",
    "signature": None,
}


class ScriptedRelay:
    """Accepts one connection, reads one request line, answers `answer` and closes."""

    def __init__(self, answer: bytes):
        self.answer = answer
        self.request = b""
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            while not self.request.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.request += chunk
            conn.sendall(self.answer)
        self.listener.close()


def invoke(command, args):
    done = subprocess.run([CLI, "invoke", command, json.dumps(args)], capture_output=True, timeout=30)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@unittest.skipUnless(os.access(CLI, os.X_OK), "vorn-cli is not built")
class RelayCommandsThroughTheCli(unittest.TestCase):
    def exchange(self, command, args, answer):
        relay = ScriptedRelay(answer)
        result = invoke(command, {"host": "127.0.0.1", "port": relay.port, **args})
        relay.thread.join(5)
        return relay.request, result

    def test_answers(self):
        # (command, args, relay answer, request sent, exit status, stdout, stderr)
        cases = [
            ("push_envelope", {"envelope": {**ENVELOPE, "extra": 1}},
             b'  {"data":null,"type":"envelopeReceptionConfirmation"}\n',
             {"type": "pushEnvelope", "data": ENVELOPE}, 0, "null\n", ""),
            ("push_envelope", {"envelope": ENVELOPE},
             b'{"type":"error","data":{"message":"no"}}',
             None, 1, "", "Unexpected response: error\n"),
            ("poll_envelopes", {"identityPublicKey": "me", "signature": "sig", "timestamp": 5},
             json.dumps({"type": "pollEnvelopesResponse", "data": [{k: v for k, v in ENVELOPE.items() if k != "signature"}]}).encode(),
             {"type": "pollEnvelopes", "data": {"to": "me", "signature": "sig", "timestamp": 5}}, 0,
             json.dumps([ENVELOPE], separators=(",", ":"), ensure_ascii=False) + "\n", ""),
            ("poll_envelopes", {"identityPublicKey": "me", "signature": "sig", "timestamp": 5},
             b"not json", None, 1, "", None),
            ("query_balance", {"address": "addr"},
             b'{"type":"balanceResponse","data":{"address":"other","balance":-42}}',
             {"type": "balanceQuery", "data": {"address": "addr"}}, 0, "-42\n", ""),
            ("send_coins", {"transaction": {"z": 1, "a": [True, None]}},
             b'{"type":"coinTransferConfirmation","data":{"accepted":false,"message":"solde insuffisant"}}',
             {"type": "coinTransfer", "data": {"transaction": {"z": 1, "a": [True, None]}}}, 0, "false\n", ""),
            ("request_faucet", {"address": "addr", "amount": 10},
             b'{"type":"faucetResponse","data":{"balance":10,"success":true}}',
             {"type": "faucetRequest", "data": {"address": "addr", "amount": 10}}, 0,
             '{"success":true,"message":null,"balance":10}\n', ""),
            ("request_faucet", {"address": "addr", "amount": 10},
             b'{"type":"error"}', None, 1, "", None),
        ]
        for command, args, answer, sent, status, out, err in cases:
            with self.subTest(command=command, answer=answer[:40]):
                request, (code, stdout, stderr) = self.exchange(command, args, answer)
                self.assertTrue(request.endswith(b"\n"))
                if sent is not None:
                    # Compact, in declared member order, exactly one line feed.
                    self.assertEqual(request, json.dumps(sent, separators=(",", ":")).encode() + b"\n")
                self.assertEqual(code, status)
                self.assertEqual(stdout, out)
                if err is not None:
                    self.assertEqual(stderr, err)
                elif command == "poll_envelopes":
                    self.assertTrue(stderr.startswith("Parse error: "), stderr)
                    self.assertTrue(stderr.endswith(" - response: not json\n"), stderr)
                else:
                    self.assertTrue(stderr.startswith("Parse error: "), stderr)

    def test_argument_errors_make_no_connection(self):
        cases = [
            ("push_envelope", {"host": "h", "port": 70000, "envelope": {}}, "`port`", "`push_envelope`"),
            ("push_envelope", {"host": "h", "port": None, "envelope": {}}, "`port`", "`push_envelope`"),
            ("push_envelope", {"port": 1, "envelope": {}}, "`host`", "`push_envelope`"),
            ("poll_envelopes", {"host": "h", "port": 1, "identity_public_key": "k", "signature": "s", "timestamp": 1},
             "`identityPublicKey`", "`poll_envelopes`"),
        ]
        for command, args, arg_name, command_name in cases:
            with self.subTest(args=args):
                code, stdout, stderr = invoke(command, args)
                self.assertEqual(code, 1)
                self.assertEqual(stdout, "")
                self.assertTrue(stderr.startswith(f"invalid args {arg_name} for command {command_name}: "), stderr)

    def test_unknown_and_refused_commands(self):
        self.assertEqual(invoke("Push_envelope", {}), (1, "", "Command Push_envelope not found\n"))
        self.assertEqual(invoke("process:exit", {}),
                         (1, "", "Command process:exit not allowed by the permission table\n"))

    def test_deep_arguments_are_refused_before_any_command_runs(self):
        deep = "[" * 65_000 + "]" * 65_000  # within the limit of one argument
        done = subprocess.run([CLI, "invoke", "send_coins", '{"host":"127.0.0.1","port":1,"transaction":' + deep + "}"],
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.decode().startswith("invalid JSON arguments: "), done.stderr[:200])

    def test_refused_port(self):
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        listener.close()
        code, _, stderr = invoke("query_balance", {"host": "127.0.0.1", "port": port, "address": "a"})
        self.assertEqual((code, stderr), (1, "Failed to connect: Connection refused\n"))


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(os.access(CLI, os.X_OK), "vorn-cli is not built")
class PolledEnvelopesOutliveTheProcess(unittest.TestCase):
    """The host keeps what a relay handed over before anyone sees it: a process
    that polls and ends before filing (as a page killed between "relay
    answered" and "filed") leaves every envelope waiting, and each is filed
    exactly once by the runs after it."""

    def setUp(self):
        import tempfile
        self.home = tempfile.TemporaryDirectory()
        self.env = {**os.environ, "XDG_DATA_HOME": self.home.name}

    def tearDown(self):
        self.home.cleanup()

    def run_cli(self, command, args):
        done = subprocess.run([CLI, "invoke", command, json.dumps(args)], capture_output=True, timeout=30, env=self.env)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return json.loads(done.stdout)

    def test_outbox_and_draft_across_runs(self):
        peer = ENVELOPE["to"]
        mine = {"id": ENVELOPE["messageId"], "content": "en route", "from": ENVELOPE["from"], "to": peer,
                "timestamp": 9, "sent": True}
        queued = {"peer": peer, "envelope": ENVELOPE, "message": mine, "draft": "la suite"}
        self.assertEqual(self.run_cli("history:enqueue", queued), True)
        self.assertEqual(self.run_cli("history:enqueue", queued), False)
        # Each run is a new start of the program: the envelope waits, the same.
        self.assertEqual(self.run_cli("history:outbox", {}), [{"peer": peer, "id": mine["id"], "envelope": ENVELOPE}])
        self.assertEqual(self.run_cli("history:draft", {"peer": peer}), "la suite")
        failed = {"peer": peer, "ids": [mine["id"]], "state": "failed", "reason": "Connection refused"}
        self.assertEqual(self.run_cli("history:mark", failed), [True])
        self.assertEqual(self.run_cli("history:conversations", {})[0]["lastState"], "failed")
        self.assertEqual(self.run_cli("history:mark", {**failed, "state": "sent"}), [True])
        self.assertEqual(self.run_cli("history:outbox", {}), [])
        page = self.run_cli("history:messages", {"peer": peer, "limit": 10})
        self.assertEqual(page["messages"], [{**mine, "state": "sent"}])

    def test_kept_then_filed_once_across_runs(self):
        second = {**ENVELOPE, "messageId": "1c6b7e10-3f7e-4c4e-9d38-2a8f0b5c1a52", "ciphertext": "YXV0cmU"}
        envelopes = [{k: v for k, v in e.items() if k != "signature"} for e in (ENVELOPE, second)]
        relay = ScriptedRelay(json.dumps({"type": "pollEnvelopesResponse", "data": envelopes}).encode())
        polled = self.run_cli("poll_envelopes", {"host": "127.0.0.1", "port": relay.port,
                                                 "identityPublicKey": "me", "signature": "sig", "timestamp": 5})
        relay.thread.join(5)
        self.assertEqual(len(polled), 2)

        waiting = self.run_cli("history:waiting", {})
        self.assertEqual([w["envelope"]["messageId"] for w in waiting], [ENVELOPE["messageId"], second["messageId"]])
        self.assertEqual(waiting[0]["sender"], ENVELOPE["from"])

        message = {"id": "u1", "content": "salut", "from": ENVELOPE["from"], "to": "me", "timestamp": 7, "sent": False}
        filing = {"received": [{"seq": waiting[0]["seq"], "peer": ENVELOPE["from"],
                               "messageId": ENVELOPE["messageId"], "message": message}]}
        before = int(time.time() * 1000)
        self.assertEqual(self.run_cli("history:add_received", filing), [True])
        after = int(time.time() * 1000)
        self.assertEqual(self.run_cli("history:add_received", filing), [False])
        self.assertEqual([w["seq"] for w in self.run_cli("history:waiting", {})], [waiting[1]["seq"]])
        page = self.run_cli("history:messages", {"peer": ENVELOPE["from"], "limit": 10})
        # Filed with the time it arrived here, beside the sender's own.
        received_at = page["messages"][0].pop("receivedAt")
        self.assertTrue(before <= received_at <= after, (before, received_at, after))
        self.assertEqual(page, {"messages": [message], "older": None})
        conversations = self.run_cli("history:conversations", {})
        # The list goes by arrival: a sender's clock does not move it.
        self.assertEqual(conversations, [{"peerPublicKey": ENVELOPE["from"], "lastMessage": "salut",
                                          "lastMessageAt": received_at, "unread": 1}])
        # The text is sealed in the file.
        stored = b""
        for suffix in ("", "-wal"):
            path = os.path.join(self.home.name, "org.vorn.messenger", "history.sqlite3" + suffix)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    stored += f.read()
        self.assertIn(ENVELOPE["from"].encode(), stored)
        self.assertNotIn(b"salut", stored)
