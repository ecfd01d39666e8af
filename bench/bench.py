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


def run_measured(cmd, **kw):
    """Runs a process; returns (seconds, peak RSS in KiB, exit status, stdout).

    The peak comes from /usr/bin/time: the rusage of a child that Python
    forks would count the forked interpreter's pages as well."""
    out = kw.pop("stdout", subprocess.PIPE)
    err = kw.pop("stderr", subprocess.DEVNULL)
    rss_file = os.path.join(RSS_DIR, "rss")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, stdout=out, stderr=err, **kw)
    elapsed = time.perf_counter() - t0
    try:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        rss = None
    stdout = p.stdout.decode("utf-8", "replace") if isinstance(p.stdout, bytes) else ""
    return elapsed, rss, p.returncode, stdout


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
        self.poi_cp = ":".join([args.poi_classes] + [os.path.join("/usr/share/java", j) for j in POI_JARS])
        self.repeats = 2 if args.quick else 3
        self.lines = []

    def say(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    # --- one template: folder runs, copy, POI --------------------------------
    def vexaconv_runs(self, template, pristine, n):
        """Folder runs on fresh copies of the fleet: (median seconds, designs
        per run, peak RSS, note). A probe of a few designs first: when the
        whole fleet would take more than the budget, fewer designs are run once."""
        work = os.path.join(self.out, "run")
        designs = sorted(os.listdir(pristine))

        def one(count):
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            for d in designs[:count]:
                shutil.copyfile(os.path.join(pristine, d), os.path.join(work, d))
            with open(os.path.join(self.out, "vexaconv.log"), "wb") as log:
                t, m, rc, _ = run_measured([self.vexaconv, "--template", template, work],
                                           stdout=log, stderr=log)
            converted = self.check_folder(work, count)
            if rc != 0 or converted is not True:
                return None, None, (f"exit {rc}" if rc != 0 else converted)
            return t, m, ""

        probe = min(5, n)
        t, m, note = one(probe)
        if t is None:
            return None, probe, None, note
        budget = 300.0
        repeats = self.repeats
        if t / probe * n * repeats > budget:
            repeats = 1
            n = max(probe, min(n, int(budget / (t / probe))))
        times, rss = [], []
        for _ in range(repeats):
            t, m, note = one(n)
            if t is None:
                return None, n, None, note
            times.append(t)
            rss.append(m or 0)
        return statistics.median(times), n, max(rss), note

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

    def copy_per_design(self, template, design, n, sync):
        target = os.path.join(self.out, "copy")
        os.makedirs(target, exist_ok=True)
        _, _, rc, out = run_measured([self.engine_bench, "copy", str(n), "1" if sync else "0",
                                      target, template, design])
        return parse_kv(out, "ms_per_iteration") if rc == 0 else None

    def poi(self, template, designs, warmup):
        target = os.path.join(self.out, "poi-out")
        shutil.rmtree(target, ignore_errors=True)
        _, m, rc, out = run_measured(["java", "-Xmx4g", "-cp", self.poi_cp, "PoiConvert",
                                      template, target, str(warmup)] + designs)
        return (parse_kv(out, "ms_per_design"), m) if rc == 0 else (None, None)

    def template_case(self, label, template, pristine):
        designs = sorted(glob.glob(os.path.join(pristine, "*.xls")))
        n = len(designs)
        size = os.path.getsize(template)
        t, n_run, rss, note = self.vexaconv_runs(template, pristine, n)
        vx = t * 1000 / n_run if t is not None else None
        copy = self.copy_per_design(template, designs[0], 50, False)
        copy_sync = self.copy_per_design(template, designs[0], 20, True)
        poi_designs = designs if not self.args.quick else designs[:10]
        poi, poi_rss = self.poi(template, poi_designs, warmup=min(20, 2 * len(poi_designs)))
        return dict(label=label, size=size, n=n_run, vx=vx, rss=rss, note=note, copy=copy,
                    copy_sync=copy_sync, poi=poi, poi_rss=poi_rss, folder_s=t)

    def print_main_table(self, rows):
        self.say("Folder runs of vexaconv (whole process, per design) against the warm POI loop and the byte copy")
        self.say("")
        self.say("| template | size MB | designs | vexaconv ms | POI ms | copy ms (no fsync / fsync) "
                 "| POI ÷ vexaconv (≥ 10) | vexaconv ÷ copy (≤ 10) | peak RSS MB | RSS ÷ template |")
        self.say("|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            ratio_poi = r["poi"] / r["vx"] if r["vx"] and r["poi"] else None
            ratio_copy = r["vx"] / r["copy"] if r["vx"] and r["copy"] else None
            ratio_copy_sync = r["vx"] / r["copy_sync"] if r["vx"] and r["copy_sync"] else None
            rss_mb = r["rss"] / 1024 if r["rss"] else None
            rss_ratio = r["rss"] * 1024 / r["size"] if r["rss"] else None
            vx = fmt(r["vx"], 2) + (f" ({r['note']})" if r["note"] else "")
            self.say(f"| {r['label']} | {r['size'] / 1e6:.2f} | {r['n']} | {vx} | {fmt(r['poi'], 1)} "
                     f"| {fmt(r['copy'], 3)} / {fmt(r['copy_sync'], 3)} "
                     f"| {fmt(ratio_poi)} | {fmt(ratio_copy)} / {fmt(ratio_copy_sync)} "
                     f"| {fmt(rss_mb)} | {fmt(rss_ratio)} |")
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
            t, _, _, _ = run_measured(["cp"] + files + [target])
            times.append(t)
        return statistics.median(times)

    def print_folder_table(self, rows, pristines):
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

    # --- engine micro-benchmark ----------------------------------------------
    def engine_case(self, label, template, design):
        try:
            tsheet = xlrd.open_workbook(template, on_demand=True).sheet_names()[0]
            dsheet = xlrd.open_workbook(design, on_demand=True).sheet_names()[0]
        except Exception:
            return None
        if label.startswith("example") or label.startswith("large"):
            tsheet = dsheet = "Ввод"
        target = os.path.join(self.out, "engine")
        os.makedirs(target, exist_ok=True)
        n = 5 if os.path.getsize(template) > 1e6 else 30
        _, _, rc, out = run_measured([self.engine_bench, "engine", str(n), template, tsheet,
                                      design, dsheet, target])
        if rc != 0:
            return dict(label=label, size=os.path.getsize(template) + os.path.getsize(design),
                        engine=None, rss=None, copy=None)
        copy = self.copy_per_design(template, design, 50, False)
        return dict(label=label, size=os.path.getsize(template) + os.path.getsize(design),
                    engine=parse_kv(out, "median"), rss=parse_kv(out, "rss_kb"), copy=copy)

    def print_engine_table(self, rows):
        self.say("Engine: open template + design, 128 reads and writes, save (in-process, median)")
        self.say("")
        self.say("| workbook | bytes (both) | engine ms | copy ms | engine ÷ copy (≤ 5) | peak RSS MB | RSS ÷ bytes |")
        self.say("|---|---|---|---|---|---|---|")
        for r in rows:
            ratio = r["engine"] / r["copy"] if r["engine"] and r["copy"] else None
            rss = r["rss"] / 1024 if r["rss"] else None
            rr = r["rss"] * 1024 / r["size"] if r["rss"] else None
            self.say(f"| {r['label']} | {r['size']} | {fmt(r['engine'], 3)} | {fmt(r['copy'], 3)} "
                     f"| {fmt(ratio)} | {fmt(rss)} | {fmt(rr)} |")
        self.say("")

    def opens(self, path):
        t, _, rc, _ = run_measured([self.xls, "dump", path], stdout=subprocess.DEVNULL)
        return rc == 0

    def corpus_engine_choices(self):
        files = sorted(glob.glob(os.path.join(CORPUS, "poi", "*.xls")), key=os.path.getsize)
        small = next((f for f in files if 20000 < os.path.getsize(f) < 60000 and self.opens(f)), None)
        big = next((f for f in reversed(files) if os.path.getsize(f) > 2e6 and self.opens(f)), None)
        return small, big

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
            t, m, rc, out = run_measured([self.xls, "recalc", path])
            d, _, _, _ = run_measured([self.xls, "dump", path], stdout=subprocess.DEVNULL)
            summary = out.strip().splitlines()[-1] if out.strip() else f"exit {rc}"
            if rc not in (0, 1):
                summary = f"exit {rc}"
            self.say(f"| {os.path.basename(path)[:40]} | {count} | {t * 1000:.1f} | {t * 1e6 / count:.2f} "
                     f"| {d * 1000:.1f} | {fmt(m / 1024 if m else None)} | {summary[:70]} |")
        self.say("")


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
    args = ap.parse_args()
    global RSS_DIR
    RSS_DIR = args.out
    b = Bench(args)
    commit = os.environ.get("VEXA_BENCH_COMMIT") or subprocess.run(
        ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    b.say(f"VexaConv bench, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit or '?'}; {machine()}")
    b.say("")
    cases = [("example", os.path.join(args.out, "example", "M-Vexa403.xls"), os.path.join(args.out, "example", "fleet")),
             ("large", os.path.join(args.out, "large", "M-Vexa403.xls"), os.path.join(args.out, "large", "fleet"))]
    rows = [b.template_case(*c) for c in cases]
    b.print_main_table(rows)
    b.print_folder_table(rows, {label: pristine for label, _, pristine in cases})

    small, big = b.corpus_engine_choices()
    engine_rows = []
    for label, template, pristine in cases:
        design = sorted(glob.glob(os.path.join(pristine, "*.xls")))[0]
        engine_rows.append(b.engine_case(label + " template + design", template, design))
    for f in (small, big):
        if f:
            engine_rows.append(b.engine_case(os.path.basename(f) + " (twice)", f, f))
    b.print_engine_table([r for r in engine_rows if r])
    b.recalc_table(3 if args.quick else 6)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write("\n".join(b.lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
