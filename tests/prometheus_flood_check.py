#!/usr/bin/env python3
"""Judges the flood of prometheus_flood_test.sh by what the server holds.

Usage: prometheus_flood_check.py GO DONE PROMETHEUS_PORT FIXTURE_PID

Waits for the server's first healthy scrape of the target (job "flood"),
makes the file GO so that the fixture floods its registry, waits for the
fixture's DONE file (the events it counted), then for a scrape that holds
them all, and checks:
- every scrape of the target stored, from the first to the last, was up,
  and several fell while the threads counted;
- no scrape went past the sample limit: at most 1,100 samples each, and
  the server's count of scrapes refused for it is 0;
- the server's sum of flood_requests_total and flood_overflow_total equals
  the events counted, and the registry shows its limit of 1,000 names, all
  held, and no name sent to the fallback family.
Every wait is bounded.
"""

import json
import os
import re
import sys
import time
import urllib.parse
import urllib.request

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
DEADLINE_SECONDS = 60
LIMIT = 1000
SAMPLE_LIMIT = 1100


def api(port, path, **params):
    url = "http://127.0.0.1:%d/api/v1/%s" % (port, path)
    data = urllib.parse.urlencode(params).encode()
    with opener.open(url, data=data, timeout=20) as r:
        reply = json.load(r)
    if reply.get("status") != "success":
        raise RuntimeError("%s: %s" % (path, reply))
    return reply["data"]


def value(port, expression):
    """The one value of an instant query, or None when it has none."""
    result = api(port, "query", query=expression)["result"]
    return float(result[0]["value"][1]) if result else None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def wait(what, condition, pid):
    deadline = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < deadline:
        try:
            if condition():
                return
        except OSError:
            pass  # the server is not answering yet
        if not alive(pid):
            sys.exit("%s: the fixture exited first" % what)
        time.sleep(0.2)
    sys.exit("%s: not within %d s" % (what, DEADLINE_SECONDS))


def main():
    go, done, port, fixture = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    wait("a first healthy scrape",
         lambda: value(port, 'up{job="flood"}') == 1.0, fixture)
    started = time.time()
    open(go, "w").close()
    wait("the flood's end", lambda: os.path.exists(done), fixture)
    ended = time.time()
    with open(done) as f:
        events = json.load(f)["events"]
    total = 'sum(flood_requests_total{job="flood"}) + sum(flood_overflow_total{job="flood"})'

    def holds_every_event():
        if value(port, 'up{job="flood"}') == 0.0:
            targets = api(port, "targets")["activeTargets"]
            sys.exit("FAIL: the target is down: %s" % [t["lastError"] for t in targets])
        return value(port, total) == float(events)

    wait("a scrape holding every event", holds_every_event, fixture)

    failures = []
    # Every scrape stored so far, with its time.
    window = int(time.time() - started) + 30
    ups = api(port, "query", query='up{job="flood"}[%ds]' % window)["result"]
    samples = [(float(t), v) for series in ups for t, v in series["values"]]
    down = [t for t, v in samples if v != "1"]
    during = [t for t, _ in samples if started <= t <= ended]
    if down:
        failures.append("%d scrapes down, the first at %.1f s into the flood"
                        % (len(down), down[0] - started))
    if len(during) < 3:
        failures.append("only %d scrapes during the %.1f s flood" % (len(during), ended - started))
    most = value(port, 'max_over_time(scrape_samples_scraped{job="flood"}[%ds])' % window)
    if most is None or most > SAMPLE_LIMIT:
        failures.append("a scrape of %s samples, past the limit of %d" % (most, SAMPLE_LIMIT))
    with opener.open("http://127.0.0.1:%d/metrics" % port, timeout=20) as r:
        own = r.read().decode()
    refused = re.search(r"^prometheus_target_scrapes_exceeded_sample_limit_total (\S+)$", own, re.M)
    if refused is None or float(refused.group(1)) != 0:
        failures.append("scrapes refused for their sample limit: %s"
                        % (refused.group(1) if refused else "not reported"))
    stored = value(port, total)
    if stored != float(events):
        failures.append("the server's sum is %s, the events counted %d" % (stored, events))
    for expression, want in (
            ('velnora_name_limit{job="flood",family="flood_other_total"}', LIMIT),
            ('velnora_names_held{job="flood",family="flood_other_total"}', LIMIT),
            ('velnora_fallback_names{job="flood",family="flood_other_total"}', 0),
            ('count(flood_requests_total{job="flood"})', LIMIT - 1)):
        got = value(port, expression)
        if got != float(want):
            failures.append("%s is %s, expected %d" % (expression, got, want))
    overflow = value(port, 'flood_overflow_total{job="flood"}')
    if not overflow:
        failures.append("no event went to the overflow name")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("%d events in %.1f s, %d scrapes during the flood, all up, at most %d samples each; "
          "the server holds all %d events, %d in the overflow name"
          % (events, ended - started, len(during), most, events, overflow))
    return 0


if __name__ == "__main__":
    sys.exit(main())
