"""Version-2 polls over real TCP: held until an envelope is committed,
nothing removed by reading, each device acknowledging for itself, and
recorded requests that cannot cost the recipient anything when replayed.

The signed text is built here by hand from the relay's README.
"""
import json
import select
import secrets
import socket
import threading
import time
import unittest

from relay_harness import HOST, Identity, Relay, ask, b64u, exchange, now_ms, open_from, push, seal


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Device:
    """One installation of a recipient: its identity and its own device id."""

    def __init__(self, identity):
        self.identity = identity
        self.id = b64u(secrets.token_bytes(16))

    def poll_data(self, relay, ack=(), wait_ms=0, timestamp=None):
        data = {
            "to": self.identity.address,
            "device": self.id,
            "relay": relay,
            "nonce": b64u(secrets.token_bytes(16)),
            "timestamp": now_ms() if timestamp is None else timestamp,
            "waitMs": wait_ms,
            "ack": [{"from": e["from"], "messageId": e["messageId"]} for e in ack],
        }
        signed = b"vorn-poll-v2\n" + compact(data).encode("utf-8")
        data["signature"] = b64u(self.identity.sign(signed))
        return data


def line(data):
    return (compact({"type": "pollEnvelopesV2", "data": data}) + "\n").encode("utf-8")


def envelopes(answer):
    assert answer["type"] == "pollEnvelopesV2Response", answer
    return answer["data"]["envelopes"]


def ids(answer):
    return [e["messageId"] for e in envelopes(answer)]


def send(port, raw, timeout=40):
    return json.loads(exchange(port, raw, timeout).decode("utf-8"))


class HeldPollTest(unittest.TestCase):
    def setUp(self):
        self.relay = Relay()
        self.origin = "%s:%d" % (HOST, self.relay.port)
        self.alice, self.bob = Identity(), Identity()

    def tearDown(self):
        self.relay.close()

    def test_a_held_poll_is_answered_once_a_push_commits(self):
        device = Device(self.bob)
        result = {}

        def wait():
            started = time.monotonic()
            result["answer"] = ask(self.relay.port, "pollEnvelopesV2", device.poll_data(self.origin, wait_ms=20000), 40)
            result["seconds"] = time.monotonic() - started

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.5)
        envelope = seal(self.alice, self.bob)
        self.assertEqual(push(self.relay.ports[1], envelope)["type"], "envelopeReceptionConfirmation")
        waiter.join(30)
        self.assertEqual(ids(result["answer"]), [envelope["messageId"]])
        self.assertLess(result["seconds"], 10, "answered by the push, long before its wait ended")

        # An empty wait ends with an empty list.
        quiet = Device(Identity())
        self.assertEqual(ids(ask(self.relay.port, "pollEnvelopesV2", quiet.poll_data(self.origin, wait_ms=300))), [])

    def test_a_device_holds_one_poll_through_each_name_of_the_relay(self):
        # A client that lists both names polls through each; the two polls
        # must not end each other's waits, or they go back and forth at once.
        device = Device(self.bob)
        names = ["%s:%d" % (HOST, port) for port in self.relay.ports]
        holders = [socket.create_connection((HOST, port)) for port in self.relay.ports + self.relay.ports[:1]]
        try:
            holders[0].sendall(line(device.poll_data(names[0], wait_ms=20000)))
            holders[1].sendall(line(device.poll_data(names[1].upper(), wait_ms=20000)))
            time.sleep(0.5)
            self.assertEqual(select.select(holders[:2], [], [], 0)[0], [], "both polls held")
            # Polling again through the same name (a restarted client) ends
            # that name's older wait only.
            holders[2].sendall(line(device.poll_data(names[0], wait_ms=20000)))
            self.assertEqual(select.select(holders[:2], [], [], 5)[0], [holders[0]])
            envelope = seal(self.alice, self.bob)
            self.assertEqual(push(self.relay.port, envelope)["type"], "envelopeReceptionConfirmation")
            for holder in holders[1:]:
                holder.settimeout(10)
                answer = json.loads(holder.makefile("rb").readline())
                self.assertEqual(ids(answer), [envelope["messageId"]])
        finally:
            for holder in holders:
                holder.close()

    def test_held_polls_beyond_their_cap_are_answered_at_once(self):
        self.relay.close()
        self.relay = Relay(args=["--max-held-polls", "1"])
        self.origin = "%s:%d" % (HOST, self.relay.port)
        first = Device(Identity())
        holder = socket.create_connection((HOST, self.relay.port))
        try:
            holder.sendall(line(first.poll_data(self.origin, wait_ms=20000)))
            time.sleep(0.3)
            started = time.monotonic()
            answer = ask(self.relay.port, "pollEnvelopesV2", Device(Identity()).poll_data(self.origin, wait_ms=20000))
            self.assertEqual(ids(answer), [])
            self.assertLess(time.monotonic() - started, 10)
            # A push still finds room while polls are held.
            self.assertEqual(push(self.relay.port, seal(self.alice, first.identity))["type"],
                             "envelopeReceptionConfirmation")
        finally:
            holder.close()

    def test_a_full_relay_makes_way_in_the_busiest_network_before_ending_held_polls(self):
        self.relay.close()
        self.relay = Relay(ports=1, args=["--max-connections", "8", "--max-connections-per-peer", "8"])
        self.origin = "%s:%d" % (HOST, self.relay.port)
        waiting = [Device(Identity()) for _ in range(2)]
        holders = [socket.create_connection((HOST, self.relay.port)) for _ in waiting]
        tricklers = []
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.3):
                for sock in tricklers:
                    try:
                        sock.sendall(b" " * 400)  # fast enough to keep its slot, never a line
                    except OSError:
                        pass

        keeper = threading.Thread(target=trickle)
        try:
            for holder, device in zip(holders, waiting):
                holder.sendall(line(device.poll_data(self.origin, wait_ms=20000)))
            tricklers.extend(open_from("127.0.9.%d" % (10 + i), self.relay.port) for i in range(6))
            for sock in tricklers:
                sock.sendall(b"{")
            keeper.start()
            time.sleep(0.5)
            # Full: the newcomers are let in at the cost of the network holding six connections,
            # not of the two polls held for this one.
            for _ in range(3):
                self.assertEqual(ask(self.relay.port, "balanceQuery", {"address": Identity().address})["type"],
                                 "balanceResponse")
            self.assertEqual(select.select(holders, [], [], 0)[0], [], "both polls still held")
            evicted = "Evicted: its network holds the most connections"
            self.assertIn(evicted, self.relay.log_once_it_holds(evicted))
            envelope = seal(self.alice, waiting[0].identity)
            self.assertEqual(push(self.relay.port, envelope)["type"], "envelopeReceptionConfirmation")
            holders[0].settimeout(10)
            self.assertEqual(ids(json.loads(holders[0].recv(65536))), [envelope["messageId"]])
        finally:
            stop.set()
            if keeper.is_alive():
                keeper.join()
            for sock in holders + tricklers:
                sock.close()

    def test_every_device_receives_everything_until_it_acknowledges(self):
        laptop, desktop = Device(self.bob), Device(self.bob)
        sent = [seal(self.alice, self.bob) for _ in range(3)]
        for envelope in sent:
            push(self.relay.port, envelope)
        names = [e["messageId"] for e in sent]
        first = ask(self.relay.port, "pollEnvelopesV2", laptop.poll_data(self.origin))
        self.assertEqual(ids(first), names)
        self.assertEqual(ids(ask(self.relay.port, "pollEnvelopesV2", desktop.poll_data(self.origin))), names)
        kept = envelopes(first)
        self.assertEqual(ids(ask(self.relay.port, "pollEnvelopesV2", laptop.poll_data(self.origin, ack=kept))), [])
        self.assertEqual(ids(ask(self.relay.port, "pollEnvelopesV2", desktop.poll_data(self.origin))), names)
        self.assertEqual(ids(ask(self.relay.port, "pollEnvelopesV2", desktop.poll_data(self.origin, ack=kept))), [])

    def test_a_version_1_poll_is_answered_as_before(self):
        envelope = seal(self.alice, self.bob)
        push(self.relay.port, envelope)
        from relay_harness import poll
        self.assertEqual([e["messageId"] for e in poll(self.relay.port, self.bob)], [envelope["messageId"]])
        self.assertEqual(poll(self.relay.port, self.bob), [], "read to the end: removed as before")

    def test_a_line_followed_by_a_nul_byte_is_refused(self):
        raw = line(Device(self.bob).poll_data(self.origin))[:-1] + b"\x00garbage\n"
        answer = send(self.relay.port, raw)
        self.assertEqual(answer["type"], "error")


