#!/usr/bin/env python3
"""Judges exposition bodies with the strict OpenMetrics parser of
python3-prometheus-client (prometheus_client.openmetrics.parser).

Usage: openmetrics_check.py FILE...

Each FILE holds one body. Every body must parse whole, and the same body cut
short of its last line (`# EOF`) must be refused, as a server refuses a
scrape cut short. Prints one line per body that fails, then
"N bodies taken"; exits 1 when any failed.
"""

import os
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families


def parse(text):
    return list(text_string_to_metric_families(text))


def main(paths):
    taken = 0
    failed = 0
    for path in paths:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
            parse(text)
        except Exception as e:  # the parser raises ValueError, and others on what it misreads
            print("%s: refused: %s" % (name, e))
            failed += 1
            continue
        cut = text[: text.rstrip("\n").rfind("\n") + 1]
        try:
            parse(cut)
            print("%s: taken without its last line" % name)
            failed += 1
            continue
        except ValueError:
            pass
        taken += 1
    print("%d bodies taken" % taken)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
