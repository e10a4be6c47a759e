#!/usr/bin/env python3
"""Round trip of real skill directories through a built vex-skill.

  scripts/real-skills-check.py BINARY ROOT... [--work DIR] [--jobs N] [--only REGEX]

Every directory below the ROOTs that holds a SKILL.md file is a skill. For
each one the script runs `validate` (text and JSON), `publish` to a throwaway
registry (scripts/local-registry.sh), and `install` into a fresh directory,
then compares:
  - the installed tree with the source, byte for byte and mode for mode, as
    the unpacker creates them: files runnable when any execute bit was set,
    `.git` directories left out, symbolic links not recreated;
  - the manifest's annotations with the frontmatter, read here by PyYAML;
  - validate's JSON frontmatter with the same reading.
It prints one line per skill that fails any step, then the totals, and exits 1
when anything failed. Nothing here is part of the test suite: it is for
checking the tool against collections of skills that cannot be committed.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import urllib.request
import base64

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = "application/vnd.oci.image.manifest.v1+json"


# ---- The frontmatter as the format defines it, read independently --------

def frontmatter_text(data):
    """The YAML text between the markers, or None when there is none."""
    if not data.startswith(b"---"):
        return None
    close = data.find(b"\n---", 3)
    if close < 0:
        return None
    begin, end = 3, close + 1
    while begin < end and data[begin:begin + 1] in (b"\r", b"\n"):
        begin += 1
    return data[begin:end].decode("utf-8")


NULLS = {"", "~", "null", "Null", "NULL"}
BOOLS = {"true": True, "True": True, "TRUE": True, "false": False, "False": False, "FALSE": False}
INT = re.compile(r"^[-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|0[0-7_]+)$")
FLOAT = re.compile(r"^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$")


def plain_null(node):
    return isinstance(node, yaml.ScalarNode) and node.style is None and node.value in NULLS \
        and node.tag in ("tag:yaml.org,2002:null", "tag:yaml.org,2002:str", "tag:yaml.org,2002:bool",
                         "tag:yaml.org,2002:int", "tag:yaml.org,2002:float")


def to_json(node):
    """A node as validate's JSON shows it (YAML 1.2 core typing)."""
    if isinstance(node, yaml.MappingNode):
        return {str(k.value): to_json(v) for k, v in node.value}
    if isinstance(node, yaml.SequenceNode):
        return [to_json(n) for n in node.value]
    v = node.value
    if node.style is not None:
        return v
    if v in NULLS:
        return None
    if v in BOOLS:
        return BOOLS[v]
    if INT.match(v):
        return int(v.replace("_", ""), 0) if not re.match(r"^[-+]?0[0-7]", v) else int(v, 8)
    if FLOAT.match(v):
        f = float(v)
        return int(f) if f == int(f) else f
    return v


def text_of(node):
    if node is None or plain_null(node):
        return ""
    return node.value


def list_of(node, split):
    if node is None or plain_null(node):
        return None
    if isinstance(node, yaml.SequenceNode):
        return [text_of(n) for n in node.value]
    if split:
        return split_tools(node.value)
    return [node.value]


def split_tools(text):
    parts, part, depth = [], "", 0
    for c in text:
        if c == "(":
            depth += 1
        if c == ")" and depth > 0:
            depth -= 1
        if depth == 0 and c in ", \t\n\r":
            if part:
                parts.append(part)
            part = ""
            continue
        part += c
    if part:
        parts.append(part)
    return parts


def read_frontmatter(skill_md):
    """(fields, metadata node) or (None, None) when there is no frontmatter."""
    with open(skill_md, "rb") as f:
        text = frontmatter_text(f.read())
    if text is None:
        return None, None
    root = yaml.compose(text, Loader=yaml.SafeLoader)
    keys = {}
    if root is not None and not plain_null(root):
        for k, v in root.value:
            keys[k.value] = v
    meta = keys.get("metadata")
    if meta is not None and plain_null(meta):
        meta = None
    fields = {
        "Name": text_of(keys.get("name")),
        "Description": text_of(keys.get("description")),
        "Version": text_of(keys.get("version")),
        "License": text_of(keys.get("license")),
        "Compatibility": list_of(keys.get("compatibility"), split=False),
        "Metadata": to_json(meta) if meta is not None else None,
        "AllowedTools": list_of(keys.get("allowed-tools"), split=True),
    }
    return fields, meta


