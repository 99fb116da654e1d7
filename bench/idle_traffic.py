"""What quiet participants cost: loopback packets per second and CPU of N
idle participants, each its own process, beside the Cyclone DDS Python
binding in the same run; and what forged SPDP announcements draw to a
locator that never answers.

    scripts/netns-run python3 bench/idle_traffic.py [--cyclone-python PATH] [--sizes 2,10,20]
        [--seconds 10] [--forged-seconds 40] [--only idle|forged] [--json FILE]

Run it inside scripts/netns-run: the loopback counters of the private
namespace then count these participants' packets and nothing else.

Idle: N processes, each one participant with one RELIABLE Square writer
that wrote one sample and one RELIABLE Square reader; once every writer
matched N readers and every reader N writers, the participants are left
alone for a settling time, then the loopback packets
(/proc/self/net/dev) and the processes' CPU time
(user + system, /proc/<pid>/stat) are measured over --seconds.

Forged: one idle participant (as above, N = 1) is sent 100 SPDP
announcements, once each, of participants that do not exist: random GUID
prefixes, a 100 s lease, metatraffic and default unicast locators naming a
UDP port on 127.0.0.1 that this script binds and never answers, with and
without the TypeLookup built-in endpoints. What arrives at that port is
counted over --forged-seconds. Each announcement goes to the SPDP multicast
group and port of the domain and to the participant's unicast discovery port
(participant index 0); Cyclone DDS on loopback listens on the latter only.

kaldrin must be importable by this interpreter; the Cyclone binding is run
with the interpreter given by --cyclone-python (default: this one, when it
can import cyclonedds). CYCLONEDDS_URI defaults to the interop peers'
loopback configuration, as for bench/python_exchange.py. Domains 120 to 139.
"""
import argparse
import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
FORGED_COUNT = 100

# --- the participant process: `python idle_traffic.py --role IMPL DOMAIN N` ------------------------


def kaldrin_idle(domain, n):
    import kaldrin

    p = kaldrin.DomainParticipantFactory.instance().create_participant(domain)
    topic = p.create_shape_topic("Square")
    wq = kaldrin.DataWriterQos()
    wq.set_reliability("Reliable", 0.1)
    rq = kaldrin.DataReaderQos()
    rq.set_reliability("Reliable", 0.1)
    w = p.create_publisher().create_shape_writer_with_qos(topic, wq)
    r = p.create_subscriber().create_shape_reader_with_qos(topic, rq)
    w.write(kaldrin.Shape("BLUE", 1, 2, 30))
    w.wait_for_matched_subscription(n, 60)
    r.wait_for_matched_publication(n, 60)
    return p, w, r


def cyclone_idle(domain, n):
    from dataclasses import dataclass

    from cyclonedds.core import Policy, Qos
    from cyclonedds.domain import DomainParticipant
    from cyclonedds.idl import IdlStruct
    from cyclonedds.idl.annotations import key
    from cyclonedds.idl.types import int32
    from cyclonedds.pub import DataWriter
    from cyclonedds.sub import DataReader
    from cyclonedds.topic import Topic
    from cyclonedds.util import duration

    @dataclass
    class ShapeType(IdlStruct, typename="ShapeType"):
        color: str
        key("color")
        x: int32
        y: int32
        shapesize: int32

    p = DomainParticipant(domain)
    topic = Topic(p, "Square", ShapeType)
    qos = Qos(Policy.Reliability.Reliable(duration(milliseconds=100)))
    w = DataWriter(p, topic, qos)
    r = DataReader(p, topic, qos)
    w.write(ShapeType("BLUE", 1, 2, 30))
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if (w.get_publication_matched_status().current_count >= n
                and r.get_subscription_matched_status().current_count >= n):
            break
        time.sleep(0.05)
    else:
        raise TimeoutError("not matched")
    return p, w, r


def run_role(impl, domain, n):
    keep = (kaldrin_idle if impl == "kaldrin" else cyclone_idle)(domain, n)
    print("ready", flush=True)
    sys.stdin.readline()  # idle until the driver closes our input
    del keep


# --- the driver ---------------------------------------------------------------------------------------


