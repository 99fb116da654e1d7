"""The steering loop of the interop peers: the test writes one JSON command
per line on standard input ({"do": name, ...arguments}) and reads one JSON
report per command on standard output ({"event": name, ...results}); "exit"
ends the loop. The live peers also report with `report` and wait for plain
words with `expect`."""
import json
import sys
import time


def report(event, **values):
    print(json.dumps({"event": event, **values}), flush=True)


def expect(word):
    """Reads one line of standard input; it must be `word`."""
    line = sys.stdin.readline()
    if line.strip() != word:
        raise SystemExit(f"expected {word!r} on standard input, got {line!r}")


def serve(endpoint):
    """Reports "ready", then calls endpoint.<do>(**arguments) for each command."""
    report("ready")
    for line in sys.stdin:
        command = json.loads(line)
        what = command.pop("do")
        if what == "exit":
            break
        report(what, **getattr(endpoint, what)(**command))


def settling(received, count, timeout, quiet):
    """Yields the time left, again and again, until `received` holds `count`
    items (and then for `quiet` seconds more, to see what else comes) or
    `timeout` passed."""
    deadline = time.monotonic() + timeout
    settle = None
    while True:
        now = time.monotonic()
        if len(received) >= count and settle is None:
            settle = now + quiet
        end = deadline if settle is None else min(deadline, settle)
        if now >= end:
            return
        yield end - now
