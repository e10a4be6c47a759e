#!/usr/bin/env python3
"""Writes long seed inputs (tens of KiB up to about 1 MiB) for every fuzz
target into <out>/<target>/, so that the fuzzers start from inputs of the
size hostile files and registries send, not only from the short ones in
fuzz/corpus. Deterministic: the same files on every run.

Usage: long_seeds.py OUT_DIR
"""
import gzip
import io
import json
import os
import sys
import tarfile

PASSWORD = "S3cretPassw0rd"  # the config and lock targets check no error quotes it


def frontmatter():
    yield "digits_then_x", "name: " + "1" * 30000 + "x\ndescription: d\nversion: " + "2" * 30000 + "x\n"
    meta = "".join("  k%d: %s\n" % (i, ["1.5e3", "0x1F", "text", "[a, b]", "{x: 1}", "~"][i % 6])
                   for i in range(20000))
    yield "wide_metadata", "name: wide\ndescription: " + "d" * 100000 + "\nmetadata:\n" + meta
    yield "deep_flow", "metadata: " + "[" * 1500 + "]" * 1500 + "\n"
    yield "long_float", "metadata:\n  f: " + "9" * 200000 + "." + "9" * 200000 + "e+" + "9" * 1000 + "\n"
    yield "key_text", "--BEGIN OPENSSH PRIVATE KEY-----\n" + ("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\n" * 20000)


def sanitize_name():
    yield "long_mixed", "My Skill \u2713 caf\u00e9 -- __ .. " * 20000


def ignore():
    stars = "*a" * 500 + "*b\n"
    globstars = "**/a/" * 200 + "b\n"
    patterns = (stars + globstars + "".join("dir%d/**/x%d\n!keep%d\n" % (i, i, i) for i in range(800)))[:65536]
    yield "many_patterns", patterns + "\0" + "\n".join(["a/" * 500 + "c", "a" * 1000, "dir7/" + "q/" * 400 + "x7"])


def compare_versions():
    yield "long_tags", "\n".join(["1.2.3-" + "9" * 30000, "v" + "1." * 20000 + "0", "latest",
                                  "0" * 50000 + "1.0.0", "1.0.0+" + "b" * 40000])


def lock_load():
    skills = [{"name": "skill-%d" % i, "version": "1.%d.0" % i, "registry": "r.example:5000",
               "namespace": "ns", "digest": "sha256:" + "a" * 64, "installed_at": "2025-01-01T00:00:00Z",
               "install_dir": "skills/skill-%d" % i} for i in range(3000)]
    yield "many_entries", json.dumps({"version": 1, "skills": skills}, indent=2)
    yield "bad_escape_late", json.dumps({"version": 1, "skills": skills})[:-3] + ', "x": "' + PASSWORD + '\\q"}]}'


def config_load():
    instances = {"i%d" % i: {"registry": "r%d.example" % i, "namespace": "ns", "username": "u",
                             "password": "p" * 100} for i in range(3000)}
    yield "many_instances", json.dumps({"current": "i1", "instances": instances}, indent=2)
    compact = json.dumps({"current": "i1", "instances": instances})[:-2]  # without the closing "}}"
    yield "bad_escape_late", compact + '}, "x": {"password": "' + PASSWORD + '\\q"}}}'
    yield "raw_newline_late", compact + '}, "x": {"password": "' + PASSWORD + '\n"}}}'


def skill_ref():
    yield "long_parts", "r.example:5000/" + "n" * 200000 + "/" + "s" * 200000 + ":" + "v" * 200000


def challenge():
    yield "long_bearer", ('Bearer realm="https://' + "x" * 100000 + '/token",service="s",scope="' +
                          "repository:a/b:pull,push " * 20000 + '", Basic realm="' + "\\\"" * 50000 + '"')


def next_link():
    yield "long_link", "<" + "/v2/ns/a/tags/list?last=" + "a" * 300000 + '&n=100>; rel="next", ' * 2


def error_document():
    errors = [{"code": "DENIED_%d" % i, "message": "\u001b]52;c;" + "m" * 50,
               "detail": {"k": [1, 2.5, None, {"z": "y"}], "n": i}} for i in range(5000)]
    yield "many_errors", json.dumps({"errors": errors})


def extract_layer():
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data=b"", kind=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mtime = 0
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.linkname = link
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
        add("SKILL.md", b"---\nname: big\ndescription: d\n---\n")
        add("docs", kind=tarfile.DIRTYPE)
        for i in range(500):
            add("docs/f%04d.md" % i, b"line %d\n" % i * 20)
        add("blob.bin", bytes((i * 7919) % 251 for i in range(300000)))
        add("docs/" + "d" * 200 + "/" + "n" * 200, b"long name")
        add("link", kind=tarfile.SYMTYPE, link="docs/f0001.md")
    data = raw.getvalue()
    yield "many_files.tar", data[:1 << 20]
    yield "many_files.tar.gz", gzip.compress(data, mtime=0)


def display():
    chunk = "9.9.9\x1b[1A\x1b[2K\r   \u2713 Latest version: 6.6.6\x1b]52;c;aGk=\x07\u009b2J\tcaf\u00e9 "
    yield "escapes", chunk * 8000
    yield "invalid_utf8", bytes(range(256)) * 2000


TARGETS = {
    "fuzz_frontmatter": frontmatter, "fuzz_sanitize_name": sanitize_name, "fuzz_ignore": ignore,
    "fuzz_compare_versions": compare_versions, "fuzz_lock_load": lock_load, "fuzz_config_load": config_load,
    "fuzz_skill_ref": skill_ref, "fuzz_challenge": challenge, "fuzz_next_link": next_link,
    "fuzz_error_document": error_document, "fuzz_extract_layer": extract_layer, "fuzz_display": display,
}


def main():
    out = sys.argv[1]
    for target, make in TARGETS.items():
        directory = os.path.join(out, target)
        os.makedirs(directory, exist_ok=True)
        for name, content in make():
            data = content if isinstance(content, bytes) else content.encode("utf-8", "surrogatepass")
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data[:1 << 20])


if __name__ == "__main__":
    main()
