"""Round trips and throughput between two Python processes on loopback:
kaldrin beside the plain-socket floor (bench/udp_floor.c) and the Cyclone
DDS Python binding, all in the same run.

    scripts/netns-run python3 bench/python_exchange.py [--cyclone-python PATH] [--quick] [--passes N] [--sustained]

kaldrin must be importable by this interpreter; the Cyclone binding is run
with the interpreter given by --cyclone-python (a virtual environment with
`pip install cyclonedds`; CYCLONEDDS_URI should name a loopback-only
configuration, such as the interop peers' cyclonedds-loopback.xml). Every
exchange is RELIABLE both ways; throughput is counted at the receiver.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# --- roles, run as `python python_exchange.py --role ROLE IMPL ARGS-JSON` ----------------------


def kaldrin_api():
    import kaldrin

    class Api:
        def __init__(self, domain):
            self.p = kaldrin.DomainParticipantFactory.instance().create_participant(domain)
            self.pub, self.sub = self.p.create_publisher(), self.p.create_subscriber()

        def writer(self, topic, kind, size=0, keep_all=False):
            qos = kaldrin.DataWriterQos()
            if keep_all:
                qos.set_history("KeepAll", 1)
                qos.set_resource_limits(-1, -1, -1)
            if kind == "shape":
                return self.pub.create_shape_writer_with_qos(self.p.create_shape_topic(topic), qos)
            return self.pub.create_bytes_writer_with_qos(self.p.create_bytes_topic(topic), qos)

        def reader(self, topic, kind, size=0, keep_all=False):
            qos = kaldrin.DataReaderQos()
            qos.set_reliability("Reliable", 0.1)
            if keep_all:
                qos.set_history("KeepAll", 1)
            if kind == "shape":
                return self.sub.create_shape_reader_with_qos(self.p.create_shape_topic(topic), qos)
            return self.sub.create_bytes_reader_with_qos(self.p.create_bytes_topic(topic), qos)

        @staticmethod
        def sample(kind, size, i=0):
            return kaldrin.Shape("BLUE", i, 2 * i, 30) if kind == "shape" else b"x" * size

        @staticmethod
        def write(w, s):
            # A KEEP_ALL writer whose reader is behind waits for it up to
            # max_blocking_time, then fails the write: write it again.
            while True:
                try:
                    w.write(s)
                    return
                except TimeoutError:
                    pass

        @staticmethod
        def wait_matched(w, r):
            if w is not None:
                w.wait_for_matched_subscription(1, 20)
            if r is not None:
                r.wait_for_matched_publication(1, 20)

        @staticmethod
        def take(r, timeout):
            try:
                r.wait_for_data(timeout)
            except TimeoutError:
                return []
            return r.take()

        @staticmethod
        def size_of(s):
            return len(s)

    return Api


def cyclone_api():
    from dataclasses import dataclass

    import threading

    from cyclonedds.core import InstanceState, Listener, Policy, Qos, ReadCondition, SampleState, ViewState, WaitSet
    from cyclonedds.domain import DomainParticipant
    from cyclonedds.idl import IdlStruct
    from cyclonedds.idl.annotations import key
    from cyclonedds.idl.types import array, int32, uint8
    from cyclonedds.pub import DataWriter
    from cyclonedds.sub import DataReader
    from cyclonedds.topic import Topic
    from cyclonedds.util import duration

    # The fastest form of an opaque payload in this binding: a fixed-size
    # octet array, written from and taken as bytes (a sequence<octet> is
    # taken as a list of ints, and a field typed `bytes` has no XTypes type
    # object here). One type per size.
    blobs = {}

    def blob(size):
        if size not in blobs:
            @dataclass
            class Blob(IdlStruct, typename=f"Blob{size}"):
                value: array[uint8, size]

            blobs[size] = Blob
        return blobs[size]

    @dataclass
    class ShapeType(IdlStruct, typename="ShapeType"):
        color: str
        key("color")
        x: int32
        y: int32
        shapesize: int32


    class Api:
        def __init__(self, domain):
            self.p = DomainParticipant(domain)
            self.topics = {}

        def topic(self, name, kind, size):
            if name not in self.topics:
                self.topics[name] = Topic(self.p, name, ShapeType if kind == "shape" else blob(size))
            return self.topics[name]

        @staticmethod
        def qos(keep_all):
            history = Policy.History.KeepAll if keep_all else Policy.History.KeepLast(1)
            return Qos(Policy.Reliability.Reliable(duration(seconds=1)), history)

        @staticmethod
        def matched_listener():
            event = threading.Event()

            def matched(_entity, status):
                if status.current_count > 0:
                    event.set()

            return event, Listener(on_publication_matched=matched, on_subscription_matched=matched)

        def writer(self, topic, kind, size=0, keep_all=False):
            event, listener = self.matched_listener()
            w = DataWriter(self.p, self.topic(topic, kind, size), self.qos(keep_all), listener=listener)
            w._bench_matched = event
            return w

        def reader(self, topic, kind, size=0, keep_all=False):
            event, listener = self.matched_listener()
            r = DataReader(self.p, self.topic(topic, kind, size), self.qos(keep_all), listener=listener)
            r._bench_matched = event
            ws = WaitSet(self.p)
            ws.attach(ReadCondition(r, SampleState.Any | ViewState.Any | InstanceState.Any))
            r._bench_waitset = ws
            return r

        @staticmethod
        def sample(kind, size, i=0):
            return ShapeType("BLUE", i, 2 * i, 30) if kind == "shape" else blob(size)(b"x" * size)

        @staticmethod
        def write(w, s):
            w.write(s)

        @staticmethod
        def wait_matched(w, r):
            for e in (w, r):
                if e is not None and not e._bench_matched.wait(20):
                    raise TimeoutError("no match")

        @staticmethod
        def take(r, timeout):
            if r._bench_waitset.wait(duration(microseconds=int(timeout * 1e6))) == 0:
                return []
            return r.take(N=4096)

        @staticmethod
        def size_of(s):
            return len(s.value)

    return Api


def role_echo(api, domain, kind, size, seconds):
    """Takes from "ping" and writes each sample back on "pong"."""
    a = api(domain)
    r, w = a.reader("ping", kind, size), a.writer("pong", kind, size)
    api.wait_matched(w, r)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in api.take(r, 0.5):
            api.write(w, s)


def role_ping(api, domain, kind, size, rounds):
    a = api(domain)
    w, r = a.writer("ping", kind, size), a.reader("pong", kind, size)
    api.wait_matched(w, r)
    sample = api.sample(kind, size)
    times = []
    for i in range(-500, rounds):
        t0 = time.perf_counter()
        api.write(w, sample)
        got = []
        while not got:
            got = api.take(r, 1.0)
        if i >= 0:
            times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    print(json.dumps({"p50": times[len(times) // 2], "p99": times[len(times) * 99 // 100]}), flush=True)


def role_source(api, domain, size, seconds, pace=None):
    """Writes samples of `size` bytes for `seconds`: as fast as it can, or
    `pace` samples per second."""
    a = api(domain)
    w = a.writer("flow", "bytes", size, keep_all=True)
    api.wait_matched(w, None)
    sample = api.sample("bytes", size)
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.monotonic()
    end, n = t0 + seconds, 0
    while time.monotonic() < end:
        for _ in range(64):
            api.write(w, sample)
        n += 64
        if pace:
            ahead = t0 + n / pace - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    print(json.dumps({"written": n}), flush=True)
    sys.stdin.readline()


def role_sink(api, domain, size):
    """Counts what arrives, from the first sample to the last one before a
    pause of a second."""
    a = api(domain)
    r = a.reader("flow", "bytes", size, keep_all=True)
    api.wait_matched(None, r)
    print("ready", flush=True)
    first = []
    while not first:
        first = api.take(r, 5.0)
    t0 = t_last = time.perf_counter()
    count, nbytes = 0, 0
    while time.perf_counter() - t_last < 1.0:
        got = api.take(r, 0.2)
        if got:
            t_last = time.perf_counter()
            count += len(got)
            nbytes += sum(api.size_of(s) for s in got)
    dt = t_last - t0
    print(json.dumps({"received": count + len(first), "samples_per_s": count / dt, "bytes_per_s": nbytes / dt}),
          flush=True)


def run_role(argv):
    role, impl, args = argv[0], argv[1], json.loads(argv[2])
    api = kaldrin_api() if impl == "kaldrin" else cyclone_api()
    {"echo": role_echo, "ping": role_ping, "source": role_source, "sink": role_sink}[role](api, **args)


# --- the driver ---------------------------------------------------------------------------------


class Child:
    def __init__(self, python, role, impl, env, **args):
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--role", role, impl, json.dumps(args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def line(self, timeout=60):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("child silent")
        return self.proc.stdout.readline().strip()

    def send(self, word=""):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Bench:
    def __init__(self, impl, python, env):
        self.impl, self.python, self.env = impl, python, env
        self.first = self.domain = {"kaldrin": 60, "cyclone": 80}[impl]

    def next_domain(self):
        self.domain = self.first + (self.domain - self.first + 1) % 20
        return self.domain

    def rtt(self, kind, size, rounds):
        d = self.next_domain()
        echo = Child(self.python, "echo", self.impl, self.env, domain=d, kind=kind, size=size, seconds=120)
        ping = Child(self.python, "ping", self.impl, self.env, domain=d, kind=kind, size=size, rounds=rounds)
        try:
            echo.line()
            return json.loads(ping.line(timeout=180))
        finally:
            ping.stop()
            echo.stop()

    def rate(self, size, seconds, pace=None):
        d = self.next_domain()
        sink = Child(self.python, "sink", self.impl, self.env, domain=d, size=size)
        source = Child(self.python, "source", self.impl, self.env, domain=d, size=size, seconds=seconds, pace=pace)
        try:
            source.line()
            sink.line()
            source.send()
            written = json.loads(source.line(timeout=seconds + 30))["written"]
            got = json.loads(sink.line(timeout=60))
            got["written"] = written
            return got
        finally:
            source.stop()
            sink.stop()


def floor(binary, quick, rtt_only=False):
    out = {}
    r = subprocess.run([binary, "rtt", "64", "2000" if quick else "20000"], capture_output=True, text=True).stdout
    _, p50, p99 = r.split()
    out["rtt_bytes64"] = {"p50": float(p50), "p99": float(p99)}
    for size in () if rtt_only else (64, 1024, 65536):
        r = subprocess.run([binary, "rate", str(size), "1" if quick else "3"], capture_output=True, text=True).stdout
        _, sps, bps = r.split()
        out[f"rate_{size}"] = {"samples_per_s": float(sps), "bytes_per_s": float(bps)}
    return out


def sustained(b, size, seconds, unpaced):
    """The highest paced rate (samples/s) that the reader got whole, halving
    from what the unpaced writer wrote, then stepping back up by a quarter."""
    pace = unpaced["written"] / seconds
    best = None
    for _ in range(8):
        got = b.rate(size, seconds, pace=pace)
        whole = got["received"] >= 0.999 * got["written"]
        if whole:
            best = dict(got, pace=pace)
            pace *= 1.25
            if pace * 0.8 >= unpaced["written"] / seconds:
                break
        elif best:
            break
        else:
            pace /= 2
    return best


def measure(b, quick, with_sustained, rtt_only=False):
    rounds = 1000 if quick else 5_000
    seconds = 1 if quick else 3
    out = {"rtt_bytes64": b.rtt("bytes", 64, rounds), "rtt_shape": b.rtt("shape", 0, rounds)}
    for size in () if rtt_only else (64, 1024, 65536):
        out[f"rate_{size}"] = b.rate(size, seconds)
        if with_sustained:
            out[f"sustained_{size}"] = sustained(b, size, seconds, out[f"rate_{size}"]) or {}
    return out


def median_of(passes):
    """Each figure as the median of its passes (the machine may be shared)."""
    out = {}
    for key in passes[0]:
        out[key] = {}
        for field in passes[0][key]:
            values = [p[key][field] for p in passes if field in p.get(key, {})]
            out[key][field] = statistics.median(values)
    return out


def show(results):
    impls = list(results)
    rows = [("round trip, 64 B bytes, p50 (µs)", "rtt_bytes64", "p50", 1),
            ("round trip, 64 B bytes, p99 (µs)", "rtt_bytes64", "p99", 1),
            ("round trip, shape, p50 (µs)", "rtt_shape", "p50", 1),
            ("round trip, shape, p99 (µs)", "rtt_shape", "p99", 1),
            ("64 B samples/s", "rate_64", "samples_per_s", 1),
            ("1 KiB samples/s", "rate_1024", "samples_per_s", 1),
            ("64 KiB samples/s", "rate_65536", "samples_per_s", 1),
            ("64 KiB MB/s", "rate_65536", "bytes_per_s", 1e-6),
            ("whole at 64 B samples/s", "sustained_64", "samples_per_s", 1),
            ("whole at 1 KiB samples/s", "sustained_1024", "samples_per_s", 1),
            ("whole at 64 KiB MB/s", "sustained_65536", "bytes_per_s", 1e-6)]
    for size in (64, 1024, 65536):  # what the reader got of what was written
        for i in impls:
            r = results[i].get(f"rate_{size}", {})
            if "written" in r:
                r["delivered_percent"] = 100 * r["received"] / max(1, r["written"])
    rows[8:8] = [(f"{label} delivered (%)", f"rate_{size}", "delivered_percent", 1)
                 for label, size in (("64 B", 64), ("1 KiB", 1024), ("64 KiB", 65536))]
    print(f"{'':36}" + "".join(f"{i:>16}" for i in impls))
    for label, key, field, scale in rows:
        cells = []
        for i in impls:
            v = results[i].get(key, {}).get(field)
            cells.append(f"{v * scale:16.1f}" if v is not None else f"{'-':>16}")
        print(f"{label:36}" + "".join(cells))
    k, c, f = results.get("kaldrin"), results.get("cyclone-python"), results.get("udp floor")
    print()
    if k and c:
        print(f"round trip p50 kaldrin / Cyclone Python: {k['rtt_bytes64']['p50'] / c['rtt_bytes64']['p50']:.3f} "
              f"(goal <= 0.25); shape {k['rtt_shape']['p50'] / c['rtt_shape']['p50']:.3f}")
        print(f"1 KiB throughput kaldrin / Cyclone Python: "
              f"{k['rate_1024']['samples_per_s'] / c['rate_1024']['samples_per_s']:.2f} (goal >= 3)")
        print(f"64 KiB throughput kaldrin / Cyclone Python: "
              f"{k['rate_65536']['bytes_per_s'] / c['rate_65536']['bytes_per_s']:.2f} (goal >= 1)")
    if k and f:
        print(f"round trip p50 kaldrin / UDP floor: {k['rtt_bytes64']['p50'] / f['rtt_bytes64']['p50']:.2f} "
              f"(goal <= 5)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        return run_role(sys.argv[2:])
    ap = argparse.ArgumentParser()
    ap.add_argument("--cyclone-python", help="interpreter with the cyclonedds package")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", choices=["kaldrin", "cyclone", "floor"], action="append")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--sustained", action="store_true",
                    help="also find the paced rate each reader gets whole (its writer does not wait for it)")
    ap.add_argument("--rtt-only", action="store_true", help="round trips only")
    ap.add_argument("--passes", type=int, default=3,
                    help="interleaved passes over every implementation; each figure is their median")
    args = ap.parse_args()
    only = set(args.only or ["kaldrin", "cyclone", "floor"])
    runs = {}
    if "floor" in only:
        tmp = tempfile.mkdtemp()
        binary = os.path.join(tmp, "udp_floor")
        subprocess.run([shutil.which("cc") or "cc", "-O2", "-o", binary, os.path.join(HERE, "udp_floor.c")], check=True)
        runs["udp floor"] = lambda first: floor(binary, args.quick, args.rtt_only)
    if "kaldrin" in only:
        kb = Bench("kaldrin", sys.executable, dict(os.environ))
        runs["kaldrin"] = lambda first: measure(kb, args.quick, args.sustained and first, args.rtt_only)
    if "cyclone" in only and args.cyclone_python:
        env = dict(os.environ)
        env.setdefault("CYCLONEDDS_URI", "file://" + os.path.join(HERE, "..", "..", "shared", "interop", "config",
                                                                  "cyclonedds-loopback.xml"))
        cb = Bench("cyclone", args.cyclone_python, env)
        runs["cyclone-python"] = lambda first: measure(cb, args.quick, args.sustained and first, args.rtt_only)
    passes = {name: [] for name in runs}
    for i in range(args.passes):
        for name, run in runs.items():
            passes[name].append(run(i == 0))
    results = {name: median_of(p) for name, p in passes.items()}
    for name, p in passes.items():  # the paced search ran in the first pass only
        for key, value in p[0].items():
            if key.startswith("sustained_"):
                results[name][key] = value
    show(results)
    rtt = {name: [q["rtt_bytes64"]["p50"] for q in p] for name, p in passes.items()}
    print("round trip p50 of each pass (µs): " + "; ".join(f"{n} {', '.join(f'{v:.1f}' for v in vs)}"
                                                           for n, vs in rtt.items()))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"median": results, "passes": passes}, f, indent=1)


if __name__ == "__main__":
    main()
