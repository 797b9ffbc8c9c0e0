"""The benchmark's settings and its table of cells, in one place.

Every setting has one option of scripts/benchmark.sh and one default here; --quick and --matrix
are presets applied where they stand among the options, so that the options after them override
them. From the settings comes the table of cells: each row a mode, a build's size, a rate per
connection, a round trip, the rounds and the tools, and the goals of goals.json that judge it.
The driver (driver.py) runs the table row by row and the report (report.py) groups the runs by
the same columns.
"""

import argparse
import dataclasses
import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))

# Each mode: the host it stands up, and what it asks.
MODES = {
    "loopback": "the asset host as fast as loopback goes: is the updater as fast as curl where "
                "the CPU is the limit, is its memory flat in the build's size",
    "capped": "every request paced by nginx's limit_rate, as the updater was first tuned on",
    "flaky": "an asset host that cuts every connection: does the updater come through, and "
             "without fetching much more than the build",
    "matrix": "every connection paced by the delay line at each rate, size and round trip (and "
              "with a burst on each new connection): do the updater's connections pay as well "
              "as a download accelerator's",
    "silent": "paced like the matrix, one connection goes silent: does it hold the download "
              "hostage",
    "update": "a generated fat jar installed and another published, paced like the matrix: does "
              "the updater fetch only what changed",
}

# The downloaders each mode runs by default (the loopback list is --tools; the others are cut
# from it or set by their own option).
LOOPBACK_TOOLS = "updater curl wget aria2c limit updater-pty updater-nodigest"
# Tools the capped and flaky hosts leave out: the limit row would be curl's transfer again, and
# the terminal and disk variants answer loopback's questions only.
NOT_SHAPED = ("limit", "updater-pty", "updater-nodigest", "updater-disk", "curl-disk")

# The update mode's pairs (jars.py makes the builds): what is installed before the updater runs,
# what is published, and which tools download it. "updater" updates the installed build;
# "updater-whole" is the updater with nothing installed, a whole download; aria2c downloads whole.
PAIRS = {
    "edge": ("old", "new", ("updater", "updater-whole", "aria2c"),
             "the next edge build: every timestamp, a few percent of the classes and one atlas "
             "changed"),
    "release": ("old", "release", ("updater", "updater-whole", "aria2c"),
                "a release jump: about 40 %% of the entries changed"),
    "same": ("new", "new", ("updater",), "the same build again"),
    "level": ("level", "new", ("updater", "updater-whole"),
              "the new build's entries compressed at another level installed"),
    "notzip": ("notzip", "new", ("updater", "updater-whole"), "an installed file that is no zip"),
    "other": ("other", "new", ("updater", "updater-whole"), "the other edition's build installed"),
    "damaged": ("damaged", "new", ("updater",),
                "the old build installed, with bytes of some entries' data overwritten"),
}

def words(text):
    return text.split()


def rate_bytes(text):
    """A rate or size as nginx writes it ("2m", "512k", "1000") in bytes; None for "-"."""
    if not text or text == "-":
        return None
    factor = {"k": 1024, "m": 1024 * 1024}.get(text[-1].lower(), 1)
    return int(text.rstrip("kKmM")) * factor


# Checks of the option values; each returns the value as the settings keep it or raises
# argparse.ArgumentTypeError with what was wrong.
def _list_of(check, what):
    def parse(text):
        for word in words(text):
            check(word, what)
        return " ".join(words(text))
    return parse


def _whole(word, what):
    if not re.fullmatch(r"[1-9][0-9]*", word):
        raise argparse.ArgumentTypeError(f"{what} are positive whole numbers, not '{word}'")


def _rate(word, what):
    if not re.fullmatch(r"[1-9][0-9]*[km]?", word):
        raise argparse.ArgumentTypeError(f"{what} is a number of bytes with k or m, not '{word}'")


def _ms(word, what):
    if not re.fullmatch(r"[0-9]+", word):
        raise argparse.ArgumentTypeError(f"{what} is whole ms, not '{word}'")


