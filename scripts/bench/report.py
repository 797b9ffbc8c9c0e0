#!/usr/bin/env python3
"""Turns the benchmark's raw lines into results.json, the tables and the matrix's plot.

Reads the run's plan (--run, the run.json that driver.py prepare wrote: the settings, the
checkout, where the results are) and its results.tsv, one download a line (tab-separated):
round, mode, size in MiB, tool, and the measured values as key=value words (wall_ms, maxrss_kib,
user_ms, sys_ms, status, out_bytes from measure.c; server_ms, others_ms, served_bytes,
asset_requests, asset_connections, connections, resumed, rate, rtt_ms, burst, pair, build_bytes
and an update's new_bytes from driver.py). Runs are
grouped into cells by the table's columns (cells.FIELDS). Writes into the run's folder:

  results.json  every run, the summary of every tool in every cell, the goals and their verdicts,
                and the run's settings;
  table.txt     the tables, also printed;
  goals.md, matrix.md, bursts.md, update.md
                the goal table, the matrix, its cells with a burst and the update as Markdown,
                for docs/benchmark.md;
  matrix.svg    with gnuplot, when the matrix ran: time against the rate of one connection, one
                panel per round trip and build, one line per tool (the cells without a burst).

The goals are data (--goals, scripts/bench/goals.json). Exits 0 whatever the figures; 1 when the
input cannot be read.
"""

import argparse
import datetime
import json
import math
import os
import shutil
import statistics
import subprocess
import sys

from cells import FIELDS, MODES, PAIRS, rate_bytes, selects

MIB = 1024 * 1024
# The usual tools in the order the tables show them; other builds (--also) come after the first
# three.
FIRST_TOOLS = ("updater", "updater-pty", "updater-nodigest")
LAST_TOOLS = ("aria2c", "curl", "wget", "limit", "updater-disk", "curl-disk")


def read_runs(path):
    runs = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                raise ValueError(f"{path}:{number}: expected 5 tab-separated fields")
            run = {"round": int(fields[0]), "mode": fields[1], "size_mib": int(fields[2]),
                   "tool": fields[3]}
            for word in fields[4].split():
                key, _, value = word.partition("=")
                try:
                    run[key] = float(value) if "." in value else int(value)
                except ValueError:
                    run[key] = value
            run.setdefault("rate", "-")
            run.setdefault("rtt_ms", 0)
            run.setdefault("burst", "-")
            run.setdefault("pair", "-")
            run["rate"] = str(run["rate"])
            run["rtt_ms"] = int(run["rtt_ms"])
            run["ok"] = run.get("status") == 0
            runs.append(run)
    return runs


def cell_of(run):
    """The columns of the run's row in the table (cells.FIELDS), as a tuple."""
    return tuple(run[f] for f in FIELDS)


def field(cell, name):
    return cell[FIELDS.index(name)]


def with_field(cell, name, value):
    return tuple(value if f == name else v for f, v in zip(FIELDS, cell))


def tool_order(tools):
    extras = sorted(t for t in tools if t not in FIRST_TOOLS + LAST_TOOLS)
    return [t for t in FIRST_TOOLS if t in tools] + extras + [t for t in LAST_TOOLS if t in tools]


def summarize(runs):
    """One summary per cell and tool: times over the downloads that succeeded, the rest over all.
    Keyed by the cell's columns and the tool."""
    groups = {}
    for run in runs:
        groups.setdefault(cell_of(run) + (run["tool"],), []).append(run)
    summaries = {}
    for key, group in groups.items():
        good = [r for r in group if r["ok"]]
        walls = [r["wall_ms"] / 1000 for r in good]
        # The build's bytes as the driver measured them (an update's builds are no whole MiB).
        size = group[0].get("build_bytes") or field(key, "size_mib") * MIB
        summary = dict(zip(FIELDS, key))
        summary.update({
            "tool": key[-1], "rounds": len(group), "succeeded": len(good),
            "failed_statuses": [r.get("status") for r in group if not r["ok"]],
            "best_s": min(walls) if walls else None,
            "median_s": statistics.median(walls) if walls else None,
            "worst_s": max(walls) if walls else None,
            "cpu_s": statistics.median((r["user_ms"] + r["sys_ms"]) / 1000 for r in good)
            if good else None,
            "peak_mib": max(r["maxrss_kib"] for r in group) / 1024,
            "sent_median": statistics.median(r.get("served_bytes", 0) / size for r in group),
            "sent_most": max(r.get("served_bytes", 0) / size for r in group),
            "asset_connections": statistics.median(r.get("asset_connections", 0) for r in group),
            "connections": statistics.median(r.get("connections", 0) for r in group),
            "resumed": statistics.median(r.get("resumed", 0) for r in group),
            "walls_by_round": {r["round"]: r["wall_ms"] / 1000 for r in good},
            "build_bytes": size,
            # An update's new bytes (jars.py): what it cannot take from the installed build.
            "new_bytes": group[0].get("new_bytes"),
        })
        summaries[key] = summary
    return summaries