def expected_annotations(fields, meta, name, version):
    want = {"org.agent.skill.name": name, "org.agent.skill.version": version}
    if fields is None:
        return want
    if fields["Description"]:
        want["org.agent.skill.description"] = fields["Description"]
    if fields["License"]:
        want["org.agent.skill.license"] = fields["License"]
    if fields["Compatibility"]:
        text = json.dumps(fields["Compatibility"], separators=(",", ":"), ensure_ascii=False)
        for c, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
            text = text.replace(c, escaped)
        want["org.agent.skill.compatibility"] = text
    if isinstance(meta, yaml.MappingNode):
        for k, v in meta.value:
            if k.value == "author" and isinstance(v, yaml.ScalarNode) and isinstance(to_json(v), str) \
                    and v.value:
                want["org.agent.skill.author"] = v.value
    return want


# ---- Trees ----------------------------------------------------------------

def expected_tree(src, umask):
    """What an install of src holds: {relative path: (kind, mode, bytes)}."""
    tree, dropped = {}, []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = [d for d in dirnames if d != ".git" or os.path.islink(os.path.join(dirpath, d))]
        for n in sorted(dirnames + filenames):
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, src)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                dropped.append(rel)
            elif stat.S_ISDIR(st.st_mode):
                tree[rel] = ("dir", 0o755 & ~umask, None)
            elif stat.S_ISREG(st.st_mode):
                mode = (0o777 if st.st_mode & 0o111 else 0o666) & ~umask
                tree[rel] = ("file", mode, p)
            else:
                dropped.append(rel)
    return tree, dropped


def installed_tree(root):
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            kind = "dir" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else "other"
            tree[os.path.relpath(p, root)] = (kind, stat.S_IMODE(st.st_mode), p)
    return tree


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def compare_trees(want, got):
    problems = []
    for rel in sorted(set(want) | set(got)):
        if rel not in got:
            problems.append("missing " + rel)
        elif rel not in want:
            problems.append("extra " + rel)
        else:
            (wk, wm, wp), (gk, gm, gp) = want[rel], got[rel]
            if wk != gk:
                problems.append("%s is a %s, not a %s" % (rel, gk, wk))
            elif wm != gm:
                problems.append("%s mode %o, not %o" % (rel, gm, wm))
            elif wk == "file" and not same_bytes(wp, gp):
                problems.append("%s differs" % rel)
    return problems


# ---- The tool and the registry ---------------------------------------------

