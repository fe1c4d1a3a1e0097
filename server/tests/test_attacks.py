"""vorn-relay against clients that try to stall it, replay it, fill it or kill it."""
import json
import os
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from relay_harness import (HOST, Identity, Relay, ask, b64u, exchange, line, now_ms, open_from, poll, poll_data,
                           postgres_cluster, push, relay_binary, seal, signed_transfer, transfer_payload)

DAY_MS = 24 * 3600 * 1000
BUSY = "Relay busy, try again later"


def is_error(answer):
    return answer.get("type") == "error" and isinstance(answer["data"]["message"], str)


def balance_query(port, timeout=15):
    return ask(port, "balanceQuery", {"address": Identity().address}, timeout=timeout)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for row in status:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    raise AssertionError("no VmRSS")


def ask_from(address, port, kind, data, timeout=15):
    """One request from a chosen loopback address, read until the relay closes."""
    with open_from(address, port) as sock:
        sock.settimeout(timeout)
        sock.sendall(line(kind, data))
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return json.loads(b"".join(chunks).decode("utf-8"))


class ParsingTest(unittest.TestCase):
    def test_a_pathological_line_does_not_hold_up_a_balance_query(self):
        # Many small objects made the old reader re-walk its parent at every
        # closing brace: about half a minute of the one I/O thread for 1 MiB.
        shapes = {
            "array of empty objects": b"[" + b"{}," * 349000 + b"{}]",
            "object of empty objects": b"{" + b",".join(b'"%d":{}' % i for i in range(100000)) + b"}",
        }
        with Relay(ports=1) as relay:
            for name, body in shapes.items():
                with self.subTest(name):
                    payload = b'{"type":"balanceQuery","data":' + body + b"}\n"
                    answers = []
                    hostile = threading.Thread(target=lambda: answers.append(exchange(relay.port, payload, 60)))
                    hostile.start()
                    time.sleep(0.3)
                    started = time.monotonic()
                    self.assertEqual(balance_query(relay.port, timeout=60)["type"], "balanceResponse")
                    self.assertLess(time.monotonic() - started, 5, "the balance query waited for the hostile line")
                    hostile.join(60)
                    self.assertTrue(is_error(json.loads(answers[0])))

    def test_numbers_beyond_double_range_are_answered_and_never_quoted(self):
        with Relay(ports=1) as relay:
            payload = b'{"type":"balanceQuery","data":{"address":1e400,"x":"secretsecret"}}\n'
            self.assertTrue(is_error(json.loads(exchange(relay.port, payload))))
            log = relay.log_once_it_holds("refused request")
            self.assertIn("refused request", log)
            self.assertNotIn("1e400", log)
            self.assertNotIn("secretsecret", log)


class ReplayTest(unittest.TestCase):
    def test_a_poll_replayed_after_a_restart_sees_only_what_it_saw_first(self):
        alice, bob = Identity(), Identity()
        first, second = seal(alice, bob), seal(alice, bob)
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            genuine = poll_data(bob)
            with Relay(db=db) as relay:
                push(relay.port, first)
                # The genuine poller goes away before reading: nothing is removed.
                sock = socket.create_connection((HOST, relay.port), timeout=5)
                sock.sendall(line("pollEnvelopes", genuine))
                time.sleep(0.3)
                sock.close()
                push(relay.port, second)
            with Relay(db=db) as relay:
                replayed = ask(relay.port, "pollEnvelopes", genuine)["data"]
                self.assertEqual(replayed, [first], "the replay must not see what arrived after the first use")
                self.assertEqual(poll(relay.port, bob), [second])