def paired_median(a, b):
    """The median over the rounds of a's time over b's in the same round: two downloads taken
    close together share the machine's state of that moment. None without a common round."""
    if a is None or b is None:
        return None
    common = sorted(set(a["walls_by_round"]) & set(b["walls_by_round"]))
    if not common:
        return None
    return statistics.median(a["walls_by_round"][r] / b["walls_by_round"][r] for r in common)


def ratio(a, b, stat, against_stat=None):
    against_stat = against_stat or stat
    if a is None or b is None or a.get(stat) is None or b.get(against_stat) is None:
        return None
    return a[stat] / b[against_stat]


def cell_order(cell):
    def value(name, v):
        if name in ("rate", "burst"):
            return rate_bytes(v) or 0
        if name == "pair":
            return list(PAIRS).index(v) if v in PAIRS else -1
        return v
    return tuple(value(f, v) for f, v in
                 sorted(zip(FIELDS, cell), key=lambda p: SORT_ORDER.index(p[0])))


# The tables list a mode's cells by round trip, then rate, then size, then the other columns.
SORT_ORDER = ("mode", "rtt_ms", "rate", "size_mib") + tuple(
    f for f in FIELDS if f not in ("mode", "rtt_ms", "rate", "size_mib"))


def cells_of(summaries, mode, goal=None):
    """The mode's cells in the tables' order; with a goal, those it judges."""
    found = {k[:-1] for k in summaries if k[0] == mode}
    if goal is not None:
        found = {c for c in found if selects(goal, dict(zip(FIELDS, c)))}
    return sorted(found, key=cell_order)


