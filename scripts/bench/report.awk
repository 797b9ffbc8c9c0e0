# Turns the benchmark's raw lines into the table printed at the end of scripts/benchmark.sh.
# Input lines (tab-separated): round, size in MiB, tool, and the wrapper's
# "wall_ms=... maxrss_kib=... user_ms=... sys_ms=... status=... out_bytes=..." line.
# Works with any POSIX awk (Debian's default is mawk, which has no sort function).

# The median over the rounds of a's time divided by b's in the same round: pairs taken close
# together, so a slow stretch of the machine weighs on both sides of each ratio.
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

BEGIN {
  FS = "\t"
  # The usual tools in a fixed order; other builds of the updater (--also) go after updater-pty.
  nfirst = split("updater updater-pty", first, " ")
  nlast = split("curl wget limit updater-disk curl-disk", last, " ")
  for (i = 1; i <= nfirst; i++) known[first[i]] = 1
  for (i = 1; i <= nlast; i++) known[last[i]] = 1
}

{
  size = $2; tool = $3
  split($4, kv, " ")
  for (k in kv) {
    split(kv[k], p, "=")
    v[p[1]] = p[2] + 0
  }
  key = size SUBSEP tool
  if (!(size in seen_size)) { seen_size[size] = 1; sizes[++nsizes] = size }
  if (!(tool in known) && !(tool in seen_extra)) { seen_extra[tool] = 1; extras[++nextras] = tool }
  n[key]++
  walls[key] = walls[key] " " v["wall_ms"]
  wall_of[key, $1] = v["wall_ms"]
  if ($1 + 0 > maxround) maxround = $1 + 0
  cpus[key] = cpus[key] " " (v["user_ms"] + v["sys_ms"])
  if (!(key in best) || v["wall_ms"] < best[key]) best[key] = v["wall_ms"]
  if (v["maxrss_kib"] > rss[key]) rss[key] = v["maxrss_kib"]
  outb[key] = v["out_bytes"]
  others = others " " v["others_ms"]
  nruns++
  if (v["others_ms"] > 100) disturbed++
  if (v["others_ms"] > others_max) others_max = v["others_ms"]
}

END {
  ntools = 0
  for (i = 1; i <= nfirst; i++) tools[++ntools] = first[i]
  for (i = 1; i <= nextras; i++) tools[++ntools] = extras[i]
  for (i = 1; i <= nlast; i++) tools[++ntools] = last[i]
  # Ascending sizes, whatever order they ran in.
  for (i = 2; i <= nsizes; i++) {
    t = sizes[i]
    for (j = i - 1; j >= 1 && sizes[j] + 0 > t + 0; j--) sizes[j + 1] = sizes[j]
    sizes[j + 1] = t
  }
  printf "%-5s %-14s %6s %8s %8s %8s %8s %8s %9s %9s %10s %9s\n", "MiB", "tool", "rounds",
         "best s", "median s", "MiB/s", "peak MiB", "CPU s", "best/curl", "med/curl",
         "best/limit", "med/limit"
  for (i = 1; i <= nsizes; i++) {
    size = sizes[i]
    for (t = 1; t <= ntools; t++) {
      key = size SUBSEP tools[t]
      if (!(key in n)) continue
      med[key] = sorted_median(walls[key], n[key])
      cpu[key] = sorted_median(cpus[key], n[key])
    }
    ck = size SUBSEP "curl"; lk = size SUBSEP "limit"
    for (t = 1; t <= ntools; t++) {
      key = size SUBSEP tools[t]
      if (!(key in n)) continue
      printf "%-5s %-14s %6d %8.3f %8.3f %8.0f %8.1f %8.3f", size, tools[t], n[key],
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
  for (i = 1; i <= nsizes; i++) {
    size = sizes[i]
    pk = size SUBSEP "updater-pty"; uk = size SUBSEP "updater"
    if (!(pk in n) || !(uk in n)) continue
    printf "updater at a pseudo-terminal vs piped, %s MiB: best %.3f, median %.3f, " \
           "median of per-round ratios %.3f (%d vs %d bytes of output)\n", size,
           best[pk] / best[uk], med[pk] / med[uk], paired_median(pk, uk), outb[pk], outb[uk]
  }
  for (i = 1; i <= nsizes; i++) {
    uk = sizes[i] SUBSEP "updater"; ck = sizes[i] SUBSEP "curl"
    if (!(uk in n) || !(ck in n)) continue
    printf "updater vs curl, %s MiB: median of per-round ratios %.3f\n", sizes[i],
           paired_median(uk, ck)
  }
  for (i = 1; i <= nsizes; i++) {
    dk = sizes[i] SUBSEP "updater-disk"; ck = sizes[i] SUBSEP "curl-disk"
    if (!(dk in n) || !(ck in n)) continue
    printf "on disk, updater (waits for its data to reach the disk) vs curl, %s MiB: best %.3f, " \
           "median %.3f\n", sizes[i], best[dk] / best[ck], med[dk] / med[ck]
  }
  for (i = 1; i <= nsizes; i++) {
    uk = sizes[i] SUBSEP "updater"
    if (!(uk in n)) continue
    line = line sprintf("%s%s MiB: %.1f MiB", (line == "" ? "" : ", "), sizes[i], rss[uk] / 1024)
  }
  if (line != "") printf "updater peak memory by size: %s\n", line
  if (nruns > 0) {
    printf "CPU time other processes used during the %d timed runs: median %d ms, most %d ms; " \
           "%d runs shared the machine with more than 100 ms of it\n", nruns,
           sorted_median(others, nruns), others_max, disturbed
  }
}
