#!/usr/bin/python3
"""Runs the measurements and prints the tables; bench/run.sh prepares
everything this needs (builds, templates, fleets) and then calls it.

    bench.py --build DIR --out DIR --poi-classes DIR [--quick]
"""
import argparse
import glob
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

import xlrd

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.environ.get("VEXA_CORPUS") or os.path.normpath(os.path.join(HERE, "..", "..", "shared", "corpus"))
POI_JARS = ["poi.jar", "commons-collections4.jar", "commons-math3.jar", "commons-codec.jar"]
FLEET_LIST = "Флот.Ini"
RSS_DIR = "/tmp"


class Result:
    def __init__(self, seconds, rss, rc, stdout, cpu):
        self.seconds, self.rss, self.rc, self.stdout, self.cpu = seconds, rss, rc, stdout, cpu


def run_measured(cmd, **kw):
    """Runs a process: wall seconds, peak RSS (KiB), exit status, stdout and
    user+system CPU seconds.

    The peak comes from /usr/bin/time: the rusage of a child that Python
    forks would count the forked interpreter's pages as well."""
    out = kw.pop("stdout", subprocess.PIPE)
    err = kw.pop("stderr", subprocess.DEVNULL)
    rss_file = os.path.join(RSS_DIR, "rss")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + cmd,
                       stdout=out, stderr=err, **kw)
    elapsed = time.perf_counter() - t0
    rss = cpu = None
    try:
        with open(rss_file) as f:
            fields = f.read().split()[-3:]
        rss, cpu = int(fields[0]), float(fields[1]) + float(fields[2])
    except (OSError, ValueError, IndexError):
        pass
    stdout = p.stdout.decode("utf-8", "replace") if isinstance(p.stdout, bytes) else ""
    return Result(elapsed, rss, p.returncode, stdout, cpu)


def parse_kv(text, key):
    m = re.search(rf"\b{key}=([0-9.]+)", text)
    return float(m.group(1)) if m else None