def run(args, env, cwd=None):
    p = subprocess.run(args, env=env, cwd=cwd, capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def start_registry(work):
    env = dict(os.environ, VEX_LOCAL_REGISTRY_DIR=os.path.join(work, "registry"),
               VEX_LOCAL_REGISTRY_NAMESPACE="real")
    out = subprocess.run(["bash", os.path.join(HERE, "local-registry.sh"), "start"], env=env,
                         capture_output=True, text=True, check=True).stdout
    line = [l for l in out.splitlines() if l.strip().startswith("export ")][0]
    values = dict(kv.split("=", 1) for kv in line.split()[1:])
    return values, env


def fetch_manifest(values, name, version):
    ctx = ssl.create_default_context(cafile=values["SSL_CERT_FILE"])
    url = "https://%s/v2/%s/%s/manifests/%s" % (values["VEX_SKILL_REGISTRY"], values["VEX_SKILL_NAMESPACE"],
                                                 name, version)
    auth = base64.b64encode(("%s:%s" % (values["REGISTRY_USERNAME"], values["REGISTRY_PASSWORD"])).encode())
    req = urllib.request.Request(url, headers={"Accept": MANIFEST, "Authorization": "Basic " + auth.decode()})
    with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
        return json.loads(r.read())


# ---- One skill ---------------------------------------------------------------

def check(binary, src, index, env, values, work, umask):
    """A dict of step -> list of problems (empty lists for steps passed)."""
    res = {"validate": [], "json": [], "publish": [], "annotations": [], "install": [], "tree": [], "notes": []}
    try:
        fields, meta = read_frontmatter(os.path.join(src, "SKILL.md"))
    except (yaml.YAMLError, UnicodeDecodeError) as e:
        fields, meta = None, None
        res["notes"].append("PyYAML: " + str(e).replace("\n", " "))
    rc, out, err = run([binary, "validate", "-d", src], env)
    if rc != 0:
        res["validate"].append(" | ".join(l.strip() for l in out.splitlines() if "✗" in l or "⚠" in l))
    rc, out, err = run([binary, "validate", "-d", src, "--format", "json"], env)
    try:
        fm = json.loads(out)["Frontmatter"]
        if fields is not None and fm is not None:
            for k, v in fields.items():
                if fm.get(k) != v:
                    res["json"].append("%s: %r, PyYAML reads %r" % (k, fm.get(k), v))
    except (ValueError, KeyError) as e:
        res["json"].append("rc %d: %s %s" % (rc, e, err.strip()))
    if res["validate"]:
        return res
    version = "1.0.%d" % index
    rc, out, err = run([binary, "publish", "--dir", src, "--version", version], env)
    if rc != 0:
        res["publish"].append(err.strip().splitlines()[-1] if err.strip() else "rc %d" % rc)
        return res
    name = re.search(r"Publishing to [^/]*/[^/]*/([^:]*):", out).group(1)
    try:
        manifest = fetch_manifest(values, name, version)
        got = dict(manifest.get("annotations", {}))
        got.pop("org.opencontainers.image.created", None)
        want = expected_annotations(fields, meta, name, version)
        for k in sorted(set(want) | set(got)):
            if want.get(k) != got.get(k):
                res["annotations"].append("%s: %r, expected %r" % (k, got.get(k), want.get(k)))
    except Exception as e:  # the registry's answer is what is checked; any failure is a finding
        res["annotations"].append("manifest: %s" % e)
    cwd = tempfile.mkdtemp(prefix="install-", dir=work)
    try:
        rc, out, err = run([binary, "install", name, "-v", version, "--dir", "out"], env, cwd=cwd)
        if rc != 0:
            res["install"].append(err.strip().splitlines()[-1] if err.strip() else "rc %d" % rc)
            return res
        want, dropped = expected_tree(src, umask)
        res["tree"] = compare_trees(want, installed_tree(os.path.join(cwd, "out", name)))
        res["notes"] += ["not a file or directory: " + d for d in dropped]
    finally:
        shutil.rmtree(cwd, ignore_errors=True)
    return res


def skill_dirs(roots, only):
    found = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d != ".git")
            if "SKILL.md" in filenames and os.path.isfile(os.path.join(dirpath, "SKILL.md")) \
                    and (not only or re.search(only, dirpath)):
                found.append(os.path.abspath(dirpath))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("roots", nargs="+")
    ap.add_argument("--work", default=None, help="scratch directory (default: a new temporary one)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default=None, help="check only skill paths matching this regex")
    opts = ap.parse_args()
    binary = os.path.abspath(opts.binary)
    work = opts.work or tempfile.mkdtemp(prefix="real-skills-")
    os.makedirs(work, exist_ok=True)
    umask = os.umask(0o22)
    os.umask(umask)
    values, reg_env = start_registry(work)
    env = dict(os.environ, **values, HOME=work)
    skills = skill_dirs(opts.roots, opts.only)
    counts = dict.fromkeys(["skills", "validated", "published", "annotations", "installed", "exact"], 0)
    failed = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            futures = [pool.submit(check, binary, s, i, env, values, work, umask) for i, s in enumerate(skills)]
            for src, fut in zip(skills, futures):
                r = fut.result()
                counts["skills"] += 1
                counts["validated"] += not r["validate"]
                published = not r["validate"] and not r["publish"]
                counts["published"] += published
                counts["annotations"] += published and not r["annotations"]
                installed = published and not r["install"]
                counts["installed"] += installed
                counts["exact"] += installed and not r["tree"]
                bad = [(k, v) for k, v in r.items() if v and k != "notes"]
                if bad or r["notes"]:
                    failed += bool(bad)
                    for k, v in bad + ([("notes", r["notes"])] if r["notes"] else []):
                        print("%s: %s: %s" % (src, k, "; ".join(v[:5])))
    finally:
        subprocess.run(["bash", os.path.join(HERE, "local-registry.sh"), "stop"], env=reg_env)
    print("skills %(skills)d, validated %(validated)d, published %(published)d, annotations exact "
          "%(annotations)d, installed %(installed)d, round-tripped exactly %(exact)d" % counts)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
