"""vorn-relay over real TCP, driven by a client written from the protocol alone."""
import json
import os
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest

from relay_harness import (HOST, Identity, Relay, ask, ask_ordered, b64u, exchange, line, now_ms, poll, poll_data,
                           push, relay_binary, seal, signed_transfer)

CONFIRMATION = b'{"type":"envelopeReceptionConfirmation","data":null}'
ENVELOPE_MEMBERS = ["to", "from", "ciphertext", "nonce", "timestamp", "messageId", "signature"]


def is_error(answer):
    return answer.get("type") == "error" and isinstance(answer["data"]["message"], str)


def raw_poll(port, identity, timestamp, after_send):
    """Sends a poll and hands the socket to `after_send`, which decides how the poller goes away."""
    sock = socket.create_connection((HOST, port), timeout=5)
    sock.sendall(line("pollEnvelopes", poll_data(identity, timestamp)))
    after_send(sock)


class EnvelopeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay()
        cls.a, cls.b = cls.relay.ports

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def setUp(self):
        self.alice, self.bob = Identity(), Identity()

    def test_push_on_one_port_is_polled_from_the_other_oldest_first_then_removed(self):
        sent = [seal(self.alice, self.bob) for _ in range(3)]
        for envelope in sent:
            self.assertEqual(exchange(self.a, line("pushEnvelope", envelope)).strip(), CONFIRMATION)

        answer = ask_ordered(self.b, "pollEnvelopes", poll_data(self.bob))
        self.assertEqual(answer[0], ("type", "pollEnvelopesResponse"))
        received = answer[1][1]
        self.assertEqual([[k for k, _ in e] for e in received], [ENVELOPE_MEMBERS] * 3)
        self.assertEqual([dict(e) for e in received], sent)
        self.assertEqual(poll(self.a, self.bob), [], "a poll read to the end removes what it delivered")

    def test_other_spellings_of_the_same_bytes_are_accepted_and_handed_out_canonical(self):
        envelope = seal(self.alice, self.bob)
        spelled = dict(envelope, to=envelope["to"] + "=",
                       nonce=envelope["nonce"].replace("-", "+").replace("_", "/"))
        self.assertEqual(push(self.a, spelled)["type"], "envelopeReceptionConfirmation")
        self.assertEqual(poll(self.a, self.bob), [envelope])

    def test_an_envelope_pushed_twice_is_delivered_once(self):
        envelope = seal(self.alice, self.bob)
        for port in (self.a, self.b, self.a):
            self.assertEqual(push(port, envelope)["type"], "envelopeReceptionConfirmation")
        self.assertEqual(poll(self.b, self.bob), [envelope])
        # A late retry of a delivered envelope is confirmed but not handed out again.
        self.assertEqual(push(self.a, envelope)["type"], "envelopeReceptionConfirmation")
        self.assertEqual(poll(self.b, self.bob), [])

    def test_bad_envelopes_are_refused_and_not_stored(self):
        good = seal(self.alice, self.bob)
        mallory = Identity()
        big = seal(self.alice, self.bob, size=64 * 1024 + 1)
        cases = {
            "signature by another key": dict(good, signature=b64u(mallory.sign(b"x"))),
            "ciphertext changed after signing": dict(seal(self.alice, self.bob), ciphertext=b64u(b"\0" * 48)),
            "from changed after signing": dict(seal(self.alice, self.bob), **{"from": mallory.address}),
            "signature missing": {k: v for k, v in good.items() if k != "signature"},
            "signature null": dict(good, signature=None),
            "signature 63 bytes": dict(good, signature=b64u(b"\1" * 63)),
            "to of 31 bytes": dict(good, to=b64u(b"\1" * 31)),
            "from not base64url": dict(good, **{"from": "*" * 43}),
            "nonce of 23 bytes": dict(good, nonce=b64u(b"\1" * 23)),
            "ciphertext over 64 KiB": big,
            "timestamp negative": dict(good, timestamp=-1),
            "timestamp with a fraction": dict(good, timestamp=1.5),
            "timestamp as exponent": dict(good, timestamp=1.7e12),
            "timestamp as text": dict(good, timestamp=str(good["timestamp"])),
            "messageId missing": {k: v for k, v in good.items() if k != "messageId"},
            "data not an object": [good],
        }
        for name, envelope in cases.items():
            with self.subTest(name):
                self.assertTrue(is_error(push(self.a, envelope)))
        self.assertEqual(poll(self.a, self.bob), [])
        self.assertNotIn(good["ciphertext"], self.relay.log())
        self.assertNotIn(big["ciphertext"][:64], self.relay.log())

    def test_the_relay_accepts_the_envelope_size_limit_exactly(self):
        envelope = seal(self.alice, self.bob, size=64 * 1024)
        self.assertEqual(push(self.a, envelope)["type"], "envelopeReceptionConfirmation")
        self.assertEqual(poll(self.b, self.bob), [envelope])

    def test_forged_unsigned_and_stale_polls_are_refused_and_keep_the_envelopes(self):
        envelope = seal(self.alice, self.bob)
        push(self.a, envelope)
        t = now_ms()
        mallory = Identity()
        cases = {
            "signed by another key": poll_data(self.bob, t, signer=mallory),
            "signature over another time": dict(poll_data(self.bob, t - 1), timestamp=t),
            "no signature": {"to": self.bob.address, "timestamp": t},
            "signature empty": dict(poll_data(self.bob, t), signature=""),
            "six minutes old": poll_data(self.bob, t - 6 * 60 * 1000),
            "six minutes ahead": poll_data(self.bob, t + 6 * 60 * 1000),
            "timestamp as text": dict(poll_data(self.bob, t), timestamp=str(t)),
        }
        for name, data in cases.items():
            with self.subTest(name):
                answer = ask(self.a, "pollEnvelopes", data)
                self.assertTrue(is_error(answer), answer)
        self.assertEqual(poll(self.b, self.bob, t - 4 * 60 * 1000), [envelope], "within the window")

    def test_a_poller_that_goes_away_before_reading_keeps_its_envelopes(self):
        envelope = seal(self.alice, self.bob)
        push(self.a, envelope)
        t = now_ms()

        def close_at_once(sock):
            sock.close()

        def reset(sock):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            time.sleep(0.2)
            sock.close()

        def read_part_then_close(sock):
            sock.recv(10)
            time.sleep(0.2)
            sock.close()

        def close_without_reading(sock):
            time.sleep(0.3)
            sock.close()

        for goes_away in (close_at_once, reset, read_part_then_close, close_without_reading):
            t += 1
            raw_poll(self.a, self.bob, t, goes_away)
        time.sleep(0.5)
        self.assertEqual(poll(self.b, self.bob, t + 1), [envelope])

    def test_a_replayed_poll_signature_never_costs_the_recipient_an_envelope(self):
        first, second = seal(self.alice, self.bob), seal(self.alice, self.bob)
        push(self.a, first)
        t = now_ms()
        genuine = poll_data(self.bob, t)
        self.assertEqual(ask(self.a, "pollEnvelopes", genuine)["data"], [first])
        push(self.a, second)

        # Someone who saw the genuine request sends it again, and reads the answer properly.
        self.assertEqual(ask(self.b, "pollEnvelopes", genuine)["data"], [])
        self.assertEqual(poll(self.a, self.bob, t + 1), [second])

    def test_two_recipients_see_only_their_own_envelopes(self):
        carol = Identity()
        to_bob, to_carol = seal(self.alice, self.bob), seal(self.alice, carol)
        push(self.a, to_bob)
        push(self.a, to_carol)
        self.assertEqual(poll(self.a, carol), [to_carol])
        self.assertEqual(poll(self.a, self.bob), [to_bob])


