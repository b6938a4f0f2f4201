#!/usr/bin/python3
"""scenario.schema.json against frameload-cli's reader of scenario files.

Every example validates against the schema, and on a table of files, each
good or wrong in one way the schema can see, the schema and `frameload-cli
scenario check` give the same verdict: a schema that drifts from the reader
(a key added to one only, a kind the other refuses) fails here.

usage: scenario_schema_test.py FRAMELOAD_CLI SOURCE_DIR
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

import jsonschema
import yaml

cli, source = sys.argv[1], sys.argv[2]
schema = json.load(open(os.path.join(source, "scenario.schema.json")))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

failures = []


def schema_errors(doc):
    return [e.message for e in validator.iter_errors(doc)]


def reader_accepts(path):
    run = subprocess.run([cli, "scenario", "check", path], capture_output=True, text=True)
    if run.returncode not in (0, 2):
        failures.append(f"{path}: scenario check exited {run.returncode}: {run.stderr}")
    return run.returncode == 0, run.stderr.strip()


examples = sorted(glob.glob(os.path.join(source, "examples", "*", "*.yaml")))
if len(examples) < 4:
    failures.append(f"expected the four examples, found {examples}")
for path in examples:
    errors = schema_errors(yaml.safe_load(open(path)))
    if errors:
        failures.append(f"{path}: the schema refuses an example: {errors}")

GOOD = """
scenario: 1
wire:
  length: {bytes: 2, order: little, counts_itself: true}
  records: false
  type: u1
  max_frame: 65535
types:
  req:
    code: 1
    fields:
      - {name: id, type: u4le}
      - {name: name, type: str, prefix: u1}
      - {name: blob, type: bytes, size: 4}
      - {name: pad, type: padding, size: [0, 8]}
      - {name: price, type: f8be}
      - {name: delta, type: s2be}
  rep:
    code: 2
    fields:
      - {name: id, type: u4le}
      - {name: status, type: u1}
loop:
  - step: ask
    send: req
    values: {id: "${counter}", name: "user ${client}", price: 1.5, delta: {random: [-5, 5]}}
    expect:
      type: rep
      match: {request: id, reply: id}
      timeout: 1500ms
      wait: false
      check:
        - {field: status, equal: 0}
        - {field: status, range: [0, 3]}
        - {field: status, one_of: [0, 1]}
      capture: {status: last}
    think: {uniform: [1ms, 2ms]}
  - choose:
      - weight: 2
        steps: [{step: a, send: req, think: 5ms}]
      - steps: [{step: b, send: req, think: {exponential: 10ms}}]
pushes:
  - type: rep
    check: [{field: status, equal: 0}]
"""


DECLARED = """
wire:
  header:
    - {name: magic, type: u1, value: {send: 0x80, receive: 0x81}}
    - {name: kind, type: b4, role: type}
    - {name: flags, type: b4}
    - {name: len, type: varint, most_bytes: 4, role: length, counts: after_length, adjust: 0}
    - {name: id, type: u2be}
  headers:
    startup: [{name: slen, type: u3le, role: length, counts: frame}]
  first_reply: hello
  exact: false
types:
  hello: {header: startup, code: 9, fields: [{name: motd, type: cstr}]}
  req:
    code: 1
    exact: true
    fields:
      - {name: n, type: zigzag}
      - {name: klen, type: u1}
      - {name: key, type: str, size: klen}
      - {name: tail, type: bytes, size: rest}
      - {name: crc, type: crc32c, from: n, order: little}
  row: {code: 2, fields: [{name: v, type: varint}]}
  done: {code: 3, fields: [{name: level, type: u1, value: 4}]}
  note: {code: 4, fields: [{name: nid, type: u2be}]}
once:
  - step: greet
    expect: {type: hello}
