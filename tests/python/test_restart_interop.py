"""A Cyclone DDS reader killed and started again on the same ports is
matched and served by a kaldrin writer that still keeps the killed one (its
lease has not ended): what the writer keeps sending the killed reader names
that reader's participant, and the new one skips it. The harness is that of
test_interop.py; the scenario runs on a domain of its own."""
import time

from test_interop import Scene, interop_out, parse  # noqa: F401 (interop_out is a fixture)


def test_cyclone_reader_restarted_on_the_same_ports_is_served(interop_out, tmp_path):  # noqa: F811
    scene = Scene(interop_out, 88, tmp_path)
    try:
        # kaldrin takes participant index 0, the first Cyclone reader index
        # 1, and its replacement index 1 again once the kill freed it.
        writer = scene.kaldrin("writer", "cyclone")
        first = scene.program("cyclone", "sub", "-n", 1000, "-T", 90)
        writer.do("match")
        first.wait_matched()
        time.sleep(1)  # the first reader acknowledged every record it was sent
        first.kill()  # no disposal: the writer keeps it until its lease ends
        second = scene.program("cyclone", "sub", "-n", 3, "-T", 30)
        second.wait_matched()
        shapes = [["RED", i, i, 30] for i in range(3)]
        writer.do("write", shapes=shapes)
        status, lines = second.result(timeout=40)
        assert status == 0 and parse(lines) == shapes
    finally:
        scene.close()
