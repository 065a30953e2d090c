#!/usr/bin/env python3
"""Pushes through the fixture, then checks what the Pushgateways and the
Prometheus server that scrapes the plain one hold.

Usage: pushgateway_check.py FIXTURE GATEWAY_PORT TLS_PORT:IP_TLS_PORT PROMETHEUS_PORT
                            WORK_DIR [EXAMPLE]

PROMTOOL in the environment, when set, is the promtool that judges what the
gateway serves for the example's push.

The gateway on TLS_PORT has a certificate for localhost, the one on
IP_TLS_PORT one for 127.0.0.1; both take user pusher with basic auth.

WORK_DIR holds ca.pem (the TLS gateway's CA), other-ca.pem (one that did
not sign it) and password (the TLS gateway's password for user pusher).

- PUT replaces the group, POST replaces only the families sent, DELETE
  removes the group and no other: checked against the gateway's API.
- Grouping values with '/', an empty one, a non-ASCII one and a dot reach
  the gateway as the labels given, and the path is the documented one.
- A push to a closed port fails naming the address and port.
- The example program, when given, pushes its job's counts once, and
  exits 2 on bad usage and 1 when the push fails; the families of its group
  in the gateway's /metrics pass `promtool check metrics` with no finding
  (counters ending in _total, help texts), when PROMTOOL is set.
- Over TLS with basic auth the push arrives, to a gateway named by host
  name and to one named by address; a wrong password gets 401, a
  certificate from another CA or for another name fails the handshake.
- The Prometheus server, scraping with honor_labels, holds every awkward
  counter name exactly (valid UTF-8) or percent-encoded with its marker,
  each as one series with its exact count; every name that is a series as
  itself with the labels it parsed, merged where names denote one series,
  one of them past 32 bits at its whole total; the rest in the fallback
  family; and the grouping labels as pushed. Every wait is bounded.
"""

import base64
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prometheus_server_check  # noqa: E402
from prometheus_server_check import expected_labels, key, query  # noqa: E402

# The client pushes the text format, which the gateway stores and serves as
# pushed: the families keep their text-format names.
prometheus_server_check.OPENMETRICS = False

DEADLINE_SECONDS = 90
GATEWAY_SERIES = {"push_time_seconds", "push_failure_time_seconds"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message[:400])
    return condition


