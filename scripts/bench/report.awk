# Turns the benchmark's raw lines into the tables printed at the end of scripts/benchmark.sh.
# Input lines (tab-separated): round, mode (loopback, capped, flaky), size in MiB, tool, and the
# wrapper's "wall_ms=... maxrss_kib=... user_ms=... sys_ms=... status=... out_bytes=..." line with
# the script's "server_ms=... others_ms=... served_bytes=..." after it. Variables: capped_rate and
# flaky_cut, as given to the script, for the headings.
# Works with any POSIX awk (Debian's default is mawk, which has no sort function).

# The median over the rounds of a's time divided by b's in the same round: pairs taken close
# together, so a slow stretch of the machine weighs on both sides of each ratio. Only rounds in
# which both succeeded count.
function paired_median(a, b,    r, list, n) {
  for (r = 1; r <= maxround; r++) {
    if (!((a, r) in wall_of) || !((b, r) in wall_of)) continue
    list = list " " wall_of[a, r] / wall_of[b, r]
    n++
  }
  return n ? sorted_median(list, n) : 0
}

function sorted_median(list, n,    i, j, t, a) {
  split(list, a, " ")
  for (i = 2; i <= n; i++) {
    t = a[i] + 0
    for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  if (n % 2) return a[(n + 1) / 2] + 0
  return (a[n / 2] + a[n / 2 + 1]) / 2
}

# Sorts the numbers in list[1..n] in place, ascending.
function sort_numbers(list, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    t = list[i]
    for (j = i - 1; j >= 1 && list[j] + 0 > t + 0; j--) list[j + 1] = list[j]
    list[j + 1] = t
  }
}

function verdict(met) { return met ? "met" : "MISSED" }

# Fills tools[1..] with the tools measured in `mode` for `size`, in the usual order, and returns
# how many.
function tools_of(mode, size,    i, k) {
  k = 0
  for (i = 1; i <= norder; i++)
    if ((mode, size, order[i]) in n) tools[++k] = order[i]
  return k
}

BEGIN {
  FS = "\t"
  # The usual tools in a fixed order; other builds of the updater (--also) go after updater-pty.
  nfirst = split("updater updater-pty updater-nodigest", first, " ")
  nlast = split("curl wget aria2c limit updater-disk curl-disk", last, " ")
  for (i = 1; i <= nfirst; i++) known[first[i]] = 1
  for (i = 1; i <= nlast; i++) known[last[i]] = 1
}

{
  mode = $2; size = $3; tool = $4
  delete v
  split($5, kv, " ")
  for (k in kv) {
    split(kv[k], p, "=")
    v[p[1]] = p[2] + 0
  }
  key = mode SUBSEP size SUBSEP tool
  if (!((mode, size) in seen_size)) { seen_size[mode, size] = 1; sizes[mode, ++nsizes[mode]] = size }
  if (!(tool in known) && !(tool in seen_extra)) { seen_extra[tool] = 1; extras[++nextras] = tool }
  n[key]++
  if ($1 + 0 > maxround) maxround = $1 + 0
  if (v["status"] != 0) {
    failed[key]++
    statuses[key] = statuses[key] (statuses[key] == "" ? "" : ",") v["status"]
  } else {
    ok[key]++
    walls[key] = walls[key] " " v["wall_ms"]
    wall_of[key, $1] = v["wall_ms"]
    cpus[key] = cpus[key] " " (v["user_ms"] + v["sys_ms"])
    if (!(key in best) || v["wall_ms"] < best[key]) best[key] = v["wall_ms"]
  }
  if (v["maxrss_kib"] > rss[key]) rss[key] = v["maxrss_kib"]
  outb[key] = v["out_bytes"]
  # Bytes the asset host sent per byte of the file.
  served = v["served_bytes"] / (size * 1048576)
  serveds[key] = serveds[key] " " served
  if (served > served_max[key]) served_max[key] = served
  others = others " " v["others_ms"]
  nruns++
  if (v["others_ms"] > 100) disturbed++
  if (v["others_ms"] > others_max) others_max = v["others_ms"]
}

END {
  norder = 0
  for (i = 1; i <= nfirst; i++) order[++norder] = first[i]
  for (i = 1; i <= nextras; i++) order[++norder] = extras[i]
  for (i = 1; i <= nlast; i++) order[++norder] = last[i]
  for (key in n) {
    if (ok[key]) {
      med[key] = sorted_median(walls[key], ok[key])
      cpu[key] = sorted_median(cpus[key], ok[key])
    }
    served_med[key] = sorted_median(serveds[key], n[key])
  }
  loopback()
  capped()
  flaky()
  if (nruns > 0) {
    printf "\nCPU time other processes used during the %d timed runs: median %d ms, most %d ms; " \
           "%d runs shared the machine with more than 100 ms of it\n", nruns,
           sorted_median(others, nruns), others_max, disturbed
  }
}

