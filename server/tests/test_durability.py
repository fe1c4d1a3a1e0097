"""Every envelope the relay confirmed survives kill -9, however often.

Pushers and pollers run against the relay while it is killed at a random
moment, restarted on the same database, and killed again. At the end every
confirmed envelope must have reached its recipient: in a poll that was read
to the end before a kill, or in the final polls. VORN_KILL_CYCLES sets the
number of kills (default 5).
"""
import os
import random
import sqlite3
import tempfile
import threading
import time
import unittest

from relay_harness import Identity, Relay, poll, postgres_cluster, push, seal

CYCLES = int(os.environ.get("VORN_KILL_CYCLES", "5"))


class Traffic:
    def __init__(self, ports, senders, recipients, confirmed, received, lock):
        self.ports, self.senders, self.recipients = ports, senders, recipients
        self.confirmed, self.received, self.lock = confirmed, received, lock
        self.stop = threading.Event()

    def pusher(self):
        rng = random.Random()
        while not self.stop.is_set():
            envelope = seal(rng.choice(self.senders), rng.choice(self.recipients), size=rng.randint(16, 4096))
            try:
                answer = push(rng.choice(self.ports), envelope)
            except (OSError, ValueError):
                continue  # relay gone or killed mid-answer: not confirmed
            if answer.get("type") == "envelopeReceptionConfirmation":
                with self.lock:
                    self.confirmed[envelope["messageId"]] = envelope

    def poller(self):
        rng = random.Random()
        while not self.stop.is_set():
            recipient = rng.choice(self.recipients)
            try:
                envelopes = poll(rng.choice(self.ports), recipient)
            except (OSError, ValueError, AssertionError):
                continue
            with self.lock:
                for envelope in envelopes:
                    self.received.setdefault(envelope["messageId"], envelope)


class KillTest(unittest.TestCase):
    def test_confirmed_envelopes_survive_repeated_kills(self):
        senders = [Identity() for _ in range(3)]
        recipients = [Identity() for _ in range(3)]
        confirmed, received, lock = {}, {}, threading.Lock()
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "relay.db")
            for _ in range(CYCLES):
                relay = Relay(db=db)
                traffic = Traffic(relay.ports, senders, recipients, confirmed, received, lock)
                threads = [threading.Thread(target=traffic.pusher) for _ in range(4)]
                threads += [threading.Thread(target=traffic.poller) for _ in range(2)]
                for t in threads:
                    t.start()
                time.sleep(random.uniform(0.3, 1.0))
                relay.kill()
                traffic.stop.set()
                for t in threads:
                    t.join()
                relay.close()

            during = len(received)
            with Relay(db=db) as relay:
                for recipient in recipients:
                    while True:
                        batch = poll(relay.port, recipient)
                        if not batch:
                            break
                        for envelope in batch:
                            received.setdefault(envelope["messageId"], envelope)

            if postgres_cluster() is None:
                with sqlite3.connect(db) as check:
                    self.assertEqual(check.execute("PRAGMA integrity_check").fetchone()[0], "ok")

        self.assertGreater(len(confirmed), 0)
        lost = [m for m in confirmed if m not in received]
        self.assertEqual(lost, [], "%d of %d confirmed envelopes lost" % (len(lost), len(confirmed)))
        for message_id, envelope in received.items():
            if message_id in confirmed:
                self.assertEqual(envelope, confirmed[message_id])
        print("\n%d kill cycles: %d envelopes confirmed, all delivered (%d by polls between kills, %d after)" % (
            CYCLES, len(confirmed), during, len(received) - during))


if __name__ == "__main__":
    unittest.main()
