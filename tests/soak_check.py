#!/usr/bin/env python3
"""Judges a soak run (soak.sh) by what its Prometheus server holds.

Usage: soak_check.py RESULT_JSON PROMETHEUS_PORT

Waits (bounded) for a scrape that saw soak_done_total, which the soak adds
after its last count; then checks that every series the soak counted is
held at exactly the number of events counted into it (as the server's
doubles hold it), that the server holds no other series of the soak's
families, that every scrape of the run was up, and that resident memory
after the first quarter of the run grew by at most 20%. Prints one verdict
line, beginning "soak: PASS" or "soak: FAIL".
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prometheus_server_check import query  # noqa: E402

DEADLINE_SECONDS = 60
MEMORY_GROWTH = 1.20


def parse_series(name):
    """The labels of a series name as the soak writes them: family{a="x",b="y"}."""
    family, _, rest = name.partition("{")
    labels = {"__name__": family}
    for pair in rest.rstrip("}").split(","):
        if pair:
            label, _, value = pair.partition("=")
            labels[label] = value.strip('"')
    return tuple(sorted(labels.items()))


def main():
    with open(sys.argv[1]) as f:
        result = json.load(f)
    port = int(sys.argv[2])
    seconds = result["seconds"]
    deadline = time.monotonic() + DEADLINE_SECONDS
    while True:
        try:
            if query(port, 'soak_done_total{job="soak"}'):
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            print("soak: FAIL: no scrape saw the end of the run within %d s" % DEADLINE_SECONDS)
            return 1
        time.sleep(0.5)

    failures = []
    expected = {parse_series(name): total for name, total in result["series"].items()}
    held = {}
    for series in query(port, '{job="soak",__name__="soak_events_total"}'):
        labels = dict(series["metric"])
        labels.pop("job")
        labels.pop("instance")
        held[tuple(sorted(labels.items()))] = float(series["value"][1])
    exact = 0
    for labels, total in expected.items():
        if labels not in held:
            failures.append("missing %r" % (dict(labels),))
        elif held[labels] != float(total):
            failures.append("%r holds %r, counted %d (%+.0f)"
                            % (dict(labels), held[labels], total, held[labels] - float(total)))
        else:
            exact += 1
    for labels in held.keys() - expected.keys():
        failures.append("extra series %r" % (dict(labels),))
    other = query(port, '{job="soak",__name__="soak_other_total"}')
    if other:
        failures.append("%d names went to the fallback family" % len(other))

    window = "%ds" % (seconds + 30)
    scrapes = query(port, 'count_over_time(up{job="soak"}[%s])' % window)
    down = query(port, 'count_over_time((up{job="soak"} == 0)[%s:1s])' % window)
    scrape_count = int(float(scrapes[0]["value"][1])) if scrapes else 0
    down_count = sum(int(float(s["value"][1])) for s in down)
    if scrape_count < seconds // 2:
        failures.append("only %d scrapes in a %d s run" % (scrape_count, seconds))
    if down_count:
        failures.append("%d scrapes down" % down_count)

    memory = result["memory"]
    quarter = [rss for at, rss in memory if at >= seconds / 4]
    growth = max(quarter) / quarter[0] if quarter else 0.0
    if not quarter:
        failures.append("no memory sample after the first quarter")
    elif growth > MEMORY_GROWTH:
        failures.append("resident memory grew %.1f%% after the first quarter" % (100 * (growth - 1)))

    events = sum(result["series"].values())
    verdict = "PASS" if not failures else "FAIL"
    print("soak: %s: %d s, %d short-lived threads, %d adds, %d drains; %d of %d series exact "
          "(%.3g events, %.0f wraps of 32 bits); %d scrapes, %d down; resident memory %.1f MB "
          "at a quarter, %+.1f%% at most after"
          % (verdict, seconds, result["threads"], result["adds"], result["drains"], exact,
             len(expected), events, events / 2.0 ** 32, scrape_count, down_count,
             quarter[0] / 1e6 if quarter else 0, 100 * (growth - 1) if quarter else 0))
    for failure in failures[:20]:
        print("  " + failure)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
