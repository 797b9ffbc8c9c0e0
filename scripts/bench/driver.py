#!/usr/bin/env python3
"""Runs the benchmark's table of cells (cells.py) against the HTTPS stand-in.

  driver.py prepare PLAN [OPTION...]
                                  outside the namespaces: reads the options, writes OUT/run.json
                                  (the settings, the checkout, the paths) and into PLAN for
                                  scripts/benchmark.sh what to build, one "KEY VALUE" a line
                                  (nothing after --help and --list)
  driver.py run OUT/run.json      inside the private mount, network and process namespaces that
                                  scripts/benchmark.sh creates: stands up the release host on
                                  127.0.0.1:443 and the asset host on 127.0.0.3:443 (nginx, a
                                  certificate chain made for the run, our own /etc/hosts and CA
                                  bundle bind-mounted over the system's), downloads every cell's
                                  build with every tool, round by round, and appends one line per
                                  download to OUT/results.tsv

Everything the run creates lives in a tmpfs mounted inside the namespaces; the tmpfs, the bind
mounts, nginx and the relays all end with them. Exits non-zero when the stand-in cannot be set up
or any download is missing, short or different from the served file (2 on wrong options).
"""

import json
import os
import select
import signal
import shutil
import string
import tempfile
import subprocess
import sys
import time

import cells as cells_module
import jars
from cells import PAIRS, rate_bytes

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MIB = 1024 * 1024
ASSET_IP = "127.0.0.3"
# The query of a signed asset address, as the real service's redirects carry.
ASSET_QUERY = ("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=300&response-content-disposition="
               "attachment%3B%20filename%3DTollivane.jar&response-content-type=application%2F"
               "octet-stream")
ASSET_PATH = "/github-production-release-asset"
FLAKY_VERSION = 301
# Each mode's builds are published from this version up, one a build and rate; every build also
# as version + NO_DIGEST, whose release has no record (a build uploaded before the service gave
# digests), so that the updater goes without the check.
FIRST_VERSION = {"loopback": 101, "capped": 201, "flaky": FLAKY_VERSION, "matrix": 401,
                 "silent": 501, "update": 601}
NO_DIGEST = 50
# The first loopback build, published again with a record whose digest is wrong.
WRONG_DIGEST_VERSION = 199
# The connection of a download that goes silent: for a client with four connections to the asset
# host, one of them (the release host's and the API's never carry the silent mode's 200 KiB).
SILENT_NTH = 2


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


class Failure(Exception):
    """The stand-in could not be set up, or a download was wrong: the run stops."""


