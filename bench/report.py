#!/usr/bin/python3
"""Runs every benchmark under bench/ and prints one side-by-side table: ours, the peer tool, the
ratio of the two, the target and whether it is met. Also writes the table as Markdown and a chart
(SVG) of ours against the peer.

    bench/report.py [--quick] [--out DIR] [--only NAME,...] [--rows-from TABLE.md]

--quick uses small inputs and short runs (a minute or two in all) to try the script; the figures
of record come from the default sizes (about eleven minutes on two cores, six of them two
verified installs over a serial wire modelled in real time). BUILD_DIR (default
build) names the build tree the benchmarks use; build it first (scripts/build build). DIR
(default build/bench-report) receives report.md, report.svg and each benchmark's full output.

--only runs just the named benchmarks (run_command, decoders, log_external, download, archive,
monitor, page_flood), or with --from-outputs reads just their kept outputs. The rows of the
others come from their outputs kept in DIR, or, with --rows-from, from a table this script made
before (the README's, between its bench-table marks), so that one benchmark can be measured
again without re-measuring the rest.

Each benchmark script stays runnable on its own and prints more than this table keeps.
"""

import argparse
import html
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(name, command, out_dir):
    """Runs one benchmark, keeps its output in DIR/NAME.txt and returns it (empty on failure)."""
    started = time.monotonic()
    proc = subprocess.run(command, cwd=os.path.dirname(HERE), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")
    seconds = time.monotonic() - started
    with open(os.path.join(out_dir, name + ".txt"), "w", encoding="utf-8") as f:
        f.write(proc.stdout)
    status = "ok" if proc.returncode == 0 else "exit %d" % proc.returncode
    print("  %-14s %6.1f s  %s" % (name, seconds, status), file=sys.stderr, flush=True)
    return proc.stdout if proc.returncode == 0 else ""


def number(pattern, text, group=1):
    m = re.search(pattern, text, re.MULTILINE)
    return float(m.group(group).replace(",", "")) if m else None


class Row:
    """One line of the table. `ours` and `peer` are numbers in `unit`; `better` says which
    direction wins ("higher" or "lower") so that the ratio reads the same way in every row."""

    def __init__(self, area, measure, unit, ours, peer=None, peer_name="-", better="higher",
                 target="-", met=None, why=""):
        self.area, self.measure, self.unit = area, measure, unit
        self.ours, self.peer, self.peer_name, self.better = ours, peer, peer_name, better
        self.target, self.met, self.why = target, met, why

    def ratio(self):
        if self.ours is None or self.peer in (None, 0):
            return None
        return self.ours / self.peer

    def status(self):
        if self.ours is None:
            return "not measured"
        if self.met is None:
            return "-"
        return "met" if self.met else "NOT MET"


def fmt(value):
    if value is None:
        return "-"
    if value >= 100:
        return "{:,.0f}".format(value).replace(",", " ")
    if value >= 1:
        return "%.2f" % value
    return "%.4f" % value


def run_command_rows(text):
    cat = number(r"^cat into a pipe \(raw reads\)\s+([\d.]+)", text)
    ours = number(r"^runCommand, lines to the callback\s+([\d.]+)", text)
    met = re.search(r"^target: .*: met", text, re.MULTILINE) is not None
    return [Row("runCommand", "child output streamed to the line callback", "MB/s", ours, cat,
                "cat into a pipe", "higher", ">= 50 % of cat", met if ours else None)]


def decoder_rows(text):
    rows = []
    for kind, target in (("ascii", 1000), ("cyrillic", 300)):
        ours = number(r"^utf8StreamDecoder\s+%s\s+\d+\s+[\d.]+\s+(\d+)" % kind, text)
        peer = number(r"^iconv-c\s+%s\s+\d+\s+[\d.]+\s+(\d+)" % kind, text)
        rows.append(Row("utf8StreamDecoder", "%s log, 4 KiB chunks" % kind, "MB/s", ours, peer,
                        "iconv -c", "higher", ">= %d MB/s" % target,
                        None if ours is None else ours >= target))
    return rows


def log_rows(text):
    peer = number(r"^shell printf >> file \(peer\)\s+\d+\s+[\d.]+\s+(\d+)", text)
    rows = []
    for case, label in (("session.log", "session.log"),
                        ("session.log\\+operation.log", "session.log + operation.log")):
        ours = number(r"^%s\s+\d+\s+[\d.]+\s+(\d+)" % case, text)
        rows.append(Row("logExternal", "lines appended to " + label, "lines/s", ours, peer,
                        "shell printf >> file", "higher", ">= 20 000 lines/s",
                        None if ours is None else ours >= 20000))
    return rows


def download_rows(text):
    m = re.search(r"best time: ordelt ([\d.]+) s, curl \+ sha256sum ([\d.]+) s", text)
    ours, peer = (float(m.group(1)), float(m.group(2))) if m else (None, None)
    above = number(r"peak above idle: (\d+) KiB for the large asset", text)
    return [
        Row("firmware download", "download and SHA-256 check of the asset", "s", ours, peer,
            "curl + sha256sum", "lower", "<= 1.10 x curl",
            None if ours is None else ours <= 1.10 * peer),
        Row("firmware download", "peak memory above idle", "KiB", above, None, "-", "lower",
            "<= 8192 KiB", None if above is None else above <= 8192),
    ]


def archive_rows(text):
    m = re.search(r"best time: ordelt ([\d.]+) s, zip ([\d.]+) s", text)
    ours, peer = (float(m.group(1)), float(m.group(2))) if m else (None, None)
    sizes = re.search(r"size: ordelt (\d+), zip (\d+)", text)
    size_ours, size_peer = (float(sizes.group(1)), float(sizes.group(2))) if sizes else (None,
                                                                                         None)
    above = re.search(r"peak above idle: (\d+) KiB with a largest file of (\d+) KiB", text)
    peak, largest = (float(above.group(1)), float(above.group(2))) if above else (None, None)
    return [
        Row("support archive", "time to pack the session", "s", ours, peer, "zip -r", "lower",
            "<= 1.00 x zip", None if ours is None else ours <= peer),
        Row("support archive", "archive size", "bytes", size_ours, size_peer, "zip -r", "lower",
            "within 2 % of zip",
            None if size_ours is None else abs(size_ours - size_peer) <= 0.02 * size_peer),
        Row("support archive", "peak memory above idle", "KiB", peak, None, "-", "lower",
            "far below the largest file (%s KiB)" % fmt(largest),
            None if peak is None else peak * 4 <= largest),
    ]


def monitor_rows(text):
    def reader(name):
        m = re.search(r"^%s\s+([\d.]+)\s+(\d+)\s+(\d+)\s+(\S+)\s+([\d.]+)" % name, text,
                      re.MULTILINE)
        return (float(m.group(2)), int(m.group(3)), float(m.group(5))) if m else (None, None, None)

    ours_rate, ours_lost, ours_cpu = reader("ordelt")
    _, _, bare_cpu = reader("ordelt-bare")
    peer_rate, _, peer_cpu = reader("miniterm")
    cpu_met = None if ours_cpu is None else ours_cpu < peer_cpu
    why = ""
    if cpu_met is False:
        why = ("every chunk of at most 4 KiB is also appended to session.log and operation.log "
               "as time-stamped lines; the monitor without those records costs %s s/MB"
               % fmt(bare_cpu))
    return [
        Row("serial monitor", "device output delivered, nothing lost", "KB/s", ours_rate,
            peer_rate, "miniterm", "higher", ">= 400 KB/s, 0 lost",
            None if ours_rate is None else ours_rate >= 400 and ours_lost == 0),
        Row("serial monitor", "reader CPU per MB", "s/MB", ours_cpu, peer_cpu, "miniterm", "lower",
            "< miniterm", cpu_met, why),
    ]


def page_rows(text):
    stall = number(r"^longest main-thread stall \(heartbeat\)\s+< 100 ms\s+([\d.]+) ms", text)
    after = number(r"^log size after it\s.*?\s(\d+) chars\s*$", text)
    return [
        Row("page log view", "longest main-thread stall at 400 KB/s of device data", "ms", stall,
            None, "-", "lower", "< 100 ms", None if stall is None else stall < 100),
        Row("page log view", "log size after the next stamped line", "chars", after, None, "-",
            "lower", "<= 1 000 000", None if after is None else after <= 1000000),
    ]


def parse_value(cell):
    cell = cell.strip().replace(" ", "")
    return None if cell in ("", "-") else float(cell)


def rows_from_table(path, skeletons):
    """The rows of `skeletons` (a benchmark's rows as its parser makes them from no output)
    filled with the figures, target and status of the same rows in a Markdown table that
    markdown() made; the table's closing note is returned beside them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    cells = {}
    note = ""
    for line in text.splitlines():
        if line.startswith("Measured "):
            note = line
        if not line.startswith("| ") or line.startswith("| area ") or line.startswith("|---"):
            continue
        parts = [p.strip() for p in line.strip().strip("|").split(" | ")]
        if len(parts) == 9:
            cells[(parts[0], parts[1])] = parts
    rows = []
    for row in skeletons:
        parts = cells.get((row.area, row.measure))
        if parts is None:
            continue
        row.ours, row.peer, row.target = parse_value(parts[3]), parse_value(parts[4]), parts[7]
        status, _, row.why = parts[8].partition(" — ")
        row.met = {"met": True, "NOT MET": False}.get(status)
        rows.append(row)
    return rows, note


def flash_rate_rows(text):
    m = re.search(r"^verified install: default ([\d.]+) s, 115200 ([\d.]+) s", text, re.MULTILINE)
    ours, peer = (float(m.group(1)), float(m.group(2))) if m else (None, None)
    t = re.search(r"^write and read-back: default ([\d.]+) s, 115200 ([\d.]+) s", text,
                  re.MULTILINE)
    transfers, transfers_peer = (float(t.group(1)), float(t.group(2))) if t else (None, None)
    return [
        Row("verified install", "1.5 MB application, serial wire modelled", "s", ours, peer,
            "the same at 115200", "lower", ">= 2.5 x faster than at 115200",
            None if ours is None else ours * 2.5 <= peer),
        Row("verified install", "its write and read-back alone", "s", transfers, transfers_peer,
            "the same at 115200", "lower", "-"),
    ]


def markdown(rows, note):
    lines = [
        "| area | measure | unit | ours | peer | peer tool | ours/peer | target | status |",
        "|---|---|---|---:|---:|---|---:|---|---|",
    ]
    for r in rows:
        ratio = r.ratio()
        status = r.status() + (" — " + r.why if r.why else "")
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r.area, r.measure, r.unit, fmt(r.ours), fmt(r.peer), r.peer_name,
            "-" if ratio is None else "%.2f" % ratio, r.target, status))
    return "\n".join(lines) + "\n\n" + note + "\n"


def plain(rows):
    header = ("area", "measure", "ours", "peer", "ours/peer", "target", "status")
    table = [header]
    for r in rows:
        ratio = r.ratio()
        table.append((r.area, r.measure + " (" + r.unit + ")", fmt(r.ours), fmt(r.peer),
                      "-" if ratio is None else "%.2f" % ratio, r.target, r.status()))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    out = []
    for row in table:
        out.append("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    return "\n".join(out)


def svg(rows):
    """Ours and the peer as two bars per row, each pair scaled to its larger value; longer is
    better in every row (for "lower is better" rows the bars show the reciprocal)."""
    pairs = [r for r in rows if r.ours is not None and r.peer not in (None, 0)]
    bar, gap, left, width = 14, 16, 440, 300
    height = 40 + len(pairs) * (2 * bar + gap) + 30
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="DejaVu Sans, sans-serif" font-size="12">' % (left + width + 230, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="14" font-weight="bold">Ordelt Tool against its peers '
           '(longer is better)</text>']
    y = 40
    for r in pairs:
        ours, peer = r.ours, r.peer
        if r.better == "lower":
            ours, peer = 1 / ours if ours else 0, 1 / peer if peer else 0
        top = max(ours, peer) or 1
        label = html.escape("%s: %s" % (r.area, r.measure))
        out.append('<text x="10" y="%d" font-size="11">%s</text>' % (y + bar, label))
        for i, (name, value, raw, colour) in enumerate(
                (("ours", ours, r.ours, "#2e7d32"), (r.peer_name, peer, r.peer, "#9e9e9e"))):
            w = max(1, int(width * value / top))
            yy = y + i * bar
            out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>' %
                       (left, yy, w, bar - 2, colour))
            out.append('<text x="%d" y="%d" font-size="11">%s %s %s</text>' %
                       (left + w + 4, yy + bar - 4, html.escape(name), fmt(raw), r.unit))
        y += 2 * bar + gap
    out.append('<text x="10" y="%d" font-size="11" fill="#555">green: Ordelt Tool; grey: the '
               'peer tool named beside its bar</text>' % (height - 10))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small inputs, short runs")
    parser.add_argument("--out", default=None, help="directory for the report files")
    parser.add_argument("--from-outputs", action="store_true",
                        help="make the report again from the outputs kept in the directory, "
                             "running nothing")
    parser.add_argument("--only", default=None,
                        help="comma-separated benchmarks to run; the others' rows come from "
                             "their kept outputs or from --rows-from")
    parser.add_argument("--rows-from", default=None,
                        help="a Markdown table this script made (the README), for the rows of "
                             "the benchmarks --only leaves out")
    args = parser.parse_args()
    build = os.environ.get("BUILD_DIR", "build")
    out_dir = args.out or os.path.join(build, "bench-report")
    os.makedirs(out_dir, exist_ok=True)
    q = args.quick
    bench = lambda name: os.path.join("bench", name)
    plan = [
        ("run_command", [bench("run_command.sh"), "16" if q else "256"], run_command_rows),
        ("decoders", [bench("decoders.sh"), "8" if q else "64"], decoder_rows),
        ("log_external", [bench("log_external.sh"), "5000" if q else "20000"], log_rows),
        ("download", [bench("download.sh"), "8" if q else "32", "1" if q else "3"],
         download_rows),
        ("archive", [bench("archive.sh"), "20" if q else "200", "1" if q else "3"],
         archive_rows),
        ("monitor", [bench("monitor.sh"), "4" if q else "10"], monitor_rows),
        ("page_flood", ["node", bench("page_flood.mjs"), "5" if q else "30"], page_rows),
        ("flash_rate", [bench("flash_rate.py"), "1.5", "0.1" if q else "1"], flash_rate_rows),
    ]
    only = args.only.split(",") if args.only else None
    unknown = [n for n in only or [] if n not in [name for name, _, _ in plan]]
    if unknown:
        parser.error("unknown benchmark: " + ", ".join(unknown))
    print("running the benchmarks (outputs in %s):" % out_dir, file=sys.stderr)
    rows = []
    kept_note = ""
    measured = []
    for name, command, parse in plan:
        kept = os.path.join(out_dir, name + ".txt")
        if only and name not in only:
            if args.rows_from:
                table_rows, kept_note = rows_from_table(args.rows_from, parse(""))
                rows.extend(table_rows)
            elif os.path.exists(kept):
                with open(kept, encoding="utf-8") as f:
                    rows.extend(parse(f.read()))
            continue
        if args.from_outputs:
            with open(kept, encoding="utf-8") as f:
                new_rows = parse(f.read())
        else:
            new_rows = parse(run(name, command, out_dir))
        rows.extend(new_rows)
        measured.extend(r.area for r in new_rows if r.area not in measured)

    cores = os.cpu_count()
    note = ("Measured %s on %d cores with `bench/report.py`%s. \"-\" in the peer columns: the "
            "target is absolute, not relative to a peer." %
            (time.strftime("%Y-%m-%d"), cores, " --quick" if q else ""))
    if only and kept_note:
        note = kept_note + " The %s rows: measured again %s with `bench/report.py --only %s`." % (
            ", ".join(measured), time.strftime("%Y-%m-%d"), ",".join(only))
    with open(os.path.join(out_dir, "report.md"), "w", encoding="utf-8") as f:
        f.write(markdown(rows, note))
    with open(os.path.join(out_dir, "report.svg"), "w", encoding="utf-8") as f:
        f.write(svg(rows))
    print(plain(rows))
    print("\nMarkdown: %s\nChart:    %s" % (os.path.join(out_dir, "report.md"),
                                            os.path.join(out_dir, "report.svg")))
    missing = [r for r in rows if r.ours is None]
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