class Fixture:
    def __init__(self, path):
        self.path = path

    def run(self, *args):
        done = subprocess.run([self.path, *args], capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode("utf-8", "replace"), \
            done.stderr.decode("utf-8", "replace")

    def ok(self, *args):
        code, out, err = self.run(*args)
        if code != 0:
            raise RuntimeError("fixture %s failed (%d): %s" % (args[:3], code, err))
        return out


def fetch_json(url, context=None, auth=None):
    request = urllib.request.Request(url)
    if auth:
        request.add_header("Authorization",
                           "Basic " + base64.b64encode(auth.encode()).decode())
    handler = [urllib.request.HTTPSHandler(context=context)] if context else []
    with urllib.request.build_opener(urllib.request.ProxyHandler({}), *handler).open(
            request, timeout=20) as reply:
        return json.load(reply)


def wait_until(what, ready):
    deadline = time.monotonic() + DEADLINE_SECONDS
    last = None
    while time.monotonic() < deadline:
        try:
            result = ready()
            if result:
                return result
        except (OSError, ValueError, KeyError) as e:
            last = e
        time.sleep(0.2)
    raise RuntimeError("%s: not within %d s (last error: %s)" % (what, DEADLINE_SECONDS, last))


def groups(base, **kwargs):
    """The gateway's groups: {group labels: {family: {sample labels: value}}},
    sample labels without the group's own."""
    reply = fetch_json(base + "/api/v1/metrics", **kwargs)
    out = {}
    for group in reply["data"]:
        labels = group["labels"]
        families = {}
        for name, family in group.items():
            if not isinstance(family, dict) or name == "labels" or name in GATEWAY_SERIES:
                continue
            samples = {}
            for sample in family["metrics"]:
                own = {k: v for k, v in sample["labels"].items()
                       if k not in labels and k != "instance"}
                samples[tuple(sorted(own.items()))] = sample["value"]
            families[name] = samples
        out[tuple(sorted(labels.items()))] = families
    return out


def events(**counts):
    return {(("event", name),): str(count) for name, count in counts.items()}


def check_merging(fixture, gateway):
    url = "http://127.0.0.1:%d" % gateway
    group = (("instance", "m"), ("job", "merge_check"))
    sibling = (("instance", "other"), ("job", "merge_check"))

    def holds(step, expected):
        got = groups(url)
        check(got.get(group) == expected, "%s: the group holds %s, expected %s"
              % (step, got.get(group), expected))
        check(got.get(sibling) == {"fs": events(s=1)}, "%s: the sibling group holds %s"
              % (step, got.get(sibling)))

    fixture.ok("put", url, "merge_check", "instance=other", "--", "fs:s=1")
    fixture.ok("put", url, "merge_check", "instance=m", "--", "fa:x=1", "fa:y=2", "fb:z=3")
    holds("PUT", {"fa": events(x=1, y=2), "fb": events(z=3)})
    fixture.ok("post", url, "merge_check", "instance=m", "--", "fa:x=5")
    holds("POST of fa", {"fa": events(x=5), "fb": events(z=3)})
    fixture.ok("post", url, "merge_check", "instance=m", "--gzip", "--", "fc:w=7")
    holds("gzip POST of fc", {"fa": events(x=5), "fb": events(z=3), "fc": events(w=7)})
    fixture.ok("post", url, "merge_check", "instance=m")
    holds("POST of nothing", {"fa": events(x=5), "fb": events(z=3), "fc": events(w=7)})
    fixture.ok("put", url, "merge_check", "instance=m", "--gzip", "--", "fa:x=9")
    holds("gzip PUT of fa", {"fa": events(x=9)})
    fixture.ok("delete", url, "merge_check", "instance=m")
    got = groups(url)
    check(group not in got, "DELETE: the group is still there: %s" % got.get(group))
    check(got.get(sibling) == {"fs": events(s=1)}, "DELETE took the sibling group too")
    fixture.ok("delete", url, "merge_check", "instance=other")
    print("PUT replaced, POST merged, DELETE removed the group and no other")


GROUPING = {"path": "/var/tmp", "empty": "", "city": "Z\u00fcrich", "dot": ".", "plain": "ok"}
GROUPING_PATH = ("/metrics/job@base64/YmF0Y2gvbmlnaHRseQ/city@base64/WsO8cmljaA/dot@base64/Lg"
                 "/empty@base64/=/path@base64/L3Zhci90bXA/plain/ok")


def check_grouping(fixture, gateway):
    url = "http://127.0.0.1:%d" % gateway
    args = ["%s=%s" % item for item in GROUPING.items()]
    out = fixture.ok("put", url, "batch/nightly", *args, "--", "velnora_grouped:e=1")
    check(out.strip() == GROUPING_PATH, "the grouping path is %r" % out.strip())
    labels = dict(GROUPING, job="batch/nightly")
    got = groups(url)
    check(got.get(tuple(sorted(labels.items()))) == {"velnora_grouped": events(e=1)},
          "the gateway did not hold the group %s: %s" % (labels, list(got)))
    print("grouping values with '/', empty, non-ASCII and '.' reached the gateway as given")


def check_closed_port(fixture):
    import socket
    # Bound but never listening: a connection to it is refused, and no other
    # process can take the port while it is held.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        code, _, err = fixture.run("put", "http://127.0.0.1:%d" % port, "closed", "--", "f:a=1")
    check(code == 1, "the push to a closed port exited %d" % code)
    check("system_error: cannot connect to 127.0.0.1:%d" % port in err and "refused" in err,
          "the push to a closed port said: %r" % err)
    print("a push to closed port %d failed: %s" % (port, err.strip()))


def check_tls(fixture, tls_port, ip_tls_port, work):
    ca = os.path.join(work, "ca.pem")
    password_file = os.path.join(work, "password")
    with open(password_file) as f:
        password = f.read()
    wrong = os.path.join(work, "wrong-password")
    with open(wrong, "w") as f:
        f.write(password + "x")
    url = "https://localhost:%d" % tls_port
    context = ssl.create_default_context(cafile=ca)
    auth = "pusher:" + password
    wait_until("the TLS gateway", lambda: fetch_json(url + "/api/v1/status", context=context,
                                                     auth=auth))
    creds = ["--ca-file", ca, "--user", "pusher", "--password-file", password_file]
    fixture.ok("put", url, "tls_check", *creds, "--", "velnora_tls:a=1")
    got = groups(url, context=context, auth=auth)
    check(got.get((("job", "tls_check"),)) == {"velnora_tls": events(a=1)},
          "over TLS the gateway holds %s" % got)

    def fails(what, args, expected):
        code, _, err = fixture.run(*args)
        check(code == 1 and all(e in err for e in expected),
              "%s: exit %d, said %r, expected %s" % (what, code, err, expected))
        check(password not in err, "%s: the password was in the message" % what)
        return err

    fails("wrong password", ["put", url, "tls_check", "--ca-file", ca, "--user", "pusher",
                             "--password-file", wrong, "--", "velnora_tls:a=2"],
          ["PushgatewayError", " 401 "])
    fails("no credentials", ["put", url, "tls_check", "--ca-file", ca, "--", "velnora_tls:a=2"],
          ["PushgatewayError", " 401 "])
    fails("another CA", ["put", url, "tls_check", "--ca-file", os.path.join(work, "other-ca.pem"),
                         *creds[2:], "--", "velnora_tls:a=2"],
          ["system_error", "TLS handshake with localhost:%d failed" % tls_port,
           "certificate verify failed"])
    fails("another name", ["put", "https://127.0.0.1:%d" % tls_port, "tls_check", *creds, "--",
                           "velnora_tls:a=2"],
          ["system_error", "TLS handshake with 127.0.0.1:%d failed" % tls_port,
           "certificate verify failed"])
    got = groups(url, context=context, auth=auth)
    check(got.get((("job", "tls_check"),)) == {"velnora_tls": events(a=1)},
          "a refused push changed the group: %s" % got)
    fixture.ok("delete", url, "tls_check", *creds)
    got = groups(url, context=context, auth=auth)
    check((("job", "tls_check"),) not in got, "DELETE over TLS left %s" % got)

    # The certificate for 127.0.0.1: the address verifies, localhost does not.
    ip_url = "https://127.0.0.1:%d" % ip_tls_port
    ip_context = ssl.create_default_context(cafile=ca)
    ip_context.check_hostname = False  # Python checks the chain; the client checks the name
    wait_until("the TLS gateway for 127.0.0.1",
               lambda: fetch_json(ip_url + "/api/v1/status", context=ip_context, auth=auth))
    fixture.ok("put", ip_url, "tls_ip_check", *creds, "--", "velnora_tls:b=3")
    got = groups(ip_url, context=ip_context, auth=auth)
    check(got.get((("job", "tls_ip_check"),)) == {"velnora_tls": events(b=3)},
          "over TLS to 127.0.0.1 the gateway holds %s" % got)
    fails("a name for an address certificate",
          ["put", "https://localhost:%d" % ip_tls_port, "tls_ip_check", *creds, "--",
           "velnora_tls:b=4"],
          ["system_error", "TLS handshake with localhost:%d failed" % ip_tls_port,
           "certificate verify failed"])
    print("over TLS with basic auth: pushed and deleted, by host name and by address; wrong "
          "password and no credentials got 401; another CA and another name failed the "
          "handshake")


def check_example(example, gateway):
    import socket
    url = "http://127.0.0.1:%d" % gateway
    done = subprocess.run([example, url, "cleanup"], capture_output=True, timeout=60)
    check(done.returncode == 0, "the example exited %d: %r" % (done.returncode, done.stderr))
    instance = socket.gethostname()
    got = groups(url).get((("instance", instance), ("job", "cleanup")))
    wanted = {"cleanup_files_total": {(("outcome", "kept"),): "6",
                                      (("outcome", "removed"),): "2"},
              "cleanup_bytes_total": {(("outcome", "kept"),): "72319",
                                      (("outcome", "removed"),): "300000"}}
    check(got == wanted, "the example's group holds %s, expected %s" % (got, wanted))
    check_example_text(url, set(wanted))
    for args, status in (([], 2), ([url], 2), ([url, "cleanup", "extra"], 2),
                         (["http://127.0.0.1:1", "cleanup"], 1)):
        done = subprocess.run([example, *args], capture_output=True, timeout=60)
        check(done.returncode == status and done.stderr and not done.stdout,
              "example %s: exit %d, stderr %r, expected exit %d and a message"
              % (args, done.returncode, done.stderr, status))
    print("the example pushed its counts once; bad usage exits 2, a failed push 1")


def families_of_job(text, job):
    """The groups of the exposition `text` (HELP, TYPE and sample lines)
    of the families that hold a sample of `job`, as text, and their names.
    The gateway writes each family as one group, HELP and TYPE lines first,
    so a sample belongs to the family its group's header names."""
    groups_by_family = {}
    order = []
    family = None
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            family = line.split(" ", 3)[2]
        elif family is None:
            family = line.split("{", 1)[0].split(" ", 1)[0]
        if family not in groups_by_family:
            groups_by_family[family] = {"lines": [], "job": False}
            order.append(family)
        groups_by_family[family]["lines"].append(line)
        labels = line.split("{", 1)[1] if "{" in line and not line.startswith("#") else ""
        if labels.startswith('job="%s"' % job) or (',job="%s"' % job) in labels:
            groups_by_family[family]["job"] = True
    kept = [f for f in order if groups_by_family[f]["job"]]
    return "".join(line + "\n" for f in kept for line in groups_by_family[f]["lines"]), set(kept)


def check_example_text(url, families):
    """promtool's lint of what the gateway serves for the example's group:
    its counter families must end in _total and carry help. Nothing else
    the gateway holds is judged: the fixture's pushes name families freely."""
    promtool = os.environ.get("PROMTOOL")
    if not promtool:
        print("promtool check of the example's push skipped: PROMTOOL not set (promtool not "
              "found; apt-get install prometheus)")
        return
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            url + "/metrics", timeout=20) as reply:
        text = reply.read().decode("utf-8")
    group, names = families_of_job(text, "cleanup")
    if not check(families <= names, "the gateway's /metrics lacks the example's families %s: %s"
                 % (sorted(families - names), sorted(names))):
        return
    done = subprocess.run([promtool, "check", "metrics"], input=group.encode(),
                          capture_output=True, timeout=60)
    findings = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
    check(done.returncode == 0 and not findings,
          "promtool check metrics (exit %d) on the example's push found: %s\n%s"
          % (done.returncode, findings, group))
    if not findings:
        print("promtool check metrics: no finding in the %d families of the example's push (%s)"
              % (len(names), ", ".join(sorted(names))))


