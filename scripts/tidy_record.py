#!/usr/bin/env python3
"""The record of translation units that clang-tidy found clean.

clang-tidy's verdict on a unit depends only on what the compiler reads (the
unit and every header it includes, comments and line positions included),
on the compile command, on the checks and on clang-tidy itself. This script
names each unit by a key over exactly those, so that scripts/lint checks a
unit again only when one of them changed:

  tidy_record.py keys DB ROOT CONFIG RECORD OPTIONS UNIT:CHECKS...
      computes the key of each unit (its preprocessed text, `clang++ -E -C`,
      with the tree's path made relative, so that every clone agrees) and
      prints one line per unit: "<key> <unit> <checks> <known>", where
      <known> is 1 when RECORD holds the key. OPTIONS is the rest of what
      clang-tidy is given (the header filter, with the tree's path made
      relative); it is part of every key.

RECORD is a text file of keys, one "<key> <unit>" per line; scripts/lint
writes a new one from the keys of every unit that passed.
"""

import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys


def preprocessed(entry, root):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    # The compile command without the output names, and with the tree's path
    # made relative, is part of the key; the source stays where it is.
    command = " ".join(out).replace(root, ".")
    res = subprocess.run(out + ["-E", "-C", "-o", "-"], cwd=entry["directory"], capture_output=True, timeout=600)
    if res.returncode != 0:
        # A unit that does not preprocess gets no key: clang-tidy checks it
        # and reports why.
        return None
    text = res.stdout.replace(root.encode(), b".")
    return command, hashlib.sha256(text).hexdigest()


def main(argv):
    if len(argv) < 6 or argv[0] != "keys":
        print(__doc__, file=sys.stderr)
        return 2
    db_path, root, config, record_path, options = argv[1:6]
    units = [u.rsplit(":", 1) for u in argv[6:]]
    root = os.path.realpath(root)
    with open(db_path, encoding="utf-8") as f:
        db = {os.path.realpath(os.path.join(e["directory"], e["file"])): e for e in json.load(f)}
    known = set()
    if os.path.exists(record_path):
        with open(record_path, encoding="utf-8") as f:
            known = {line.split()[0] for line in f if line.strip() and not line.startswith("#")}
    tidy = subprocess.run(["clang-tidy-14", "--version"], capture_output=True, text=True, check=True).stdout
    with open(config, "rb") as f:
        config_hash = hashlib.sha256(f.read()).hexdigest()

    def key(unit, checks):
        entry = db.get(os.path.realpath(os.path.join(root, unit)))
        if entry is None:
            return unit, checks, None
        got = preprocessed(entry, root)
        if got is None:
            return unit, checks, None
        command, text_hash = got
        h = hashlib.sha256()
        for part in ("tidy-record 2", tidy, config_hash, options.replace(root, "."), checks, command, text_hash):
            h.update(part.encode())
            h.update(b"\0")
        return unit, checks, h.hexdigest()

    jobs = max(1, len(os.sched_getaffinity(0)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for unit, checks, k in pool.map(lambda u: key(*u), units):
            print(f"{k or '-'} {unit} {checks} {1 if k in known else 0}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
