#!/usr/bin/env python3
"""Ratios and plots of bench/segments_vs_ffmpeg.sh (Python's standard library only).

    bench/plot_segments.py <out-dir>

Reads <out-dir>/segments.csv and <out-dir>/quality.csv, prints each case's median wall time,
peak memory and size as ratios to ffmpeg's (each tolva-convert run against the ffmpeg run
of the same turn), and writes <out-dir>/segments_cores.svg and <out-dir>/segments_length.svg.
"""
import csv
import statistics
import sys
from collections import defaultdict
from pathlib import Path


def load(path):
    runs = defaultdict(list)  # (case, x, tool) -> [(wall, peak, bytes)]
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            key = (row["case"], int(row["x"]), row["tool"])
            runs[key].append((float(row["wall_s"]), int(row["peak_kb"]), int(row["bytes"])))
    return runs


def ratios(runs, case, x, tool):
    """Median ratios to ffmpeg of (wall, peak, bytes), run paired with run."""
    mine = runs[(case, x, tool)]
    theirs = runs[(case, x, "ffmpeg")]
    pairs = list(zip(mine, theirs))
    return tuple(statistics.median(a[i] / b[i] for a, b in pairs) for i in range(3))


def median_wall(runs, key):
    return statistics.median(w for w, _, _ in runs[key])


def svg_plot(path, title, xlabel, series, xs):
    """Lines of wall seconds over xs; series: [(name, colour, [y per x])]."""
    width, height, left, right, top, bottom = 640, 400, 70, 20, 40, 60
    ymax = max(y for _, _, ys in series for y in ys) * 1.1
    xmin, xmax = min(xs), max(xs)

    def px(x):
        return left + (x - xmin) / (xmax - xmin) * (width - left - right)

    def py(y):
        return height - bottom - y / ymax * (height - top - bottom)

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">{title}</text>',
        f'<line x1="{left}" y1="{py(0)}" x2="{width - right}" y2="{py(0)}" stroke="black"/>',
        f'<line x1="{left}" y1="{py(0)}" x2="{left}" y2="{top}" stroke="black"/>',
        f'<text x="{width / 2}" y="{height - 15}" text-anchor="middle">{xlabel}</text>',
        f'<text x="18" y="{height / 2}" text-anchor="middle" '
        f'transform="rotate(-90 18 {height / 2})">wall time (s)</text>',
    ]
    for x in xs:
        out.append(f'<text x="{px(x)}" y="{py(0) + 18}" text-anchor="middle">{x}</text>')
    step = max(1, round(ymax / 6))
    for tick in range(0, int(ymax) + 1, step):
        out.append(f'<line x1="{left}" y1="{py(tick)}" x2="{width - right}" y2="{py(tick)}" '
                   f'stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{py(tick) + 4}" text-anchor="end">{tick}</text>')
    for i, (name, colour, ys) in enumerate(series):
        points = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(xs, ys))
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" '
                   f'stroke-width="2"/>')
        for x, y in zip(xs, ys):
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3" fill="{colour}"/>')
        out.append(f'<rect x="{left + 20}" y="{top + 8 + 18 * i}" width="14" height="4" '
                   f'fill="{colour}"/>')
        out.append(f'<text x="{left + 40}" y="{top + 14 + 18 * i}">{name}</text>')
    out.append("</svg>")
    Path(path).write_text("\n".join(out) + "\n")


def main():
    folder = Path(sys.argv[1])
    runs = load(folder / "segments.csv")
    print("case      x  tool            wall/ffmpeg  peak/ffmpeg  size/ffmpeg")
    for case, x, tool in sorted(runs):
        if tool == "ffmpeg" or (case, x, "ffmpeg") not in runs:
            continue
        wall, peak, size = ratios(runs, case, x, tool)
        print(f"{case:8} {x:3}  {tool:14} {wall:11.3f} {peak:12.3f} {size:12.3f}")
    quality = folder / "quality.csv"
    if quality.exists():
        print("\ntool            PSNR (dB)  bytes")
        for name, db, size in csv.reader(open(quality)):
            print(f"{name:14} {float(db):10.3f}  {size}")

    for case, label, name in (("cores", "cores (20 s of 1080p30)", "segments_cores.svg"),
                              ("length", "input length in s (all cores)", "segments_length.svg")):
        xs = sorted({x for c, x, _ in runs if c == case})
        series = [(shown, colour, [median_wall(runs, (case, x, tool)) for x in xs])
                  for tool, shown, colour in (("ffmpeg", "ffmpeg", "#d62728"),
                                              ("tolva-auto", "tolva-convert", "#1f77b4"))]
        svg_plot(folder / name, f"H.264 veryfast CRF 23 + AAC: wall time against {case}",
                 label, series, xs)

if __name__ == "__main__":
    main()