def _one_of(choices):
    def check(word, what):
        if word not in choices:
            raise argparse.ArgumentTypeError(f"{what} are {', '.join(choices)}, not '{word}'")
    return check


def _positive(text):
    _whole(text, "rounds and counts")
    return int(text)


def _seconds(text):
    _ms(text, "a wait")
    return int(text)


def _shape(text):
    from jars import Shape  # noqa: PLC0415 (jars needs this module's pairs)
    try:
        Shape.parse(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from error
    return text


def _also(text):
    name, _, path = text.partition("=")
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_.-]*", name) or not os.access(path, os.X_OK):
        raise argparse.ArgumentTypeError("--also NAME=PATH to a program")
    return f"{name}={os.path.abspath(path)}"


def _single(check, what):
    def parse(text):
        check(text, what)
        return text
    return parse


sizes = _list_of(_whole, "sizes")
rates = _list_of(_rate, "a rate")
rtts = _list_of(_ms, "a round trip")
size = _single(_whole, "sizes")
rate = _single(_rate, "a rate")
rtt = _single(_ms, "a round trip")

# Every setting: option, type, default, help. The option's name is the setting's key.
SETTINGS = (
    ("--modes", _list_of(_one_of(tuple(MODES)), "modes"), "loopback capped flaky",
     "which of " + ", ".join(MODES) + " run"),
    ("--tools", str, LOOPBACK_TOOLS,
     "loopback's downloaders; the capped host runs updater, curl, wget, aria2c and "
     "updater-nodigest of them, the flaky host the first four. updater-nodigest is the updater "
     "on a release that publishes no digest, so it skips the SHA-256 check"),
    ("--rtt", rtt, "0",
     "the round trip in ms that the delay line adds in front of the loopback and capped hosts "
     "(0: no relay)"),
    ("--sizes", sizes, "64 512", "loopback: the builds' sizes in MiB"),
    ("--rounds", _positive, 15, "loopback: rounds, each downloading every size with every tool"),
    ("--capped-size", size, "64", "capped: the build in MiB"),
    ("--capped-rate", rate, "2m", "capped: nginx's limit_rate for each request"),
    ("--capped-rounds", _positive, 3, "capped: rounds"),
    ("--flaky-size", size, "64", "flaky: the build in MiB"),
    ("--flaky-cut", size, "16", "flaky: the MiB of body after which every connection is closed"),
    ("--flaky-rounds", _positive, 3, "flaky: rounds"),
    ("--matrix-rates", rates, "1m 2m 4m 8m", "matrix: rates per connection"),
    ("--matrix-sizes", sizes, "16 64", "matrix: builds in MiB"),
    ("--matrix-rtts", rtts, "0 50 150", "matrix: round trips in ms"),
    ("--matrix-rounds", _positive, 3, "matrix: rounds (the burst cells too)"),
    ("--matrix-tools", str, "updater aria2c curl", "matrix: downloaders"),
    ("--burst-sizes", rates, "64k 256k",
     "matrix: the bursts, bytes each new connection gets at once before the pacing (\"\": no "
     "burst cells)"),
    ("--burst-rates", rates, "1m 4m", "matrix: the rates per connection of the burst cells"),
    ("--burst-size", size, "16", "matrix: the build of the burst cells in MiB"),
    ("--burst-rtts", rtts, "0 50", "matrix: the round trips of the burst cells"),
    ("--burst-tools", str, "updater aria2c", "matrix: the burst cells' downloaders"),
    ("--silent-size", size, "12", "silent: the build in MiB"),
    ("--silent-rate", rate, "1m", "silent: the rate per connection"),
    ("--silent-after", size, "200",
     "silent: the KiB of answer after which the second connection to pass them goes silent"),
    ("--silent-rtt", rtt, "0", "silent: the round trip"),
    ("--silent-rounds", _positive, 3, "silent: rounds"),
    ("--silent-tools", str, "updater aria2c", "silent: downloaders"),
    ("--update-pairs", _list_of(_one_of(tuple(PAIRS)), "pairs"), " ".join(PAIRS),
     "update: what is installed and what is published: " + "; ".join(
         f"{name}, {pair[3]}" for name, pair in PAIRS.items())),
    ("--update-size", size, "100", "update: the generated build, about so many MB"),
    ("--update-seed", _positive, 1, "update: the seed of the generated builds"),
    ("--update-shape", _shape, "",
     "update: the builds' shape as KEY=VALUE words (see scripts/bench/jars.py --help)"),
    ("--update-rates", rates, "1m 2m 8m", "update: rates per connection"),
    ("--update-rtts", rtts, "0 50 150", "update: round trips"),
    ("--update-rounds", _positive, 2, "update: rounds"),
    ("--quiet-wait", _seconds, 120,
     "before each download, wait until the machine is idle, at most S seconds in all; 0 "
     "measures at once"),
)
FLAGS = (
    ("--http1", "http2", "serve HTTP/1.1 only (default: HTTP/2 offered, as the real service does)"),
    ("--no-pin", "pin", "let nginx and the clients run on either CPU"),
)