class AnswerMemoryTest(unittest.TestCase):
    def test_pollers_that_never_read_do_not_make_the_relay_hold_their_answers(self):
        alice, bob = Identity(), Identity()
        with Relay(ports=1) as relay:
            for _ in range(100):
                push(relay.port, seal(alice, bob, size=64 * 1024))
            before = resident_kib(relay.process.pid)
            t = now_ms()
            stalled = []
            try:
                # The key's owner signs poll after poll and never reads.
                for i in range(40):
                    sock = socket.create_connection((HOST, relay.port), timeout=5)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    sock.sendall(line("pollEnvelopes", poll_data(bob, t + i)))
                    stalled.append(sock)
                time.sleep(2)
                grown_mib = (resident_kib(relay.process.pid) - before) / 1024
                started = time.monotonic()
                self.assertEqual(balance_query(relay.port)["type"], "balanceResponse")
                self.assertLess(time.monotonic() - started, 3)
            finally:
                for sock in stalled:
                    sock.close()
            # One full answer is about 9 MiB; forty of them held would be 350.
            self.assertLess(grown_mib, 80)
            self.assertEqual(len(poll(relay.port, bob, t + 100)), 100, "nothing was lost")


class ConnectionLimitTest(unittest.TestCase):
    def test_trickling_connections_from_one_network_do_not_lock_others_out(self):
        with Relay(ports=1, args=["--max-connections", "16", "--max-connections-per-peer", "8"]) as relay:
            tricklers = []
            try:
                for _ in range(40):
                    try:
                        sock = open_from("127.0.9.2", relay.port)
                        sock.sendall(b"{")
                        tricklers.append(sock)
                    except OSError:
                        pass
                time.sleep(0.3)
                answers = [balance_query(relay.port)["type"] for _ in range(10)]
                self.assertEqual(answers, ["balanceResponse"] * 10)
            finally:
                for sock in tricklers:
                    sock.close()

    def test_idle_connections_make_way_when_the_relay_is_full(self):
        with Relay(ports=1, args=["--max-connections", "8"]) as relay:
            idle = [socket.create_connection((HOST, relay.port), timeout=5) for _ in range(8)]
            try:
                time.sleep(1.5)
                answers = [balance_query(relay.port)["type"] for _ in range(5)]
                self.assertEqual(answers, ["balanceResponse"] * 5)
            finally:
                for sock in idle:
                    sock.close()
            self.assertIn("Idle connection evicted", relay.log_once_it_holds("Idle connection evicted"))


    def test_tricklers_from_several_networks_do_not_lock_others_out(self):
        """Four networks hold every slot, each connection sending a byte every 0.9 s."""
        with Relay(ports=1, args=["--max-connections", "32", "--max-connections-per-peer", "16"]) as relay:
            stop = threading.Event()

            def trickle(address):
                while not stop.is_set():
                    try:
                        sock = open_from(address, relay.port)
                    except OSError:
                        time.sleep(0.1)
                        continue
                    with sock:
                        try:
                            while not stop.is_set():
                                sock.sendall(b"{")
                                # The relay's answer or close ends this one: open another.
                                if select.select([sock], [], [], 0.9)[0]:
                                    break
                        except OSError:
                            pass

            threads = [threading.Thread(target=trickle, args=("127.0.%d.%d" % (n, 10 + i),))
                       for n in (1, 2, 3, 4) for i in range(16)]
            for thread in threads:
                thread.start()
            try:
                time.sleep(1.5)
                answers = []
                for _ in range(20):
                    try:
                        answers.append(balance_query(relay.port, timeout=5)["type"])
                    except OSError as error:
                        answers.append(str(error))
                    time.sleep(0.2)
                self.assertEqual(answers, ["balanceResponse"] * 20)
            finally:
                stop.set()
                for thread in threads:
                    thread.join()