loop:
  - step: ask
    send: req
    values: {id: "${counter}", n: -1, key: k, tail: {hex: "01 02"}}
    expect:
      type: done
      gather: [row]
      check: [{count: row, equal: 2}, {field: v, of: row, range: [0, 9]}]
pushes:
  - {type: note, reply: {send: note, values: {nid: "${push.nid}"}}}
"""


NESTED = """
types:
  report:
    code: 1
    fields:
      - {name: n, type: u1}
      - name: samples
        type: array
        count: n
        of:
          - {name: label, type: str, prefix: u1}
          - {name: points, type: array, prefix: u2be, of: [{name: v, type: s2be}]}
      - name: options
        type: parts
        tag: u1
        length: varint
        count: rest
        of:
          - {name: mss, tag: 2, fields: [{name: value, type: u2be}]}
          - {name: nop, tag: 1}
loop:
  - step: a
    send: report
    values:
      samples: [{label: ab, points: [{v: -1}]}]
      options: [{mss: {value: 1460}}, nop]
"""


def edited(change, text=GOOD):
    doc = yaml.safe_load(text)
    change(doc)
    return doc


def declared(change):
    return edited(change, DECLARED)


def header(doc, index):
    return doc["wire"]["header"][index]


def field(doc, type_name, index):
    return doc["types"][type_name]["fields"][index]


def nested(change):
    return edited(change, NESTED)


def hooked(change):
    """GOOD with a Lua file: a value and a check of its functions (HOOKS, in the case's folder)."""
    def both(d):
        d["lua"] = "hooks.lua"
        d["loop"][0]["values"]["blob"] = {"lua": "sign"}
        d["loop"][0]["expect"]["check"].append({"field": "status", "lua": "judge"})
        change(d)
    return edited(both)


HOOKS = "function sign(r) return 'abcd' end\nfunction judge(v) return v == 0 end\n"

# (what, document): each wrong in one way both should see; GOOD first.
CASES = [
    ("good", yaml.safe_load(GOOD)),
    ("lua: a value and a check of its functions", hooked(lambda d: None)),
    ("lua: a file and a budget", hooked(lambda d: d.update(lua={"file": "hooks.lua", "budget": "5ms"}))),
    ("lua: a budget without its file", hooked(lambda d: d.update(lua={"budget": "5ms"}))),
    ("lua: a key beside file", hooked(lambda d: d.update(lua={"file": "hooks.lua", "path": "x"}))),
    ("lua: a function and a random range", hooked(lambda d: d["loop"][0]["values"]["blob"].update(random=[1, 2]))),
    ("lua: a function's name with a space", hooked(lambda d: d["loop"][0]["values"].update(blob={"lua": "a b"}))),
    ("lua: a check by a function and a value", hooked(lambda d: d["loop"][0]["expect"]["check"][3].update(equal=0))),
    ("a key the server assigns", edited(lambda d: d["loop"][0]["expect"].update(
        match={"assigned": {"type": "req", "field": "id"}, "reply": "id"}))),
    ("a key the server assigns and the request's", edited(lambda d: d["loop"][0]["expect"].update(
        match={"assigned": {"type": "req", "field": "id"}, "request": "id", "reply": "id"}))),
    ("a key the server assigns without its field", edited(lambda d: d["loop"][0]["expect"].update(
        match={"assigned": {"type": "req"}, "reply": "id"}))),
    ("a key the server assigns in two fields", edited(lambda d: d["loop"][0]["expect"].update(
        match={"assigned": {"type": "req", "field": "id"}, "reply": ["id", "status"]}))),
    ("tls on", edited(lambda d: d["wire"].update(tls=True))),
    ("tls settings", edited(lambda d: d["wire"].update(tls={"insecure": True, "min": "1.3", "resume": True,
                                                             "server_name": "example.org"}))),
    ("tls 1.1", edited(lambda d: d["wire"].update(tls={"min": "1.1"}))),
    ("tls with an unknown key", edited(lambda d: d["wire"].update(tls={"verify": False}))),
    ("no version", edited(lambda d: d.pop("scenario"))),
    ("signed type number", edited(lambda d: d["wire"].update(type="s2le"))),
    ("version 2", edited(lambda d: d.update(scenario=2))),
    ("no types", edited(lambda d: d.pop("types"))),
    ("no steps at all", edited(lambda d: d.pop("loop"))),
    ("unknown top key", edited(lambda d: d.update(extra=1))),
    ("3-byte count", edited(lambda d: d["wire"]["length"].update(bytes=3))),
    ("count order middle", edited(lambda d: d["wire"]["length"].update(order="middle"))),
    ("8-byte type number", edited(lambda d: d["wire"].update(type="u8le"))),
    ("max_frame below a header", edited(lambda d: d["wire"].update(max_frame=4))),
    ("type without code", edited(lambda d: d["types"]["req"].pop("code"))),
    ("field kind u5", edited(lambda d: field(d, "req", 0).update(type="u5le"))),
    ("u2 with no order", edited(lambda d: field(d, "req", 0).update(type="u2"))),
    ("f2le", edited(lambda d: field(d, "req", 0).update(type="f2le"))),
    ("number with a size", edited(lambda d: field(d, "req", 0).update(size=4))),
    ("str with neither size nor prefix", edited(lambda d: field(d, "req", 1).pop("prefix"))),
    ("str with both", edited(lambda d: field(d, "req", 1).update(size=3))),
    ("str with a drawn size", edited(lambda d: field(d, "req", 1).update(prefix=None) or
                                     field(d, "req", 1).pop("prefix") or field(d, "req", 1).update(size=[1, 2]))),
    ("padding with a prefix", edited(lambda d: field(d, "req", 3).update(prefix="u1"))),
    ("8-byte prefix", edited(lambda d: field(d, "req", 1).update(prefix="u8le"))),
    ("field without a name", edited(lambda d: field(d, "req", 0).pop("name"))),
    ("unknown field key", edited(lambda d: field(d, "req", 0).update(colour="red"))),
    ("step without send", edited(lambda d: d["loop"][0].pop("send"))),
    ("step named (flow)", edited(lambda d: d["loop"][0].update(step="(flow)"))),
    ("unknown step key", edited(lambda d: d["loop"][0].update(repeat=3))),
    ("expect without type", edited(lambda d: d["loop"][0]["expect"].pop("type"))),
    ("match by position", edited(lambda d: d["loop"][0]["expect"].update(match="position"))),
    ("key match without reply", edited(lambda d: d["loop"][0]["expect"]["match"].pop("reply"))),
    ("ordered on a key match", edited(lambda d: d["loop"][0]["expect"].update(ordered=True))),
    ("timeout without unit", edited(lambda d: d["loop"][0]["expect"].update(timeout="15"))),
    ("wait as text", edited(lambda d: d["loop"][0]["expect"].update(wait="soon"))),
    ("check with two ops", edited(lambda d: d["loop"][0]["expect"]["check"][0].update(range=[0, 1]))),
    ("check with no op", edited(lambda d: d["loop"][0]["expect"]["check"][0].pop("equal"))),
    ("range of three", edited(lambda d: d["loop"][0]["expect"]["check"][1].update(range=[0, 1, 2]))),
    ("random of one", edited(lambda d: d["loop"][0]["values"].update(delta={"random": [1]}))),
    ("think normal", edited(lambda d: d["loop"][0].update(think={"normal": "1ms"}))),
    ("choice without steps", edited(lambda d: d["loop"][1]["choose"][0].pop("steps"))),
    ("empty loop", edited(lambda d: d.update(loop=[]))),
    ("push without type", edited(lambda d: d["pushes"][0].pop("type"))),
    ("declared: good", yaml.safe_load(DECLARED)),
    ("declared: a role in a record", declared(lambda d: field(d, "req", 0).update(role="type"))),
    ("declared: counts on the type", declared(lambda d: header(d, 1).update(counts="frame"))),
    ("declared: 33 bits", declared(lambda d: header(d, 2).update(type="b33"))),
    ("declared: most_bytes of a u1", declared(lambda d: header(d, 0).update(most_bytes=2))),
    ("declared: a header and records", declared(lambda d: d["wire"].update(records=False))),
    ("declared: first_reply without a header", edited(lambda d: d["wire"].update(first_reply="rep"))),
    ("declared: from on a number", declared(lambda d: field(d, "req", 1).update({"from": "n"}))),
    ("declared: a constant of a text", declared(lambda d: field(d, "req", 2).update(value=1))),
    ("declared: a step that neither sends nor awaits", declared(lambda d: d["once"][0].pop("expect"))),
    ("declared: a greeting with values", declared(lambda d: d["once"][0].update(values={"motd": "x"}))),
    ("declared: a check of a count and a field", declared(lambda d: d["loop"][0]["expect"]["check"][0].update(field="v"))),
    ("declared: gathering nine types", declared(lambda d: d["loop"][0]["expect"].update(gather=["row"] * 9))),
    ("declared: hex that is not", declared(lambda d: d["loop"][0]["values"].update(tail={"hex": "zz"}))),
    ("declared: a padding sized by a field", declared(lambda d: field(d, "req", 3).update(type="padding"))),
    ("declared: no code under a typed header", declared(lambda d: d["types"]["row"].pop("code"))),
    ("a checksum on records: false", edited(lambda d: d["types"]["rep"]["fields"].append({"name": "c", "type": "crc32"}))),
    ("a checksum on frameload's records", edited(lambda d: (d.pop("wire"), d["types"]["rep"]["fields"].append({"name": "c", "type": "crc32"})))),
    ("a size by name on frameload's records", edited(lambda d: (d.pop("wire"), field(d, "req", 2).update(size="id")))),
    ("counters and expressions", edited(lambda d: (d.update(counters={"id": 5}),
                                                  d["loop"][0]["values"].update(id="counter.id * 2"),
                                                  d["loop"][0]["expect"]["check"][0].update(equal="request.id + 1")))),
    ("a counter that starts below 0", edited(lambda d: d.update(counters={"id": -1}))),
    ("a counter named with a dot", edited(lambda d: d.update(counters={"a.b": 1}))),
    ("another reply, failed by name", edited(lambda d: (d["loop"][0].update(on_failure="stop"), d["loop"][0]["expect"].update(
        **{"or": [{"type": "req", "key": "id", "failed": "refused", "check": [{"field": "delta", "equal": 1}],
                   "capture": {"name": "why"}}]})))),
    ("another reply without its type", edited(lambda d: d["loop"][0]["expect"].update(**{"or": [{"failed": "x"}]}))),
    ("another reply failed by no name", edited(lambda d: d["loop"][0]["expect"].update(**{"or": [{"type": "req", "failed": "a b"}]}))),
    ("no other replies", edited(lambda d: d["loop"][0]["expect"].update(**{"or": []}))),
    ("an unknown choice on failure", edited(lambda d: d["loop"][0].update(on_failure="retry"))),
    ("a choice on failure of a step that cannot fail", edited(lambda d: d["loop"][1]["choose"][0]["steps"][0].update(on_failure="close"))),
    ("branches, repeats, waits and sets", edited(lambda d: (d["loop"][0].update(set={"hp": "reply.status + 1"}), d["loop"].insert(1, {
        "if": "reply.status == 0 && var.hp > 0", "then": [{"repeat": 3, "steps": [{"wait": "5ms"}, {"step": "c", "send": "req"}]}],
        "else": [{"wait": {"uniform": ["1ms", "2ms"]}}]}), d["loop"][0]["expect"].update(wait=True)))),
    ("a branch without then", edited(lambda d: d["loop"].append({"if": "client", "else": [{"wait": "1ms"}]}))),
    ("a repeat of none", edited(lambda d: d["loop"].append({"repeat": 0, "steps": [{"wait": "1ms"}]}))),
    ("a wait with a step's keys", edited(lambda d: d["loop"].append({"wait": "1ms", "step": "w"}))),
    ("a set of a constant and a branch on one", edited(lambda d: (d["loop"][0].update(set={"var.n": 5, "m": "var.n + 1"}),
                                                                  d["loop"].append({"if": 1, "then": [{"wait": "1ms"}]})))),
    ("a set of a name that is no name", edited(lambda d: d["loop"][0].update(set={"a b": "1"}))),
    ("a set of true", edited(lambda d: d["loop"][0].update(set={"m": True}))),
    ("another reply's count of a gathered type", edited(lambda d: d["loop"][0]["expect"].update(
        **{"or": [{"type": "req", "key": "id", "check": [{"count": "rep", "equal": 1}]}]}))),
    ("a key of a number and a text", edited(lambda d: (d["types"]["rep"]["fields"].append({"name": "who", "type": "str", "prefix": "u1"}),
                                                        d["loop"][0]["expect"].update(match={"request": ["id", "name"], "reply": ["id", "who"]})))),
    ("a key of five fields", edited(lambda d: d["loop"][0]["expect"].update(match={"request": ["id"] * 5, "reply": ["id"] * 5}))),
    ("a set of a step that expects nothing", edited(lambda d: d["loop"][1]["choose"][0]["steps"][0].update(set={"x": "1"}))),
    ("nested: good", yaml.safe_load(NESTED)),
    ("nested: an array without its element", nested(lambda d: field(d, "report", 1).pop("of"))),
    ("nested: an array neither counted nor prefixed", nested(lambda d: field(d, "report", 1).pop("count"))),
    ("nested: an array counted and prefixed", nested(lambda d: field(d, "report", 1).update(prefix="u1"))),
    ("nested: an array with a tag", nested(lambda d: field(d, "report", 1).update(tag="u1"))),
    ("nested: an array with a size", nested(lambda d: field(d, "report", 1).update(size=3))),
    ("nested: parts without a tag", nested(lambda d: field(d, "report", 2).pop("tag"))),
    ("nested: a tag of 8 bytes", nested(lambda d: field(d, "report", 2).update(tag="u8be"))),
    ("nested: a part without its tag", nested(lambda d: field(d, "report", 2)["of"][1].pop("tag"))),
    ("nested: a part with a key of a field", nested(lambda d: field(d, "report", 2)["of"][1].update(type="u1"))),
    ("nested: a count on a number", nested(lambda d: field(d, "report", 0).update(count="rest"))),
    ("nested: an element's field of an unknown kind", nested(lambda d: field(d, "report", 1)["of"][0].update(type="u5"))),
    ("declared: no code, replies told by reply", declared(lambda d: (header(d, 1).pop("role"), d["wire"].update(reply="row"),
                                                                     [t.pop("code") for t in d["types"].values()]))),
]

with tempfile.TemporaryDirectory() as scratch:
    with open(os.path.join(scratch, "hooks.lua"), "w") as out:
        out.write(HOOKS)
    for what, doc in CASES:
        path = os.path.join(scratch, "case.json")
        with open(path, "w") as out:
            json.dump(doc, out)
        by_schema = not schema_errors(doc)
        by_reader, said = reader_accepts(path)
        if by_schema != by_reader:
            failures.append(f"{what}: the schema {'accepts' if by_schema else 'refuses'}, "
                            f"scenario check {'accepts' if by_reader else 'refuses'} ({said})")
        if what == "good" and not by_reader:
            failures.append(f"good: scenario check refuses it: {said}")

for f in failures:
    print("FAIL", f)
print(f"{len(examples)} examples, {len(CASES)} cases, {len(failures)} failures")
sys.exit(1 if failures else 0)