def key_of(option):
    return option[2:].replace("-", "_")


# --quick: every mode briefly, for CI: a smoke run of a couple of minutes with the build.
QUICK = {
    "sizes": "4 16", "rounds": 3, "quiet_wait": 20,
    "capped_size": "8", "capped_rate": "2m", "capped_rounds": 1,
    "flaky_size": "12", "flaky_cut": "4", "flaky_rounds": 1,
    "matrix_rates": "4m", "matrix_sizes": "8", "matrix_rtts": "50", "matrix_rounds": 1,
    "burst_sizes": "", "silent_rounds": 1,
    "update_pairs": "edge damaged", "update_size": "12", "update_rates": "4m",
    "update_rtts": "50", "update_rounds": 1,
}
# --matrix: the runs that judge the download's scheduler.
MATRIX = {"modes": "matrix silent"}


class Preset(argparse.Action):
    def __init__(self, option_strings, dest, values_to_set, **kwargs):
        super().__init__(option_strings, dest, nargs=0, **kwargs)
        self.values_to_set = values_to_set

    def __call__(self, parser, namespace, values, option_string=None):
        for key, value in self.values_to_set.items():
            setattr(namespace, key, value)
        if self.values_to_set is QUICK:
            # Every mode the run names, and the matrix, the silent connection and an update.
            modes = words(namespace.modes)
            namespace.modes = " ".join(modes + [m for m in ("matrix", "silent", "update")
                                                if m not in modes])


