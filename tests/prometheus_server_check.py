#!/usr/bin/env python3
"""Checks what a Prometheus server holds after scraping the test endpoint.

Usage: prometheus_server_check.py [--text] FIXTURE_JSON PROMETHEUS_PORT [JOB]

JOB is the scrape job of the fixture's target, "velnora" unless given.

The server scrapes with its default Accept header, which from 2.42 on
prefers OpenMetrics, and the endpoint answers in it: so a family whose name
does not end in _total has its series stored under the name with _total
(velnora_tricky{...} in the text format is velnora_tricky_total{...}), which
this check expects, and which shows that the scrape was in OpenMetrics.
--text expects the text format's names instead.

The fixture lists, for its registry of series names, each series with the
labels the server must store for it. For the other registries the expected
series are derived here from the counter names alone, by the rules the
exposition documents: a name that is valid UTF-8 is the label's
value as it is; any other is percent-encoded (every %, ", \\ and every byte
outside 0x20-0x7E as %XX) and marked with velnora_encoding="percent"; the
empty name leaves the series without the label. Every wait is bounded.
"""

import json
import sys
import time
import urllib.parse
import urllib.request

DEADLINE_SECONDS = 90
SYNTHETIC = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
             "scrape_samples_post_metric_relabeling", "scrape_series_added"}

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def api(port, path, expression=None):
    data = urllib.parse.urlencode({"query": expression}).encode() if expression else None
    with opener.open("http://127.0.0.1:%d/api/v1/%s" % (port, path), data=data, timeout=20) as r:
        reply = json.load(r)
    if reply.get("status") != "success":
        raise RuntimeError("%s: %s" % (path, reply))
    return reply["data"]


def query(port, expression):
    """The series of an instant query."""
    return api(port, "query", expression)["result"]


OPENMETRICS = True


# The gauges that the exposition writes about its sources: no _total.
SOURCE_FAMILIES = ("velnora_fallback_names", "velnora_name_limit", "velnora_names_held")


def sample_name(family):
    """The name of a family's series as the server stores them."""
    if family in SOURCE_FAMILIES:
        return family
    if OPENMETRICS and not (family.endswith("_total") and len(family) > len("_total")):
        return family + "_total"
    return family


def expected_labels(family, label, name):
    labels = {"__name__": sample_name(family)}
    try:
        value = name.decode("utf-8")  # strict: refuses overlongs and surrogates
        encoded = False
    except UnicodeDecodeError:
        value = "".join(chr(b) if 0x20 <= b <= 0x7E and chr(b) not in '%"\\' else "%%%02X" % b
                        for b in name)
        encoded = True
    if value:
        labels[label] = value
    if encoded:
        labels["velnora_encoding"] = "percent"
    return labels


def key(labels):
    return tuple(sorted(labels.items()))


def main():
    global OPENMETRICS
    args = sys.argv[1:]
    if args and args[0] == "--text":
        OPENMETRICS = False
        args = args[1:]
    fixture_json, port = args[0], int(args[1])
    job = args[2] if len(args) > 2 else "velnora"
    with open(fixture_json) as f:
        fixture = json.load(f)
    expected = {}
    for family, spec in fixture["families"].items():
        for name_hex, count in spec["counts"]:
            labels = expected_labels(family, spec["label"], bytes.fromhex(name_hex))
            if key(labels) in expected:
                sys.exit("two names would share a series: %r" % labels)
            expected[key(labels)] = count
    # Names that are series, with the labels as the server must store them.
    for series in fixture.get("series", []):
        labels = {label: bytes.fromhex(value).decode("utf-8")
                  for label, value in series["labels"].items()}
        labels["__name__"] = sample_name(labels["__name__"])
        if key(labels) in expected:
            sys.exit("two series would share labels: %r" % labels)
        expected[key(labels)] = series["total"]
    print("expecting %d series" % len(expected))

    deadline = time.monotonic() + DEADLINE_SECONDS
    target = None
    while time.monotonic() < deadline:
        try:
            targets = [t for t in api(port, "targets")["activeTargets"]
                       if t["labels"].get("job") == job]
            target = targets[0] if targets else None
            # A scrape can miss its 1 s timeout on a loaded machine (under a
            # sanitizer, say): wait for a healthy one that stored everything.
            if target and target["health"] == "up" and target["lastError"] == "":
                samples = query(port, 'scrape_samples_scraped{job="%s"}' % job)
                stored = query(port, '{job="%s",__name__=~"velnora_.*"}' % job)
                if samples and len(stored) >= len(expected):
                    break
        except OSError:
            pass  # not listening yet
        time.sleep(0.5)
    else:
        sys.exit("no complete scrape within %d s; last target state: %s" % (DEADLINE_SECONDS, target))

    failures = []
    if target["health"] != "up" or target["lastError"] != "":
        failures.append("target not healthy: health=%s lastError=%r" % (target["health"], target["lastError"]))
    got = {}
    for series in query(port, '{job="%s"}' % job):
        labels = dict(series["metric"])
        if labels.get("instance") != target["labels"]["instance"]:
            failures.append("series from another instance: %r" % labels)
        labels.pop("job", None)
        labels.pop("instance", None)
        if labels["__name__"] in SYNTHETIC:
            continue
        got[key(labels)] = series["value"][1]
    for k, count in expected.items():
        if k not in got:
            failures.append("missing: %r" % (dict(k),))
        elif got[k] != str(count):
            failures.append("%r holds %s, expected %d" % (dict(k), got[k], count))
    for k in got.keys() - expected.keys():
        failures.append("extra series: %r" % (dict(k),))
    samples = query(port, 'scrape_samples_scraped{job="%s"}' % job)
    if not samples or samples[0]["value"][1] != str(len(expected)):
        failures.append("scrape_samples_scraped is %s, expected %d" % (samples, len(expected)))

    for failure in failures:
        # Long label values are cut, so that a 1 MiB name stays readable.
        print("FAIL:", failure[:300])
    if failures:
        return 1
    print("Prometheus holds all %d series exactly; target up, lastError empty" % len(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