function loopback(    i, t, m, size, key, ck, lk, pk, uk, nk, dk, nt, list, line) {
  m = "loopback"
  if (!nsizes[m]) return
  for (i = 1; i <= nsizes[m]; i++) list[i] = sizes[m, i]
  sort_numbers(list, nsizes[m])
  printf "Loopback, as fast as the stand-in goes:\n"
  printf "%-5s %-16s %6s %8s %8s %8s %8s %8s %9s %9s %10s %9s\n", "MiB", "tool", "rounds",
         "best s", "median s", "MiB/s", "peak MiB", "CPU s", "best/curl", "med/curl",
         "best/limit", "med/limit"
  for (i = 1; i <= nsizes[m]; i++) {
    size = list[i]
    ck = m SUBSEP size SUBSEP "curl"; lk = m SUBSEP size SUBSEP "limit"
    nt = tools_of(m, size)
    for (t = 1; t <= nt; t++) {
      key = m SUBSEP size SUBSEP tools[t]
      printf "%-5s %-16s %6d %8.3f %8.3f %8.0f %8.1f %8.3f", size, tools[t], n[key],
             best[key] / 1000, med[key] / 1000, size / (best[key] / 1000), rss[key] / 1024,
             cpu[key] / 1000
      if (ck in n) printf " %9.3f %9.3f", best[key] / best[ck], med[key] / med[ck]
      else printf " %9s %9s", "-", "-"
      if (lk in n) printf " %10.3f %9.3f", best[key] / best[lk], med[key] / med[lk]
      else printf " %10s %9s", "-", "-"
      printf "\n"
    }
  }
  printf "\n"
  for (i = 1; i <= nsizes[m]; i++) {
    pk = m SUBSEP list[i] SUBSEP "updater-pty"; uk = m SUBSEP list[i] SUBSEP "updater"
    if (!(pk in n) || !(uk in n)) continue
    printf "updater at a pseudo-terminal vs piped, %s MiB: best %.3f, median %.3f, " \
           "median of per-round ratios %.3f (%d vs %d bytes of output)\n", list[i],
           best[pk] / best[uk], med[pk] / med[uk], paired_median(pk, uk), outb[pk], outb[uk]
  }
  for (i = 1; i <= nsizes[m]; i++) {
    uk = m SUBSEP list[i] SUBSEP "updater"; nk = m SUBSEP list[i] SUBSEP "updater-nodigest"
    if (!(uk in n) || !(nk in n)) continue
    printf "updater checking the SHA-256 vs without a published digest, %s MiB: best %.3f, " \
           "median %.3f, median of per-round ratios %.3f\n", list[i], best[uk] / best[nk],
           med[uk] / med[nk], paired_median(uk, nk)
  }
  for (i = 1; i <= nsizes[m]; i++) {
    uk = m SUBSEP list[i] SUBSEP "updater"; ck = m SUBSEP list[i] SUBSEP "curl"
    if (!(uk in n) || !(ck in n)) continue
    printf "updater vs curl, %s MiB: median of per-round ratios %.3f\n", list[i],
           paired_median(uk, ck)
  }
  for (i = 1; i <= nsizes[m]; i++) {
    dk = m SUBSEP list[i] SUBSEP "updater-disk"; ck = m SUBSEP list[i] SUBSEP "curl-disk"
    if (!(dk in n) || !(ck in n)) continue
    printf "on disk, updater (waits for its data to reach the disk) vs curl, %s MiB: best %.3f, " \
           "median %.3f\n", list[i], best[dk] / best[ck], med[dk] / med[ck]
  }
  line = ""
  for (i = 1; i <= nsizes[m]; i++) {
    uk = m SUBSEP list[i] SUBSEP "updater"
    if (!(uk in n)) continue
    line = line sprintf("%s%s MiB: %.1f MiB", (line == "" ? "" : ", "), list[i], rss[uk] / 1024)
  }
  if (line != "") printf "updater peak memory by size: %s\n", line
  line = ""
  for (i = 1; i <= nsizes[m]; i++) {
    nt = tools_of(m, list[i])
    for (t = 1; t <= nt; t++) {
      key = m SUBSEP list[i] SUBSEP tools[t]
      line = line sprintf("%s%s %s %.3f", (line == "" ? "" : ", "), tools[t], list[i],
                          served_max[key])
    }
  }
  if (line != "") printf "bytes the asset host sent per byte of the file, most in a round: %s\n", line
  # The goals, on the largest size.
  size = list[nsizes[m]]
  uk = m SUBSEP size SUBSEP "updater"; ck = m SUBSEP size SUBSEP "curl"
  if ((uk in n) && (ck in n)) {
    printf "goal, %s MiB: updater's best time <= 1.05 x curl's: %.3f, %s; peak memory within " \
           "1 MiB of curl's: %+.1f MiB, %s\n", size, best[uk] / best[ck],
           verdict(best[uk] <= 1.05 * best[ck]), (rss[uk] - rss[ck]) / 1024,
           verdict(rss[uk] - rss[ck] <= 1024)
  }
  nk = m SUBSEP size SUBSEP "updater-nodigest"
  if ((uk in n) && (nk in n)) {
    printf "goal, %s MiB: the SHA-256 check adds at most 5 %% to the updater's best time: " \
           "%+.1f %%, %s\n", size, 100 * (best[uk] / best[nk] - 1),
           verdict(best[uk] <= 1.05 * best[nk])
  }
  printf "\n"
}

