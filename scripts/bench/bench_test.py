"""Tests of the benchmark's own tools: the delay line, the generated builds of the update mode,
the table of cells and the report's goals.

The delay line is built from scripts/bench/delay_line.c with cc and run against a plain TCP
server on loopback. Its holds are checked as lower bounds only (a download can never arrive
earlier than the line lets it), so a busy machine cannot make them fail.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cells  # noqa: E402  (the modules under test, found beside this file)
import jars  # noqa: E402
import report  # noqa: E402

MIB = 1024 * 1024


class AnswerServer:
    """Answers each line a client sends on a connection with `answer_bytes` bytes, and keeps
    the connection open for the next line, as an HTTP/1.1 host does."""

    def __init__(self, answer_bytes):
        self.answer = bytes(i % 251 for i in range(answer_bytes))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        with connection, connection.makefile("rb") as lines:
            for _ in lines:
                try:
                    connection.sendall(self.answer)
                except OSError:
                    return

    def close(self):
        self.listener.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def receive(connection, count, timeout):
    """Reads up to `count` bytes, stopping early when nothing comes for `timeout` seconds."""
    connection.settimeout(timeout)
    data = b""
    while len(data) < count:
        try:
            piece = connection.recv(count - len(data))
        except socket.timeout:
            break
        if not piece:
            break
        data += piece
    return data


@unittest.skipIf(shutil.which("cc") is None, "no C compiler to build the delay line")
class DelayLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.program = os.path.join(cls.folder, "delay_line")
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", cls.program,
                        os.path.join(HERE, "delay_line.c")], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def start(self, server, *options):
        port = free_port()
        line = subprocess.Popen([self.program, *options, "127.0.0.1", str(port), "127.0.0.1",
                                 str(server.port)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(line.stdout.close)
        self.addCleanup(line.wait)
        self.addCleanup(line.terminate)
        self.assertEqual(line.stdout.readline().strip(), "listening")
        return port

    def test_holds_a_round_trip_for_the_connection_and_one_for_each_request(self):
        server = AnswerServer(1000)
        self.addCleanup(server.close)
        port = self.start(server, "--rtt", "200")
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as connection:
            for _ in range(2):
                connection.sendall(b"again\n")
                self.assertEqual(receive(connection, 1000, 5), server.answer)
        self.assertGreaterEqual(time.monotonic() - started, 3 * 0.2)

    def test_paces_a_connection_across_its_requests(self):
        # nginx's limit_rate lets each request send a second's worth at once; the line does not.
        server = AnswerServer(256 * 1024)
        self.addCleanup(server.close)
        port = self.start(server, "--rate", str(MIB))
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as connection:
            for _ in range(2):
                connection.sendall(b"again\n")
                self.assertEqual(receive(connection, 256 * 1024, 5), server.answer)
        self.assertGreaterEqual(time.monotonic() - started, 0.95 * 512 * 1024 / MIB)

    def test_a_burst_passes_at_once_on_each_new_connection_then_the_pace_holds(self):
        # At 64 KiB/s a 128 KiB answer takes 2 s; a burst of 128 KiB lets the first one of each
        # connection through at once, and the next one on the same connection is paced again.
        server = AnswerServer(128 * 1024)
        self.addCleanup(server.close)
        port = self.start(server, "--rate", str(64 * 1024), "--burst", str(128 * 1024))
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", port)) as connection:
                started = time.monotonic()
                connection.sendall(b"first\n")
                self.assertEqual(receive(connection, 128 * 1024, 5), server.answer)
                self.assertLess(time.monotonic() - started, 1.5)
                started = time.monotonic()
                connection.sendall(b"again\n")
                self.assertEqual(receive(connection, 128 * 1024, 5), server.answer)
                self.assertGreaterEqual(time.monotonic() - started, 0.95 * 2)

    def test_the_nth_connection_past_the_threshold_goes_silent_and_stays_open(self):
        server = AnswerServer(10000)
        self.addCleanup(server.close)
        port = self.start(server, "--silent-after", "1000", "--silent-nth", "2")
        received = []
        connections = [socket.create_connection(("127.0.0.1", port)) for _ in range(3)]
        for connection in connections:
            self.addCleanup(connection.close)
            connection.sendall(b"answer\n")
            received.append(receive(connection, 10000, 1))
        self.assertEqual([len(r) for r in received], [10000, 1000, 10000])
        self.assertEqual(received[1], server.answer[:1000])
        # Still open: the client sees no end, only silence.
        connections[1].setblocking(False)
        with self.assertRaises(BlockingIOError):
            connections[1].recv(1)


def run(mode, tool, seconds, size_mib=16, rate="1m", rtt=0, round_number=1, status=0,
        served=None, rss_mib=13, burst="-", pair="-", new=None):
    return {"round": round_number, "mode": mode, "size_mib": size_mib, "tool": tool,
            "rate": rate, "rtt_ms": rtt, "burst": burst, "pair": pair, "new_bytes": new,
            "wall_ms": seconds * 1000, "status": status,
            "ok": status == 0, "user_ms": 10, "sys_ms": 10, "maxrss_kib": rss_mib * 1024,
            "served_bytes": size_mib * MIB if served is None else served}


def update(seconds, served, pair="edge", rate="1m"):
    """An update of a 16 MiB build whose new bytes are 2 MiB, and a whole download of 10 s."""
    return [run("update", "updater", seconds, pair=pair, rate=rate, served=served, new=2 * MIB),
            run("update", "updater-whole", 10.0, pair=pair, rate=rate, new=2 * MIB)]


def goal(goal_id):
    with open(os.path.join(HERE, "goals.json"), encoding="utf-8") as f:
        return next(g for g in __import__("json").load(f)["goals"] if g["id"] == goal_id)


class ReportTest(unittest.TestCase):
    def test_goals(self):
        two_cells = [run("matrix", "updater", 0.9, rate="1m"), run("matrix", "aria2c", 1.0, rate="1m"),
                     run("matrix", "updater", 2.2, rate="2m"), run("matrix", "aria2c", 2.0, rate="2m")]
        burst_cell = [run("matrix", "updater", 1.0, burst="64k"),
                      run("matrix", "updater", 1.3, burst="64k", round_number=2),
                      run("matrix", "aria2c", 1.2, burst="64k"),
                      run("matrix", "aria2c", 1.0, burst="64k", round_number=2)]
        cases = [
            # (goal, runs, value, met)
            ("matrix-each", two_cells, 1.1, False),
            # The burst cells have a goal of their own: every run against aria2c's best.
            ("matrix-each", two_cells[:2] + burst_cell, 0.9, True),
            ("matrix-burst", two_cells + burst_cell, 1.3, False),
            ("matrix-burst", burst_cell[:1] + burst_cell[2:], 1.0, True),
            ("matrix-geomean", two_cells, (0.9 * 1.1) ** 0.5, False),
            ("matrix-geomean", [run("matrix", "updater", 0.9), run("matrix", "aria2c", 1.0)], 0.9,
             True),
            # Judged on the largest build only; the best of the rounds counts.
            ("loopback-best", [run("loopback", "updater", 2.0, size_mib=64),
                               run("loopback", "curl", 1.0, size_mib=64),
                               run("loopback", "updater", 1.0, size_mib=512),
                               run("loopback", "updater", 0.5, size_mib=512, round_number=2),
                               run("loopback", "curl", 0.5, size_mib=512)], 1.0, True),
            ("loopback-memory-flat", [run("loopback", "updater", 1, size_mib=64, rss_mib=13),
                                      run("loopback", "updater", 1, size_mib=512, rss_mib=15)],
             2.0, False),
            # A failed download misses the goal whatever the bytes.
            ("flaky", [run("flaky", "updater", 1.0), run("flaky", "updater", 1.0, status=1,
                                                         round_number=2)], 1.0, False),
            ("flaky", [run("flaky", "updater", 1.0, served=int(16.5 * MIB))], 16.5 / 16, False),
            # 12 MiB over three live connections at 1 MiB/s takes 4 s.
            ("silent", [run("silent", "updater", 5.0, size_mib=12)], 1.25, True),
            ("silent", [run("silent", "updater", 69.0, size_mib=12)], 69 / 4, False),
            ("matrix-each", [run("loopback", "updater", 1.0)], None, None),
            # An update's bytes against the build, its new bytes, or both; its time against a
            # whole download in the same cell, where the goal names the link.
            ("update-edge-sent", update(2.0, MIB), 1 / 16, True),
            ("update-edge-sent", update(2.0, 3 * MIB), 3 / 16, False),
            ("update-edge-time", update(2.0, MIB) + update(9.0, MIB, rate="8m"), 0.2, True),
            ("update-edge-time", update(9.0, MIB), 0.9, False),
            ("update-release-new", update(5.0, 5 * MIB, pair="release"), 2.5, False),
            ("update-damaged", update(12.0, MIB * 18, pair="damaged"), 1.0, True),
            ("update-damaged", update(12.0, MIB * 18 + 1, pair="damaged"), 1 + 1 / 18 / MIB,
             False),
            ("update-unusable-time", update(10.5, 16 * MIB, pair="other"), 1.05, True),
        ]
        for goal_id, runs, value, met in cases:
            with self.subTest(goal=goal_id, value=value):
                verdict = report.judge(goal(goal_id), report.summarize(runs))
                if value is None:
                    self.assertIsNone(verdict["value"])
                else:
                    self.assertAlmostEqual(verdict["value"], value, places=6)
                self.assertEqual(verdict["met"], met)

    def test_reads_the_raw_lines(self):
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
            f.write("2\tmatrix\t16\taria2c\twall_ms=1234.5 maxrss_kib=19000 user_ms=1.0 "
                    "sys_ms=2.0 status=0 out_bytes=10 served_bytes=16777216 "
                    "asset_connections=4 rate=2m rtt_ms=50\n")
        self.addCleanup(os.unlink, f.name)
        (parsed,) = report.read_runs(f.name)
        self.assertEqual((parsed["round"], parsed["mode"], parsed["size_mib"], parsed["tool"]),
                         (2, "matrix", 16, "aria2c"))
        self.assertEqual(parsed["burst"], "-")
        self.assertEqual((parsed["wall_ms"], parsed["rate"], parsed["rtt_ms"], parsed["ok"]),
                         (1234.5, "2m", 50, True))
        self.assertEqual(report.rate_bytes("2m"), 2 * MIB)


class JarsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.pairs = jars.make(cls.folder, 7, 3, jars.Shape())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def path(self, name):
        return os.path.join(self.folder, f"{name}.jar")

    def test_the_builds_are_jars_as_the_jar_tool_writes_them(self):
        for name in ("old", "new", "release", "level", "other"):
            with self.subTest(build=name), zipfile.ZipFile(self.path(name)) as jar:
                self.assertIsNone(jar.testzip())
                infos = jar.infolist()
                self.assertEqual(infos[0].filename, "META-INF/")
                self.assertEqual(infos[0].extra, b"\xfe\xca\x00\x00")
                deflated = [i for i in infos if i.compress_type == zipfile.ZIP_DEFLATED]
                self.assertTrue(deflated and all(i.flag_bits & 0x08 for i in deflated))
        with zipfile.ZipFile(self.path("damaged")) as jar:
            self.assertIsNotNone(jar.testzip())
        with self.assertRaises(zipfile.BadZipFile):
            zipfile.ZipFile(self.path("notzip"))

    def test_the_same_seed_makes_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as again:
            jars.make(again, 7, 3, jars.Shape())
            for name in ("new", "release", "damaged"):
                with open(self.path(name), "rb") as a, open(os.path.join(again, f"{name}.jar"),
                                                             "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)

    def test_new_bytes_are_all_but_the_reused_entries_data(self):
        def reused(installed, published):
            with zipfile.ZipFile(installed) as a, zipfile.ZipFile(published) as b:
                have = {(i.CRC, i.compress_size) for i in a.infolist() if i.compress_size}
                return sum(i.compress_size for i in b.infolist()
                           if (i.CRC, i.compress_size) in have)
        for pair, (installed, published, _, _) in cells.PAIRS.items():
            with self.subTest(pair=pair):
                figures = self.pairs[pair]
                size = os.path.getsize(self.path(published))
                self.assertEqual(figures["build_bytes"], size)
                if installed in ("notzip", "other"):
                    self.assertEqual((figures["new_bytes"], figures["ranges"]), (size, 1))
                elif installed != "damaged":
                    self.assertEqual(figures["new_bytes"],
                                     size - reused(self.path(installed), self.path(published)))
        # The damaged build's directory is intact: its delta is the edge update's.
        self.assertEqual(self.pairs["damaged"]["new_bytes"], self.pairs["edge"]["new_bytes"])
        self.assertLess(self.pairs["same"]["new_bytes"], self.pairs["edge"]["new_bytes"])
        self.assertLess(self.pairs["edge"]["new_bytes"], self.pairs["release"]["new_bytes"])
        # Every local header is new: a range for each entry that is not next to another.
        self.assertGreater(self.pairs["same"]["ranges"], self.pairs["same"]["entries"] // 2)

    def test_a_shape_is_read_from_words(self):
        self.assertEqual(jars.Shape.parse("classes=10 edge_changed=0.5").classes, 10)
        for text in ("colour=1", "classes=many", "level=-1"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                jars.Shape.parse(text)
        with tempfile.TemporaryDirectory() as plain:
            jars.make(plain, 3, 1, jars.Shape.parse("descriptors=0"))
            with zipfile.ZipFile(os.path.join(plain, "new.jar")) as jar:
                self.assertFalse(any(i.flag_bits & 0x08 for i in jar.infolist()))


class CellsTest(unittest.TestCase):
    def rows(self, *argv):
        return [(c.mode, c.size_mib, c.rate, c.rtt_ms, c.rounds) for c in
                cells.table(cells.parse(list(argv)))]

    def test_the_table_follows_the_presets_and_the_options_after_them(self):
        cases = [
            # (options, rows: mode, MiB, rate, round trip, rounds)
            (["--modes", "capped flaky"], [("capped", 64, "2m", 0, 3), ("flaky", 64, "-", 0, 3)]),
            (["--quick", "--modes", "matrix silent", "--matrix-rtts", "0 150"],
             [("matrix", 8, "4m", 0, 1), ("matrix", 8, "4m", 150, 1),
              ("silent", 12, "1m", 0, 1)]),
            # A preset overrides the options before it, and adds the modes CI keeps working.
            (["--matrix-rounds", "5", "--modes", "flaky", "--quick"],
             [("flaky", 12, "-", 0, 1), ("matrix", 8, "4m", 50, 1), ("silent", 12, "1m", 0, 1),
              ("update", 12, "4m", 50, 1), ("update", 12, "4m", 50, 1)]),
            (["--modes", "update", "--update-pairs", "same other", "--update-rates", "2m",
              "--update-rtts", "0 150", "--update-rounds", "3"],
             [("update", 100, "2m", 0, 3), ("update", 100, "2m", 0, 3),
              ("update", 100, "2m", 150, 3), ("update", 100, "2m", 150, 3)]),
            (["--matrix", "--matrix-rates", "1m 8m", "--matrix-sizes", "16",
              "--matrix-rtts", "50", "--silent-rtt", "150", "--burst-rtts", "0",
              "--burst-rates", "2m", "--burst-size", "24"],
             [("matrix", 16, "1m", 50, 3), ("matrix", 16, "8m", 50, 3),
              ("matrix", 24, "2m", 0, 3), ("matrix", 24, "2m", 0, 3),
              ("silent", 12, "1m", 150, 3)]),
            (["--modes", "loopback", "--sizes", "4 16", "--rtt", "50", "--rounds", "2"],
             [("loopback", 4, "-", 50, 2), ("loopback", 16, "-", 50, 2)]),
        ]
        for argv, rows in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.rows(*argv), rows)

    def test_each_mode_has_its_tools(self):
        table = cells.table(cells.parse(["--modes", "loopback capped flaky silent", "--tools",
                                         "updater curl limit updater-nodigest",
                                         "--also", f"new={sys.executable}"]))
        self.assertEqual({c.mode: c.tools for c in table}, {
            "loopback": ("updater", "curl", "limit", "updater-nodigest", "new"),
            "capped": ("updater", "curl", "new", "updater-nodigest"),
            "flaky": ("updater", "curl", "new"),
            "silent": ("updater", "aria2c", "new"),
        })

    def test_wrong_options_are_refused(self):
        for argv in (["--modes", "loopback fast"], ["--matrix-rates", "2x"], ["--rounds", "0"],
                     ["--capped-size", "8 16"], ["--silent-rtt", "-5"], ["--also", "x=/none"]):
            with self.subTest(argv=argv), self.assertRaises(SystemExit) as exit_status, \
                    open(os.devnull, "w") as quiet, unittest.mock.patch("sys.stderr", quiet):
                cells.parse(argv)
            self.assertEqual(exit_status.exception.code, 2)

    def test_goals_name_only_cells_that_exist(self):
        # Every goal judges some cell of the full runs, or it would never be measured.
        table = cells.table(cells.parse(["--modes", " ".join(cells.MODES)]))
        for goal in cells.load_goals():
            with self.subTest(goal=goal["id"]):
                self.assertTrue(any(cells.selects(goal, cells.fields_of(c.key()))
                                    for c in table))


if __name__ == "__main__":
    unittest.main()