class BatchTest(unittest.TestCase):
    def test_a_poll_hands_out_at_most_one_batch_oldest_first(self):
        alice, bob = Identity(), Identity()
        with Relay(args=["--poll-batch", "3"]) as relay:
            sent = [seal(alice, bob, message_id="m%d" % i) for i in range(7)]
            for envelope in sent:
                push(relay.port, envelope)
            t = now_ms()
            batches = [poll(relay.port, bob, t + i) for i in range(4)]
        self.assertEqual(batches, [sent[0:3], sent[3:6], sent[6:7], []])


class CoinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(args=["--faucet-cap", "100"])
        cls.port = cls.relay.port

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def balance(self, identity):
        answer = ask(self.port, "balanceQuery", {"address": identity.address})
        self.assertEqual(answer["type"], "balanceResponse")
        self.assertEqual(answer["data"]["address"], identity.address)
        return answer["data"]["balance"]

    def faucet(self, address, amount):
        answer = ask(self.port, "faucetRequest", {"address": address, "amount": amount})
        self.assertEqual(answer["type"], "faucetResponse")
        return answer["data"]

    def transfer(self, transaction):
        answer = ask(self.port, "coinTransfer", {"transaction": transaction})
        self.assertEqual(answer["type"], "coinTransferConfirmation")
        self.assertIsInstance(answer["data"]["message"], str)
        return answer["data"]["accepted"]

    def test_faucet_credits_up_to_the_daily_cap(self):
        alice = Identity()
        self.assertEqual(self.balance(alice), 0)
        self.assertEqual(self.faucet(alice.address, 60)["balance"], 60)
        over = self.faucet(alice.address, 41)
        self.assertEqual((over["success"], over["balance"]), (False, 60))
        self.assertTrue(self.faucet(alice.address, 40)["success"])
        for amount in (0, -3):
            self.assertFalse(self.faucet(Identity().address, amount)["success"])
        self.assertFalse(self.faucet("not-an-address", 5)["success"])
        self.assertEqual(self.balance(alice), 100)

    def test_signed_transfer_applies_once(self):
        alice, bob = Identity(), Identity()
        self.faucet(alice.address, 50)
        transaction = signed_transfer(alice, bob.address, 20, 1)
        self.assertTrue(self.transfer(transaction))
        self.assertFalse(self.transfer(transaction), "a used nonce is refused")
        self.assertEqual((self.balance(alice), self.balance(bob)), (30, 20))

    def test_transfers_that_must_not_apply_change_nothing(self):
        alice, bob, mallory = Identity(), Identity(), Identity()
        self.faucet(alice.address, 50)
        forged = signed_transfer(mallory, bob.address, 10, 1)
        forged["from"] = alice.address
        cases = {
            "more than the balance": signed_transfer(alice, bob.address, 51, 1),
            "zero": signed_transfer(alice, bob.address, 0, 2),
            "negative": signed_transfer(alice, bob.address, -5, 3),
            "signed by someone else": forged,
            "amount raised after signing": dict(signed_transfer(alice, bob.address, 1, 4), amount=40),
            "no signature": {k: v for k, v in signed_transfer(alice, bob.address, 1, 5).items() if k != "signature"},
            "amount as text": dict(signed_transfer(alice, bob.address, 1, 6), amount="1"),
            "not an object": "alice pays bob",
        }
        for name, transaction in cases.items():
            with self.subTest(name):
                self.assertFalse(self.transfer(transaction))
        self.assertEqual((self.balance(alice), self.balance(bob)), (50, 0))

    def test_malformed_coin_requests_get_an_error(self):
        for kind, data in (("balanceQuery", {"address": "nobody"}), ("balanceQuery", {}),
                           ("coinTransfer", {}), ("coinTransfer", None)):
            with self.subTest(kind=kind, data=data):
                self.assertTrue(is_error(ask(self.port, kind, data)))


