#!/usr/bin/python3
"""Checks an event stream of quillan --events: every line one JSON object
valid against the schema, "t" never going back, start first, done last.
Prints one summary line per event for the caller to compare: the event
name, then its what/phase/access/transfer and status where it has them.
Exit 0 when the stream holds, 1 with the reason on stderr when not."""
import json
import sys

import jsonschema


def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)


def reject_constant(name):
    fail("not JSON: constant " + name)


def main():
    if len(sys.argv) != 3:
        fail("usage: check_events.py SCHEMA STREAM")
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    with open(sys.argv[2], "rb") as f:
        raw = f.read()
    if not raw:
        fail("empty stream")
    if not raw.endswith(b"\n"):
        fail("the stream does not end with a whole line")
    try:
        text = raw.decode("utf-8", errors="strict")
    except UnicodeDecodeError as e:
        fail("not UTF-8: %s" % e)

    lines = text.split("\n")[:-1]
    last_t = 0.0
    out = []
    for n, line in enumerate(lines, 1):
        try:
            obj = json.loads(line, parse_constant=reject_constant)
        except json.JSONDecodeError as e:
            fail("line %d: not JSON (%s): %r" % (n, e, line))
        errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.path))
        if errors:
            fail("line %d: %s: %r" % (n, errors[0].message, line))
        if obj["t"] < last_t:
            fail("line %d: t goes back" % n)
        last_t = obj["t"]
        words = [obj["event"]]
        for key in ("what", "state", "phase", "access", "transfer", "ok", "status"):
            if key in obj:
                value = obj[key]
                words.append(value if isinstance(value, str) else json.dumps(value))
        out.append(" ".join(words))
    if not out or not out[0].startswith("start"):
        fail("the first line is not start")
    if not out[-1].startswith("done"):
        fail("the last line is not done")
    if any(o.startswith(("start", "done")) for o in out[1:-1]):
        fail("start or done in the middle")
    sys.stdout.write("\n".join(out) + "\n")


main()