def check_prometheus(fixture, gateway, prometheus):
    url = "http://127.0.0.1:%d" % gateway
    awkward = json.loads(fixture.ok("awkward", url, "velnora_awkward_job", "via=gzip"))
    expected = {}
    for family, spec in awkward["families"].items():
        for name_hex, count in spec["counts"]:
            labels = expected_labels(family, spec["label"], bytes.fromhex(name_hex))
            check(key(labels) not in expected, "two names would share a series: %r" % labels)
            expected[key(labels)] = count
    for series in awkward["series"]:
        labels = {label: bytes.fromhex(value).decode("utf-8")
                  for label, value in series["labels"].items()}
        check(key(labels) not in expected, "two series would share labels: %r" % labels)
        expected[key(labels)] = series["total"]
    print("expecting %d awkward series and series names" % len(expected))

    def scraped():
        stored = query(prometheus, '{job="velnora_awkward_job",__name__=~"velnora_.*"}')
        grouped = query(prometheus, '{__name__="velnora_grouped"}')
        return (stored, grouped) if len(stored) >= len(expected) and grouped else None

    stored, grouped = wait_until("Prometheus scraping every push", scraped)
    got = {}
    for series in stored:
        labels = dict(series["metric"])
        check(labels.pop("job") == "velnora_awkward_job", "job label lost: %r" % labels)
        check(labels.pop("via", None) == "gzip", "grouping label lost: %r" % labels)
        labels.pop("instance", None)
        check(key(labels) not in got, "two series for %r" % labels)
        got[key(labels)] = series["value"][1]
    for k, count in expected.items():
        if k not in got:
            check(False, "missing: %r" % (dict(k),))
        else:
            check(got[k] == str(count), "%r holds %s, expected %d" % (dict(k), got[k], count))
    for k in got.keys() - expected.keys():
        check(False, "extra series: %r" % (dict(k),))

    check(len(grouped) == 1, "velnora_grouped: %d series" % len(grouped))
    labels = dict(grouped[0]["metric"])
    labels.pop("instance", None)
    # The empty value leaves no label: the server drops empty labels.
    wanted = {k: v for k, v in GROUPING.items() if v}
    wanted.update({"__name__": "velnora_grouped", "job": "batch/nightly", "event": "e"})
    check(labels == wanted, "the grouped series is %r, expected %r" % (labels, wanted))
    check(grouped[0]["value"][1] == "1", "the grouped series holds %s" % grouped[0]["value"][1])
    if not failures:
        print("Prometheus holds all %d awkward series and series names exactly, and the grouping "
              "labels as pushed" % len(expected))


def main():
    fixture_path, gateway, tls_port, prometheus, work = sys.argv[1:6]
    example = sys.argv[6] if len(sys.argv) > 6 else None
    tls_port, ip_tls_port = (int(p) for p in tls_port.split(":"))
    gateway, prometheus = int(gateway), int(prometheus)
    fixture = Fixture(fixture_path)
    wait_until("the gateway", lambda: fetch_json("http://127.0.0.1:%d/api/v1/status" % gateway))
    check_merging(fixture, gateway)
    check_grouping(fixture, gateway)
    check_closed_port(fixture)
    check_tls(fixture, tls_port, ip_tls_port, work)
    if example:
        check_example(example, gateway)
    check_prometheus(fixture, gateway, prometheus)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
