"""A grouped bar chart of call times as a self-contained SVG file, written with the standard
library alone so that the benchmark needs nothing more to draw its results.

Bars are milliseconds on a log scale: at 10 million rows the engines' times span three
decades, from a few milliseconds to seconds, and a linear axis would flatten the fast ones.
The first series is the reference: its bars are labelled with their milliseconds, the others
with their time over the reference's.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 1000, 580
LEFT, RIGHT, TOP, BOTTOM = 78, 20, 104, 92
FONT = "font-family='DejaVu Sans, Helvetica, Arial, sans-serif'"


@dataclass
class Series:
    name: str
    color: str


@dataclass
class Group:
    label: list[str]  # lines under the group's bars, the last one in grey
    seconds: dict[str, Optional[float]]  # series name -> time, None where not measured


def _fmt_ms(ms: float) -> str:
    return f"{ms:.1f}" if ms < 100 else f"{ms:.0f}"


def _fmt_tick(ms: float) -> str:
    if ms >= 1000:
        return f"{ms / 1000:g} s"
    return f"{ms:g} ms"


def _steps(lo: float, hi: float) -> list[float]:
    """1, 2 and 5 times the powers of ten, from the last one at or below lo to the first one
    at or above hi."""
    out = [m * 10.0 ** e for e in range(math.floor(math.log10(lo)) - 1,
                                        math.ceil(math.log10(hi)) + 1) for m in (1, 2, 5)]
    first = max(i for i, v in enumerate(out) if v <= lo * (1 + 1e-9))
    last = min(i for i, v in enumerate(out) if v >= hi * (1 - 1e-9))
    return out[first:last + 1]


def _text(x: float, y: float, s: str, size: int = 12, anchor: str = "middle",
          weight: str = "normal", fill: str = "#222") -> str:
    return (f"<text x='{x:.1f}' y='{y:.1f}' {FONT} font-size='{size}' text-anchor='{anchor}' "
            f"font-weight='{weight}' fill='{fill}'>{escape(s)}</text>")


def render(title: list[str], series: list[Series], groups: list[Group], note: str = "") -> str:
    """The chart as SVG text: `title` lines at the top, then a legend, one group of bars per
    entry of `groups`, one bar per series in the order given."""
    times = [s * 1e3 for g in groups for s in g.seconds.values() if s]
    if not times:
        raise ValueError("nothing to draw: no group has a time")
    ticks = _steps(min(times) / 1.5, max(times) * 1.4)  # room for the labels above the bars
    lo, hi = ticks[0], ticks[-1]
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def y_of(ms: float) -> float:
        return TOP + plot_h * (1 - (math.log10(ms) - math.log10(lo))
                               / (math.log10(hi) - math.log10(lo)))

    out = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{WIDTH}' height='{HEIGHT}' "
           f"viewBox='0 0 {WIDTH} {HEIGHT}'>",
           f"<rect width='{WIDTH}' height='{HEIGHT}' fill='white'/>"]
    for i, line in enumerate(title):
        out.append(_text(WIDTH / 2, 24 + 19 * i, line, size=16 if i == 0 else 13,
                         weight="bold" if i == 0 else "normal"))

    # Legend, centred on one line below the title.
    item_w = [28 + 7.5 * len(s.name) + 24 for s in series]
    x = (WIDTH - sum(item_w)) / 2
    legend_y = 24 + 19 * len(title) + 8
    for s, w in zip(series, item_w):
        out.append(f"<rect x='{x:.1f}' y='{legend_y - 11:.1f}' width='18' height='13' "
                   f"fill='{s.color}'/>")
        out.append(_text(x + 24, legend_y, s.name, size=13, anchor="start"))
        x += w

    # Axis, grid and ticks.
    for v in ticks:
        y = y_of(v)
        major = math.log10(v).is_integer()
        out.append(f"<line x1='{LEFT}' x2='{WIDTH - RIGHT}' y1='{y:.1f}' y2='{y:.1f}' "
                   f"stroke='{'#bbb' if major else '#e4e4e4'}' stroke-width='1'/>")
        out.append(_text(LEFT - 6, y + 4, _fmt_tick(v), size=11, anchor="end", fill="#444"))
    out.append(f"<line x1='{LEFT}' x2='{LEFT}' y1='{TOP}' y2='{TOP + plot_h}' stroke='#444'/>")
    out.append(f"<line x1='{LEFT}' x2='{WIDTH - RIGHT}' y1='{TOP + plot_h}' "
               f"y2='{TOP + plot_h}' stroke='#444'/>")
    out.append(f"<text transform='translate(18 {TOP + plot_h / 2:.1f}) rotate(-90)' {FONT} "
               f"font-size='12' text-anchor='middle' fill='#444'>time per call, log scale "
               f"(lower is faster)</text>")

    # Bars.
    group_w = plot_w / len(groups)
    bar_w = min(34.0, group_w * 0.84 / len(series))
    for gi, g in enumerate(groups):
        x0 = LEFT + gi * group_w + (group_w - bar_w * len(series)) / 2
        ref = g.seconds.get(series[0].name)
        for si, s in enumerate(series):
            sec = g.seconds.get(s.name)
            if not sec:
                continue
            ms = sec * 1e3
            x, y = x0 + si * bar_w, y_of(ms)
            out.append(f"<rect x='{x + 1:.1f}' y='{y:.1f}' width='{bar_w - 2:.1f}' "
                       f"height='{TOP + plot_h - y:.1f}' fill='{s.color}'>"
                       f"<title>{escape(s.name)}: {_fmt_ms(ms)} ms</title></rect>")
            if si == 0:
                label = _fmt_ms(ms)
            elif ref:
                label = f"{sec / ref:.1f}×" if sec / ref < 10 else f"{sec / ref:.0f}×"
            else:
                label = ""
            out.append(_text(x + bar_w / 2, y - 4, label, size=10, fill="#333"))
        for li, line in enumerate(g.label):
            last = li == len(g.label) - 1  # the aggregation and order, set apart in grey
            out.append(_text(LEFT + (gi + 0.5) * group_w, TOP + plot_h + 17 + 15 * li, line,
                             size=11 if last else 12, fill="#666" if last else "#222"))
    if note:
        out.append(_text(WIDTH / 2, HEIGHT - 8, note, size=11, fill="#555"))
    out.append("</svg>")
    return "\n".join(out) + "\n"
