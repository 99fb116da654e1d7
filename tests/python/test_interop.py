"""Interoperability with two independent DDS implementations: Cyclone DDS and
Fast DDS, through their ShapeType programs `cyc_shape` and `fd_shape`
(../shared/interop, built here by its build.sh; a peer that cannot be built
fails every case). Each case runs in both directions for each peer: a
kaldrin shape writer to the peer's `sub`, and the peer's `pub` to a kaldrin
shape reader (tests/python/peers/interop_shape.py).

Every case is a scenario on a domain of its own, with fresh processes; the
scenarios selected for a run start together when the first test asks for its
result and run side by side; each test then checks what its scenario saw.

Discovery stays on loopback: the peers' built-in setting is unicast SPDP to
127.0.0.1 (well-known ports of participant indices 0 to 29), so kaldrin is
given the same initial peer; the multicast cases use the peers' multicast
configurations instead. Each side's data representation is chosen so that
the pair agrees: Cyclone reads both XCDR1 and XCDR2 but its writers offer
XCDR1 first and match only readers that accept it; Fast DDS 2.9 announces no
representation and reads and writes only XCDR1.
"""
import concurrent.futures
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from live import ROOT, Peer

HERE = os.path.dirname(os.path.abspath(__file__))
KALDRIN_SHAPE = os.path.join(HERE, "peers", "interop_shape.py")
INTEROP_DIR = os.environ.get("KALDRIN_INTEROP_DIR") or os.path.join(ROOT, "..", "shared", "interop")
PEERS = ("cyclone", "fastdds")
PROGRAM = {"cyclone": "cyc_shape", "fastdds": "fd_shape"}
CONFIG = {"cyclone": ("CYCLONEDDS_URI", "file://{}/config/cyclonedds-loopback-multicast.xml"),
          "fastdds": ("FASTRTPS_DEFAULT_PROFILES_FILE", "{}/config/fastdds-loopback-multicast.xml")}

# The representations a kaldrin endpoint offers (writer) or accepts (reader)
# facing each peer.
AGREED = {("writer", "cyclone"): "XCDR2", ("writer", "fastdds"): "XCDR1",
          ("reader", "cyclone"): "XCDR1,XCDR2", ("reader", "fastdds"): "XCDR1"}

JOIN = 0.3  # seconds: three HEARTBEAT periods of a kaldrin writer
# Bytes of colour in the large shapes: fragmented on the way. Cyclone DDS
# only: the ShapeType support generated for Fast DDS holds at most 255
# characters of colour, and fd_shape aborts on a longer one (its writer
# cannot serialize it, its reader cannot take it in).
BIG = 60_000


@pytest.fixture(scope="session")
def interop_out(tmp_path_factory):
    """The folder of the two peer programs: the one the test command built
    (KALDRIN_INTEROP_OUT), else built here with the interop folder's
    build.sh."""
    given = os.environ.get("KALDRIN_INTEROP_OUT")
    if given and all(os.access(os.path.join(given, PROGRAM[p]), os.X_OK) for p in PEERS):
        return given
    out = os.path.join(ROOT, "build", "interop")
    build = os.path.join(INTEROP_DIR, "build.sh")
    try:
        done = subprocess.run([build, out], capture_output=True, text=True, timeout=900)
    except OSError as e:
        pytest.fail(f"cannot run {build}: {e}")
    if done.returncode != 0:
        pytest.fail(f"{build} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout.strip().splitlines()[-1]


# --- processes of one scenario ---------------------------------------------------------------------


class Program:
    """A run of a peer's ShapeType program; its output goes to files."""

    def __init__(self, scene, peer, role, args, env=None):
        self.name = f"{PROGRAM[peer]}-{role}-{len(scene.programs)}"
        self.out_path = scene.tmp / f"{self.name}.out"
        self.err_path = scene.tmp / f"{self.name}.err"
        argv = [os.path.join(scene.out, PROGRAM[peer]), role, "-d", str(scene.domain), "-v", *map(str, args)]
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env=peer_env(env))

    def err(self):
        return self.err_path.read_text(errors="replace")

    def lines(self):
        return self.out_path.read_text(errors="replace").splitlines()

    def wait_err(self, text, timeout=15, count=1):
        """Waits until its standard error holds `text` `count` times."""
        deadline = time.monotonic() + timeout
        while self.err().count(text) < count:
            if time.monotonic() >= deadline or self.proc.poll() is not None and self.err().count(text) < count:
                raise AssertionError(f"{self.name}: no {text!r} within {timeout} s; stderr:\n{self.err()}")
            time.sleep(0.02)

    def wait_matched(self, writers=1):
        """Waits until the peer's reader matched `writers` writers, then a few
        HEARTBEAT periods more: a Cyclone DDS reader joins a writer at the
        first HEARTBEAT it takes in and gives up, unasked, every change up to
        it, so a first sample whose DATA was lost before that is never
        repaired (kaldrin writers send HEARTBEATs from the match on, every
        100 ms)."""
        self.wait_err(f"{writers} writer(s) matched")
        time.sleep(JOIN)

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"{self.name} did not end within {timeout} s; stderr:\n{self.err()}") from None

    def result(self, timeout=30):
        """(exit status, output lines) once it ended."""
        return self.wait(timeout), self.lines()

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait()


