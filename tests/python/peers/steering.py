"""The steering loop of the interop peers: the test writes one JSON command
per line on standard input ({"do": name, ...arguments}) and reads one JSON
report per command on standard output ({"event": name, ...results}); "exit"
ends the loop."""
import json
import sys


def report(event, **values):
    print(json.dumps({"event": event, **values}), flush=True)


def serve(endpoint):
    """Reports "ready", then calls endpoint.<do>(**arguments) for each command."""
    report("ready")
    for line in sys.stdin:
        command = json.loads(line)
        what = command.pop("do")
        if what == "exit":
            break
        report(what, **getattr(endpoint, what)(**command))
