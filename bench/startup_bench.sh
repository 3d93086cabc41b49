#!/usr/bin/env bash
# Time from process start to the -serve line: the launcher with the demo pack, and with a 100 MiB
# pack of 20,000 entries. Only the central directory is read at start, so the two should match.
# Usage (inside a network namespace of its own): startup_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/startup_bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The big pack: the demo web app plus 20,000 incompressible 5 KiB content files (about 100 MiB).
mkdir -p "$work/app/content"
cp -r "$here/../webapp/web" "$work/app/web"
python3 - "$work/app/content" <<'PY'
import os, sys
for i in range(20000):
    with open(os.path.join(sys.argv[1], "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(5 * 1024))
PY
"$build/tavin-pack" --method store "$build/lumero-bare" "$work/app" "$work/lumero-big" >/dev/null

python3 - "$build/lumero" "$work/lumero-big" "$work" <<'PY'
import os, resource, statistics, subprocess, sys, time
runs = 30


def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


env = {"PATH": "/nonexistent", "XDG_DATA_HOME": os.path.join(sys.argv[3], "data"), "HOME": sys.argv[3]}
# Wall time depends on how busy the machine is; the CPU time of the whole run (start-up, then the
# kill) shows what the launcher itself spends.
target_ms = 20.0
print("%-14s %10s %10s %12s %10s" % ("launcher", "median ms", "p90 ms", "cpu ms/run", "pack MiB"))
medians = {}
for exe in sys.argv[1:3]:
    times = []
    cpu0 = cpu()
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.Popen([exe, "-serve"], stdout=subprocess.PIPE, env=env)
        line = p.stdout.readline()
        times.append((time.perf_counter() - t0) * 1000)
        p.kill()
        p.wait()
        p.stdout.close()
        assert line.startswith(b"serving "), line
    cpu_ms = (cpu() - cpu0) * 1000 / runs
    times.sort()
    name = os.path.basename(exe)
    size = os.path.getsize(exe) / (1 << 20)
    medians[name] = statistics.median(times)
    print("%-14s %10.2f %10.2f %12.2f %10.1f" % (name, medians[name], times[int(runs * 0.9) - 1], cpu_ms, size))
for name, median in medians.items():
    print("target %s: median %.2f ms, %s (under %.0f ms)" % (name, median, "met" if median < target_ms else "NOT met",
                                                            target_ms))
PY