def judge(goal, summaries):
    """A goal's verdict: {"value", "met", "detail"}; value None when the run did not measure it."""
    kind, tool = goal["kind"], goal["tool"]
    cells = cells_of(summaries, goal["mode"], goal)
    verdict = {"id": goal["id"], "text": goal["text"], "max": goal["max"], "value": None,
               "met": None, "detail": ""}
    if not cells:
        return verdict
    get = lambda cell, name: summaries.get(cell + (name,))
    if kind == "ratio":
        stat = goal["stat"] + "_s"
        against_stat = goal.get("against_stat", goal["stat"]) + "_s"
        pairs = [(c, ratio(get(c, tool), get(c, goal["against"]), stat, against_stat))
                 for c in cells]
        if goal["over"] == "largest":
            largest = max(field(c, "size_mib") for c in cells)
            pairs = [p for p in pairs if field(p[0], "size_mib") == largest]
        values = [v for _, v in pairs if v is not None]
        if len(values) != len(pairs) or not values:
            return verdict
        if goal["over"] == "geomean":
            verdict["value"] = math.exp(sum(math.log(v) for v in values) / len(values))
            verdict["met"] = verdict["value"] <= goal["max"]
            verdict["detail"] = f"over {len(values)} cells"
        else:
            verdict["value"] = max(values)
            verdict["met"] = verdict["value"] <= goal["max"]
            missed = [c for c, v in pairs if v > goal["max"]]
            verdict["detail"] = (f"worst of {len(values)} cells" if len(values) > 1 else "") + (
                f"; {len(missed)} missed" if missed and len(values) > 1 else "")
    elif kind in ("memory_flat", "memory_above"):
        peaks = {field(c, "size_mib"): get(c, tool)["peak_mib"] for c in cells if get(c, tool)}
        if not peaks:
            return verdict
        if kind == "memory_flat":
            if len(peaks) < 2:
                return verdict
            verdict["value"] = max(peaks.values()) - min(peaks.values())
            verdict["detail"] = ", ".join(f"{s} MiB: {p:.1f}" for s, p in sorted(peaks.items()))
        else:
            largest = max((c for c in cells if get(c, tool) and get(c, goal["against"])),
                          key=lambda c: field(c, "size_mib"))
            verdict["value"] = get(largest, tool)["peak_mib"] - get(largest, goal["against"])[
                "peak_mib"]
        verdict["met"] = verdict["value"] <= goal["max"]
    elif kind == "complete":
        found = [get(c, tool) for c in cells if get(c, tool)]
        if not found:
            return verdict
        # The bytes sent per byte of the build, of the update's new bytes, or of both together.
        reference = {"build": lambda s: 1, "new": lambda s: s["new_bytes"] / s["build_bytes"],
                     "new+build": lambda s: 1 + s["new_bytes"] / s["build_bytes"]}[
                         goal.get("of", "build")]
        verdict["value"] = max(s["sent_most"] / reference(s) for s in found)
        ok = all(s["succeeded"] == s["rounds"] for s in found)
        verdict["met"] = ok and verdict["value"] <= goal["max"]
        verdict["detail"] = ", ".join(f"{s['succeeded']} of {s['rounds']} succeeded" for s in found)
    elif kind == "live":
        worst = None
        for cell in cells:
            summary = get(cell, tool)
            if summary is None or summary[goal["stat"] + "_s"] is None:
                continue
            rate = field(cell, "rate")
            live = field(cell, "size_mib") * MIB / (goal["live_connections"] * rate_bytes(rate))
            value = summary[goal["stat"] + "_s"] / live
            if worst is None or value > worst:
                worst = value
                verdict["detail"] = (f"{summary[goal['stat'] + '_s']:.1f} s against {live:.1f} s "
                                     f"({goal['live_connections']} connections at {rate}/s)")
        if worst is None:
            return verdict
        verdict["value"] = worst
        verdict["met"] = worst <= goal["max"]
    else:
        raise ValueError(f"goal {goal['id']}: unknown kind {kind}")
    return verdict


def fmt(value, digits=3, width=0):
    text = "-" if value is None else f"{value:.{digits}f}"
    return text.rjust(width)


TITLES = {
    "loopback": "Loopback, as fast as the stand-in goes",
    "capped": "Capped: every connection paced by nginx's limit_rate",
    "flaky": "Flaky: the asset host cuts every connection",
    "matrix": "Matrix: rate per connection by build by round trip",
    "silent": "Silent: one connection stops answering",
    "update": "Update: a build installed, another published (MiB: about so many MB; new: the "
              "bytes the update cannot take from the installed build, per byte of the build)",
}