def fmt(x, digits=1):
    if x is None:
        return "n/a"
    return f"{x:.{digits}f}"


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.out = args.out
        self.vexaconv = os.path.join(self.build, "vexa", "vexaconv")
        self.xls = os.path.join(self.build, "vexa", "vexaconv-xls")
        self.engine_bench = os.path.join(self.build, "engine_bench")
        self.slowdisk = os.path.join(self.build, "vexaconv-slowdisk")
        self.poi_cp = ":".join([args.poi_classes] + [os.path.join("/usr/share/java", j) for j in POI_JARS])
        self.repeats = 2 if args.quick else 3
        self.lines = []

    def say(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    # --- one template: folder runs, copy, POI --------------------------------
    def vexaconv_runs(self, template, pristine, n, root, binary=None, extra=()):
        """Folder runs on fresh copies of the fleet under ROOT: (median
        seconds, median CPU seconds, designs per run, peak RSS, note). A probe
        of a few designs first: when the whole fleet would take more than the
        budget, fewer designs are run once."""
        work = os.path.join(root, "run")
        designs = sorted(os.listdir(pristine))

        def one(count):
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            for d in designs[:count]:
                shutil.copyfile(os.path.join(pristine, d), os.path.join(work, d))
            with open(os.path.join(self.out, "vexaconv.log"), "wb") as log:
                r = run_measured([binary or self.vexaconv, "--template", template] + list(extra) + [work],
                                 stdout=log, stderr=log, env=dict(os.environ, VEXA_BENCH_FLUSH_DELAY_MS="0"))
            converted = self.check_folder(work, count)
            if r.rc != 0 or converted is not True:
                r.note = f"exit {r.rc}" if r.rc != 0 else converted
                r.seconds = None
            else:
                r.note = ""
            return r

        probe = min(5, n)
        r = one(probe)
        if r.seconds is None:
            return None, None, probe, None, r.note
        budget = 300.0
        repeats = self.repeats
        if r.seconds / probe * n * repeats > budget:
            repeats = 1
            n = max(probe, min(n, int(budget / (r.seconds / probe))))
        runs = []
        for _ in range(repeats):
            r = one(n)
            if r.seconds is None:
                return None, None, n, None, r.note
            runs.append(r)
        shutil.rmtree(work, ignore_errors=True)
        return (statistics.median(x.seconds for x in runs), statistics.median(x.cpu or 0 for x in runs),
                n, max(x.rss or 0 for x in runs), "")

    @staticmethod
    def check_folder(folder, n):
        """True when the run left N workbooks and a fleet list of N lines."""
        fleet = os.path.join(folder, FLEET_LIST)
        if not os.path.exists(fleet):
            return "no fleet list"
        with open(fleet, "rb") as f:
            lines = [l for l in f.read().split(b"\r\n") if l]
        books = glob.glob(os.path.join(folder, "*.xls"))
        if len(lines) != n or len(books) != n:
            return f"{len(lines)} lines, {len(books)} workbooks"
        return True

    def copy_per_design(self, template, design, n, sync, root):
        """Median ms of reading the template and a design and writing both."""
        target = os.path.join(root, "copy")
        os.makedirs(target, exist_ok=True)
        r = run_measured([self.engine_bench, "copy", str(n), "1" if sync else "0", target, template, design])
        return parse_kv(r.stdout, "median") if r.rc == 0 else None

    def poi(self, template, designs, warmup, root):
        target = os.path.join(root, "poi-out")
        shutil.rmtree(target, ignore_errors=True)
        r = run_measured(["java", "-Xmx4g", "-cp", self.poi_cp, "PoiConvert", template, target, str(warmup)]
                         + designs)
        shutil.rmtree(target, ignore_errors=True)
        return parse_kv(r.stdout, "ms_per_design") if r.rc == 0 else None

    def template_case(self, label, template, pristine, fs, root):
        designs = sorted(glob.glob(os.path.join(pristine, "*.xls")))
        n = len(designs)
        size = os.path.getsize(template)
        t, cpu, n_run, rss, note = self.vexaconv_runs(template, pristine, n, root)
        copy = self.copy_per_design(template, designs[0], 50, False, root)
        copy_sync = self.copy_per_design(template, designs[0], 20, True, root)
        poi_designs = designs if not self.args.quick else designs[:10]
        poi = self.poi(template, poi_designs, min(20, 2 * len(poi_designs)), root)
        return dict(label=label, fs=fs, size=size, n=n_run, note=note, rss=rss, folder_s=t,
                    vx=t * 1000 / n_run if t is not None else None,
                    cpu=cpu * 1000 / n_run if t is not None else None,
                    copy=copy, copy_sync=copy_sync, poi=poi)

    def print_main_table(self, rows):
        self.say("Folder runs of vexaconv (the whole process, per design) against the warm POI loop and the byte copy")
        self.say("")
        idle = run_measured([self.vexaconv, "--version"]).rss or 0
        self.say(f"(peak RSS of `vexaconv --version`, a process doing nothing: {idle / 1024:.1f} MB; "
                 "the last column is the peak above it)")
        self.say("")
        self.say("| template | files on | size MB | designs | vexaconv ms | its CPU ms | POI ms | copy ms "
                 "| copy+fsync ms | POI ÷ vexaconv (≥ 10) | vexaconv ÷ copy (≤ 10) | ÷ copy+fsync "
                 "| peak RSS MB | RSS ÷ template | (RSS − idle) ÷ template |")
        self.say("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            def ratio(a, b):
                return r[a] / r[b] if r[a] and r[b] else None
            rss_mb = r["rss"] / 1024 if r["rss"] else None
            rss_ratio = r["rss"] * 1024 / r["size"] if r["rss"] else None
            above = (r["rss"] - idle) * 1024 / r["size"] if r["rss"] else None
            vx = fmt(r["vx"], 2) + (f" ({r['note']})" if r["note"] else "")
            self.say(f"| {r['label']} | {r['fs']} | {r['size'] / 1e6:.2f} | {r['n']} | {vx} | {fmt(r['cpu'], 2)} "
                     f"| {fmt(r['poi'], 1)} | {fmt(r['copy'], 3)} | {fmt(r['copy_sync'], 3)} "
                     f"| {fmt(ratio('poi', 'vx'))} | {fmt(ratio('vx', 'copy'))} | {fmt(ratio('vx', 'copy_sync'))} "
                     f"| {fmt(rss_mb)} | {fmt(rss_ratio)} | {fmt(above)} |")
        self.say("")

    # --- the folder of 100 designs beside copying the folder ---------------
    def folder_copy(self, pristine, count):
        """`cp` of the first COUNT designs of the folder into a new folder."""
        files = [os.path.join(pristine, d) for d in sorted(os.listdir(pristine))[:count]]
        times = []
        for _ in range(self.repeats):
            target = os.path.join(self.out, "folder-copy")
            shutil.rmtree(target, ignore_errors=True)
            os.makedirs(target)
            times.append(run_measured(["cp"] + files + [target]).seconds)
        return statistics.median(times)

    def print_folder_table(self, rows, pristines):
        rows = [r for r in rows if r["fs"] == "disk"]
        copies = {r["label"]: self.folder_copy(pristines[r["label"]], r["n"]) for r in rows}
        self.say("Folder of designs converted by the command line, beside `cp` of the same designs")
        self.say("")
        self.say("| template | designs | vexaconv s | cp s | ratio |")
        self.say("|---|---|---|---|---|")
        for r in rows:
            c = copies[r["label"]]
            ratio = r["folder_s"] / c if r["folder_s"] else None
            self.say(f"| {r['label']} | {r['n']} | {fmt(r['folder_s'], 3)} | {c:.3f} | {fmt(ratio)} |")
        self.say("")

    # --- designs side by side ------------------------------------------------
    def print_jobs_table(self, template, pristine, poi_ms):
        n = len(os.listdir(pristine))
        root = os.path.join(self.out, "fs")
        self.say(f"Jobs: the large template's fleet of {n} designs on the disk, every flush made, "
                 f"with `--jobs N` (load average before: {load()})")
        self.say("")
        self.say("| program | jobs | vexaconv ms per design | its CPU ms | POI ÷ vexaconv (≥ 30 with 8) | peak RSS MB |")
        self.say("|---|---|---|---|---|---|")
        runs = []
        if self.args.before:
            # One job: the row that "no slower than before with --jobs 1" reads.
            runs.append(("before", self.args.before, ("--jobs", "1")))
        runs += [("now", self.vexaconv, ("--jobs", str(j))) for j in (1, 2, 4, 8)]
        for label, binary, extra in runs:
            t, cpu, count, rss, note = self.vexaconv_runs(template, pristine, n, root, binary, extra)
            vx = t * 1000 / count if t else None
            ratio = poi_ms / vx if vx and poi_ms else None
            jobs = extra[1]
            self.say(f"| {label} | {jobs} | {fmt(vx, 2)}{' (' + note + ')' if note else ''} "
                     f"| {fmt(cpu * 1000 / count if t else None, 2)} | {fmt(ratio)} | {fmt(rss / 1024 if rss else None)} |")
        self.say(f"(load average after: {load()})")
        self.say("")

    # --- a slow disk: every flush delayed --------------------------------------
    def slow_disk_run(self, binary, template, pristine, delay_ms, extra=()):
        """Median seconds of a folder run of BINARY (a build of vexaconv with
        the bench's slow disk) over a fresh copy of PRISTINE."""
        work = os.path.join(self.out, "fs", "slow")
        times = []
        for _ in range(self.repeats):
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(pristine, work)
            env = dict(os.environ, VEXA_BENCH_FLUSH_DELAY_MS=str(delay_ms))
            r = run_measured([binary, "--template", template] + list(extra) + [work], env=env)
            n = len(os.listdir(pristine))
            if r.rc != 0 or self.check_folder(work, n) is not True:
                return None
            times.append(r.seconds)
        shutil.rmtree(work, ignore_errors=True)
        return statistics.median(times)

    def print_slow_disk_table(self, template, pristine, delay_ms):
        n = len(os.listdir(pristine))
        self.say(f"Slow disk: the example fleet of {n} designs on the disk, every flush of a file or of the "
                 f"folder delayed by {delay_ms} ms (`vexaconv-slowdisk`)")
        self.say("")
        self.say("| program | options | s | ms per design | ÷ before |")
        self.say("|---|---|---|---|---|")
        runs = []
        before = self.args.before
        if before:
            runs.append(("before (" + os.path.basename(before) + ")", before, ()))
        runs += [("now", self.slowdisk, ("--jobs", "1")), ("now", self.slowdisk, ())]
        base = None
        for label, binary, extra in runs:
            t = self.slow_disk_run(binary, template, pristine, delay_ms, extra)
            if label.startswith("before"):
                base = t
            ratio = base / t if base and t else None
            self.say(f"| {label} | {' '.join(extra) or '(default)'} | {fmt(t, 3)} "
                     f"| {fmt(t * 1000 / n if t else None, 2)} | {fmt(ratio)} |")
        self.say("")

    # --- engine micro-benchmark ----------------------------------------------
    def engine_case(self, label, template, design, fs, root):
        try:
            tsheet = xlrd.open_workbook(template, on_demand=True).sheet_names()[0]
            dsheet = xlrd.open_workbook(design, on_demand=True).sheet_names()[0]
        except Exception:
            return None
        if label.startswith("example") or label.startswith("large"):
            tsheet = dsheet = "Ввод"
        target = os.path.join(root, "engine")
        os.makedirs(target, exist_ok=True)
        n = 5 if os.path.getsize(template) > 1e6 else 30
        r = run_measured([self.engine_bench, "engine", str(n), template, tsheet, design, dsheet, target])
        row = dict(label=label, fs=fs, size=os.path.getsize(template) + os.path.getsize(design),
                   engine=None, rss=None, copy=None, copy_sync=None)
        if r.rc == 0:
            row.update(engine=parse_kv(r.stdout, "median"), rss=parse_kv(r.stdout, "rss_kb"),
                       copy=self.copy_per_design(template, design, 50, False, root),
                       copy_sync=self.copy_per_design(template, design, 20, True, root))
        return row

    def print_engine_table(self, rows):
        self.say("Engine: open template + design, 128 reads and writes, save (in one process, median)")
        self.say("")
        self.say("| workbook | files on | bytes (both) | engine ms | copy ms | copy+fsync ms | engine ÷ copy (≤ 5) "
                 "| ÷ copy+fsync | peak RSS MB | RSS ÷ bytes |")
        self.say("|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            ratio = r["engine"] / r["copy"] if r["engine"] and r["copy"] else None
            ratio_sync = r["engine"] / r["copy_sync"] if r["engine"] and r["copy_sync"] else None
            rss = r["rss"] / 1024 if r["rss"] else None
            rr = r["rss"] * 1024 / r["size"] if r["rss"] else None
            self.say(f"| {r['label']} | {r['fs']} | {r['size']} | {fmt(r['engine'], 3)} | {fmt(r['copy'], 3)} "
                     f"| {fmt(r['copy_sync'], 3)} | {fmt(ratio)} | {fmt(ratio_sync)} | {fmt(rss)} | {fmt(rr)} |")
        self.say("")

    def opens(self, path):
        return run_measured([self.xls, "dump", path], stdout=subprocess.DEVNULL).rc == 0

    def corpus_engine_choices(self):
        files = sorted(glob.glob(os.path.join(CORPUS, "poi", "*.xls")), key=os.path.getsize)
        small = next((f for f in files if 20000 < os.path.getsize(f) < 60000 and self.opens(f)), None)
        big = next((f for f in reversed(files) if os.path.getsize(f) > 2e6 and self.opens(f)), None)
        return small, big

    # --- the two sides did the same job ------------------------------------
    def cross_check(self, label, template, pristine, root):
        """Converts one design with vexaconv and with the POI peer and compares
        every cell of the two results as python3-xlrd reads them."""
        design = sorted(glob.glob(os.path.join(pristine, "*.xls")))[0]
        work = os.path.join(root, "check")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, "vexaconv"))
        mine = os.path.join(work, "vexaconv", os.path.basename(design))
        shutil.copyfile(design, mine)
        run_measured([self.vexaconv, "--template", template, mine])
        converted = glob.glob(os.path.join(work, "vexaconv", "*.xls"))
        run_measured(["java", "-cp", self.poi_cp, "PoiConvert", template, os.path.join(work, "poi"), "0", design])
        theirs = os.path.join(work, "poi", os.path.basename(design))
        if len(converted) != 1 or not os.path.exists(theirs):
            return f"{label}: no result to compare"
        a, b = xlrd.open_workbook(converted[0]), xlrd.open_workbook(theirs)
        cells = differ = 0
        for sa in a.sheets():
            sb = b.sheet_by_name(sa.name)
            for r in range(max(sa.nrows, sb.nrows)):
                for c in range(max(sa.ncols, sb.ncols)):
                    x = sa.cell(r, c) if r < sa.nrows and c < sa.ncols else None
                    y = sb.cell(r, c) if r < sb.nrows and c < sb.ncols else None
                    cells += 1
                    if not same_cell(x, y):
                        differ += 1
        shutil.rmtree(work, ignore_errors=True)
        return f"{label}: {cells} cells compared, {differ} differ"

    # --- full recalculation ----------------------------------------------------
    def recalc_table(self, top):
        counts = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "count_formulas.py")]
                                + glob.glob(os.path.join(CORPUS, "*", "*.xls")),
                                capture_output=True, text=True).stdout.splitlines()
        ranked = sorted((int(l.split("\t")[0]), l.split("\t")[3]) for l in counts if l)
        ranked = [r for r in ranked if r[0] > 0][-top:][::-1]
        self.say("Full recalculation (`vexaconv-xls recalc`, whole process) on the most formula-heavy corpus workbooks")
        self.say("")
        self.say("| workbook | formulas | recalc ms | µs per formula | dump ms | peak RSS MB | summary |")
        self.say("|---|---|---|---|---|---|---|")
        for count, path in ranked:
            r = run_measured([self.xls, "recalc", path])
            d = run_measured([self.xls, "dump", path], stdout=subprocess.DEVNULL)
            out = r.stdout.strip()
            summary = out.splitlines()[-1] if out else f"exit {r.rc}"
            if r.rc not in (0, 1):
                summary = f"exit {r.rc}"
            self.say(f"| {os.path.basename(path)[:40]} | {count} | {r.seconds * 1000:.1f} "
                     f"| {r.seconds * 1e6 / count:.2f} | {d.seconds * 1000:.1f} "
                     f"| {fmt(r.rss / 1024 if r.rss else None)} | {summary[:70]} |")
        self.say("")


