"""listify/tclobj of 100,000 random words against Tcl's own list path."""

import random
import tkinter

from _common import best, report

from velmor.tcl.listify import listify, tclobj

ALPHABET = 'abcdefghijklmnopqrstuvwxyz {}[]$\\"'


def main():
    rng = random.Random(7)
    words = ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 12))) for _ in range(100_000)]
    tk = tkinter.Tcl().tk
    assert list(tk.call("lrange", listify(words), 0, "end")) == words
    tcl = best(lambda: str(tk.call("list", *words)), number=3)
    ours = best(lambda: listify(words), number=3)
    report("listify speed-up (columns: Tcl's list, listify)", tcl, ours, 2.0, at_least=True)
    base = best(lambda: tuple(words), number=20)
    ours = best(lambda: tclobj(words), number=20)
    report("tclobj / tuple(words)", ours, base, 1.5)
    bulk(rng, words)


def bulk(rng, quoting):
    """listify against the text it makes: " ".join of the same words, for
    words that need no quoting (which letters they hold must not matter) and
    for random words that do."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    sets = [
        ("100,000 numbered words w0000000...", [f"w{i:07d}" for i in range(100_000)], 2.0),
        (
            "100,000 random 8-letter words",
            ["".join(rng.choice(letters) for _ in range(8)) for _ in range(100_000)],
            2.0,
        ),
        ("one 8-letter word 100,000 times", ["abcdefgh"] * 100_000, 2.0),
        ("100,000 random words that need quoting", quoting, 3.0),
    ]
    for label, words, goal in sets:
        if goal == 2.0:
            assert listify(words) == " ".join(words)
        ours = best(lambda words=words: listify(words), number=10)
        joined = best(lambda words=words: " ".join(words), number=10)
        report(f"listify / join, {label}", ours, joined, goal)


if __name__ == "__main__":
    main()
