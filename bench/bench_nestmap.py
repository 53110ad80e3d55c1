"""NestMap.from_tcl on a 10,000-leaf two-level keyed list, against tkinter's splitlist.

The baseline is the Tcl parsing that reading such a list needs: tk.splitlist on
the text, then on each element (key and value), then on each nested value and
each of its elements.  "one level" counts only the text and its elements.

Deep data: a dotted key through N levels (set into an empty map, get, `in`,
del), all_keys and all_items of a map N deep, and NestMap.from_tcl of a keyed
list nested N deep, at N = 500 and 5,000.
"x10" is the time at 5,000 over the time at 500: about 10 when the walk is
linear in the depth, about 100 when it is quadratic.  from_tcl is also given
against one tk.splitlist of the same text.

    PYTHONPATH=src .venv/bin/python bench/bench_nestmap.py
"""

import sys
import tkinter

from _common import best

from velmor.tcl.listify import listify
from velmor.tcl.nestmap import NestMap


def main():
    tk = tkinter.Tcl().tk
    split = tk.splitlist

    def full_split(text):
        for element in split(text):
            key, value = split(element)
            for sub in split(value):
                split(sub)

    def one_level(text):
        for element in split(text):
            split(element)

    for outer, inner in ((100, 100), (1000, 10), (10000, 1)):
        nm = NestMap()
        for i in range(outer):
            for j in range(inner):
                nm["key%d.field%d" % (i, j)] = "value %d/%d" % (i, j) if j % 2 else "v%d" % j
        text = listify(nm)
        assert NestMap.from_tcl(text) == nm
        t_nm = best(lambda text=text: NestMap.from_tcl(text), 1)
        t_full = best(lambda text=text: full_split(text), 1)
        t_one = best(lambda text=text: one_level(text), 1)
        print(
            "%5d x %-5d from_tcl %7.2f ms | splitlist to leaves %7.2f ms  ratio %.2f"
            " | one level %7.2f ms  ratio %.2f"
            % (outer, inner, t_nm * 1e3, t_full * 1e3, t_nm / t_full, t_one * 1e3, t_nm / t_one)
        )

    deep(split)


def deep(split):
    # 5,000 levels are past the default Python limit that 3.10 and 3.11 apply
    # to C code (raised here), and past the C recursion limit of 3.12's first
    # releases (1,500), where the rows say RecursionError.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
    depths = (500, 5000)

    def key_ops(depth):
        key = "a." * depth + "b"

        def run():
            nm = NestMap()
            nm[key] = 1
            assert nm[key] == 1 and key in nm
            del nm[key]

        return run

    def nested_text(depth):
        return "{a {" * depth + "{b 1}" + "}}" * depth

    def flatten(depth):
        nm = NestMap()
        nm["a." * depth + "b"] = 1
        return lambda: (nm.all_keys(), nm.all_items())

    rows = [("dotted key: set, get, in, del", key_ops, None), ("all_keys and all_items", flatten, None)]
    rows.append(
        (
            "from_tcl of a nested keyed list",
            lambda depth: (lambda text: lambda: NestMap.from_tcl(text))(nested_text(depth)),
            lambda depth: (lambda text: lambda: split(text))(nested_text(depth)),
        )
    )
    for label, make, make_raw in rows:
        times = []
        for depth in depths:
            try:
                times.append(best(make(depth), 1, repeat=5))
            except RecursionError:
                times.append(None)
        if None in times:
            print("%-34s RecursionError at %d levels" % (label, depths[times.index(None)]))
            continue
        line = "%-34s %5d levels %9.3f ms | %d levels %9.3f ms  x10 %6.1f" % (
            label,
            depths[0],
            times[0] * 1e3,
            depths[1],
            times[1] * 1e3,
            times[1] / times[0],
        )
        if make_raw is not None:
            raw = best(make_raw(depths[1]), 1, repeat=5)
            line += " | splitlist %7.3f ms  ratio %.1f" % (raw * 1e3, times[1] / raw)
        print(line)


if __name__ == "__main__":
    main()
