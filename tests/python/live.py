"""Child processes for the live tests: each peer is a fresh Python process
(tests/python/peers/peer.py) or a helper program, steered through standard
input and reporting JSON lines on standard output. Every wait is bounded."""
import json
import os
import queue
import subprocess
import sys
import threading

PEER_SCRIPT = os.path.join(os.path.dirname(__file__), "peers", "peer.py")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def helper_path(name):
    """A helper program built with the C++ tests (kaldrin_helper_<name>)."""
    base = os.environ.get("KALDRIN_TEST_HELPER_DIR") or os.path.join(ROOT, "build", "plain")
    return os.path.join(base, f"kaldrin_helper_{name}")


def scenario_registry():
    """A test file's scenarios by function name, and the decorator that
    registers one: `@scenario(domain=N)`."""
    registered = {}

    def scenario(domain):
        def register(fn):
            registered[fn.__name__] = (fn, domain)
            return fn

        return register

    return registered, scenario


def selected_scenarios(request, module_name, registered):
    """The registered scenarios whose tests (test_<name>) this session runs."""
    names = (item.originalname[len("test_"):] for item in request.session.items
             if item.module.__name__ == module_name)
    return [name for name in names if name in registered]


class Peer:
    def __init__(self, argv, env=None, name=None):
        self.name = name or argv[0]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @classmethod
    def python(cls, role, domain, env=None, **kwargs):
        argv = [sys.executable, "-u", PEER_SCRIPT, role, str(domain), json.dumps(kwargs)]
        return cls(argv, env=env, name=role)

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def expect(self, event, timeout=20):
        """The next report, which must be `event`; its fields as a dict."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"{self.name}: no {event!r} within {timeout} s; stderr:\n" + self.err()) from None
        if line == event:  # a helper's plain-text report
            return {}
        try:
            report = json.loads(line)
        except ValueError:
            raise AssertionError(f"{self.name}: {line!r} instead of {event!r}; stderr:\n" + self.err()) from None
        if report.get("event") != event:
            raise AssertionError(f"{self.name}: {report} instead of {event!r}; stderr:\n" + self.err())
        return report

    def send(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=20):
        """The exit status once the process ended."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"{self.name} did not end within {timeout} s; stderr:\n" + self.err()) from None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def err(self):
        return "\n".join(self.stderr)


class Peers:
    """Peers of one scenario; all are killed when the scenario ends."""

    def __init__(self):
        self.all = []

    def python(self, role, domain, env=None, **kwargs):
        peer = Peer.python(role, domain, env=env, **kwargs)
        self.all.append(peer)
        return peer

    def program(self, argv, name=None):
        peer = Peer(argv, name=name)
        self.all.append(peer)
        return peer

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for peer in self.all:
            peer.kill()