def mode_table(summaries, mode, out):
    cells = cells_of(summaries, mode)
    if not cells:
        return
    out.append(f"{TITLES[mode]}:")
    # The columns that tell this mode's cells apart beyond size, rate and round trip.
    extra = [f for f in FIELDS[4:] if any(field(c, f) != "-" for c in cells)]
    new = mode == "update"
    header = (f"{'MiB':>4} {'rate':>5} {'rtt':>4} "
              + "".join(f"{f:>7} " for f in extra) + (f"{'new':>6} " if new else "")
              + f"{'tool':<17} {'runs':>4} {'ok':>3} {'best s':>8} "
              f"{'median s':>8} {'MiB/s':>7} {'peak MiB':>8} {'CPU s':>7} {'sent':>6} "
              f"{'conns':>5} {'TLS':>4} {'resum':>5} {'best/curl':>9} {'med/curl':>8} "
              f"{'best/aria':>9} {'pair/aria':>9}")
    out.append(header)
    for cell in cells:
        tools = tool_order({k[-1] for k in summaries if k[:-1] == cell})
        curl = summaries.get(cell + ("curl",))
        aria = summaries.get(cell + ("aria2c",))
        size, rate, rtt = (field(cell, f) for f in ("size_mib", "rate", "rtt_ms"))
        for tool in tools:
            s = summaries[cell + (tool,)]
            speed = size / s["best_s"] if s["best_s"] else None
            out.append(
                f"{size:>4} {rate:>5} {rtt:>4} " + "".join(f"{field(cell, f):>7} " for f in extra)
                + (f"{fmt(s['new_bytes'] / s['build_bytes'], 3, 6)} " if new else "")
                + f"{tool:<17} {s['rounds']:>4} "
                f"{s['succeeded']:>3} {fmt(s['best_s'], 3, 8)} {fmt(s['median_s'], 3, 8)} "
                f"{fmt(speed, 0, 7)} {fmt(s['peak_mib'], 1, 8)} {fmt(s['cpu_s'], 3, 7)} "
                f"{fmt(s['sent_most'], 3, 6)} {fmt(s['asset_connections'], 0, 5)} "
                f"{fmt(s['connections'], 0, 4)} {fmt(s['resumed'], 0, 5)} "
                f"{fmt(ratio(s, curl, 'best_s'), 3, 9)} {fmt(ratio(s, curl, 'median_s'), 3, 8)} "
                f"{fmt(ratio(s, aria, 'best_s'), 3, 9)} {fmt(paired_median(s, aria), 3, 9)}")
            if s["failed_statuses"]:
                out.append(f"{'':>37}failed {len(s['failed_statuses'])} of {s['rounds']}, exit "
                           + ",".join(str(x) for x in s["failed_statuses"]))
    if mode == "loopback":
        for cell in cells:
            piped = summaries.get(cell + ("updater",))
            for other, what in (("updater-pty", "at a pseudo-terminal vs piped"),
                                ("updater-nodigest", "without a published digest vs with")):
                s = summaries.get(cell + (other,))
                if s and piped:
                    out.append(f"updater {what}, {field(cell, 'size_mib')} MiB: best "
                               f"{fmt(ratio(s, piped, 'best_s'))}, median of per-round ratios "
                               f"{fmt(paired_median(s, piped))}")
    out.append("")


def matrix_cells(summaries, bursts=False):
    """The matrix's cells without a burst, or its burst cells."""
    return [c for c in cells_of(summaries, "matrix") if (field(c, "burst") != "-") == bursts]


def matrix_rows(summaries, bursts=False):
    rows = []
    for cell in matrix_cells(summaries, bursts):
        get = lambda tool: summaries.get(cell + (tool,))
        up, aria, curl = get("updater"), get("aria2c"), get("curl")
        rows.append({"rate": field(cell, "rate"), "size_mib": field(cell, "size_mib"),
                     "rtt_ms": field(cell, "rtt_ms"), "burst": field(cell, "burst"),
                     "updater": up, "aria2c": aria, "curl": curl,
                     "ratio": ratio(up, aria, "best_s"),
                     "worst_ratio": ratio(up, aria, "worst_s", "best_s")})
    return rows


def both(s):
    if s is None or s["best_s"] is None:
        return "-"
    return f"{s['best_s']:.2f} ({s['median_s']:.2f})"


def matrix_markdown(summaries):
    lines = ["| cap per connection | build | round trip | updater best (median) s | "
             "aria2c -x4 best (median) s | curl best (median) s | updater/aria2c, best | "
             "connections: updater, aria2c |",
             "|---|---|---|---|---|---|---|---|"]
    for row in matrix_rows(summaries):
        conns = "/".join("-" if row[t] is None else f"{row[t]['asset_connections']:.0f}"
                         for t in ("updater", "aria2c"))
        lines.append(f"| {rate_bytes(row['rate']) / MIB:g} MiB/s | {row['size_mib']} MiB | "
                     f"{row['rtt_ms']} ms | "
                     f"{both(row['updater'])} | {both(row['aria2c'])} | {both(row['curl'])} | "
                     f"{fmt(row['ratio'], 2)} | {conns} |")
    return "\n".join(lines) + "\n"


