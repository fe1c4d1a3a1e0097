"""Several relay processes on one PostgreSQL database: what they promise together.

Runs when the suite runs on PostgreSQL (scripts/test sets VORN_TEST_POSTGRES); skipped on SQLite.
"""
import os
import random
import subprocess
import tempfile
import threading
import time
import unittest

from relay_harness import HOST, REPO, Identity, Relay, ask, poll, postgres_cluster, push, seal
from test_delivery_v2 import Device, ids
from test_durability import Traffic

CYCLES = int(os.environ.get("VORN_KILL_CYCLES", "5"))


def cluster_command(action):
    subprocess.run([str(REPO / "scripts" / "postgres"), action, os.environ["VORN_TEST_POSTGRES"]],
                   check=True, capture_output=True, timeout=120)


def drain(port, recipients, received):
    for recipient in recipients:
        while True:
            batch = poll(port, recipient)
            if not batch:
                break
            for envelope in batch:
                received.setdefault(envelope["messageId"], envelope)


@unittest.skipUnless(postgres_cluster(), "runs on the PostgreSQL pass of the suite")
class SharedDatabaseTest(unittest.TestCase):
    def test_a_push_to_one_process_is_polled_from_the_other(self):
        alice, bob = Identity(), Identity()
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            with Relay(db=db, ports=1) as a, Relay(db=db, ports=1) as b:
                sent = [seal(alice, bob) for _ in range(3)]
                for envelope in sent:
                    self.assertEqual(push(a.port, envelope)["type"], "envelopeReceptionConfirmation")
                self.assertEqual(poll(b.port, bob), sent)
                # B removes them once its answer was read to the end, a moment after the poller
                # has it; from then on A hands out nothing either.
                deadline = time.monotonic() + 5
                while poll(a.port, bob) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(poll(a.port, bob), [], "removed for both")
                # One ledger too: the faucet's cap counts what either process granted.
                for relay in (a, b):
                    ask(relay.port, "faucetRequest", {"address": alice.address, "amount": 600})
                balance = ask(b.port, "balanceQuery", {"address": alice.address})
                self.assertEqual(balance["data"]["balance"], 600)

    def test_a_push_to_one_process_wakes_a_poll_held_at_the_other(self):
        alice, bob = Identity(), Identity()
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            with Relay(db=db, ports=1) as a, Relay(db=db, ports=1) as b:
                origin = "%s:%d" % (HOST, b.port)
                device = Device(bob)

                def held_then_pushed():
                    """Seconds from the push's confirmation at A to the answer of the poll held at B."""
                    result = {}

                    def wait():
                        answer = ask(b.port, "pollEnvelopesV2", device.poll_data(origin, wait_ms=20000), 40)
                        result["at"] = time.monotonic()
                        result["ids"] = ids(answer)

                    waiter = threading.Thread(target=wait)
                    waiter.start()
                    time.sleep(0.3)
                    envelope = seal(alice, bob)
                    self.assertEqual(push(a.port, envelope)["type"], "envelopeReceptionConfirmation")
                    confirmed = time.monotonic()
                    waiter.join(30)
                    self.assertEqual(result["ids"], [envelope["messageId"]])
                    # Acknowledged, so that the next poll waits again.
                    device_ack = device.poll_data(origin, ack=[{"from": envelope["from"],
                                                               "messageId": envelope["messageId"]}])
                    self.assertEqual(ids(ask(b.port, "pollEnvelopesV2", device_ack)), [])
                    return result["at"] - confirmed

                # The listener connects as the relay starts; a generous bound, far below the wait.
                deadline = time.monotonic() + 10
                while held_then_pushed() > 5 and time.monotonic() < deadline:
                    pass
                delays = sorted(held_then_pushed() for _ in range(5))
                self.assertLess(delays[2], 5, "woken by the push, long before its wait ended")

                # B's listening connection cut: B says so, listens again by itself, and wakes again.
                subprocess.run(["psql", "-q", "-X", postgres_cluster(), "-c",
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE application_name = 'vorn-relay listener'"], check=True, capture_output=True)
                deadline = time.monotonic() + 10
                while "listening for arrivals again" not in b.log() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn("vorn-relay: lost the arrivals connection: ", b.log())
                self.assertIn("vorn-relay: listening for arrivals again", b.log())
                self.assertLess(held_then_pushed(), 5)
        print("\npush at one process to the answer of a poll held at the other: median %.1f ms" % (delays[2] * 1000))

    def test_confirmed_envelopes_survive_one_of_two_processes_killed_again_and_again(self):
        senders = [Identity() for _ in range(3)]
        recipients = [Identity() for _ in range(3)]
        confirmed, received, lock = {}, {}, threading.Lock()
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            steady = Relay(db=db)
            try:
                for _ in range(CYCLES):
                    victim = Relay(db=db)
                    traffic = Traffic(steady.ports + victim.ports, senders, recipients, confirmed, received, lock)
                    threads = [threading.Thread(target=traffic.pusher) for _ in range(4)]
                    threads += [threading.Thread(target=traffic.poller) for _ in range(2)]
                    for t in threads:
                        t.start()
                    time.sleep(random.uniform(0.3, 1.0))
                    victim.kill()
                    traffic.stop.set()
                    for t in threads:
                        t.join()
                    victim.close()
                during = len(received)
                drain(steady.port, recipients, received)
            finally:
                steady.close()
        self.assertGreater(len(confirmed), 0)
        lost = [m for m in confirmed if m not in received]
        self.assertEqual(lost, [], "%d of %d confirmed envelopes lost" % (len(lost), len(confirmed)))
        for message_id, envelope in received.items():
            if message_id in confirmed:
                self.assertEqual(envelope, confirmed[message_id])
        print("\n%d kills of one of two processes: %d envelopes confirmed, all delivered (%d between kills)" % (
            CYCLES, len(confirmed), during))

    def test_the_database_stopped_and_started_under_load(self):
        senders, recipients = [Identity() for _ in range(2)], [Identity() for _ in range(2)]
        confirmed, received, lock = {}, {}, threading.Lock()
        refusals = []
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            with Relay(db=db, ports=1) as a, Relay(db=db, ports=1) as b:
                traffic = Traffic(a.ports + b.ports, senders, recipients, confirmed, received, lock)
                threads = [threading.Thread(target=traffic.pusher) for _ in range(3)]
                threads += [threading.Thread(target=traffic.poller)]
                for t in threads:
                    t.start()
                try:
                    time.sleep(0.5)
                    cluster_command("halt")
                    try:
                        # Meanwhile a push is refused in so many words, and a poll is answered.
                        # The poll is a bystander's: the traffic's own poller may hold the turn
                        # of its recipients, and a second poll for one of them is told to wait.
                        bystander = Identity()
                        for relay in (a, b):
                            answer = push(relay.port, seal(senders[0], recipients[0]))
                            refusals.append(answer)
                            self.assertEqual(poll(relay.port, bystander), [])
                    finally:
                        cluster_command("resume")
                    # Both come back by themselves.
                    deadline = time.monotonic() + 30
                    back = []
                    for relay in (a, b):
                        while time.monotonic() < deadline:
                            envelope = seal(senders[1], recipients[1])
                            if push(relay.port, envelope)["type"] == "envelopeReceptionConfirmation":
                                with lock:
                                    confirmed[envelope["messageId"]] = envelope
                                back.append(relay)
                                break
                            time.sleep(0.2)
                    self.assertEqual(len(back), 2, "both relays must recover")
                finally:
                    traffic.stop.set()
                    for t in threads:
                        t.join()
                drain(a.port, recipients, received)
                log = a.log() + b.log()
        for answer in refusals:
            self.assertEqual(answer, {"type": "error",
                                      "data": {"message": "Relay database unreachable, try again later"}})
        self.assertIn("Relay database unreachable", log)
        lost = [m for m in confirmed if m not in received]
        self.assertEqual(lost, [], "%d of %d confirmed envelopes lost" % (len(lost), len(confirmed)))


if __name__ == "__main__":
    unittest.main()