def same_cell(x, y):
    def norm(cell):
        if cell is None or cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
            return (xlrd.XL_CELL_EMPTY, "")
        return (cell.ctype, cell.value)
    (ta, va), (tb, vb) = norm(x), norm(y)
    if ta != tb:
        return False
    if isinstance(va, float) and isinstance(vb, float):
        return abs(va - vb) <= 1e-12 * max(1.0, abs(va), abs(vb))
    return va == vb


def load():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--poi-classes", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--before", help="an older vexaconv-slowdisk to compare the slow disk with")
    args = ap.parse_args()
    global RSS_DIR
    RSS_DIR = args.out
    b = Bench(args)
    commit = os.environ.get("VEXA_BENCH_COMMIT") or subprocess.run(
        ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    b.say(f"VexaConv bench, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit or '?'}; {machine()}; "
          f"load average {load()}; vexaconv runs with its default jobs (one per processor) unless a table says otherwise")
    b.say("")
    cases = [("example", os.path.join(args.out, "example", "M-Vexa403.xls"), os.path.join(args.out, "example", "fleet")),
             ("large", os.path.join(args.out, "large", "M-Vexa403.xls"), os.path.join(args.out, "large", "fleet"))]
    # The disk, as a user has it (every save is flushed to it), and memory,
    # where a flush costs nothing: the difference is what the disk charges.
    memory = os.path.join("/dev/shm", f"vexa-bench-{os.getpid()}")
    roots = [("disk", os.path.join(args.out, "fs"))]
    if os.path.isdir("/dev/shm"):
        roots.append(("memory", memory))
    try:
        rows = [b.template_case(label, template, pristine, fs, root)
                for label, template, pristine in cases for fs, root in roots]
        b.print_main_table(rows)
        b.print_folder_table(rows, {label: pristine for label, _, pristine in cases})
        b.print_slow_disk_table(cases[0][1], cases[0][2], 5)
        large_poi = next((r["poi"] for r in rows if r["label"] == "large" and r["fs"] == "disk"), None)
        b.print_jobs_table(cases[1][1], cases[1][2], large_poi)

        small, big = b.corpus_engine_choices()
        engine_inputs = [(label + " template + design", template, sorted(glob.glob(os.path.join(pristine, "*.xls")))[0])
                         for label, template, pristine in cases]
        engine_inputs += [(os.path.basename(f) + " (twice)", f, f) for f in (small, big) if f]
        engine_rows = [b.engine_case(label, t, d, fs, root) for label, t, d in engine_inputs for fs, root in roots]
        b.print_engine_table([r for r in engine_rows if r])
        b.say("Same job on both sides: one design converted by vexaconv and by the POI peer, "
              "every cell of the two results compared in python3-xlrd")
        b.say("")
        for label, template, pristine in cases:
            b.say("- " + b.cross_check(label, template, pristine, roots[-1][1]))
        b.say("")
    finally:
        shutil.rmtree(memory, ignore_errors=True)
    b.recalc_table(3 if args.quick else 6)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write("\n".join(b.lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
