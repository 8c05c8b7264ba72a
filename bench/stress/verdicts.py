"""The verdicts of a run judged with --check: (passed, what) pairs, printed one a line."""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def judged(name, verdicts):
    """Prints `check passed: what` or `FAIL name: what` for each verdict; the exit status."""
    for ok, text in verdicts:
        print(("check passed: " if ok else f"FAIL {name}: ") + text)
    return 0 if all(ok for ok, _ in verdicts) else 1