class OperatorTest(unittest.TestCase):
    """How the relay runs as a service: a settings file under the flags, a log file rotated by SIGHUP."""

    def test_settings_file_applies_and_sighup_reopens_the_log_file(self):
        with tempfile.TemporaryDirectory() as folder:
            settings = os.path.join(folder, "relay.conf")
            log_file = os.path.join(folder, "relay.log")
            with open(settings, "w") as f:
                f.write("# two settings\npoll-batch = 1\nlog-file = %s\nlisten = 127.0.0.1:1\n" % log_file)
            # The harness's --listen flags win over the file's.
            relay = Relay(args=["--config", settings])
            try:
                alice, bob = Identity(), Identity()
                for _ in range(2):
                    self.assertEqual(exchange(relay.port, line("pushEnvelope", seal(alice, bob))).strip(),
                                     CONFIRMATION)
                self.assertEqual(len(poll(relay.port, bob)), 1, "the file's poll-batch applies")

                self.assertTrue(is_error(ask(relay.port, "noSuchRequest", {})))
                deadline = time.monotonic() + 10
                while os.path.getsize(log_file) == 0 and time.monotonic() < deadline:
                    time.sleep(0.01)  # the log's own thread writes the line
                os.rename(log_file, log_file + ".1")
                relay.process.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + 10
                while not os.path.exists(log_file) and time.monotonic() < deadline:
                    time.sleep(0.01)  # the reopen creates the file
                self.assertTrue(is_error(ask(relay.port, "afterRotation", {})))
                self.assertEqual(len(poll(relay.port, bob)), 1, "still serving after SIGHUP")
            finally:
                self.assertEqual(relay.stop(), 0)
                relay.close()
            with open(log_file + ".1") as f:
                rotated = f.read()
            with open(log_file) as f:
                current = f.read()
            self.assertIn("refused", rotated)
            self.assertIn("refused", current)
            self.assertIn("shutting down", current)
            self.assertNotIn("shutting down", rotated)


class RobustnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(ports=1, args=["--max-connections", "8"])
        cls.port = cls.relay.port

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def assert_still_serving(self):
        alice, bob = Identity(), Identity()
        envelope = seal(alice, bob)
        self.assertEqual(push(self.port, envelope)["type"], "envelopeReceptionConfirmation")
        self.assertEqual(poll(self.port, bob), [envelope])

    def answer_or_close(self, payload):
        """The relay may answer with an error or simply close; either way it must not hang."""
        try:
            answer = exchange(self.port, payload, timeout=12)
        except ConnectionResetError:
            return None
        return json.loads(answer) if answer.strip() else None

    def test_malformed_requests_get_an_error(self):
        cases = {
            "not JSON": b"hello\n",
            "JSON but not an object": b"[1,2]\n",
            "two values": b'{"type":"balanceQuery"} {}\n',
            "unknown type": b'{"type":"launchRocket","data":{}}\n',
            "type not text": b'{"type":7,"data":{}}\n',
            "data missing": b'{"type":"pushEnvelope"}\n',
            "repeated member": b'{"type":"pollEnvelopes","type":"pushEnvelope","data":{}}\n',
            "invalid UTF-8": b'{"type":"\xff\xfe","data":{}}\n',
            "empty line": b"\n",
            "deep nesting": b"[" * 100000 + b"]" * 100000 + b"\n",
        }
        for name, payload in cases.items():
            with self.subTest(name):
                answer = json.loads(exchange(self.port, payload))
                self.assertTrue(is_error(answer), answer)
        self.assert_still_serving()

    def test_oversized_and_unterminated_requests_do_not_harm_the_relay(self):
        for payload in (b"[" + b" " * (1024 * 1024 + 10) + b"]\n", b" " * (2 * 1024 * 1024)):
            answer = self.answer_or_close(payload)
            if answer is not None:
                self.assertTrue(is_error(answer))
        # A client that half-closes without a line feed is told so.
        with socket.create_connection((HOST, self.port), timeout=5) as sock:
            sock.sendall(b'{"type":"balanceQuery"')
            sock.shutdown(socket.SHUT_WR)
            sock.settimeout(5)
            self.assertTrue(is_error(json.loads(sock.recv(4096))))
        self.assert_still_serving()

    def test_a_slow_sender_does_not_hold_up_others_and_is_cut_off(self):
        slow = socket.create_connection((HOST, self.port), timeout=20)
        slow.sendall(b'{"type":"balanceQu')
        started = time.monotonic()
        for _ in range(5):
            self.assert_still_serving()
        self.assertLess(time.monotonic() - started, 3)
        answer = slow.recv(4096)
        waited = time.monotonic() - started
        slow.close()
        self.assertTrue(is_error(json.loads(answer)))
        # A line gets 2 seconds to start, then must keep coming at 1 KiB a second.
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 6)

    def test_a_connection_flood_is_turned_away_then_served_again(self):
        idle = [socket.create_connection((HOST, self.port), timeout=5) for _ in range(8)]
        time.sleep(0.3)
        try:
            answer = ask(self.port, "balanceQuery", {"address": Identity().address})
            self.assertEqual(answer["data"]["message"], "Relay busy, try again later")
        finally:
            for sock in idle:
                sock.close()
        burst = []
        for _ in range(300):
            sock = socket.create_connection((HOST, self.port), timeout=5)
            sock.close()
            burst.append(sock)
        time.sleep(0.3)
        self.assert_still_serving()

    def test_concurrent_clients_all_get_their_envelopes(self):
        pairs = [(Identity(), Identity()) for _ in range(8)]
        sent = {bob.address: [] for _, bob in pairs}
        failures = []

        def client(alice, bob):
            try:
                for _ in range(10):
                    envelope = seal(alice, bob)
                    if push(self.port, envelope)["type"] == "envelopeReceptionConfirmation":
                        sent[bob.address].append(envelope)
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)

        threads = [threading.Thread(target=client, args=pair) for pair in pairs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for _, bob in pairs:
            self.assertEqual(poll(self.port, bob), sent[bob.address])

    def test_refusals_are_logged_one_line_each_without_secrets(self):
        alice, bob = Identity(), Identity()
        envelope = dict(seal(alice, bob), signature=b64u(Identity().sign(b"no")))
        push(self.port, envelope)
        ask(self.port, "pollEnvelopes", poll_data(bob, now_ms(), signer=alice))
        time.sleep(0.2)
        log = self.relay.log()
        self.assertIn("refused pushEnvelope from 127.0.0.1:", log)
        self.assertIn("refused pollEnvelopes from 127.0.0.1:", log)
        for secret in (envelope["ciphertext"], envelope["signature"], envelope["nonce"]):
            self.assertNotIn(secret, log)


class LifecycleTest(unittest.TestCase):
    def test_sigterm_and_sigint_stop_the_relay_and_keep_what_it_confirmed(self):
        alice, bob = Identity(), Identity()
        sent = seal(alice, bob)
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            for stop_signal in (signal.SIGTERM, signal.SIGINT):
                relay = Relay(db=db)
                if stop_signal == signal.SIGTERM:
                    push(relay.port, sent)
                relay.process.send_signal(stop_signal)
                self.assertEqual(relay.process.wait(10), 0)
                relay.close()
            with Relay(db=db) as relay:
                self.assertEqual(poll(relay.ports[1], bob), [sent])

    def test_help_lists_the_settings(self):
        import subprocess
        result = subprocess.run([str(relay_binary()), "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        for flag in ("--listen", "--db", "--max-connections", "--poll-batch", "--poll-window", "--faucet-cap"):
            self.assertIn(flag, result.stdout)
        bad = subprocess.run([str(relay_binary()), "--poll-batch", "none"], capture_output=True, text=True, timeout=10)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("--poll-batch", bad.stderr)

    def test_default_database_lives_under_xdg_state_home(self):
        with tempfile.TemporaryDirectory() as state:
            env = dict(os.environ, XDG_STATE_HOME=state)
            with Relay(db="", ports=1, env=env) as relay:
                push(relay.port, seal(Identity(), Identity()))
            self.assertTrue(os.path.exists(os.path.join(state, "vorn-relay", "relay.db")))

    def test_poll_window_is_a_setting(self):
        bob = Identity()
        with Relay(args=["--poll-window", "10"]) as relay:
            self.assertTrue(is_error(ask(relay.port, "pollEnvelopes", poll_data(bob, now_ms() - 20000))))
            self.assertEqual(poll(relay.port, bob, now_ms() - 5000), [])


if __name__ == "__main__":
    unittest.main()
