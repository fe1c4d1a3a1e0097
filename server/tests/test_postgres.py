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

    def test_version_2_delivery_while_one_of_two_processes_is_killed_again_and_again(self):
        """Each device polls either process and acknowledges what it kept on its next poll: no
        confirmed envelope is lost, and none is handed out to a device after its acknowledgement
        was answered."""
        senders = [Identity() for _ in range(3)]
        devices = [Device(Identity()) for _ in range(3)]
        confirmed, lock = {}, threading.Lock()
        received = {d.id: {} for d in devices}
        settled = {d.id: set() for d in devices}  # acknowledged by a poll that was answered
        again = []
        stop = threading.Event()

        def ask_v2(port, device, pending, wait_ms):
            answer = ask(port, "pollEnvelopesV2",
                         device.poll_data("%s:%d" % (HOST, port), ack=pending, wait_ms=wait_ms), 40)
            if answer.get("type") != "pollEnvelopesV2Response":
                raise ValueError(answer)
            return answer["data"]["envelopes"]

        def keep(device, pending, ports, wait_ms):
            """One poll with the acknowledgements still to give; answers what is still to give."""
            envelopes = ask_v2(random.choice(ports), device, pending, wait_ms)
            with lock:
                settled[device.id].update(e["messageId"] for e in pending)
                for e in envelopes:
                    if e["messageId"] in settled[device.id]:
                        again.append(e["messageId"])
                    received[device.id].setdefault(e["messageId"], e)
            return [{"from": e["from"], "messageId": e["messageId"]} for e in envelopes]

        def pusher(ports):
            rng = random.Random()
            while not stop.is_set():
                envelope = seal(rng.choice(senders), rng.choice(devices).identity, size=rng.randint(16, 2048))
                try:
                    answer = push(rng.choice(ports), envelope)
                except (OSError, ValueError):
                    continue
                if answer.get("type") == "envelopeReceptionConfirmation":
                    with lock:
                        confirmed[envelope["messageId"]] = envelope

        def poller(device, ports, pending):
            while not stop.is_set():
                try:
                    pending[:] = keep(device, pending, ports, random.choice([0, 300]))
                except (OSError, ValueError):
                    pass  # not answered: the same acknowledgements go with the next poll

        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            steady = Relay(db=db)
            pendings = {d.id: [] for d in devices}
            try:
                for _ in range(CYCLES):
                    victim = Relay(db=db)
                    ports = steady.ports + victim.ports
                    stop.clear()
                    threads = [threading.Thread(target=pusher, args=(ports,)) for _ in range(3)]
                    threads += [threading.Thread(target=poller, args=(d, ports, pendings[d.id])) for d in devices]
                    for t in threads:
                        t.start()
                    time.sleep(random.uniform(0.3, 1.0))
                    victim.kill()
                    stop.set()
                    for t in threads:
                        t.join()
                    victim.close()
                for device in devices:
                    pending = pendings[device.id]
                    while True:
                        pending = keep(device, pending, steady.ports, 0)
                        if not pending:
                            break
            finally:
                steady.close()
        self.assertGreater(len(confirmed), 0)
        self.assertEqual(again, [], "handed out after their acknowledgement")
        for device in devices:
            mine = [m for m, e in confirmed.items() if e["to"] == device.identity.address]
            lost = [m for m in mine if m not in received[device.id]]
            self.assertEqual(lost, [], "%d of %d confirmed envelopes lost" % (len(lost), len(mine)))
            for message_id in mine:
                self.assertEqual(received[device.id][message_id], confirmed[message_id])
        print("\n%d kills of one of two processes, version-2 polls: %d envelopes confirmed, all delivered, "
              "none after its acknowledgement" % (CYCLES, len(confirmed)))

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
                            held = Device(bystander).poll_data("%s:%d" % (HOST, relay.port), wait_ms=200)
                            self.assertEqual(ask(relay.port, "pollEnvelopesV2", held),
                                             {"type": "pollEnvelopesV2Response", "data": {"envelopes": []}})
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