def parser():
    p = argparse.ArgumentParser(
        prog="scripts/benchmark.sh",
        description="Measures how fast release-updater downloads a build, and how much memory "
        "it takes, against curl, wget, aria2c and the network limit, all talking to an HTTPS "
        "stand-in for the release host on loopback. Modes: " + "; ".join(
            f"{name}: {what}" for name, what in MODES.items()) + ". See docs/benchmark.md.",
        epilog="Needs root. Exits 0 when every download was complete and correct, whatever the "
        "figures; non-zero when the setup failed or a download was wrong.")
    p.add_argument("--quick", action=Preset, values_to_set=QUICK,
                   help="a smoke run for CI: loopback 4 and 16 MiB, 3 rounds; capped 8 MiB, flaky "
                   "12 MiB cut every 4 MiB, one matrix cell (8 MiB at 4 MiB/s, 50 ms), the silent "
                   "connection and a 12 MB update (edge and damaged pairs), 1 round each")
    p.add_argument("--matrix", action=Preset, values_to_set=MATRIX,
                   help="the matrix (with its burst cells) and the silent connection")
    for option, kind, default, text in SETTINGS:
        p.add_argument(option, dest=key_of(option), type=kind, default=default,
                       metavar=key_of(option).split("_")[-1].upper(),
                       help=f"{text} (default: {default!s})" if default != "" else text)
    for option, key, text in FLAGS:
        p.add_argument(option, dest=key, action="store_false", default=True, help=text)
    p.add_argument("--updater", default=os.environ.get("RELEASE_UPDATER", ""),
                   help="an existing release-updater (or set RELEASE_UPDATER); otherwise it is "
                   "built from this checkout into build-bench/")
    p.add_argument("--also", action="append", type=_also, default=[], metavar="NAME=PATH",
                   help="also measure another build of release-updater (piped) as tool NAME in "
                   "the same rounds; may be given several times. A NAME ending in -nodigest "
                   "downloads the builds that have no published digest")
    p.add_argument("--out", default="", help="where the raw lines, results.json, the tables, the "
                   "plot and the tools' output go (default build-bench/results)")
    p.add_argument("--disk", default="", help="also measure the updater and curl writing into "
                   "DIR on a real file system (rows updater-disk, curl-disk); informational")
    p.add_argument("--exec", default="", metavar="CMD",
                   help="for profiling by hand: run CMD (with bash) inside the namespaces once "
                   "the stand-in is up, instead of the rounds. $BENCH_WORKDIR has jre/, "
                   "$BENCH_VERSION_<MiB> is the loopback build of that size and "
                   "$BENCH_VERSION_<mode> the first build of each other mode")
    p.add_argument("--list", action="store_true",
                   help="print the table of cells and the goals that judge them, and stop")
    return p


def parse(argv):
    args = parser().parse_args(argv)
    settings = vars(args)
    if settings["disk"]:
        if not os.path.isdir(settings["disk"]):
            parser().error(f"--disk {settings['disk']}: no such folder")
        settings["disk"] = os.path.abspath(settings["disk"])
    return settings


@dataclasses.dataclass(frozen=True)
class Cell:
    """One row of the table: a build served one way, downloaded by each tool every round."""
    mode: str
    size_mib: int
    rate: str = "-"       # per connection: nginx's limit_rate (capped) or the delay line's
    rtt_ms: int = 0
    burst: str = "-"      # the bytes each new connection gets at once before the pacing
    pair: str = "-"       # update: what is installed and what is published (PAIRS)
    cut_mib: int = 0      # flaky: the body after which every connection is closed
    silent_after_kib: int = 0
    rounds: int = 1
    tools: tuple = ()
    group: int = 0        # cells of one group run round by round together, tools interleaved

    def key(self):
        """The columns the report groups runs by."""
        return (self.mode, self.size_mib, self.rate, self.rtt_ms, self.burst, self.pair)

    def delayed(self):
        """Whether the cell is served through the delay line."""
        return self.rtt_ms > 0 or self.mode in ("matrix", "silent", "update")


def tool_lists(settings):
    """The downloaders of each mode; --disk and --also add theirs."""
    tools = words(settings["tools"])
    if settings["disk"]:
        tools += ["updater-disk", "curl-disk"]
    also = [pair.partition("=")[0] for pair in settings["also"]]
    tools += also
    shaped = [t for t in tools if t not in NOT_SHAPED]
    capped = shaped + (["updater-nodigest"] if "updater-nodigest" in tools else [])
    return {
        "loopback": tools, "capped": capped, "flaky": shaped,
        "matrix": words(settings["matrix_tools"]) + also,
        "burst": words(settings["burst_tools"]) + also,
        "silent": words(settings["silent_tools"]) + also,
        # The updater's other builds update like the updater.
        "update": also,
    }