def bursts_markdown(summaries):
    lines = ["| burst | cap per connection | build | round trip | updater best (worst) s | "
             "aria2c -x4 best (worst) s | updater/aria2c, best | updater's worst/aria2c's best | "
             "connections: updater, aria2c |",
             "|---|---|---|---|---|---|---|---|---|"]
    for row in matrix_rows(summaries, bursts=True):
        conns = "/".join("-" if row[t] is None else f"{row[t]['asset_connections']:.0f}"
                         for t in ("updater", "aria2c"))
        spans = [("-" if row[t] is None or row[t]["best_s"] is None else
                  f"{row[t]['best_s']:.2f} ({row[t]['worst_s']:.2f})") for t in ("updater",
                                                                                 "aria2c")]
        lines.append(f"| {rate_bytes(row['burst']) // 1024} KiB | "
                     f"{rate_bytes(row['rate']) / MIB:g} MiB/s | {row['size_mib']} MiB | "
                     f"{row['rtt_ms']} ms | {spans[0]} | {spans[1]} | {fmt(row['ratio'], 2)} | "
                     f"{fmt(row['worst_ratio'], 2)} | {conns} |")
    return "\n".join(lines) + "\n"


def update_markdown(summaries):
    """The update mode's cells: what each pair sent and how long it took, against a whole
    download by the updater and by aria2c in the same cell (or the pair's that ran them)."""
    lines = ["| pair | cap per connection | round trip | new bytes | updater sent | "
             "updater best (median) s | whole download: updater, aria2c best s | "
             "updater/whole, median |",
             "|---|---|---|---|---|---|---|---|"]
    for cell in cells_of(summaries, "update"):
        get = lambda tool: summaries.get(cell + (tool,))
        up, whole, aria = get("updater"), get("updater-whole"), get("aria2c")
        if up is None:
            continue
        wholes = ", ".join("-" if s is None or s["best_s"] is None else f"{s['best_s']:.2f}"
                           for s in (whole, aria))
        lines.append(f"| {field(cell, 'pair')} | {rate_bytes(field(cell, 'rate')) / MIB:g} MiB/s "
                     f"| {field(cell, 'rtt_ms')} ms | "
                     f"{100 * up['new_bytes'] / up['build_bytes']:.1f} % | "
                     f"{100 * up['sent_most']:.1f} % | {both(up)} | {wholes} | "
                     f"{fmt(ratio(up, whole, 'median_s'), 2)} |")
    return "\n".join(lines) + "\n"


def goals_markdown(verdicts, date, commit):
    lines = [f"Measured {date}, commit {commit}.", "",
             "| goal | measured | limit | verdict |", "|---|---|---|---|"]
    for v in verdicts:
        if v["value"] is None:
            continue
        detail = f" ({v['detail']})" if v["detail"] else ""
        lines.append(f"| {v['text']} | {v['value']:.3f}{detail} | {v['max']} | "
                     f"{'met' if v['met'] else '**missed**'} |")
    return "\n".join(lines) + "\n"