function capped(    m, size, t, nt, key, ck, ak, uk, nk) {
  m = "capped"
  if (!nsizes[m]) return
  size = sizes[m, 1]
  printf "Capped: every connection to the asset host at %s/s (nginx limit_rate), %s MiB:\n",
         capped_rate, size
  printf "%-5s %-16s %6s %8s %8s %8s %8s %8s %9s %9s %10s %10s\n", "MiB", "tool", "rounds",
         "best s", "median s", "MiB/s", "peak MiB", "CPU s", "sent/size", "med/curl",
         "med/aria2c", "pair/aria2c"
  ck = m SUBSEP size SUBSEP "curl"; ak = m SUBSEP size SUBSEP "aria2c"
  nt = tools_of(m, size)
  for (t = 1; t <= nt; t++) {
    key = m SUBSEP size SUBSEP tools[t]
    if (!ok[key]) {
      printf "%-5s %-16s %6d   failed (exit %s)\n", size, tools[t], n[key], statuses[key]
      continue
    }
    printf "%-5s %-16s %6d %8.3f %8.3f %8.1f %8.1f %8.3f %9.3f", size, tools[t], n[key],
           best[key] / 1000, med[key] / 1000, size / (med[key] / 1000), rss[key] / 1024,
           cpu[key] / 1000, served_max[key]
    if (ok[ck]) printf " %9.3f", med[key] / med[ck]
    else printf " %9s", "-"
    if (ok[ak]) printf " %10.3f %10.3f", med[key] / med[ak], paired_median(key, ak)
    else printf " %10s %10s", "-", "-"
    printf "\n"
  }
  uk = m SUBSEP size SUBSEP "updater"; nk = m SUBSEP size SUBSEP "updater-nodigest"
  if (ok[uk] && ok[nk]) {
    printf "\nupdater checking the SHA-256 vs without a published digest: median %.3f, per-round %.3f\n",
           med[uk] / med[nk], paired_median(uk, nk)
  }
  if (ok[uk] && ok[ak] && ok[ck]) {
    printf "goal: updater's time <= 1.1 x aria2c's: median %.3f, per-round %.3f, %s; " \
           "<= 0.3 x curl's: median %.3f, per-round %.3f, %s\n", med[uk] / med[ak],
           paired_median(uk, ak), verdict(med[uk] <= 1.1 * med[ak]), med[uk] / med[ck],
           paired_median(uk, ck), verdict(med[uk] <= 0.3 * med[ck])
  }
  printf "\n"
}

function flaky(    m, size, t, nt, key, uk) {
  m = "flaky"
  if (!nsizes[m]) return
  size = sizes[m, 1]
  printf "Flaky: the asset host cuts every connection after %s MiB of body, %s MiB:\n", flaky_cut,
         size
  printf "%-5s %-14s %6s %9s %8s %8s %8s %9s %9s  %s\n", "MiB", "tool", "rounds", "succeeded",
         "best s", "median s", "peak MiB", "sent/size", "most", "exits when failed"
  nt = tools_of(m, size)
  for (t = 1; t <= nt; t++) {
    key = m SUBSEP size SUBSEP tools[t]
    printf "%-5s %-14s %6d %9d", size, tools[t], n[key], ok[key]
    if (ok[key]) printf " %8.3f %8.3f", best[key] / 1000, med[key] / 1000
    else printf " %8s %8s", "-", "-"
    printf " %8.1f %9.3f %9.3f  %s\n", rss[key] / 1024, served_med[key], served_max[key],
           (failed[key] ? statuses[key] : "-")
  }
  uk = m SUBSEP size SUBSEP "updater"
  if (uk in n) {
    printf "\ngoal: the updater succeeds and the host sends at most 1.02 x the file: %d of %d " \
           "succeeded, most %.4f, %s\n", ok[uk], n[uk], served_max[uk],
           verdict(ok[uk] == n[uk] && served_max[uk] <= 1.02)
  }
}