def table(settings):
    """The cells in the order they run: loopback, capped, flaky, the matrix by round trip, its
    burst cells by round trip, the silent connection, the update by round trip. Within a group,
    each round runs every cell (rates, then sizes or pairs) with every tool."""
    modes = words(settings["modes"])
    tools = tool_lists(settings)
    rtt = int(settings["rtt"])
    cells = []
    group = 0

    def add(group_cells):
        nonlocal group
        group += 1
        cells.extend(dataclasses.replace(c, group=group) for c in group_cells)

    if "loopback" in modes:
        add(Cell("loopback", int(s), rtt_ms=rtt, rounds=settings["rounds"],
                 tools=tuple(tools["loopback"])) for s in words(settings["sizes"]))
    if "capped" in modes:
        add([Cell("capped", int(settings["capped_size"]), settings["capped_rate"], rtt,
                  rounds=settings["capped_rounds"], tools=tuple(tools["capped"]))])
    if "flaky" in modes:
        add([Cell("flaky", int(settings["flaky_size"]), cut_mib=int(settings["flaky_cut"]),
                  rounds=settings["flaky_rounds"], tools=tuple(tools["flaky"]))])
    if "matrix" in modes:
        for r in words(settings["matrix_rtts"]):
            add(Cell("matrix", int(s), rate, int(r), rounds=settings["matrix_rounds"],
                     tools=tuple(tools["matrix"]))
                for rate in words(settings["matrix_rates"])
                for s in words(settings["matrix_sizes"]))
        for r in words(settings["burst_rtts"]) if settings["burst_sizes"] else ():
            add(Cell("matrix", int(settings["burst_size"]), rate, int(r), burst=b,
                     rounds=settings["matrix_rounds"], tools=tuple(tools["burst"]))
                for rate in words(settings["burst_rates"])
                for b in words(settings["burst_sizes"]))
    if "silent" in modes:
        add([Cell("silent", int(settings["silent_size"]), settings["silent_rate"],
                  int(settings["silent_rtt"]), silent_after_kib=int(settings["silent_after"]),
                  rounds=settings["silent_rounds"], tools=tuple(tools["silent"]))])
    if "update" in modes:
        for r in words(settings["update_rtts"]):
            add(Cell("update", int(settings["update_size"]), rate, int(r), pair=p,
                     rounds=settings["update_rounds"],
                     tools=PAIRS[p][2] + tuple(tools["update"]))
                for rate in words(settings["update_rates"])
                for p in words(settings["update_pairs"]))
    return cells


def load_goals(path=os.path.join(HERE, "goals.json")):
    with open(path, encoding="utf-8") as f:
        return json.load(f)["goals"]


def selects(goal, fields):
    """Whether a goal judges a cell whose columns are `fields` (a dict): its mode, and each
    column that its "where" lists (values as words, compared as text) and "except" does not."""
    if goal["mode"] != fields["mode"]:
        return False
    for column, allowed in goal.get("where", {}).items():
        if str(fields[column]) not in [str(v) for v in allowed]:
            return False
    for column, refused in goal.get("except", {}).items():
        if str(fields[column]) in [str(v) for v in refused]:
            return False
    return True


FIELDS = ("mode", "size_mib", "rate", "rtt_ms", "burst", "pair")


def fields_of(key):
    return dict(zip(FIELDS, key))


def list_table(cells, goals):
    """The table as text: one line a cell with the goals that judge it."""
    lines = [f"{'mode':<8} {'MiB':>4} {'rate':>5} {'rtt':>4} {'burst':>5} {'pair':<8} "
             f"{'rounds':>6}  tools; goals"]
    for c in cells:
        judged = [g["id"] for g in goals if selects(g, fields_of(c.key()))]
        extra = (f" cut {c.cut_mib} MiB" if c.cut_mib else "") + (
            f" silent after {c.silent_after_kib} KiB" if c.silent_after_kib else "")
        lines.append(f"{c.mode:<8} {c.size_mib:>4} {c.rate:>5} {c.rtt_ms:>4} {c.burst:>5} "
                     f"{c.pair:<8} {c.rounds:>6}  "
                     f"{' '.join(c.tools)}{extra}; {' '.join(judged) or '-'}")
    return "\n".join(lines) + "\n"
