#!/usr/bin/env python3
"""Prints, as deb822, a deb-src stanza for every enabled `deb` entry of apt's sources.list and
sources.list.d/*.{list,sources} that points at a Debian archive, with the same URIs, Suites, Components and
Signed-By; prints nothing when a deb-src entry is already enabled somewhere else.

    tools/deb_src_sources.py OWN_FILE

OWN_FILE, the file the output goes to (scripts/setup-windows-deps.sh writes
/etc/apt/sources.list.d/quorvan-deb-src.sources), is not read. Standard library only.
"""
import glob, os, re, subprocess, sys

own_file = sys.argv[1]
apt_dir = "/etc/apt"

def os_codename():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return ""

# (site, suite) -> Origin, from the Release files apt has already fetched.
origins = {}
try:
    out = subprocess.run(
        ["apt-get", "indextargets", "--format", "$(SITE)\t$(RELEASE)\t$(ORIGIN)"],
        capture_output=True, text=True, check=False).stdout
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) == 3:
            origins[(parts[0].rstrip("/"), parts[1])] = parts[2]
except OSError:
    pass
codename = os_codename()

def is_debian(uri, suite, signed_by):
    origin = origins.get((uri.rstrip("/"), suite))
    if origin:
        return origin == "Debian"
    # Release file not fetched yet: judge by the key and the suite name.
    if signed_by:
        return "debian-archive-keyring" in signed_by
    return bool(codename) and (suite == codename or suite.startswith(codename + "-"))

entries = []          # (uri, suite, components, extra deb822 lines)
has_deb_src = False

def parse_list(path):
    global has_deb_src
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"^(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
            if not m:
                continue
            kind, opts, uri, suite, comps = m.groups()
            if kind == "deb-src":
                has_deb_src = True
                continue
            extra = []
            signed_by = ""
            for opt in (opts or "").split():
                key, _, value = opt.partition("=")
                if key == "signed-by":
                    signed_by = value
                    extra.append("Signed-By: " + value)
                elif key == "trusted":
                    extra.append("Trusted: " + value)
            entries.append((uri, suite, comps, extra, signed_by))

def parse_sources(path):
    global has_deb_src
    with open(path) as f:
        text = f.read()
    for stanza in re.split(r"\n\s*\n", text):
        fields, order, last = {}, [], None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and last is not None:
                fields[last] += "\n" + line
                continue
            if ":" not in line:
                continue
            key, value = line.split(":", 1)
            last = key.strip().lower()
            fields[last] = value.strip()
            order.append((last, key.strip()))
        if not fields or fields.get("enabled", "yes").lower() == "no":
            continue
        types = fields.get("types", "").split()
        if "deb-src" in types:
            has_deb_src = True
        if "deb" not in types:
            continue
        signed_by = fields.get("signed-by", "")
        extra = []
        for low, key in order:
            if low in ("signed-by", "trusted", "check-valid-until", "check-date"):
                extra.append(key + ": " + fields[low])
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                entries.append((uri, suite, fields.get("components", ""), extra, signed_by))

files = [os.path.join(apt_dir, "sources.list")]
files += sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.list")))
files += sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.sources")))
for path in files:
    if os.path.abspath(path) == own_file or not os.path.isfile(path):
        continue
    (parse_sources if path.endswith(".sources") else parse_list)(path)

if has_deb_src:
    sys.exit(0)

print("# Written by scripts/setup-windows-deps.sh of QuorvanHelperService:")
print("# source packages from the Debian archives configured for binaries.")
seen = set()
for uri, suite, comps, extra, signed_by in entries:
    if (uri, suite) in seen or not is_debian(uri, suite, signed_by):
        continue
    seen.add((uri, suite))
    print()
    print("Types: deb-src")
    print("URIs: " + uri)
    print("Suites: " + suite)
    if comps:
        print("Components: " + comps)
    for line in extra:
        print(line)