def peer_env(extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CYCLONEDDS_URI", "FASTRTPS_DEFAULT_PROFILES_FILE") and not k.startswith("KALDRIN_")}
    env.update(extra or {})
    return env


class Kaldrin(Peer):
    """The kaldrin side, steered by JSON commands."""

    def do(self, what, **args):
        self.send(json.dumps({"do": what, **args}))
        return self.expect(what, timeout=args.get("timeout", 15) + 30)


class Scene:
    def __init__(self, out, domain, tmp):
        self.out, self.domain, self.tmp = out, domain, tmp
        self.programs, self.kaldrins = [], []

    def program(self, peer, role, *args, env=None):
        p = Program(self, peer, role, args, env)
        self.programs.append(p)
        return p

    def kaldrin(self, role, peer=None, repr_=None, multicast=False, **kwargs):
        """A kaldrin endpoint offering or accepting the representations agreed
        with `peer` (or `repr_`), discovering its peers on loopback."""
        env = dict(os.environ, KALDRIN_DATA_REPR_OFFER=repr_ or AGREED[(role, peer)])
        if not multicast:
            env["KALDRIN_PEERS"] = "127.0.0.1"
        k = Kaldrin([sys.executable, "-u", KALDRIN_SHAPE, role, str(self.domain), json.dumps(kwargs)], env=env,
                    name=f"kaldrin-{role}")
        self.kaldrins.append(k)
        k.expect("ready")
        return k

    def close(self):
        for p in self.programs:
            p.kill()
        for k in self.kaldrins:
            k.kill()


# --- a packet watcher, to see that large samples travel in fragments ---------------------------------


SOL_PACKET, PACKET_IGNORE_OUTGOING, SO_RCVBUFFORCE = 263, 23, 33  # <linux/socket.h>, <linux/if_packet.h>, <asm/socket.h>


class FragmentWatch:
    """Counts, per vendor id, the RTPS DATA and DATA_FRAG submessages on lo
    whose bytes hold `marker`."""

    DATA, DATA_FRAG = 0x15, 0x16

    def __init__(self, marker):
        self.marker = marker.encode()
        self.seen = {}
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # Every datagram on lo reaches this socket twice (sent and received),
        # large ones near 64 KB each: a default-sized buffer drops whole bursts
        # while other cases run beside this one.
        try:
            self.sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        except OSError:
            pass
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 25)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 25)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.1)
        # Sent through lo by close(): every frame queued before it is counted.
        self.end = b"end of watch " + secrets.token_hex(8).encode()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                frame, addr = self.sock.recvfrom(1 << 17)
            except socket.timeout:
                continue
            if addr[2] == socket.PACKET_OUTGOING or len(frame) < 14 + 20 + 8 + 20:
                continue
            if frame.endswith(self.end):
                return
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            message = ip[(ip[0] & 15) * 4 + 8:]
            if message[:4] != b"RTPS" or self.marker not in message:
                continue
            vendor = message[6:8].hex()
            for kind in self._submessages(message):
                key = (vendor, kind)
                self.seen[key] = self.seen.get(key, 0) + 1

    def _submessages(self, message):
        at = 20
        while at + 4 <= len(message):
            kind, flags = message[at], message[at + 1]
            length = struct.unpack_from("<H" if flags & 1 else ">H", message, at + 2)[0]
            end = len(message) if length == 0 else at + 4 + length
            if kind in (self.DATA, self.DATA_FRAG) and self.marker in message[at:end]:
                yield "DATA" if kind == self.DATA else "DATA_FRAG"
            if length == 0:
                return
            at = end

    def close(self):
        """What was counted, once the frames queued so far are read (on a busy
        lo the watch lags behind)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            udp.sendto(self.end, udp.getsockname())
            self.thread.join(timeout=30)
        self.stop.set()
        self.thread.join()
        self.sock.close()
        return self.seen


# --- scenarios -------------------------------------------------------------------------------------

SCENARIOS = {}
# Domains 100 and up, away from the other live tests (tests/python/test_live.py
# stays below 100); below 214, whose well-known ports would reach the
# ephemeral port range of the test namespace (scripts/netns-run).
_next_domain = iter(range(100, 214))


def scenario(*peers):
    """Registers one scenario per peer, each on a domain of its own."""

    def register(fn):
        for peer in peers:
            SCENARIOS[f"{fn.__name__}[{peer}]"] = (fn, peer, next(_next_domain))
        return fn

    return register


@pytest.fixture(scope="session")
def interop(request, interop_out, tmp_path_factory):
    wanted = [item.name[len("test_"):] for item in request.session.items
              if item.module.__name__ == __name__ and item.name[len("test_"):] in SCENARIOS]
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(wanted)))
    futures = {}
    for name in wanted:
        fn, peer, domain = SCENARIOS[name]
        futures[name] = pool.submit(run_scenario, fn, peer, Scene(interop_out, domain, tmp_path_factory.mktemp(
            name.replace("[", "-").replace("]", ""))))
    yield futures
    pool.shutdown(wait=True)


def run_scenario(fn, peer, scene):
    try:
        return fn(scene, peer)
    finally:
        scene.close()


def outcome(interop, request):
    return interop[request.node.name[len("test_"):]].result(timeout=200)


def parse(lines):
    """The peer's printed samples as [color, x, y, size]; lifecycle lines as
    [STATE, color]."""
    out = []
    for line in lines:
        parts = line.split(" ")
        if parts[0] in ("DISPOSED", "UNREGISTERED"):
            out.append(parts)
        else:
            out.append([parts[0], *map(int, parts[1:])])
    return out


def interleaved(colors, count):
    """`count` samples of each colour, colour by colour in turn; x counts up."""
    return [[c, i, 10 * k, 30] for i in range(count) for k, c in enumerate(colors)]


COLORS = ["RED", "GREEN", "BLUE"]


@scenario(*PEERS)
def reliable_instances_to_peer(scene, peer):
    sub = scene.program(peer, "sub", "-n", 15, "-T", 20)
    writer = scene.kaldrin("writer", peer)
    writer.do("match")
    sub.wait_matched()
    writer.do("write", shapes=interleaved(COLORS, 5))
    return sub.result()


@scenario(*PEERS)
def reliable_instances_from_peer(scene, peer):
    reader = scene.kaldrin("reader", peer)
    pubs = [scene.program(peer, "pub", "-c", c, "-x", 0, "-i", "-y", 10 * k, "-n", 5, "-l", 2)
            for k, c in enumerate(COLORS)]
    got = reader.do("collect", count=15, quiet=0.5)
    return got["samples"], [p.wait() for p in pubs]


@scenario(*PEERS)
def best_effort_to_peer(scene, peer):
    sub = scene.program(peer, "sub", "-r", "best-effort", "-n", 10, "-T", 20)
    writer = scene.kaldrin("writer", peer, reliable=False)
    writer.do("match")
    sub.wait_matched()
    writer.do("write", shapes=[["BLUE", i, 2 * i, 30] for i in range(10)])
    return sub.result()


@scenario(*PEERS)
def best_effort_from_peer(scene, peer):
    reader = scene.kaldrin("reader", peer, reliable=False)
    pub = scene.program(peer, "pub", "-r", "best-effort", "-n", 10, "-i", "-W", 500, "-l", 1)
    got = reader.do("collect", count=10, quiet=0.3)
    return got["samples"], pub.wait()


@scenario(*PEERS)
def lifecycle_to_peer(scene, peer):
    sub = scene.program(peer, "sub", "-k", "lifecycle", "-n", 5, "-T", 20)
    writer = scene.kaldrin("writer", peer)
    unregistering = scene.kaldrin("writer", peer, autodispose=False)
    writer.do("match")
    unregistering.do("match")
    sub.wait_matched(2)
    writer.do("write", shapes=[["BLUE", 1, 1, 30], ["RED", 2, 2, 30]])
    unregistering.do("write", shapes=[["GREEN", 3, 3, 30]])
    time.sleep(0.3)
    writer.do("dispose", color="BLUE")
    unregistering.do("unregister", color="GREEN")
    return sub.result()


@scenario(*PEERS)
def lifecycle_from_peer(scene, peer):
    reader = scene.kaldrin("reader", peer, probe=True)
    # Two readers in the kaldrin participant; each peer writer waits for both.
    kept = {"BLUE": "dispose", "RED": "unregister", "GREEN": None}
    pubs = []
    for k, (color, change) in enumerate(kept.items()):
        args = ["-c", color, "-x", 0, "-i", "-y", k, "-n", 3, "-m", 2, "-l", 60]
        pubs.append(scene.program(peer, "pub", *args, *(["-k", change] if change else [])))
    got = reader.do("collect", count=9, quiet=0.5)
    for p in pubs:
        p.wait_err("wrote", count=3)
    time.sleep(1.0)  # the dispose and the unregistration follow the last write
    probed = reader.do("probe", write=[[c, 100, 100, 30] for c in kept])
    return got["samples"], probed["passed"]


@scenario("cyclone")
def large_to_peer(scene, peer):
    marker = secrets.token_hex(8)
    color = (marker * (BIG // len(marker) + 1))[:BIG]
    watch = FragmentWatch(marker)
    try:
        sub = scene.program(peer, "sub", "-n", 2, "-T", 20)
        writer = scene.kaldrin("writer", peer)
        writer.do("match")
        sub.wait_matched()
        writer.do("write", shapes=[[color, 1, 2, 3], [color, 4, 5, 6]])
        status, lines = sub.result()
    finally:
        seen = watch.close()
    return color, status, lines, seen


@scenario("cyclone")
def large_from_peer(scene, peer):
    marker = secrets.token_hex(8)
    color = (marker * (BIG // len(marker) + 1))[:BIG]
    watch = FragmentWatch(marker)
    try:
        reader = scene.kaldrin("reader", peer)
        pub = scene.program(peer, "pub", "-c", color, "-x", 1, "-i", "-n", 2, "-l", 1)
        got = reader.do("collect", count=2, quiet=0.3)
        status = pub.wait()
    finally:
        seen = watch.close()
    return color, got["samples"], status, seen


# Cyclone DDS on loopback with a socket receive buffer far smaller than one
# large shape: most fragments of every burst are dropped and must be asked for.
SMALL_BUFFER_CYCLONE = """<CycloneDDS xmlns="https://cdds.io/config"><Domain Id="any">
<General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General>
<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>30</MaxAutoParticipantIndex>
<Peers><Peer address="127.0.0.1"/></Peers></Discovery>
<Internal><SocketReceiveBufferSize min="default" max="4kB"/></Internal>
</Domain></CycloneDDS>"""
LOSSY_COUNT = 5


@scenario("cyclone")
def large_to_peer_that_drops_fragments(scene, peer):
    marker = secrets.token_hex(8)
    color = (marker * (BIG // len(marker) + 1))[:BIG]
    config = scene.tmp / "cyclone-small-buffer.xml"
    config.write_text(SMALL_BUFFER_CYCLONE)
    watch = FragmentWatch(marker)
    # Besides what the small buffer overflows, every ninth fragment of these
    # samples is lost on its way in, so some are lost however fast the peer
    # reads (inside the private network namespace the test command runs in).
    drop = ["INPUT", "-p", "udp", "-m", "string", "--algo", "bm", "--string", marker,
            "-m", "statistic", "--mode", "nth", "--every", "9", "--packet", "4", "-j", "DROP"]
    dropping = os.environ.get("KALDRIN_IN_NETNS") == "1" and shutil.which("iptables") is not None
    if dropping:
        subprocess.run(["iptables", "-A", *drop], check=True)
    try:
        sub = scene.program(peer, "sub", "-n", LOSSY_COUNT, "-T", 30, env={"CYCLONEDDS_URI": f"file://{config}"})
        writer = scene.kaldrin("writer", peer)
        writer.do("match")
        sub.wait_matched()
        writer.do("write", shapes=[[color, i, 2, 3] for i in range(LOSSY_COUNT)], interval=0)
        status, lines = sub.result(timeout=40)
    finally:
        if dropping:
            subprocess.run(["iptables", "-D", *drop], check=False)
        seen = watch.close()
    return color, status, lines, seen


@scenario(*PEERS)
def transient_local_to_late_peer(scene, peer):
    writer = scene.kaldrin("writer", peer, durability="TransientLocal")
    writer.do("write", shapes=[["BLUE", i, i, 30] for i in range(5)])
    sub = scene.program(peer, "sub", "-D", "transient-local", "-n", 5, "-T", 20)
    return sub.result()


@scenario(*PEERS)
def transient_local_from_peer_to_late_reader(scene, peer):
    pub = scene.program(peer, "pub", "-D", "transient-local", "-m", 0, "-n", 5, "-i", "-l", 60)
    pub.wait_err("wrote", count=5)
    reader = scene.kaldrin("reader", peer, durability="TransientLocal")
    return reader.do("collect", count=5, quiet=0.5)["samples"]


@scenario(*PEERS)
def peer_reader_leaves(scene, peer):
    sub = scene.program(peer, "sub", "-n", 1, "-T", 20)
    writer = scene.kaldrin("writer", peer)
    up = writer.do("watch", until=1)
    sub.wait_matched()
    writer.do("write", shapes=[["BLUE", 1, 2, 3]])
    status, lines = sub.result()
    down = writer.do("watch", until=0)
    return up, status, lines, down


@scenario(*PEERS)
def peer_writer_leaves(scene, peer):
    reader = scene.kaldrin("reader", peer)
    pub = scene.program(peer, "pub", "-n", 1, "-l", 1)
    up = reader.do("watch", until=1)
    got = reader.do("collect", count=1)
    status = pub.wait()
    down = reader.do("watch", until=0)
    return up, got["samples"], status, down


@scenario(*PEERS)
def killed_peer_is_forgotten_after_its_lease(scene, peer):
    # The kaldrin writer and the peer's reader meet on one topic, the peer's
    # writer and the kaldrin reader on another.
    sub = scene.program(peer, "sub", "-n", 1000, "-T", 90)
    pub = scene.program(peer, "pub", "-t", "Circle", "-n", 1, "-l", 90)
    writer = scene.kaldrin("writer", peer)
    reader = scene.kaldrin("reader", peer, topic="Circle")
    up = writer.do("watch", until=1), reader.do("watch", until=1)
    sub.wait_matched()
    pub.wait_err("wrote")
    sub.kill()
    pub.kill()
    killed = time.monotonic()
    down = writer.do("watch", until=0, timeout=45), reader.do("watch", until=0, timeout=45)
    return up, down, time.monotonic() - killed


@scenario(*PEERS)
def multicast_discovery(scene, peer):
    var, path = CONFIG[peer]
    env = {var: path.format(scene.out)}
    sub = scene.program(peer, "sub", "-N", "-n", 3, "-T", 20, env=env)
    writer = scene.kaldrin("writer", peer, multicast=True)
    reader = scene.kaldrin("reader", peer, multicast=True, topic="Circle")
    writer.do("match")
    sub.wait_matched()
    writer.do("write", shapes=[["RED", i, i, 30] for i in range(3)])
    pub = scene.program(peer, "pub", "-N", "-t", "Circle", "-n", 3, "-i", "-l", 1, env=env)
    got = reader.do("collect", count=3, quiet=0.3)
    return sub.result(), got["samples"], pub.wait()


# Cyclone DDS alone: its readers refuse a writer offering nothing they
# accept, and its writers a reader accepting nothing they offer. Fast DDS 2.9
# refuses neither (its reader matches a writer offering XCDR2 alone and then
# aborts on the first sample), and kaldrin's matching never refuses a pair
# for its representations; facing Fast DDS, only the configured choice
# (XCDR1) makes a pair work.
@scenario("cyclone")
def representations_that_cannot_agree(scene, peer):
    # A writer offering only XCDR1 to a reader accepting only XCDR2, both ways.
    sub = scene.program(peer, "sub", "-X", 2, "-n", 1, "-T", 5)
    writer = scene.kaldrin("writer", repr_="XCDR1")
    writer.do("match")
    time.sleep(1.0)
    writer.do("write", shapes=[["BLUE", 1, 1, 30]])
    reader = scene.kaldrin("reader", repr_="XCDR2", topic="Circle")
    pub = scene.program(peer, "pub", "-t", "Circle", "-n", 1, "-T", 5)
    got = reader.do("collect", count=1, timeout=6)
    return sub.result(), got["samples"], pub.result()


# --- checks ----------------------------------------------------------------------------------------


def by_color(samples):
    out = {}
    for s in samples:
        out.setdefault(s[0], []).append(s)
    return out


@pytest.mark.parametrize("peer", PEERS)
def test_reliable_instances_to_peer(interop, request, peer):
    status, lines = outcome(interop, request)
    assert status == 0
    assert by_color(parse(lines)) == by_color(interleaved(COLORS, 5)), "every sample of each instance, in order"


@pytest.mark.parametrize("peer", PEERS)
def test_reliable_instances_from_peer(interop, request, peer):
    samples, statuses = outcome(interop, request)
    assert statuses == [0, 0, 0]
    expected = {c: [[c, i, 10 * k, 30] for i in range(5)] for k, c in enumerate(COLORS)}
    assert by_color(samples) == expected, "every sample of each instance, in order"


@pytest.mark.parametrize("peer", PEERS)
def test_best_effort_to_peer(interop, request, peer):
    status, lines = outcome(interop, request)
    assert status == 0
    assert parse(lines) == [["BLUE", i, 2 * i, 30] for i in range(10)]


@pytest.mark.parametrize("peer", PEERS)
def test_best_effort_from_peer(interop, request, peer):
    samples, status = outcome(interop, request)
    assert status == 0
    assert samples == [["BLUE", 10 + i, 20, 30] for i in range(10)]


@pytest.mark.parametrize("peer", PEERS)
def test_lifecycle_to_peer(interop, request, peer):
    status, lines = outcome(interop, request)
    assert status == 0
    got = parse(lines)
    assert sorted(got) == sorted([["BLUE", 1, 1, 30], ["RED", 2, 2, 30], ["GREEN", 3, 3, 30],
                                  ["DISPOSED", "BLUE"], ["UNREGISTERED", "GREEN"]])
    assert got.index(["DISPOSED", "BLUE"]) > got.index(["BLUE", 1, 1, 30])
    assert got.index(["UNREGISTERED", "GREEN"]) > got.index(["GREEN", 3, 3, 30])


@pytest.mark.parametrize("peer", PEERS)
def test_lifecycle_from_peer(interop, request, peer):
    samples, passed = outcome(interop, request)
    expected = {c: [[c, i, k, 30] for i in range(3)] for k, c in enumerate(["BLUE", "RED", "GREEN"])}
    assert by_color(samples) == expected, "the lifecycle changes carry no sample"
    assert sorted(passed) == [["BLUE", 100, 100, 30], ["RED", 100, 100, 30]], (
        "the disposed (BLUE) and unregistered (RED) instances were purged, so their colour passes the "
        "time-based filter again; the live one (GREEN) is still filtered")


@pytest.mark.parametrize("peer", ["cyclone"])
def test_large_to_peer(interop, request, peer):
    color, status, lines, seen = outcome(interop, request)
    assert status == 0
    assert lines == [f"{color} 1 2 3", f"{color} 4 5 6"]
    assert seen.get(("01f0", "DATA_FRAG"), 0) >= 2 and ("01f0", "DATA") not in seen, seen


@pytest.mark.parametrize("peer", ["cyclone"])
def test_large_from_peer(interop, request, peer):
    color, samples, status, seen = outcome(interop, request)
    assert status == 0
    assert samples == [[color, 1, 20, 30], [color, 2, 20, 30]]
    assert seen.get(("0110", "DATA_FRAG"), 0) >= 2 and ("0110", "DATA") not in seen, seen


@pytest.mark.parametrize("peer", ["cyclone"])
def test_large_to_peer_that_drops_fragments(interop, request, peer):
    color, status, lines, seen = outcome(interop, request)
    assert status == 0
    assert lines == [f"{color} {i} 2 3" for i in range(LOSSY_COUNT)], "every sample, whole and in order"
    sent_once = LOSSY_COUNT * -(-BIG // 1344)  # fragments of 1344 bytes
    assert seen.get(("01f0", "DATA_FRAG"), 0) > sent_once, ("the fragments the peer dropped were sent again", seen)


@pytest.mark.parametrize("peer", PEERS)
def test_transient_local_to_late_peer(interop, request, peer):
    status, lines = outcome(interop, request)
    assert status == 0
    assert parse(lines) == [["BLUE", i, i, 30] for i in range(5)], "what the writer kept, in order"


@pytest.mark.parametrize("peer", PEERS)
def test_transient_local_from_peer_to_late_reader(interop, request, peer):
    samples = outcome(interop, request)
    assert samples == [["BLUE", 10 + i, 20, 30] for i in range(5)], "what the writer kept, in order"


@pytest.mark.parametrize("peer", PEERS)
def test_peer_reader_leaves(interop, request, peer):
    up, status, lines, down = outcome(interop, request)
    assert up["current"] == 1
    assert (status, lines) == (0, ["BLUE 1 2 3"])
    assert down["current"] == 0, "the peer deleted its reader when it ended"
    assert down["calls"][-1] == [1, 0, 0, -1], "(total, total change, current, current change)"


@pytest.mark.parametrize("peer", PEERS)
def test_peer_writer_leaves(interop, request, peer):
    up, samples, status, down = outcome(interop, request)
    assert up["current"] == 1
    assert (samples, status) == ([["BLUE", 10, 20, 30]], 0)
    assert down["current"] == 0, "the peer deleted its writer when it ended"
    assert down["calls"][-1] == [1, 0, 0, -1]


LEASE = {"cyclone": 10, "fastdds": 20}  # the peers' participant lease durations, in seconds


@pytest.mark.parametrize("peer", PEERS)
def test_killed_peer_is_forgotten_after_its_lease(interop, request, peer):
    (w_up, r_up), (w_down, r_down), seconds = outcome(interop, request)
    assert w_up["current"] == 1 and r_up["current"] == 1
    assert w_down["current"] == 0 and r_down["current"] == 0, "both unmatched when the lease passed"
    assert w_down["calls"][-1] == [1, 0, 0, -1] and r_down["calls"][-1] == [1, 0, 0, -1]
    assert seconds < LEASE[peer] + 5, seconds


@pytest.mark.parametrize("peer", PEERS)
def test_multicast_discovery(interop, request, peer):
    (status, lines), samples, pub_status = outcome(interop, request)
    assert status == 0 and parse(lines) == [["RED", i, i, 30] for i in range(3)]
    assert pub_status == 0 and samples == [["BLUE", 10 + i, 20, 30] for i in range(3)]


@pytest.mark.parametrize("peer", ["cyclone"])
def test_representations_that_cannot_agree(interop, request, peer):
    (sub_status, lines), samples, (pub_status, _) = outcome(interop, request)
    assert (sub_status, lines) == (2, []), "the peer's XCDR2 reader did not match the XCDR1 writer"
    assert pub_status == 2 and samples == [], "the peer's XCDR1 writer did not match the XCDR2 reader"
