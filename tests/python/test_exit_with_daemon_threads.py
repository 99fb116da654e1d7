"""A program may end while daemon threads are inside a kaldrin call: the
interpreter ends those threads when they try to take its lock back, and the
process still exits cleanly (no abort from a native frame that swallows or
cannot pass the thread's unwind)."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

CHILD = os.path.join(os.path.dirname(__file__), "peers", "daemon_at_exit.py")
RUNS = 20

# Kind of call the daemon threads loop on, and the domain of its live
# participant (offline participants bind nothing).
KINDS = {
    "wait_set": 13,
    "wait_for_matched_subscription": 13,
    "wait_for_matched_publication": 13,
    "write": 14,
    "wait_for_data": 15,
    "listener": 16,
}


def run_child(kind, domain):
    """Exit statuses of RUNS children, one after the other (one live
    participant at a time on the kind's domain), with the stderr of the first
    that failed."""
    codes, first_error = [], None
    for _ in range(RUNS):
        proc = subprocess.run([sys.executable, CHILD, kind, str(domain)], capture_output=True, text=True, timeout=60)
        codes.append(proc.returncode)
        if proc.returncode != 0 and first_error is None:
            first_error = proc.stderr[-2000:]
    return codes, first_error


@pytest.fixture(scope="module")
def outcomes():
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(KINDS)) as pool:
        futures = {kind: pool.submit(run_child, kind, domain) for kind, domain in KINDS.items()}
        return {kind: f.result(timeout=300) for kind, f in futures.items()}


@pytest.mark.parametrize("kind", list(KINDS))
def test_interpreter_exits_cleanly_while_daemon_threads_call(outcomes, kind):
    codes, first_error = outcomes[kind]
    assert codes == [0] * RUNS, f"exit statuses {codes}; first failure's stderr:\n{first_error}"
