#!/usr/bin/env python3
"""Draw the figures that ``bench.py --json FILE`` saved, one SVG chart per run.

Usage::

    python benchmarks/chart.py RESULTS.json [...] --out DIR

Each chart has a row per benchmarked path and two panels: on the left py/ext, plain
Python's time over this module's (above 1: the module is faster); on the right ext/limit,
this module's time over the limit's, the fewest C-API calls that build the same output
(1 is the limit; paths without a limit are left empty). The chart of ``cpython-3.11.json``
is written as ``DIR/cpython-3.11.svg``. ``bash benchmarks/charts`` runs the benchmarks and
draws the charts of the documentation in one command.

The SVG carries no date and fixed element ids, so that drawing the same figures twice
writes the same file. Needs matplotlib.
"""

import argparse
import json
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

PANELS = (
    ("py/ext", "plain Python's time / this module's\n(above 1: the module is faster)", "#3b6fb6"),
    ("ext/limit", "this module's time / the limit's\n(1: the fewest C-API calls)", "#c8702a"),
)
ROW_HEIGHT = 0.26  # inches per path


def draw(data, title, file_name):
    """One chart of the paths of ``data`` (as saved by bench.py) into ``file_name``."""
    labels = [path["label"] for path in data["paths"]]
    rows = range(len(labels))
    plt.rcParams["svg.hashsalt"] = "nembra-benchmarks"
    plt.rcParams["font.size"] = 8
    fig, axes = plt.subplots(
        1, len(PANELS), sharey=True,
        figsize=(9.5, 1.3 + ROW_HEIGHT * len(labels)),
        gridspec_kw={"wspace": 0.08},
    )
    for ax, (name, xlabel, colour) in zip(axes, PANELS):
        values = [path.get(name) for path in data["paths"]]
        shown = [value if value is not None else 0 for value in values]
        ax.barh(rows, shown, height=0.7, color=colour)
        top = max(shown) * 1.22
        for row, value in zip(rows, values):
            if value is not None:
                ax.text(value + top * 0.01, row, f"{value:.2f}", va="center", fontsize=7)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xlim(0, top)
        ax.set_xlabel(xlabel)
        ax.set_title(name, fontsize=9, fontweight="bold")
        ax.grid(axis="x", color="#dddddd", linewidth=0.5)
        ax.set_axisbelow(True)
        ax.tick_params(axis="y", length=0)
    axes[0].set_yticks(list(rows), labels)
    axes[0].invert_yaxis()
    fig.suptitle(title, fontsize=10, x=0.01, ha="left")
    fig.savefig(file_name, bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", nargs="+", help="JSON files written by bench.py --json")
    parser.add_argument("--out", required=True, help="directory for the SVG files")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for results in args.results:
        with open(results, encoding="utf-8") as f:
            data = json.load(f)
        base = os.path.splitext(os.path.basename(results))[0]
        file_name = os.path.join(args.out, base + ".svg")
        run = "bench.py --quick" if data["mode"] == "quick" else "bench.py, full run"
        title = f"{data['interpreter']} on {data['machine']}: {run}, drawn by `bash benchmarks/charts`"
        draw(data, title, file_name)
        print(file_name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
