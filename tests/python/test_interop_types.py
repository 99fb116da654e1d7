"""Type safety with Cyclone DDS (its Python binding, tests/python/peers/
cyclone_types_peer.py) through the type information both announce in
discovery: a Cyclone endpoint of a "ShapeType" with an extra long member
is refused by kaldrin's ShapeType endpoints, and refuses them, so no sample
is decoded as the wrong type; the exact ShapeType matches both ways and
exchanges samples.

A type kaldrin does not know (the shapes demos' `@key string<128> color`) is
asked from Cyclone over TypeLookup and judged by the assignability rules:
Cyclone's writer of it is read, Cyclone's reader of it is refused by both
sides (an unbounded key does not fit a bounded one). Under another type name
("OtherShape") the same structure matches both ways, as between two Cyclone
participants. A TypeLookup reply that is lost on its way to Cyclone is
repaired, and so is a TypeLookup request of Cyclone's that is lost on its
way to kaldrin, so Cyclone still matches. Under 5 % random loss of every UDP
datagram, a reliable KEEP_ALL exchange matches and delivers every sample,
both ways; under 20 %, a kaldrin writer that waits for the match and then
writes at once counts a kaldrin or Cyclone reader within seconds and
delivers every sample to it, run after run; after an outage of several seconds, what a kaldrin writer wrote
meanwhile reaches a kaldrin or Cyclone reader within about a second. The
losses are the tests' own: packet filter rules in the test's network
namespace (iptables, nftables), removed when the case ends. A Cyclone
participant that kaldrin forgot while it kept kaldrin is asked anew for its
type once found again, and answers.

Each case has a domain of its own (90 to 97, 142 to 145, 163, 164, 166, 168,
169, 171, 175, 176, 177, 191 to 196) and fresh processes; the kaldrin side is the
interop suite's shape endpoint (peers/interop_shape.py).
Discovery stays on loopback (the Cyclone loopback configuration, and
KALDRIN_PEERS for kaldrin). Cyclone's writers send XCDR1, so the kaldrin
reader accepts it; kaldrin's writer offers XCDR2, which Cyclone reads.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from live import ROOT, Peer

pytest.importorskip("cyclonedds", reason="the Cyclone DDS Python binding (pip package cyclonedds) is not installed")

HERE = os.path.dirname(os.path.abspath(__file__))
KALDRIN_SHAPE = os.path.join(HERE, "peers", "interop_shape.py")
CYCLONE_PEER = os.path.join(HERE, "peers", "cyclone_types_peer.py")
INTEROP_DIR = os.environ.get("KALDRIN_INTEROP_DIR") or os.path.join(ROOT, "..", "shared", "interop")
CYCLONE_CONFIG = f"file://{os.path.abspath(INTEROP_DIR)}/config/cyclonedds-loopback.xml"
REPR = {"reader": "XCDR1,XCDR2", "writer": "XCDR2"}
COUNT = 40
# How long an endpoint of another type is watched for a match that must not
# come, once the peer has seen it in discovery.
REFUSED_WINDOW = 3.0
# The lease a Cyclone participant announces (its default), in seconds.
CYCLONE_LEASE = 10


class Steered(Peer):
    def do(self, what, **args):
        self.send(json.dumps({"do": what, **args}))
        return self.expect(what, timeout=args.get("timeout", 15) + 30)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send(json.dumps({"do": "exit"}))
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def start(argv, env, name):
    p = Steered([sys.executable, "-u", *argv], env=env, name=name)
    p.expect("ready")
    return p


def kaldrin(role, domain, **extra_env):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KALDRIN_")}
    env.update(KALDRIN_PEERS="127.0.0.1", KALDRIN_DATA_REPR_OFFER=REPR[role], **extra_env)
    return start([KALDRIN_SHAPE, role, str(domain), json.dumps({"topic": "Square"})], env, f"kaldrin-{role}")


def cyclone(role, domain, kind):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KALDRIN_")}
    env["CYCLONEDDS_URI"] = CYCLONE_CONFIG
    return start([CYCLONE_PEER, role, str(domain), kind, "Square"], env, f"cyclone-{role}-{kind}")


@pytest.fixture
def processes():
    started = []
    yield started
    for p in started:
        p.close()


def shapes(count):
    return [["BLUE", i, 20, 30] for i in range(count)]


# "keyonly" is the same IDL as the binding describes it by default (the key
# member not must-understand), which hashes apart from "exact".
@pytest.mark.parametrize("kind,domain", [("exact", 142), ("keyonly", 163)])
def test_exact_shape_type_from_cyclone_writer_is_read(processes, kind, domain):
    reader = kaldrin("reader", domain)
    processes.append(reader)
    writer = cyclone("writer", domain, kind)
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    writer.do("write", count=COUNT)
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


@pytest.mark.parametrize("kind,domain", [("exact", 143), ("keyonly", 164)])
def test_exact_shape_type_to_cyclone_reader_is_read(processes, kind, domain):
    reader = cyclone("reader", domain, kind)
    processes.append(reader)
    writer = kaldrin("writer", domain)
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    writer.do("write", shapes=shapes(COUNT))
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


def test_extended_shape_type_from_cyclone_writer_is_refused(processes):
    reader = kaldrin("reader", 144)
    processes.append(reader)
    writer = cyclone("writer", 144, "extended")
    processes.append(writer)
    # Cyclone sees the kaldrin reader and refuses it: the types differ.
    seen = writer.do("match", timeout=REFUSED_WINDOW + 5)
    assert seen["seen"] and set(seen["seen"]) == {"ShapeType"}, seen
    assert not seen["matched"]
    # kaldrin refuses the Cyclone writer too.
    assert not reader.do("match", timeout=REFUSED_WINDOW)["matched"]
    writer.do("write", count=COUNT)
    assert reader.do("collect", count=1, timeout=2)["samples"] == []


# A Cyclone reader whose type our ShapeType does not feed, and our writer,
# refuse each other: a type with another member ("extended"), and the shapes
# demos' key string<128> ("bounded"), which our unbounded key does not fit.
@pytest.mark.parametrize("variant,domain", [("extended", 145), ("bounded", 192)])
def test_cyclone_reader_of_a_type_we_do_not_feed_is_refused(processes, variant, domain):
    reader = cyclone("reader", domain, variant)
    processes.append(reader)
    writer = kaldrin("writer", domain)
    processes.append(writer)
    seen = reader.do("match", timeout=REFUSED_WINDOW + 5)
    assert seen["seen"] and set(seen["seen"]) == {"ShapeType"}, seen
    assert not seen["matched"]
    assert not writer.do("match", timeout=REFUSED_WINDOW)["matched"]
    writer.do("write", shapes=shapes(COUNT))
    assert reader.do("collect", count=1, timeout=2)["samples"] == []


# The shapes demos' ShapeType (key string<128>): kaldrin asks Cyclone for it,
# an unbounded key reads every bounded one.
def test_bounded_key_from_cyclone_writer_is_read(processes):
    reader = kaldrin("reader", 191)
    processes.append(reader)
    writer = cyclone("writer", 191, "bounded")
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    writer.do("write", count=10)
    got = reader.do("collect", count=10, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(10)


# The same structure under the type name "OtherShape": matched both ways.
@pytest.mark.parametrize("cyclone_role,domain", [("writer", 193), ("reader", 194)])
def test_same_structure_under_another_type_name(processes, cyclone_role, domain):
    kaldrin_role = "reader" if cyclone_role == "writer" else "writer"
    ours = kaldrin(kaldrin_role, domain)
    processes.append(ours)
    theirs = cyclone(cyclone_role, domain, "renamed")
    processes.append(theirs)
    writer, reader = (theirs, ours) if cyclone_role == "writer" else (ours, theirs)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    if writer is theirs:
        writer.do("write", count=COUNT)
    else:
        writer.do("write", shapes=shapes(COUNT))
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


# --- losses of our own making ----------------------------------------------------------------------
# Rules go into the INPUT chain of the test's private network namespace
# (every datagram between the peers passes it once) and leave with the case.
# A datagram is dropped on its way in, as a network loses it: one dropped on
# its way out fails the sender's send call, and a sender may just send again.


def in_private_network():
    return os.environ.get("KALDRIN_IN_NETNS") == "1"


def packet_filter(tool):
    if not in_private_network():
        pytest.skip("packet filter rules are set only inside the private network namespace (scripts/netns-run)")
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


# A datagram whose RTPS header names the vendor (at byte 6 of the UDP payload,
# byte 34 of an IPv4 packet without options).
def from_vendor(vendor_hex):
    return ["-m", "string", "--algo", "bm", "--hex-string", f"|{vendor_hex}|", "--from", "34", "--to", "36"]


# Only the first datagram that gets this far.
FIRST_ONLY = ["-m", "statistic", "--mode", "nth", "--every", "1000000", "--packet", "0"]


@pytest.fixture
def drop_rules():
    """Adds iptables rules that drop UDP datagrams; each is removed at the
    end. Returns a function that counts the datagrams a rule dropped."""
    packet_filter("iptables")
    added = []

    def add(*matches):
        spec = ["INPUT", "-p", "udp", *matches, "-j", "DROP"]
        subprocess.run(["iptables", "-A", *spec], check=True)
        added.append(spec)
        index = len(added)

        def dropped():
            out = subprocess.run(["iptables", "-n", "-v", "-x", "-L", "INPUT"], check=True, capture_output=True,
                                 text=True).stdout
            rules = [line for line in out.splitlines()[2:] if line.strip()]
            return int(re.split(r"\s+", rules[index - 1].strip())[0])

        return dropped

    yield add
    for spec in reversed(added):
        subprocess.run(["iptables", "-D", *spec], check=False)


LOSS_TABLE = "kaldrin_test_loss"


@pytest.fixture
def udp_loss():
    """Drops `percent` % of all UDP datagrams, at random, until the case ends."""
    packet_filter("nft")

    def start(percent):
        subprocess.run(["nft", "add", "table", "inet", LOSS_TABLE], check=True)
        subprocess.run(["nft", "add", "chain", "inet", LOSS_TABLE, "out",
                        "{ type filter hook input priority 0; }"], check=True)
        subprocess.run(["nft", "add", "rule", "inet", LOSS_TABLE, "out", "meta", "l4proto", "udp", "numgen", "random",
                        "mod", "100", "<", str(percent), "counter", "drop"], check=True)

    yield start
    subprocess.run(["nft", "delete", "table", "inet", LOSS_TABLE], check=False)


def loss_dropped():
    out = subprocess.run(["nft", "list", "table", "inet", LOSS_TABLE], check=True, capture_output=True,
                         text=True).stdout
    return int(re.search(r"counter packets (\d+)", out).group(1))


# One TypeLookup datagram is lost on its way, and repaired; the rule drops
# the first datagram that matches it, and the case checks that one was:
# - reply: Cyclone asks for our ShapeType (it describes the IDL with another
#   hash); kaldrin's first datagram carrying a reply DATA (to the reply reader
#   {00,03,01,c4} from the reply writer {00,03,01,c3}, after the DATA's extra
#   flags and inline-QoS offset) is lost; kaldrin's reply writer repairs it.
# - request: Cyclone's first request (only requests carry the instance name
#   "dds.builtin.TOS.") is lost; kaldrin acknowledges the HEARTBEATs of
#   Cyclone's request writer, so Cyclone sends it again and gets its answer.
LOST_TYPE_LOOKUP_DATAGRAMS = {
    "reply": (195, [*from_vendor("01f0"), "-m", "string", "--algo", "bm", "--hex-string",
                    "|00001000000301c4000301c3|"]),
    "request": (166, [*from_vendor("0110"), "-m", "string", "--algo", "bm", "--string", "dds.builtin.TOS."]),
}


@pytest.mark.parametrize("lost", sorted(LOST_TYPE_LOOKUP_DATAGRAMS))
def test_lost_type_lookup_datagram_is_repaired(processes, drop_rules, lost):
    domain, matches = LOST_TYPE_LOOKUP_DATAGRAMS[lost]
    dropped = drop_rules(*matches, *FIRST_ONLY)
    reader = cyclone("reader", domain, "keyonly")
    processes.append(reader)
    writer = kaldrin("writer", domain)
    processes.append(writer)
    assert reader.do("match", timeout=15)["matched"]
    assert writer.do("match", timeout=15)["matched"]
    writer.do("write", shapes=shapes(COUNT))
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)
    assert dropped() == 1
# The TypeLookup reply writer's entity id, as every DATA and HEARTBEAT of it
# carries it: a datagram with it is dropped while the rule is in place (the
# test runs in its own network namespace; the rule goes when it is done).
REPLY_WRITER_RULE = ["INPUT", "-p", "udp", "-m", "string", "--algo", "bm", "--hex-string", "|000301c3|", "-j", "DROP"]


def liftable(rule):
    """Adds one iptables rule; returns the function that removes it (once)."""
    subprocess.run(["iptables", "-A", *rule], check=True)
    dropping = [True]

    def lift():
        if dropping[0]:
            subprocess.run(["iptables", "-D", *rule], check=True)
            dropping[0] = False

    return lift


@pytest.fixture
def type_lookup_replies_dropped():
    lift = liftable(REPLY_WRITER_RULE)
    try:
        yield lift
    finally:
        lift()


# What Cyclone's TypeLookup reply writer sends, and what it is sent from
# Cyclone (ACKNACKs to kaldrin's): kaldrin's replies pass.
CYCLONE_REPLY_WRITER_RULE = ["INPUT", "-p", "udp", *from_vendor("0110"), "-m", "string", "--algo", "bm",
                           "--hex-string", "|000301c3|", "-j", "DROP"]


@pytest.fixture
def cyclone_replies_dropped():
    packet_filter("iptables")
    lift = liftable(CYCLONE_REPLY_WRITER_RULE)
    try:
        yield lift
    finally:
        lift()


# The first Cyclone writer of the shapes demos' type never gets its replies
# through: kaldrin gives the type up for it (about 5 s) and refuses it. A
# second Cyclone writer of the same type, started later, answers: kaldrin's
# reader, still the same, matches it and reads its samples.
def test_a_type_given_up_for_one_peer_is_asked_of_the_next(processes, type_lookup_replies_dropped):
    reader = kaldrin("reader", 171)
    processes.append(reader)
    silent = cyclone("writer", 171, "bounded")
    processes.append(silent)
    assert not reader.do("match", timeout=8)["matched"]
    type_lookup_replies_dropped()
    # Given up for it: the replies that get through now change nothing.
    assert not reader.do("match", timeout=1)["matched"]
    answering = cyclone("writer", 171, "bounded")
    processes.append(answering)
    assert answering.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    answering.do("write", count=10)
    got = reader.do("collect", count=10, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(10)


# kaldrin forgets a Cyclone participant that does not forget kaldrin: Cyclone
# stands still for longer than its lease (10 s), far less than kaldrin's
# (100 s). Before, kaldrin asked it for its type five times (Cyclone's replies
# were dropped, and kaldrin gave the type up, while Cyclone learnt kaldrin's
# and matched), so Cyclone's TypeLookup request reader holds the numbers of
# five requests from kaldrin. Found again, Cyclone is asked anew; the new
# request is numbered above those, Cyclone takes it and answers, and
# kaldrin's reader matches the writer and reads its samples.
def test_a_cyclone_participant_forgotten_by_kaldrin_alone_is_asked_anew(processes, cyclone_replies_dropped):
    reader = kaldrin("reader", 176)
    processes.append(reader)
    writer = cyclone("writer", 176, "bounded")
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert not reader.do("match", timeout=8)["matched"]
    cyclone_replies_dropped()
    writer.proc.send_signal(signal.SIGSTOP)
    try:
        time.sleep(CYCLONE_LEASE + 3)
    finally:
        writer.proc.send_signal(signal.SIGCONT)
    assert reader.do("match", timeout=20)["matched"]
    writer.do("write", count=10)
    got = reader.do("collect", count=10, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(10)




LOSSY_COUNT = 300


# 5 % of every UDP datagram is lost, discovery and TypeLookup included: a
# reliable KEEP_ALL exchange still matches and delivers every sample, in
# order and once, both ways.
@pytest.mark.parametrize("cyclone_role,domain", [("reader", 168), ("writer", 169)])
def test_reliable_exchange_under_random_loss(processes, udp_loss, cyclone_role, domain):
    udp_loss(5)
    kaldrin_role = "reader" if cyclone_role == "writer" else "writer"
    theirs = cyclone(cyclone_role, domain, "keyonly")
    processes.append(theirs)
    ours = kaldrin(kaldrin_role, domain)
    processes.append(ours)
    writer, reader = (theirs, ours) if cyclone_role == "writer" else (ours, theirs)
    assert reader.do("match", timeout=20)["matched"]
    assert writer.do("match", timeout=20)["matched"]
    if writer is theirs:
        writer.do("write", count=LOSSY_COUNT)
    else:
        writer.do("write", shapes=shapes(LOSSY_COUNT))
    got = reader.do("collect", count=LOSSY_COUNT, timeout=30, quiet=0.3)["samples"]
    assert got == shapes(LOSSY_COUNT)
    assert loss_dropped() > 0


# --- a publisher's usual start under random loss ----------------------------------------------------
# A fifth of every UDP datagram of both processes is lost, discovery and
# TypeLookup included. Each run starts a reliable KEEP_ALL reader and a
# kaldrin writer in fresh processes; the writer waits for the match and then
# writes 10 samples at once, as a publisher does. In every run the writer
# counts the reader within a few seconds (a kaldrin reader within 5 s; a
# Cyclone reader, which first asks for kaldrin's type, within 15 s), and the
# reader takes all 10 samples, in order and once, while the writer is still
# there to repair them. Runs go in a few lanes side by side, each lane on a
# domain of its own (90 to 97).
AFTER_MATCH_RUNS = 40
AFTER_MATCH_CASES = {
    "kaldrin-reader": (90, 5.0),
    "cyclone-reader": (94, 15.0),
}


@pytest.mark.parametrize("case", sorted(AFTER_MATCH_CASES))
def test_samples_written_after_the_match_arrive_under_random_loss(udp_loss, case):
    first_domain, within = AFTER_MATCH_CASES[case]
    udp_loss(20)
    lanes = max(2, min(4, os.cpu_count() or 2))
    sent = shapes(10)

    def run(domain):
        started = []
        try:
            reader = kaldrin("reader", domain) if case == "kaldrin-reader" else cyclone("reader", domain, "keyonly")
            started.append(reader)
            writer = kaldrin("writer", domain)
            started.append(writer)
            matched = writer.do("write_after_match", shapes=sent, timeout=within + 15)
            if not matched["matched"]:
                return {"domain": domain, "matched": False}
            got = reader.do("collect", count=len(sent), timeout=15)["samples"]
            return {"domain": domain, "matched": True, "seconds": round(matched["seconds"], 2), "complete": got == sent,
                    "taken": len(got)}
        finally:
            for p in started:
                p.close()

    results = []

    def lane(domain, count):
        for _ in range(count):
            results.append(run(domain))

    threads = [threading.Thread(target=lane, args=(first_domain + i, len(range(i, AFTER_MATCH_RUNS, lanes))))
               for i in range(lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == AFTER_MATCH_RUNS
    assert loss_dropped() > 0
    unmatched = [r for r in results if not r["matched"]]
    slow = [r for r in results if r["matched"] and r["seconds"] > within]
    short = [r for r in results if r["matched"] and not r["complete"]]
    print(f"{case}: matched after at most {max(r.get('seconds', 0) for r in results)} s")
    assert not unmatched, f"never matched: {unmatched}"
    assert not slow, f"matched after more than {within} s: {slow}"
    assert not short, f"samples lost: {short}"


# --- an outage -------------------------------------------------------------------------------------
# Every UDP datagram is lost for several seconds (shorter than any lease);
# a second into it a reliable KEEP_ALL writer writes 10 samples to a reader
# that has acknowledged its first one; then the way opens. The reader hears the
# writer's next HEARTBEAT soon after, asks for what it missed and has it all
# within about a second: kaldrin to kaldrin after 10 s, kaldrin to a Cyclone
# reader after 6 s (Cyclone's lease is 10 s).
OUTAGE_CASES = {
    "kaldrin-reader": (175, 10.0),
    "cyclone-reader": (177, 6.0),
}
WITHIN_AFTER_OUTAGE = 1.0


@pytest.mark.parametrize("case", sorted(OUTAGE_CASES))
def test_every_sample_arrives_soon_after_an_outage(processes, drop_rules, case):
    domain, outage = OUTAGE_CASES[case]
    reader = kaldrin("reader", domain) if case == "kaldrin-reader" else cyclone("reader", domain, "keyonly")
    processes.append(reader)
    writer = kaldrin("writer", domain)
    processes.append(writer)
    assert reader.do("match", timeout=15)["matched"]
    assert writer.do("match", timeout=15)["matched"]
    sent = shapes(11)
    writer.do("write", shapes=sent[:1])
    assert reader.do("collect", count=1, timeout=10)["samples"] == sent[:1]
    time.sleep(0.5)  # its acknowledgement

    dropped = drop_rules()
    started = time.monotonic()
    time.sleep(1.0)
    writer.do("write", shapes=sent[1:])
    time.sleep(max(0.0, started + outage - time.monotonic()))
    lost = dropped()
    subprocess.run(["iptables", "-D", "INPUT", "-p", "udp", "-j", "DROP"], check=True)
    opened = time.monotonic()
    got = reader.do("collect", count=len(sent), timeout=15)["samples"]
    took = time.monotonic() - opened
    assert lost > 0
    assert got == sent
    print(f"{case}: the last sample came {took:.2f} s after the way opened")
    assert took <= WITHIN_AFTER_OUTAGE, f"the last sample came {took:.2f} s after the way opened"