def plot_matrix(summaries, out_dir):
    """Writes matrix.gp and, when gnuplot is there, matrix.svg; returns the SVG's path or None."""
    cells = matrix_cells(summaries)
    if not cells or shutil.which("gnuplot") is None:
        return None
    sizes = sorted({field(c, "size_mib") for c in cells})
    rtts = sorted({field(c, "rtt_ms") for c in cells})
    tools = tool_order({k[-1] for k in summaries if k[:-1] in cells})
    styles = {"updater": "lc rgb '#1f77b4' pt 7", "aria2c": "lc rgb '#d62728' pt 5",
              "curl": "lc rgb '#7f7f7f' pt 9"}
    script = [
        "set terminal svg size 1200,{} dynamic font 'sans,11' background '#ffffff'".format(
            330 * len(sizes) + 40),
        f"set output '{os.path.join(out_dir, 'matrix.svg')}'",
        f"set multiplot layout {len(sizes)},{len(rtts)} title 'Download time against the rate of"
        " one connection (best of the rounds; lower is better)'",
        "set logscale xy 2", "set xtics (1, 2, 4, 8)", "set xrange [0.8:10]",
        "set xlabel 'MiB/s a connection'", "set ylabel 'seconds'", "set grid",
        "set key top right", "set format y '%g'",
    ]
    for size in sizes:
        for rtt in rtts:
            plots = []
            for tool in tools:
                points = []
                for cell in cells:
                    s = summaries.get(cell + (tool,))
                    if (field(cell, "size_mib") == size and field(cell, "rtt_ms") == rtt and s
                            and s["best_s"]):
                        points.append(f"{rate_bytes(field(cell, 'rate')) / MIB:g} "
                                      f"{s['best_s']:.3f}")
                if not points:
                    continue
                name = f"$d{size}_{rtt}_{len(plots)}"
                script.append(f"{name} << EOD")
                script.extend(points)
                script.append("EOD")
                plots.append(f"{name} using 1:2 with linespoints lw 2 "
                             f"{styles.get(tool, 'pt 3')} title '{tool}'")
            script.append(f"set title '{size} MiB build, round trip {rtt} ms'")
            script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    gp = os.path.join(out_dir, "matrix.gp")
    with open(gp, "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")
    result = subprocess.run(["gnuplot", gp], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(f"report: gnuplot failed: {result.stderr.strip()}", file=sys.stderr)
        return None
    return os.path.join(out_dir, "matrix.svg")


def tool_versions():
    """The first line of each downloader's --version, as the run used them."""
    versions = {}
    for tool, words in (("curl", 5), ("wget", None), ("aria2c", None)):
        result = subprocess.run([tool, "--version"], capture_output=True, text=True,
                                check=False)
        first = (result.stdout.splitlines() or ["?"])[0]
        versions[tool] = " ".join(first.split()[:words]) if words else first
    return versions


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--run", required=True, help="the run.json of the run")
    parser.add_argument("--goals", required=True)
    args = parser.parse_args()
    try:
        with open(args.run, encoding="utf-8") as f:
            plan = json.load(f)
        runs = read_runs(plan["results"])
        with open(args.goals, encoding="utf-8") as f:
            goals = json.load(f)["goals"]
    except (OSError, ValueError, KeyError) as error:
        print(f"report: {error}", file=sys.stderr)
        return 1
    out_dir, commit, settings = plan["out"], plan["commit"], plan["settings"]
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    summaries = summarize(runs)
    verdicts = [judge(goal, summaries) for goal in goals]
    versions = tool_versions()

    out = [f"Tollivane updater benchmark, {date}, commit {commit}, modes {settings['modes']}",
           "; ".join(versions.values()), ""]
    for mode in MODES:
        mode_table(summaries, mode, out)
    if matrix_cells(summaries):
        out.append("Matrix, as in docs/benchmark.md:")
        out.append(matrix_markdown(summaries))
    if matrix_cells(summaries, bursts=True):
        out.append("Bursts on each new connection, as in docs/benchmark.md:")
        out.append(bursts_markdown(summaries))
    if cells_of(summaries, "update"):
        out.append("Update, as in docs/benchmark.md:")
        out.append(update_markdown(summaries))
    out.append("Goals:")
    for v in verdicts:
        if v["value"] is None:
            continue
        out.append(f"  {'met   ' if v['met'] else 'MISSED'} {v['text']}: {v['value']:.3f} "
                   f"(at most {v['max']}){'; ' + v['detail'] if v['detail'] else ''}")
    others = [r.get("others_ms", 0) for r in runs]
    if others:
        out.append("")
        out.append(f"CPU time other processes used during the {len(runs)} timed runs: median "
                   f"{statistics.median(others):.0f} ms, most {max(others)} ms; "
                   f"{sum(1 for o in others if o > 100)} runs shared the machine with more than "
                   "100 ms of it")
    text = "\n".join(out) + "\n"
    print(text, end="")

    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "table.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(out_dir, "goals.md"), "w", encoding="utf-8") as f:
        f.write(goals_markdown(verdicts, date, commit))
    if matrix_cells(summaries):
        with open(os.path.join(out_dir, "matrix.md"), "w", encoding="utf-8") as f:
            f.write(matrix_markdown(summaries))
    if matrix_cells(summaries, bursts=True):
        with open(os.path.join(out_dir, "bursts.md"), "w", encoding="utf-8") as f:
            f.write(bursts_markdown(summaries))
    if cells_of(summaries, "update"):
        with open(os.path.join(out_dir, "update.md"), "w", encoding="utf-8") as f:
            f.write(update_markdown(summaries))
    svg = plot_matrix(summaries, out_dir)
    listed = [dict(s, walls_by_round={str(k): v for k, v in s["walls_by_round"].items()})
              for s in summaries.values()]
    with open(os.path.join(out_dir, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"date": date, "commit": commit, "tool_versions": versions,
                   "settings": settings, "goals": verdicts, "summaries": listed, "runs": runs},
                  f, indent=1)
        f.write("\n")
    if svg:
        print(f"plot: {svg}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