def lo_packets():
    """Packets sent on loopback in this network namespace (/sys may show
    another namespace's devices; /proc/self/net is always our own)."""
    with open("/proc/self/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == "lo":
                return int(counters.split()[9])
    raise RuntimeError("no loopback device")


def cpu_seconds(pid):
    """User + system time of a process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Participants:
    """N participant processes of one implementation on one domain."""

    def __init__(self, impl, python, env, domain, n):
        self.procs = [subprocess.Popen([python, os.path.abspath(__file__), "--role", impl, str(domain), str(n)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
                      for _ in range(n)]

    def wait_ready(self, timeout=90):
        end = time.monotonic() + timeout
        for p in self.procs:
            ready, _, _ = select.select([p.stdout], [], [], max(0.0, end - time.monotonic()))
            if not ready or p.stdout.readline().strip() != "ready":
                raise TimeoutError("a participant did not get matched")

    def cpu(self):
        return sum(cpu_seconds(p.pid) for p in self.procs)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()


def idle(impl, python, env, domain, n, settle, seconds):
    parts = Participants(impl, python, env, domain, n)
    try:
        parts.wait_ready()
        time.sleep(settle)
        pk0, cpu0, t0 = lo_packets(), parts.cpu(), time.monotonic()
        time.sleep(seconds)
        pk1, cpu1, t1 = lo_packets(), parts.cpu(), time.monotonic()
    finally:
        parts.stop()
    dt = t1 - t0
    return {"packets_per_s": (pk1 - pk0) / dt, "cpu_percent": 100 * (cpu1 - cpu0) / dt}


# Built-in endpoint sets of the forged participants: SPDP, SEDP publications
# and subscriptions, participant messages; and the same with the TypeLookup
# request and reply writers and readers.
ENDPOINTS_PLAIN = 0x00000C3F
ENDPOINTS_WITH_TYPE_LOOKUP = 0x0000FC3F


def parameter(pid, value):
    value += b"\0" * (-len(value) % 4)
    return struct.pack("<HH", pid, len(value)) + value


def udpv4_locator(port):
    return struct.pack("<iI", 1, port) + bytes(12) + socket.inet_aton("127.0.0.1")


def forged_spdp(prefix, endpoint_set, port, lease_seconds=100):
    """One RTPS message with one SPDP DATA announcing participant `prefix`."""
    vendor = b"\x01\x11"
    params = b"".join([
        parameter(0x0015, b"\x02\x05"),                         # PID_PROTOCOL_VERSION
        parameter(0x0016, vendor),                              # PID_VENDORID
        parameter(0x0050, prefix + b"\x00\x00\x01\xc1"),        # PID_PARTICIPANT_GUID
        parameter(0x0058, struct.pack("<I", endpoint_set)),     # PID_BUILTIN_ENDPOINT_SET
        parameter(0x0032, udpv4_locator(port)),                 # PID_METATRAFFIC_UNICAST_LOCATOR
        parameter(0x0031, udpv4_locator(port)),                 # PID_DEFAULT_UNICAST_LOCATOR
        parameter(0x0002, struct.pack("<iI", lease_seconds, 0)),  # PID_PARTICIPANT_LEASE_DURATION
        struct.pack("<HH", 0x0001, 0),                          # PID_SENTINEL
    ])
    payload = b"\x00\x03\x00\x00" + params  # PL_CDR_LE
    body = struct.pack("<HH", 0, 16) + b"\x00\x01\x00\xc7" + b"\x00\x01\x00\xc2" + struct.pack("<iI", 0, 1) + payload
    data = struct.pack("<BBH", 0x15, 0x05, len(body)) + body
    return b"RTPS\x02\x05" + vendor + prefix + data


def forged(impl, python, env, domain, endpoint_set, seconds):
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    port = sink.getsockname()[1]
    parts = Participants(impl, python, env, domain, 1)
    try:
        parts.wait_ready()
        time.sleep(1.0)
        while select.select([sink], [], [], 0)[0]:
            sink.recv(65536)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        spdp_port = 7400 + 250 * domain
        rng = random.Random(domain)
        for _ in range(FORGED_COUNT):
            message = forged_spdp(rng.randbytes(12), endpoint_set, port)
            tx.sendto(message, ("239.255.0.1", spdp_port))
            tx.sendto(message, ("127.0.0.1", spdp_port + 10))
        t0 = time.monotonic()
        per_second = [0] * seconds
        while (elapsed := time.monotonic() - t0) < seconds:
            if select.select([sink], [], [], min(0.2, seconds - elapsed))[0]:
                sink.recv(65536)
                second = int(time.monotonic() - t0)
                if second < seconds:
                    per_second[second] += 1
        cpu = parts.cpu()
    finally:
        parts.stop()
        sink.close()
    last = per_second[-10:]
    return {"packets_per_s": sum(per_second) / seconds, "last_10s_per_s": sum(last) / len(last),
            "first_10s_per_s": sum(per_second[:10]) / min(10, seconds), "per_second": per_second, "cpu_s": cpu}


def cyclone_interpreter(given):
    if given:
        return given
    ok = subprocess.run([sys.executable, "-c", "import cyclonedds.domain"], capture_output=True).returncode == 0
    return sys.executable if ok else None


def ratio(a, b):
    return f"{a / b:8.1f}x" if b else f"{'-':>9}"


def show(results):
    idle_rows = results.get("idle", {})
    if idle_rows:
        print(f"{'idle, N participants':24}{'kaldrin pk/s':>14}{'CPU %':>8}{'Cyclone pk/s':>14}{'CPU %':>8}"
              f"{'pk ratio':>10}{'CPU ratio':>10}")
        for n, row in idle_rows.items():
            k, c = row.get("kaldrin", {}), row.get("cyclone", {})
            kp, kc = k.get("packets_per_s"), k.get("cpu_percent")
            cp, cc = c.get("packets_per_s"), c.get("cpu_percent")
            cells = [f"{v:14.1f}" if v is not None else f"{'-':>14}" for v in (kp,)]
            cells += [f"{kc:8.2f}" if kc is not None else f"{'-':>8}"]
            cells += [f"{cp:14.1f}" if cp is not None else f"{'-':>14}"]
            cells += [f"{cc:8.2f}" if cc is not None else f"{'-':>8}"]
            cells += [ratio(kp, cp) if kp is not None and cp is not None else f"{'-':>9}",
                      ratio(kc, cc) if kc is not None and cc is not None else f"{'-':>9}"]
            print(f"{'N = ' + str(n):24}" + "".join(cells))
    forged_rows = results.get("forged", {})
    if forged_rows:
        print()
        print(f"{FORGED_COUNT} forged participants{'':4}{'kaldrin pk/s':>14}{'last 10 s':>10}"
              f"{'Cyclone pk/s':>14}{'last 10 s':>10}{'ratio':>10}")
        for name, row in forged_rows.items():
            k, c = row.get("kaldrin", {}), row.get("cyclone", {})
            kp, cp = k.get("packets_per_s"), c.get("packets_per_s")
            print(f"{name:24}"
                  + (f"{kp:14.1f}{k['last_10s_per_s']:10.1f}" if kp is not None else f"{'-':>14}{'-':>10}")
                  + (f"{cp:14.1f}{c['last_10s_per_s']:10.1f}" if cp is not None else f"{'-':>14}{'-':>10}")
                  + (ratio(kp, cp) if kp is not None and cp is not None else f"{'-':>9}"))
    print()
    print("goals: idle N = 20 packets/s at most 3x Cyclone's, CPU of the same order; forged at most 3x Cyclone's")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        return run_role(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--cyclone-python", help="interpreter with the cyclonedds package (default: this one)")
    ap.add_argument("--sizes", default="2,10,20", help="participant counts of the idle runs")
    ap.add_argument("--seconds", type=float, default=10.0, help="measuring time of an idle run")
    ap.add_argument("--settle", type=float, default=3.0, help="wait after the last match before measuring")
    ap.add_argument("--forged-seconds", type=int, default=40, help="counting time of a forged run")
    ap.add_argument("--only", choices=["idle", "forged", "kaldrin", "cyclone"], action="append")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    only = set(args.only or [])
    impls = {"kaldrin": sys.executable}
    if "kaldrin" not in only or "cyclone" in only:
        cyclone = cyclone_interpreter(args.cyclone_python)
        if cyclone:
            impls["cyclone"] = cyclone
        else:
            print("no interpreter with cyclonedds: kaldrin alone", file=sys.stderr)
    if "cyclone" in only and "kaldrin" not in only:
        impls.pop("kaldrin")
    envs = {"kaldrin": {k: v for k, v in os.environ.items() if k != "CYCLONEDDS_URI"},
            "cyclone": {k: v for k, v in os.environ.items() if not k.startswith("KALDRIN_")}}
    envs["cyclone"].setdefault("CYCLONEDDS_URI", "file://" + os.path.normpath(
        os.path.join(HERE, "..", "..", "shared", "interop", "config", "cyclonedds-loopback.xml")))
    first_domain = {"kaldrin": 120, "cyclone": 130}
    results = {"idle": {}, "forged": {}}
    if "forged" not in only or "idle" in only:
        for i, n in enumerate(int(s) for s in args.sizes.split(",")):
            for impl, python in impls.items():
                row = results["idle"].setdefault(n, {})
                row[impl] = idle(impl, python, envs[impl], first_domain[impl] + i, n, args.settle, args.seconds)
                print(f"idle N={n} {impl}: {row[impl]}", file=sys.stderr, flush=True)
    if "idle" not in only or "forged" in only:
        for j, (name, endpoints) in enumerate((("without TypeLookup", ENDPOINTS_PLAIN),
                                              ("with TypeLookup", ENDPOINTS_WITH_TYPE_LOOKUP))):
            for impl, python in impls.items():
                row = results["forged"].setdefault(name, {})
                row[impl] = forged(impl, python, envs[impl], first_domain[impl] + 5 + j, endpoints,
                                   args.forged_seconds)
                print(f"forged {name} {impl}: {row[impl]['packets_per_s']:.1f} packets/s, per second "
                      f"{row[impl]['per_second']}", file=sys.stderr, flush=True)
    show(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