class LoggingTest(unittest.TestCase):
    def start(self):
        self.folder = tempfile.TemporaryDirectory()
        process = subprocess.Popen([str(relay_binary()), "--db", os.path.join(self.folder.name, "relay.db"),
                                    "--listen", HOST + ":0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = process.stdout.readline().decode()
        self.assertIn("listening on", ready)
        return process, int(ready.rsplit(":", 1)[1])

    def tearDown(self):
        self.folder.cleanup()

    def test_a_vanished_log_reader_does_not_kill_the_relay(self):
        process, port = self.start()
        try:
            process.stderr.close()
            for _ in range(3):
                self.assertTrue(is_error(json.loads(exchange(port, b"nonsense\n"))))
            time.sleep(0.2)
            self.assertEqual(balance_query(port)["type"], "balanceResponse")
            self.assertIsNone(process.poll())
        finally:
            process.kill()
            process.wait()

    def test_a_stalled_log_reader_does_not_block_serving_and_drops_are_counted(self):
        process, port = self.start()
        try:
            for _ in range(2500):
                answer = exchange(port, b"nonsense that will be refused and logged\n", timeout=5)
                self.assertTrue(is_error(json.loads(answer)))
            process.terminate()
            log = process.stderr.read().decode()
            self.assertEqual(process.wait(10), 0)
            self.assertRegex(log, r"\d+ log lines dropped")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


class QuotaTest(unittest.TestCase):
    def test_a_recipient_quota_refuses_more_until_the_mailbox_is_read(self):
        alice, bob, carol = Identity(), Identity(), Identity()
        with Relay(ports=1, args=["--mailbox-quota-mb", "1"]) as relay:
            answers = [push(relay.port, seal(alice, bob, size=64 * 1024)) for _ in range(20)]
            kinds = [a["type"] for a in answers]
            stored = kinds.count("envelopeReceptionConfirmation")
            self.assertEqual(stored, 15)
            self.assertEqual(answers[-1]["data"]["message"], "Recipient's mailbox is full, try again later")
            self.assertEqual(push(relay.port, seal(alice, carol))["type"], "envelopeReceptionConfirmation")
            self.assertEqual(len(poll(relay.port, bob)), 15)
            self.assertEqual(push(relay.port, seal(alice, bob, size=64 * 1024))["type"],
                             "envelopeReceptionConfirmation")

    def test_an_envelope_signed_before_the_retention_is_refused(self):
        alice, bob = Identity(), Identity()
        with Relay(ports=1, args=["--delivered-retention-days", "2"]) as relay:
            old = seal(alice, bob, timestamp=now_ms() - 3 * DAY_MS)
            self.assertTrue(is_error(push(relay.port, old)))
            recent = seal(alice, bob, timestamp=now_ms() - DAY_MS)
            self.assertEqual(push(relay.port, recent)["type"], "envelopeReceptionConfirmation")
            self.assertEqual(poll(relay.port, bob), [recent])


@unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
@unittest.skipIf(postgres_cluster(), "on PostgreSQL the disk is the database server's")
class FullDiskTest(unittest.TestCase):
    def test_delivered_envelopes_are_removed_with_the_disk_full(self):
        alice, bob = Identity(), Identity()
        with tempfile.TemporaryDirectory() as folder:
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", folder]).returncode != 0:
                self.skipTest("cannot mount a small file system here")
            try:
                with Relay(db=os.path.join(folder, "relay.db"), ports=1, args=["--poll-batch", "5", "--disk-reserve-mb", "2"]) as relay:
                    confirmed = []
                    for _ in range(200):
                        envelope = seal(alice, bob, size=60 * 1024)
                        if push(relay.port, envelope)["type"] != "envelopeReceptionConfirmation":
                            break
                        confirmed.append(envelope)
                    self.assertLess(len(confirmed), 200, "the disk never filled")
                    # Whatever room is left goes too.
                    try:
                        with open(os.path.join(folder, "filler"), "wb") as filler:
                            while True:
                                filler.write(b"\0" * 4096)
                                filler.flush()
                    except OSError:
                        pass
                    t = now_ms()
                    first = poll(relay.port, bob, t)
                    second = poll(relay.port, bob, t + 1)
                    self.assertEqual(first, confirmed[0:5])
                    self.assertEqual(second, confirmed[5:10], "the first batch must be gone")
            finally:
                subprocess.run(["umount", "-l", folder])


class CoinLimitTest(unittest.TestCase):
    def test_a_transfer_expires_at_the_time_its_signature_covers(self):
        alice, bob = Identity(), Identity()
        with Relay(ports=1) as relay:
            ask(relay.port, "faucetRequest", {"address": alice.address, "amount": 100})

            def expiring(amount, nonce, expires_at):
                payload = transfer_payload(alice.address, bob.address, amount, nonce)[:-1] + b',"expiresAt":%d}' % expires_at
                return {"from": alice.address, "to": bob.address, "amount": amount, "nonce": nonce,
                        "expiresAt": expires_at, "signature": b64u(alice.sign(payload))}

            def transfer(transaction):
                return ask(relay.port, "coinTransfer", {"transaction": transaction})["data"]

            expired = transfer(expiring(10, 1, now_ms() - 1000))
            self.assertEqual((expired["accepted"], expired["message"]), (False, "Transfer has expired"))
            stretched = dict(expiring(10, 2, now_ms() - 1000), expiresAt=now_ms() + 60000)
            self.assertFalse(transfer(stretched)["accepted"], "the expiry is signed")
            self.assertTrue(transfer(expiring(10, 1, now_ms() + 60000))["accepted"])
            balance = ask(relay.port, "balanceQuery", {"address": bob.address})["data"]["balance"]
            self.assertEqual(balance, 10)

    def test_the_faucet_is_limited_per_network_address_and_per_day(self):
        def grants(relay, count, amount):
            return [ask(relay.port, "faucetRequest", {"address": Identity().address, "amount": amount})["data"]["success"]
                    for _ in range(count)]

        with Relay(ports=1, args=["--faucet-cap", "100", "--faucet-peer-cap", "250"]) as relay:
            self.assertEqual(grants(relay, 5, 100), [True, True, False, False, False])
        with Relay(ports=1, args=["--faucet-cap", "100", "--faucet-daily-cap", "300"]) as relay:
            self.assertEqual(grants(relay, 5, 100), [True, True, True, False, False])

    def test_the_faucet_counts_a_network_not_an_address(self):
        def grant(relay, address):
            answer = ask_from(address, relay.port, "faucetRequest", {"address": Identity().address, "amount": 100})
            return answer["data"]["success"]

        with Relay(ports=1, args=["--faucet-cap", "100", "--faucet-peer-cap", "250"]) as relay:
            self.assertEqual([grant(relay, "127.0.5.%d" % i) for i in range(1, 5)], [True, True, False, False])
            self.assertTrue(grant(relay, "127.0.6.1"), "another network has its own cap")

    def test_a_transfer_refused_without_an_expiry_stays_refused_across_a_restart(self):
        alice, bob = Identity(), Identity()
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            replayed = signed_transfer(alice, bob.address, 500, 1)

            def transfer(relay, transaction):
                data = ask(relay.port, "coinTransfer", {"transaction": transaction})["data"]
                return data["accepted"], data["message"]

            refused_before = (False, "Transfer refused before; sign a new one with an expiry")
            with Relay(db=db, ports=1) as relay:
                self.assertEqual(transfer(relay, replayed), (False, "Insufficient balance"))
                ask(relay.port, "faucetRequest", {"address": alice.address, "amount": 1000})
                self.assertEqual(transfer(relay, replayed), refused_before)
            with Relay(db=db, ports=1) as relay:
                self.assertEqual(transfer(relay, replayed), refused_before)
                self.assertEqual(ask(relay.port, "balanceQuery", {"address": bob.address})["data"]["balance"], 0)
                # A new signature for a new nonce is a new transfer.
                self.assertTrue(transfer(relay, signed_transfer(alice, bob.address, 500, 2))[0])


class PushRateTest(unittest.TestCase):
    def test_one_network_cannot_push_faster_than_its_rate(self):
        alice, bob, carol = Identity(), Identity(), Identity()
        with Relay(ports=1, args=["--push-rate-kib", "64"]) as relay:  # 1 MiB at once
            answers = [ask_from("127.0.7.1", relay.port, "pushEnvelope", seal(alice, bob, size=64 * 1024))
                       for _ in range(24)]
            accepted = [a for a in answers if a["type"] == "envelopeReceptionConfirmation"]
            refused = [a["data"]["message"] for a in answers if is_error(a)]
            self.assertLessEqual(len(accepted), 18)
            self.assertGreaterEqual(len(accepted), 14)
            self.assertEqual(set(refused), {"Too many envelopes sent from your network, try again later"})
            self.assertEqual(len(accepted) + len(refused), 24)
            other = ask_from("127.0.8.1", relay.port, "pushEnvelope", seal(carol, bob, size=64 * 1024))
            self.assertEqual(other["type"], "envelopeReceptionConfirmation", "another network pushes on")


if __name__ == "__main__":
    unittest.main()