def run_quiet(argv, what, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, check=False, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{what}: {(result.stderr or result.stdout).strip()}")
    return result.stdout


class NginxTemplate(string.Template):
    delimiter = "@"


def read_line(process, seconds):
    """The first line a started helper prints (its "listening"), or "" when none comes in time."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline().strip() if ready else ""


def cpu_ms(pid):
    """User and system CPU time a process has used, in ms (10 ms steps); 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


def machine_busy_ms():
    """Busy CPU time of the whole machine so far, in ms: what other processes used during a
    download is that minus the client's and the servers' share."""
    with open("/proc/stat", encoding="ascii") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = values[:8]
    return (user + nice + system + irq + softirq + steal) * 1000 // os.sysconf("SC_CLK_TCK")


class Stand:
    """The stand-in: nginx, the delay lines and the flaky host, and what they serve, in W."""

    def __init__(self, w, plan):
        self.w = w
        self.plan = plan
        self.settings = plan["settings"]
        self.pin = ["taskset", "-c", "1"] if self.settings["pin"] else []
        self.server_pin = ["taskset", "-c", "0"] if self.settings["pin"] else []
        self.nginx_address = None
        self.worker_pid = None
        self.relays = []
        self.flaky = None
        self.routes = []       # (version, rate folder) of the paced builds
        self.version_of = {}   # (mode, build, rate) -> version
        self.served = {}       # version -> the served file
        self.next_version = dict(FIRST_VERSION)

    # The files and their records.
    def publish(self, mode, build, path, rate="-"):
        """Publishes the file at `path` as the build `build` of `mode` (paced at `rate` from the
        folder of that rate) under a version with a record and one without; returns the first."""
        key = (mode, build, rate)
        if key in self.version_of:
            return self.version_of[key]
        version = self.next_version[mode]
        self.next_version[mode] += 1
        if version - FIRST_VERSION[mode] >= NO_DIGEST:
            raise Failure(f"more than {NO_DIGEST} builds in the {mode} mode")
        self.version_of[key] = version
        for v in (version, version + NO_DIGEST):
            os.symlink(os.path.basename(path), f"{self.w}/www/Tollivane-v{v}.jar")
            self.served[v] = path
            with open(f"{self.w}/in/version-{v}", "w", encoding="ascii") as f:
                f.write(f"{v}\n")
            if rate != "-":
                self.routes.append((v, rate))
        self.write_record(version, path)
        return version

    def write_record(self, version, path, digest=None):
        """The API's record of a release names the build's size and SHA-256, as the service
        publishes them, so the updater checks every download it finishes against them."""
        if digest is None:
            digest = run_quiet(["sha256sum", path], "sha256sum").split()[0]
        record = {"tag_name": f"v{version}", "draft": False,
                  "assets": [{"name": "Tollivane.jar", "size": os.stat(path).st_size,
                              "digest": f"sha256:{digest}"}]}
        with open(f"{self.w}/api/v{version}", "w", encoding="utf-8") as f:
            json.dump(record, f)
            f.write("\n")
        os.chmod(f"{self.w}/api/v{version}", 0o644)

    # nginx.
    def write_nginx_conf(self, addresses):
        settings = self.settings
        http2 = " http2" if settings["http2"] else ""
        listen = "".join(f"\n    listen {a}:443 ssl{http2};" for a in addresses)
        release_routes = "".join(
            f"\n    location = /Kestro/Tollivane/releases/download/v{v}/Tollivane.jar {{\n"
            f"      return 302 \"https://objects.githubusercontent.com{ASSET_PATH}/rate-{rate}/"
            f"Tollivane-v{v}.jar?{ASSET_QUERY}\";\n    }}" for v, rate in self.routes)
        rate_folders = "".join(
            f"\n    location {ASSET_PATH}/rate-{rate}/ {{\n      alias {self.w}/www/;\n"
            f"      limit_rate {rate};\n    }}" for rate in sorted({r for _, r in self.routes}))
        with open(os.path.join(HERE, "nginx.conf.in"), encoding="utf-8") as f:
            template = NginxTemplate(f.read())
        text = template.substitute(
            dir=self.w, listen=listen, affinity="worker_cpu_affinity 01;" if settings["pin"]
            else "", release_routes=release_routes, rate_folders=rate_folders,
            flaky_version=FLAKY_VERSION, asset_query=ASSET_QUERY,
            flaky_path=f"{ASSET_PATH}/Tollivane-v{FLAKY_VERSION}.jar?{ASSET_QUERY}")
        with open(f"{self.w}/nginx/nginx.conf", "w", encoding="utf-8") as f:
            f.write(text)

    def stop_nginx(self):
        pid_file = f"{self.w}/nginx/nginx.pid"
        try:
            with open(pid_file, encoding="ascii") as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGQUIT)  # finish what is under way, then stop
        except ProcessLookupError:
            return
        for _ in range(50):
            if not os.path.exists(f"/proc/{pid}"):
                break
            time.sleep(0.1)
        try:
            os.unlink(pid_file)
        except OSError:
            pass

    def start_nginx(self, addresses):
        """nginx listening on port 443 of each address, and its worker's pid found."""
        self.stop_nginx()
        self.write_nginx_conf(addresses)
        log(f"starting nginx on {' '.join(addresses)}:443")
        run_quiet(["nginx", "-e", f"{self.w}/nginx/error.log", "-p", f"{self.w}/nginx", "-c",
                   f"{self.w}/nginx/nginx.conf"], "nginx did not start")
        self.nginx_address = addresses
        for _ in range(50):
            try:
                with open(f"{self.w}/nginx/nginx.pid", encoding="ascii") as f:
                    master = f.read().strip()
                children = subprocess.run(["pgrep", "-P", master], capture_output=True,
                                          text=True, check=False).stdout.split()
                if children:
                    self.worker_pid = int(children[0])
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise Failure("nginx started no worker")

    # The delay lines and the flaky host.
    def stop_relays(self):
        """Ends the delay lines, which have then logged every connection they relayed."""
        for relay in self.relays:
            relay.terminate()
        for relay in self.relays:
            relay.wait()
            relay.stdout.close()
        self.relays = []
        with open(f"{self.w}/logs/delay-line.log", "a", encoding="utf-8") as out:
            for address in ("127.0.0.1", ASSET_IP):
                try:
                    with open(f"{self.w}/delay-line-{address}.log", encoding="utf-8") as f:
                        out.write(f.read())
                    os.unlink(f"{self.w}/delay-line-{address}.log")
                except OSError:
                    pass

    def serve(self, relay_options):
        """With no relay options nginx answers on 127.0.0.1:443 and the asset host's address
        itself; otherwise it moves to 127.0.0.2 and a fresh delay line in front of each address
        relays it there with those options (so that a silent connection is this download's)."""
        self.stop_relays()
        if relay_options is None:
            if self.nginx_address != ["127.0.0.1", ASSET_IP]:
                self.start_nginx(["127.0.0.1", ASSET_IP])
            return
        if self.nginx_address != ["127.0.0.2"]:
            self.start_nginx(["127.0.0.2"])
        with open(f"{self.w}/logs/delay-line.err", "a", encoding="utf-8") as errors:
            for address in ("127.0.0.1", ASSET_IP):
                self.relays.append(subprocess.Popen(
                    self.server_pin + [self.plan["delay_line"], *relay_options, "--log",
                                       f"{self.w}/delay-line-{address}.log", address, "443",
                                       "127.0.0.2", "443"],
                    stdout=subprocess.PIPE, stderr=errors, text=True))
        for relay in self.relays:
            if read_line(relay, 5) != "listening":
                raise Failure("the delay line did not start: "
                              + open(f"{self.w}/logs/delay-line.err", encoding="utf-8").read())

    def start_flaky_host(self, cut_mib):
        """The tests' stand-in server on port 4443, fresh for each download so that its log of
        requests is that download's alone. It holds the file in memory, honours ranges with a
        strong ETag, and closes every connection after the cut without a TLS close_notify, as a
        broken link does."""
        with open(f"{self.w}/flaky-routes", "w", encoding="utf-8") as f:
            f.write(f"{ASSET_PATH}/Tollivane-v{FLAKY_VERSION}.jar?{ASSET_QUERY} 200 "
                    f"body={self.w}/www/Tollivane-v{FLAKY_VERSION}.jar ranges "
                    f"etag=\"flaky-v{FLAKY_VERSION}\" cut={cut_mib * MIB}\n")
        try:
            os.unlink(f"{self.w}/flaky-requests.log")
        except OSError:
            pass
        with open(f"{self.w}/logs/flaky-host.err", "w", encoding="utf-8") as errors:
            self.flaky = subprocess.Popen(
                self.server_pin + [self.plan["stand_in"], "--log", f"{self.w}/flaky-requests.log",
                                   "--address", ASSET_IP, f"{self.w}/pki/server.pem",
                                   f"{self.w}/pki/server.key", "4443", f"{self.w}/flaky-routes"],
                stdout=subprocess.PIPE, stderr=errors, text=True)
        if read_line(self.flaky, 30) != "listening":
            raise Failure("the flaky host did not start: "
                          + open(f"{self.w}/logs/flaky-host.err", encoding="utf-8").read())

    def stop_flaky_host(self):
        """Ends the flaky host, which then writes its log of requests."""
        if self.flaky is not None:
            self.flaky.terminate()
            self.flaky.wait()
            self.flaky.stdout.close()
            self.flaky = None

    def server_cpu_ms(self):
        """CPU time the servers have used so far: whether the server kept up is part of reading
        the figures. The nginx worker, and the flaky host and the delay lines while they run."""
        pids = [self.worker_pid] + [p.pid for p in self.relays] + (
            [self.flaky.pid] if self.flaky else [])
        return sum(cpu_ms(pid) for pid in pids if pid)

    def host_counts(self, flaky):
        """What the hosts did for the download that just ended: the body bytes the asset host
        sent, its requests and the connections that carried them, every host's connections (each
        one a TLS handshake) and how many of those resumed an earlier TLS session. From nginx's
        access log, emptied before the download, and for the flaky host from its own log (it
        closes every connection after one answer, and resumes no session). nginx logs a request
        the client abandoned once it notices, a moment after the client ended: the log is read
        until it stays the same for a tenth of a second."""
        last = None
        for _ in range(21):
            counts = {"served_bytes": 0, "asset_requests": 0, "asset_connections": 0,
                      "connections": 0, "resumed": 0}
            seen, asset_seen = set(), set()
            with open(f"{self.w}/nginx/access.log", encoding="utf-8", errors="replace") as f:
                for line in f:
                    fields = line.split()
                    if len(fields) < 6:
                        continue
                    connection = fields[-3]
                    if connection not in seen:
                        seen.add(connection)
                        counts["connections"] += 1
                        counts["resumed"] += fields[-1] == "r"
                    # The connections to the asset host, at an address of its own: none shared.
                    if fields[0] == "objects.githubusercontent.com":
                        if connection not in asset_seen:
                            asset_seen.add(connection)
                            counts["asset_connections"] += 1
                        counts["served_bytes"] += int(fields[2])
                        counts["asset_requests"] += 1
            if flaky and os.path.exists(f"{self.w}/flaky-requests.log"):
                with open(f"{self.w}/flaky-requests.log", encoding="utf-8") as f:
                    for line in f:
                        counts["served_bytes"] += int(line.split()[4])
                        for key in ("asset_requests", "asset_connections", "connections"):
                            counts[key] += 1
            if counts == last:
                break
            last = counts
            time.sleep(0.1)
        return last

    def stop(self):
        self.stop_flaky_host()
        self.stop_relays()
        self.stop_nginx()