class ReplayTest(unittest.TestCase):
    """Recorded polls and acknowledgements, replayed anywhere, never cost the recipient an envelope."""

    def test_replays_at_the_same_relay_a_sharing_relay_and_after_busy(self):
        alice, bob = Identity(), Identity()
        with Relay(args=["--max-connections", "1", "--max-connections-per-peer", "1"]) as first:
            origin = "%s:%d" % (HOST, first.port)
            device = Device(bob)
            m1, m2, m3 = (seal(alice, bob) for _ in range(3))
            push(first.port, m1)
            recorded_poll = line(device.poll_data(origin))
            self.assertEqual(ids(send(first.port, recorded_poll)), [m1["messageId"]])
            push(first.port, m2)
            recorded_ack = line(device.poll_data(origin, ack=[m1]))
            self.assertEqual(ids(send(first.port, recorded_ack)), [m2["messageId"]])
            push(first.port, m3)

            # Turned away unread while the only connection is taken, then replayed.
            blocker = socket.create_connection((HOST, first.port))
            blocker.sendall(b'{"type":')
            try:
                time.sleep(0.2)
                busy = send(first.port, recorded_poll)
                self.assertEqual(busy["type"], "error")
            finally:
                blocker.close()
            time.sleep(0.2)
            for raw in (recorded_poll, recorded_ack, recorded_ack):
                send(first.port, raw)

            # A second relay on the same database answering to the same name,
            # and one answering to another name.
            with Relay(db=first.db, ports=1, args=["--public-origin", origin]) as sharing:
                for raw in (recorded_poll, recorded_ack):
                    self.assertEqual(send(sharing.port, raw)["type"], "pollEnvelopesV2Response")
            with Relay(db=first.db, ports=1) as elsewhere:
                refused = send(elsewhere.port, recorded_poll)
                self.assertEqual(refused, {"type": "error", "data": {"message": "Poll is signed for another relay"}})

            self.assertEqual(ids(ask(first.port, "pollEnvelopesV2", device.poll_data(origin))),
                             [m2["messageId"], m3["messageId"]])


if __name__ == "__main__":
    unittest.main()