def relay_options(cell):
    """The delay line in front of the hosts for a cell; None serves them directly. The matrix's,
    the silent host's and the update's rate holds per connection in the delay line (nginx's
    limit_rate in front of it keeps nginx from writing far ahead)."""
    if not cell.delayed():
        return None
    options = ["--rtt", str(cell.rtt_ms)]
    if cell.mode in ("matrix", "silent", "update"):
        options += ["--rate", str(rate_bytes(cell.rate))]
    if cell.burst != "-":
        options += ["--burst", str(rate_bytes(cell.burst))]
    if cell.silent_after_kib:
        options += ["--silent-after", str(cell.silent_after_kib * 1024), "--silent-nth",
                    str(SILENT_NTH)]
    return options


def url_of(version):
    return f"https://github.com/Kestro/Tollivane/releases/download/v{version}/Tollivane.jar"


class Runner:
    """Downloads the cells' builds with each tool and writes one line per download."""

    def __init__(self, stand, plan):
        self.stand = stand
        self.w = stand.w
        self.plan = plan
        self.settings = plan["settings"]
        self.quiet_budget = self.settings["quiet_wait"]
        self.also = dict(pair.split("=", 1) for pair in self.settings["also"])
        self.disk = plan.get("disk_dir", "")
        self.pairs = plan.get("pairs", {})

    def wait_quiet(self):
        """Waits, within a budget for the whole run, until the machine is nearly idle, so that a
        build or test running beside the benchmark does not land in one tool's figures and not in
        another's. Below 10 % of one CPU over half a second counts as quiet."""
        waited = False
        while self.quiet_budget > 0:
            before = machine_busy_ms()
            time.sleep(0.5)
            busy = machine_busy_ms() - before
            if busy <= 50:
                return
            if not waited:
                log(f"waiting for other processes to settle ({busy} ms busy in 0.5 s)")
                waited = True
            self.quiet_budget -= 1
            if self.quiet_budget <= 0:
                log("no more waiting for quiet: figures may include others' load")

    def command(self, tool, url):
        """How a tool downloads `url`: (argv for measure, the file it writes or None, at a
        terminal, whether it takes the release without a digest)."""
        w, pin = self.w, self.stand.pin
        updater = ["-d", f"{w}/out/updater", "--", *pin, self.plan["updater"]]
        target = f"{w}/out/updater/jre/desktop.jar"
        if tool in ("updater", "updater-whole"):
            return updater, target, False, False
        if tool == "updater-nodigest":
            # The same build under a version whose release has no digest: no check.
            return updater, target, False, True
        if tool == "updater-pty":
            return updater, target, True, False
        if tool == "curl":
            return ["--", *pin, "curl", "-fL", "-o", f"{w}/out/curl.jar", url], \
                f"{w}/out/curl.jar", False, False
        if tool == "wget":
            return ["--", *pin, "wget", "-O", f"{w}/out/wget.jar", url], \
                f"{w}/out/wget.jar", False, False
        if tool == "aria2c":
            # Four connections, parts of at least 1 MiB. The stand-in's root is named as the one
            # to trust, and names are looked up through the system (which reads the hosts file
            # mounted here): aria2c's own resolver finds no address for them in the namespaces.
            return ["--", *pin, "aria2c", "-x4", "-s4", "-k1M",
                    "--ca-certificate=/etc/ssl/certs/ca-certificates.crt", "--async-dns=false",
                    "-d", f"{w}/out", "-o", "aria2c.jar", url], f"{w}/out/aria2c.jar", False, False
        if tool == "updater-disk":
            return ["-d", self.disk, "--", *pin, self.plan["updater"]], \
                f"{self.disk}/jre/desktop.jar", False, False
        if tool == "curl-disk":
            return ["--", *pin, "curl", "-fL", "-o", f"{self.disk}/curl.jar", url], \
                f"{self.disk}/curl.jar", False, False
        if tool == "limit":
            return ["--", *pin, "curl", "-fL", "-o", "/dev/null", url], None, False, False
        if tool in self.also:
            # A name ending in -nodigest: under the version that has no digest, as above.
            os.makedirs(f"{w}/out/{tool}/jre", exist_ok=True)
            return ["-d", f"{w}/out/{tool}", "--", *pin, self.also[tool]], \
                f"{w}/out/{tool}/jre/desktop.jar", False, tool.endswith("-nodigest")
        raise Failure(f"unknown tool {tool}")

    def clear_outputs(self):
        for folder in [f"{self.w}/out"] + [os.path.join(f"{self.w}/out", d, "jre")
                                           for d in os.listdir(f"{self.w}/out")]:
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    os.unlink(path)
        if self.disk:
            for path in (f"{self.disk}/curl.jar", *[os.path.join(f"{self.disk}/jre", n)
                                                    for n in os.listdir(f"{self.disk}/jre")]):
                if os.path.isfile(path):
                    os.unlink(path)

    def warm(self, size):
        """Writes and frees as much memory as the download will need, untimed, just before it:
        this virtual machine hands freed memory back to its host after a few seconds, and taking
        it back costs the next writer a fault per page. Warm pages make every tool pay the same
        for its writes, so the figures show what the tools do rather than when the host last
        reclaimed."""
        zeros = bytes(MIB)
        with open(f"{self.w}/out/warm", "wb") as f:
            for _ in range(size // MIB + 8):
                f.write(zeros)
        os.unlink(f"{self.w}/out/warm")

    def run_one(self, cell, tool, round_number):
        """One download of the cell's build by `tool`, measured, counted and checked."""
        version = self.stand.version_of[cell_build(cell)]
        argv, target, tty, no_digest = self.command(tool, url_of(version))
        if no_digest:
            version += NO_DIGEST
        served = self.stand.served[version]
        size = os.stat(served).st_size
        self.clear_outputs()
        installs = cell.mode == "update" and target and target.endswith("/jre/desktop.jar") and (
            tool != "updater-whole")
        if installs:
            # The build the player has: the updater finds it where it writes the new one.
            shutil.copyfile(f"{self.w}/installed/{PAIRS[cell.pair][0]}.jar", target)
        flaky = cell.mode == "flaky"
        if flaky:
            self.stand.start_flaky_host(cell.cut_mib)
        self.stand.serve(relay_options(cell))
        self.wait_quiet()
        if tool.endswith("-disk"):
            # Whatever an earlier run left to write back must not land in this one's time.
            os.sync()
        elif target:
            self.warm(size)
        open(f"{self.w}/nginx/access.log", "w").close()
        out = f"{self.w}/logs/{cell.mode}-{tool}-{cell.size_mib}" + (
            f"-{cell.pair}.out" if cell.pair != "-" else ".out")
        server_before = self.stand.server_cpu_ms()
        busy_before = machine_busy_ms()
        result = subprocess.run(
            [self.plan["measure"], *(["-t"] if tty else []), "-i", f"{self.w}/in/version-{version}",
             "-o", out, *argv], capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise Failure(f"could not run {tool}: {result.stderr.strip()}")
        line = result.stdout.strip()
        measured = dict(word.split("=", 1) for word in line.split())
        server = self.stand.server_cpu_ms() - server_before
        client = float(measured["user_ms"]) + float(measured["sys_ms"])
        others = machine_busy_ms() - busy_before - server - int(client)
        self.stand.stop_flaky_host()
        self.record(cell, tool, round_number, [line, f"server_ms={server}",
                                               f"others_ms={others}"], size)
        self.check(cell, tool, measured["status"], target, served, out)

    def record(self, cell, tool, round_number, measured, size):
        """Appends what the hosts logged to served.log and the download's line to the results."""
        flaky = cell.mode == "flaky"
        counts = self.stand.host_counts(flaky)
        with open(f"{self.w}/served.log", "a", encoding="utf-8") as f:
            f.write(f"== round {round_number}, {cell.mode}, {cell.size_mib} MiB, {tool}, rate "
                    f"{cell.rate}, round trip {cell.rtt_ms} ms, burst {cell.burst}, pair "
                    f"{cell.pair}\n")
            with open(f"{self.w}/flaky-requests.log" if flaky else f"{self.w}/nginx/access.log",
                      encoding="utf-8", errors="replace") as served_log:
                f.write(served_log.read())
        words = measured + [f"{k}={v}" for k, v in counts.items()] + [
            f"rate={cell.rate}", f"rtt_ms={cell.rtt_ms}", f"burst={cell.burst}",
            f"pair={cell.pair}", f"build_bytes={size}"]
        if cell.pair in self.pairs:
            words.append(f"new_bytes={self.pairs[cell.pair]['new_bytes']}")
        with open(self.plan["results"], "a", encoding="utf-8") as f:
            f.write(f"{round_number}\t{cell.mode}\t{cell.size_mib}\t{tool}\t{' '.join(words)}\n")

    def check(self, cell, tool, status, target, served, out):
        where = f"{cell.size_mib} MiB, {cell.mode}"
        logs = os.path.join(self.plan["logs"], os.path.basename(out))
        is_updater = target is not None and target.endswith("/jre/desktop.jar")
        if status != "0":
            # Against the flaky and the silent host the other tools run as plainly as elsewhere,
            # and what they do is the finding; the updater must come through.
            if cell.mode in ("flaky", "silent") and not is_updater:
                log(f"{tool} exited {status} against the {cell.mode} host (recorded; output in "
                    f"{logs})")
                return
            raise Failure(f"{tool} exited {status} for {where} (output in {logs})")
        if target is None:
            return
        if not os.path.isfile(target):
            raise Failure(f"{tool} left no file for {where}")
        if subprocess.run(["cmp", "-s", target, served], check=False).returncode != 0:
            raise Failure(f"{tool} wrote a wrong file for {where} ({os.stat(target).st_size} "
                          "bytes)")
        if is_updater:
            left = [n for n in os.listdir(os.path.dirname(target)) if n != "desktop.jar"]
            if left:
                raise Failure(f"updater left files beside desktop.jar: {' '.join(left[:3])}")

    def run_group(self, group):
        """Every round of a group of cells: each round every cell with every tool, each round
        starting with a different tool, so that no tool always runs first or last."""
        first = group[0]
        what = " ".join(sorted({str(c.size_mib) for c in group}, key=int))
        rates = " ".join(dict.fromkeys(c.rate for c in group if c.rate != "-"))
        bursts = " ".join(dict.fromkeys(c.burst for c in group if c.burst != "-"))
        pairs = " ".join(dict.fromkeys(c.pair for c in group if c.pair != "-"))
        unit = "MB builds" if first.mode == "update" else "MiB"
        log(f"{first.mode}: {first.rounds} rounds of {what} {unit}"
            + (f" at {rates} a connection" if rates else "")
            + (f", bursts of {bursts}" if bursts else "")
            + (f", pairs {pairs}" if pairs else "")
            + f", round trip {first.rtt_ms} ms; tools: {' '.join(first.tools)}")
        for round_number in range(1, first.rounds + 1):
            for cell in group:
                n = len(cell.tools)
                for i in range(n):
                    self.run_one(cell, cell.tools[(i + round_number - 1) % n], round_number)
            log(f"{first.mode}: round {round_number} done")


def cell_build(cell):
    """The published build a cell downloads: its mode, its build (a size, or the jar an update
    publishes) and the rate it is paced at."""
    if cell.mode == "update":
        return (cell.mode, PAIRS[cell.pair][1], cell.rate)
    return (cell.mode, str(cell.size_mib), cell.rate)


def random_file(w, mib):
    """One random file per size, shared by every build of that size."""
    path = f"{w}/www/random-{mib}"
    if not os.path.exists(path):
        with open("/dev/urandom", "rb") as source, open(path, "wb") as f:
            for _ in range(mib):
                f.write(source.read(MIB))
    return path


def check_stand(stand, cells, plan):
    """The chain, the names and the redirect must work before anything is timed, and the digest
    check must be live: a build whose published SHA-256 is wrong is refused (after one more try
    from the start)."""
    direct = [c for c in cells if c.mode != "flaky"]
    if direct:
        url = url_of(stand.version_of[cell_build(direct[0])])
        stand.serve(None)
        run_quiet(["curl", "-fsSL", "-o", "/dev/null", "-r", "0-0", url],
                  "the stand-in does not answer over HTTPS")
        answer = run_quiet(["curl", "-sS", "-o", "/dev/null", "-w",
                            "%{http_code} -> %{redirect_url}", url], "curl")
        log(f"stand-in answers: {answer[:90]}...")
        verbose = subprocess.run(["curl", "-sSv", "-o", "/dev/null", "-r", "0-0", url],
                                 capture_output=True, text=True, check=False).stderr
        tls = [line for line in verbose.splitlines() if "SSL connection using" in line]
        log(f"TLS as curl sees it: {tls[0].split('* ')[-1] if tls else '?'}")
    loopback = [c for c in cells if c.mode == "loopback"]
    if not loopback:
        return
    w = stand.w
    first = stand.version_of[cell_build(loopback[0])]
    os.symlink(f"Tollivane-v{first}.jar", f"{w}/www/Tollivane-v{WRONG_DIGEST_VERSION}.jar")
    stand.write_record(WRONG_DIGEST_VERSION, stand.served[first], digest="0" * 64)
    with open(f"{w}/in/version-{WRONG_DIGEST_VERSION}", "w", encoding="ascii") as f:
        f.write(f"{WRONG_DIGEST_VERSION}\n")
    os.makedirs(f"{w}/out/check/jre")
    with open(f"{w}/in/version-{WRONG_DIGEST_VERSION}", "rb") as stdin, \
            open(f"{w}/logs/digest-check.out", "wb") as output:
        status = subprocess.run([plan["updater"]], cwd=f"{w}/out/check", stdin=stdin,
                                stdout=output, stderr=subprocess.STDOUT, check=False).returncode
    if status == 0:
        raise Failure("the updater took a build whose published SHA-256 is wrong (output in "
                      f"{plan['logs']}/digest-check.out)")
    if os.path.exists(f"{w}/out/check/jre/desktop.jar"):
        raise Failure("the updater kept a build whose published SHA-256 is wrong")
    shutil.rmtree(f"{w}/out/check")
    log("the updater refuses a build whose published SHA-256 is wrong: the check is live")


def update_builds(plan, cells):
    """The update mode's builds, made once for a seed, size and shape into build-bench/: (folder,
    the pairs' figures), or (None, {}) without the mode."""
    if not any(c.mode == "update" for c in cells):
        return None, {}
    settings = plan["settings"]
    log(f"the update's builds: seed {settings['update_seed']}, about {settings['update_size']} "
        f"MB{', shape ' + settings['update_shape'] if settings['update_shape'] else ''}")
    folder, pairs = jars.cached(plan["update_cache"], settings["update_seed"],
                                int(settings["update_size"]), settings["update_shape"])
    for pair in dict.fromkeys(c.pair for c in cells if c.mode == "update"):
        log(f"  {jars.describe(pair, pairs[pair])}")
    return folder, pairs


def set_up(w, plan, cells):
    """Mounts the tmpfs, makes the certificates, points the names at the stand-in, and makes and
    publishes every cell's build."""
    jar_folder, plan["pairs"] = update_builds(plan, cells)
    installed = {PAIRS[c.pair][0] for c in cells if c.mode == "update"}
    published = {PAIRS[c.pair][1] for c in cells if c.mode == "update"}
    jar_mib = [os.path.getsize(f"{jar_folder}/{name}.jar") // MIB + 1
               for name in list(installed) + list(published)]
    sizes = {c.size_mib for c in cells if c.mode != "update"}
    # The served files and copies, and beside them at most a download, the installed build it
    # replaces (or aria2c's file) and the memory warmed before it.
    total = sum(sizes) + sum(jar_mib) + 3 * max(list(sizes) + jar_mib) + 128
    run_quiet(["mount", "-t", "tmpfs", "-o", f"size={total}m,mode=0755", "tollivane-bench", w],
              "cannot mount the tmpfs")
    for folder in ("pki", "nginx", "www", "in", "out/updater/jre", "logs", "api", "installed"):
        os.makedirs(f"{w}/{folder}")
    run_quiet(["ip", "link", "set", "lo", "up"], "cannot bring up loopback")
    # The tests' certificate chain (a root, an intermediate and a leaf for every host name),
    # made fresh for each run.
    log("making the certificate chain")
    run_quiet(["sh", f"{REPO}/tests/support/make-certs.sh", f"{w}/pki"],
              "openssl could not make the certificate chain")
    for name in os.listdir(f"{w}/pki"):
        if name.endswith(".pem"):
            os.chmod(f"{w}/pki/{name}", 0o644)
    # Name resolution and trust as the programs see them, in this mount namespace only.
    run_quiet(["sh", f"{REPO}/tests/support/stand-in-hosts.sh", f"{w}/pki/ca.pem", w],
              "could not point the hosts at the stand-in")
    # The asset host has an address of its own, as on the real service, where the release host
    # and the asset host are different machines: no client can carry the build over a connection
    # it opened to the release host. (Rewritten in place: the bind mount holds its inode.)
    with open(f"{w}/hosts", "w", encoding="ascii") as f:
        f.write(f"127.0.0.1 localhost github.com api.github.com\n"
                f"{ASSET_IP} objects.githubusercontent.com\n::1 localhost\n")
    log(f"making the files: {' '.join(str(s) for s in sorted(sizes))} MiB")
    stand = Stand(w, plan)
    for name in installed:
        shutil.copyfile(f"{jar_folder}/{name}.jar", f"{w}/installed/{name}.jar")
    for cell in cells:
        mode, build, rate = cell_build(cell)
        if mode == "update":
            if not os.path.exists(f"{w}/www/{build}.jar"):
                shutil.copyfile(f"{jar_folder}/{build}.jar", f"{w}/www/{build}.jar")
            stand.publish(mode, build, f"{w}/www/{build}.jar", rate)
        else:
            stand.publish(mode, build, random_file(w, cell.size_mib), rate)
    for name in os.listdir(f"{w}/www"):
        if not os.path.islink(f"{w}/www/{name}"):
            os.chmod(f"{w}/www/{name}", 0o644)
    return stand


def copy_logs(w, plan):
    logs = plan["logs"]
    for name in os.listdir(f"{w}/logs"):
        if name.endswith(".out") or name == "delay-line.log":
            shutil.copy(f"{w}/logs/{name}", logs)
    for source, name in (("nginx/access.log", "nginx-access.log"), ("served.log", "served.log"),
                         ("nginx/error.log", "nginx-error.log")):
        if os.path.exists(f"{w}/{source}"):
            shutil.copy(f"{w}/{source}", os.path.join(logs, name))


def exec_command(stand, plan, cells):
    """--exec: one command with the stand-in up instead of the rounds, for profiling by hand. It
    finds the builds through these variables; the flaky host runs throughout, its log in
    $BENCH_DIR/flaky-requests.log once the command has ended."""
    w = stand.w
    env = dict(os.environ, BENCH_DIR=w, BENCH_WORKDIR=f"{w}/out/updater",
               BENCH_UPDATER=plan["updater"])
    for cell in reversed(cells):
        version = stand.version_of[cell_build(cell)]
        name = cell.size_mib if cell.mode == "loopback" else cell.mode
        env[f"BENCH_VERSION_{name}"] = str(version)
    flaky = [c for c in cells if c.mode == "flaky"]
    if flaky:
        stand.start_flaky_host(flaky[0].cut_mib)
    stand.serve(None if plan["settings"]["rtt"] == "0" else ["--rtt", plan["settings"]["rtt"]])
    log(f"running: {plan['settings']['exec']}")
    log(f"  BENCH_WORKDIR={env['BENCH_WORKDIR']}; versions: " + " ".join(
        f"{k[len('BENCH_VERSION_'):]}=v{v}" for k, v in env.items()
        if k.startswith("BENCH_VERSION_")))
    status = subprocess.run(["bash", "-c", plan["settings"]["exec"]], env=env,
                            check=False).returncode
    stand.stop_flaky_host()
    return status


def run(plan_path):
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    cells = cells_module.table(plan["settings"])
    # The tmpfs is mounted here inside the namespaces, so outside it stays an empty folder; it
    # and the folder on disk go when the run ends.
    w = tempfile.mkdtemp(prefix="tollivane-bench.", dir="/run")
    if plan["settings"]["disk"]:
        plan["disk_dir"] = tempfile.mkdtemp(prefix="tollivane-bench.", dir=plan["settings"]["disk"])
        os.makedirs(f"{plan['disk_dir']}/jre")
    stand = None
    log(f"modes: {plan['settings']['modes']}; updater: {plan['updater']}")
    try:
        stand = set_up(w, plan, cells)
        check_stand(stand, cells, plan)
        if plan["settings"]["exec"]:
            return exec_command(stand, plan, cells)
        runner = Runner(stand, plan)
        for group in sorted({c.group for c in cells}):
            runner.run_group([c for c in cells if c.group == group])
        return 0
    except Failure as failure:
        log(f"error: {failure}")
        return 1
    finally:
        if stand is not None:
            stand.stop()
        if os.path.isdir(f"{w}/logs"):
            copy_logs(w, plan)
        for mount in ("/etc/ssl/certs/ca-certificates.crt", "/etc/hosts", w):
            subprocess.run(["umount", mount], capture_output=True, check=False)
        os.rmdir(w)
        if plan.get("disk_dir"):
            shutil.rmtree(plan["disk_dir"])


def checkout_name():
    """The checkout measured, as it is when the updater is built: the report names it."""
    def git(*args):
        return subprocess.run(["git", "-C", REPO, *args], capture_output=True, text=True,
                              check=False)
    head = git("rev-parse", "--short", "HEAD")
    if head.returncode != 0:
        return "unknown"
    changed = git("status", "--porcelain", "--untracked-files=no").stdout.strip()
    return head.stdout.strip() + ("+changes" if changed else "")


def prepare(plan_file, argv):
    settings = cells_module.parse(argv)
    cells = cells_module.table(settings)
    if settings.pop("list"):
        print(cells_module.list_table(cells, cells_module.load_goals()), end="")
        return 0
    if not cells:
        print("benchmark: no cell to run", file=sys.stderr)
        return 2
    build = os.path.join(REPO, "build-bench")
    out = os.path.abspath(settings["out"] or os.path.join(build, "results"))
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    updater = os.path.abspath(settings["updater"]) if settings["updater"] else ""
    plan = {
        "settings": settings, "commit": checkout_name(), "out": out,
        "results": os.path.join(out, "results.tsv"), "logs": os.path.join(out, "logs"),
        "updater": updater or os.path.join(build, "release-updater"),
        "measure": os.path.join(build, "bench-measure"),
        "delay_line": os.path.join(build, "bench-delay-line"),
        "stand_in": os.path.join(build, "tests", "support", "stand_in_server"),
        "update_cache": os.path.join(build, "update-builds"),
    }
    with open(os.path.join(out, "run.json"), "w", encoding="utf-8") as f:
        json.dump(plan, f, indent=1)
        f.write("\n")
    open(plan["results"], "w").close()
    targets = ([] if updater else ["release-updater"]) + (
        ["stand_in_server"] if any(c.mode == "flaky" for c in cells) else [])
    with open(plan_file, "w", encoding="utf-8") as f:
        f.write(f"out {out}\nbuild {' '.join(targets)}\nexec {1 if settings['exec'] else 0}\n")
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "prepare":
        return prepare(argv[1], argv[2:])
    if len(argv) == 2 and argv[0] == "run":
        return run(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
