#!/usr/bin/env python3
"""Checks that the sources under src/ keep the layering of docs/architecture.md.

Each file belongs to one layer, by its path; a file may include its own layer's headers and those of the layers
below it, never one above. From the top:

  host         src/main.cpp, service_host.hpp, linux/ and windows/service_host.cpp
  root         hub/hub.* (the Hub, which makes every part below)
  http         hub/http/
  api          hub/api/
  vocabulary   hub/http/limits.hpp, reply.*, request_head.*: what api reads of http, no connection
  supervision  hub/supervision/
  base         hub/service_events.*, fatal_error.*, utf8.*
  platform     linux/, windows/: os/ and their own folder only (they implement os/, below the hub)
  os           os/

Besides: no part of the hub includes a platform folder's header or tests the platform in a preprocessor
condition; os/ includes no platform folder; a platform folder never includes the other. The keeper
(src/keeper/) and the companion are programs of their own, above the layers. A file or a quoted include that
none of these names is an error too, so that a new folder or a new generated header is placed on purpose.

Usage: layering.py SRC_FOLDER. Prints one line per break and exits with 1 when there is any. Before it reads
SRC_FOLDER it judges a table of made-up files, so that a check which would pass everything fails instead.

layering.py --views SRC_FOLDER OUT_FOLDER: what the build compiles each layer with. For every layer of the service
below its hosts, OUT_FOLDER/LAYER holds links to the headers that layer may include, named as they are included
("hub/http/reply.hpp"), and OUT_FOLDER/views.cmake gives each of the layer's source files that folder as its only
view of src/service, so that an include that goes up fails to compile.
"""

from __future__ import annotations

import re
import shutil
import sys
from pathlib import Path

RANKS = {
    "keeper": 0,
    "companion": 0,
    "host": 0,
    "root": 1,
    "http": 2,
    "api": 3,
    "vocabulary": 4,
    "supervision": 5,
    "base": 6,
    # The platform folders implement os/: they include its headers, it never theirs.
    "linux": 7,
    "windows": 7,
    "os": 8,
}
PLATFORMS = ("linux", "windows")
HUB_LAYERS = ("root", "http", "api", "vocabulary", "supervision", "base")

HOST_FILES = {
    "main.cpp",
    "service/service_host.hpp",
    "service/linux/service_host.cpp",
    "service/windows/service_host.cpp",
}
VOCABULARY_STEMS = {"limits", "reply", "request_head"}
BASE_STEMS = {"service_events", "fatal_error", "utf8"}
# Headers CMake writes into the build from a template in the layer named here.
GENERATED = {
    "allowed_digest.hpp": "supervision",
    "trusted_origins.hpp": "api",
    "service_events.h": "windows",
}
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc", ".in"}
HEADER_SUFFIXES = {".hpp", ".h", ".inc"}
# The layers the build compiles through views of their own; the hosts, the keeper and the companion see all of src/.
VIEWED_LAYERS = (*HUB_LAYERS, *PLATFORMS, "os")

# Quoted includes, and the project's own folders named in angle brackets (<linux/...> is the kernel's, not ours).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<((?:hub|os|service|keeper)/[^>]+)>)')
CONDITION = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*)")
PLATFORM_MACRO = re.compile(
    r"\b(_?WIN32|_WIN64|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|__linux__|__linux|__gnu_linux__|__unix__|"
    r"__unix|__APPLE__|BOOST_WINDOWS|BOOST_POSIX_API|BOOST_ASIO_WINDOWS|BOOST_ASIO_HAS_IOCP)\b"
)


def layer_of(path: str) -> str | None:
    """The layer of a file named relative to src/ ("service/hub/http/transport.cpp"), or None."""
    if path in HOST_FILES:
        return "host"
    parts = path.split("/")
    if parts[0] in ("keeper", "companion"):
        return parts[0]
    if parts[0] != "service" or len(parts) < 3:
        return None
    folder, name = parts[1], parts[-1]
    stem = name.split(".")[0]
    if folder in ("os", *PLATFORMS) and len(parts) == 3:
        return folder
    if folder != "hub":
        return None
    if len(parts) == 3:
        if stem == "hub":
            return "root"
        return "base" if stem in BASE_STEMS else None
    if len(parts) != 4:
        return None
    sub = parts[2]
    if sub == "http":
        return "vocabulary" if stem in VOCABULARY_STEMS else "http"
    if sub in ("api", "supervision"):
        return sub
    return None


def included_path(name: str, includer: str, known: set[str]) -> str | None:
    """The file an include names, relative to src/, found as the compiler would (src/service, src, own folder)."""
    folder = includer.rsplit("/", 1)[0] if "/" in includer else ""
    for candidate in (f"service/{name}", name, f"{folder}/{name}" if folder else name):
        if candidate in known:
            return candidate
    return None


def breaks_in(path: str, text: str, known: set[str]) -> list[str]:
    """Every break of the rules in one file (`path` relative to src/), as lines to print."""
    layer = layer_of(path)
    if layer is None:
        return [f"{path}: belongs to no layer (place it in tools/layering.py and docs/architecture.md)"]
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        condition = CONDITION.match(line)
        if condition and layer in HUB_LAYERS and PLATFORM_MACRO.search(condition.group(2) or ""):
            found.append(f"{where}: the hub ({layer}) tests the platform: {line.strip()}")
            continue
        include = INCLUDE.match(line)
        if not include:
            continue
        name = include.group(1) or include.group(2)
        target = GENERATED.get(name)
        if target is None:
            resolved = included_path(name, path, known)
            target = layer_of(resolved) if resolved else None
        if target is None:
            found.append(f'{where}: includes "{name}", which belongs to no layer')
        elif broken := broken_rule(path, layer, target, name):
            found.append(f"{where}: {broken}")
    return found


def broken_rule(path: str, layer: str, target: str, name: str) -> str | None:
    """Why a file of `layer` at `path` may not include `name`, a header of `target`; None when it may."""
    if RANKS[target] < RANKS[layer]:
        return f'{layer} includes "{name}" of {target}, a layer above it'
    if target in PLATFORMS and layer in HUB_LAYERS:
        return f'the hub ({layer}) includes "{name}", a platform header'
    if target in PLATFORMS and layer in PLATFORMS and target != layer:
        return f'{layer}/ includes "{name}" of the other platform'
    if target in PLATFORMS and layer == "host" and path.startswith("service/") and target not in path:
        return f'the {path.split("/")[1]} host includes "{name}" of the other platform'
    return None


def write_views(root: Path, out: Path) -> None:
    """Links, per viewed layer, to the headers it may include, and views.cmake naming each source's view."""
    service = root / "service"
    headers = sorted(p for p in service.rglob("*") if p.is_file() and p.suffix in HEADER_SUFFIXES)
    sources = sorted(p for p in service.rglob("*.cpp") if p.is_file())
    if out.exists():
        shutil.rmtree(out)
    for layer in VIEWED_LAYERS:
        for header in headers:
            target = layer_of(header.relative_to(root).as_posix())
            if target is None:
                continue
            name = header.relative_to(service).as_posix()
            if broken_rule(f"service/{layer}/any.cpp", layer, target, name) is None:
                link = out / layer / name
                link.parent.mkdir(parents=True, exist_ok=True)
                link.symlink_to(header.resolve())
    lines = ["# Written by tools/layering.py --views: each layer's sources see only the headers that layer may include."]
    for source in sources:
        layer = layer_of(source.relative_to(root).as_posix())
        if layer in VIEWED_LAYERS:
            view = (out / layer).resolve().as_posix()
            lines.append(f'set_source_files_properties("{source.resolve().as_posix()}" PROPERTIES '
                         f'INCLUDE_DIRECTORIES "{view}")')
    (out / "views.cmake").write_text("\n".join(lines) + "\n", encoding="utf-8")


# Made-up files and whether the check must find a break in each: (path, text, how many breaks).
SELF_TEST = [
    ("service/os/completion_io.hpp", '#include "hub/http/transport.hpp"', 1),
    ("service/os/completion_io.hpp", '#include "os/stream_socket.hpp"', 0),
    ("service/os/event_log.hpp", '#include "linux/descriptor.hpp"', 1),
    ("service/linux/completion_io.cpp", '#include "hub/fatal_error.hpp"', 1),
    ("service/linux/completion_io.cpp", '#include "windows/handle.hpp"', 1),
    ("service/linux/completion_io.cpp", '#include "linux/descriptor.hpp"\n#include "os/system_error.hpp"', 0),
    ("service/linux/event_log.cpp", '#include "service_host.hpp"', 1),
    ("service/hub/utf8.cpp", '#include "hub/supervision/log_buffer.hpp"', 1),
    ("service/hub/service_events.cpp", '#include "hub/http/limits.hpp"', 1),
    ("service/hub/supervision/log_buffer.cpp", '#include "hub/api/route_table.hpp"', 1),
    ("service/hub/supervision/log_buffer.cpp", '#include "linux/descriptor.hpp"', 1),
    ("service/hub/supervision/log_buffer.cpp", '#include "hub/utf8.hpp"\n#include "os/supervision.hpp"', 0),
    ("service/hub/api/route_table.cpp", '#include "hub/http/transport.hpp"', 1),
    ("service/hub/api/route_table.cpp", '#include "hub/http/request_head.hpp"', 0),
    ("service/hub/http/request_head.cpp", '#include "hub/api/route_table.hpp"', 1),
    ("service/hub/http/transport.cpp", '#include "hub/hub.hpp"', 1),
    ("service/hub/http/transport.cpp", '#include "hub/api/request_handling.hpp"', 0),
    ("service/hub/http/transport.cpp", "#ifdef _WIN32\n#endif", 1),
    ("service/hub/http/transport.cpp", "#if defined(__linux__) && X\n#endif", 1),
    ("service/hub/http/transport.cpp", "#ifndef NDEBUG\n#endif", 0),
    ("service/hub/hub.cpp", '#include "service_host.hpp"', 1),
    ("service/hub/api/request_handling.cpp", '#include "trusted_origins.hpp"\n#include "allowed_digest.hpp"', 0),
    ("service/hub/supervision/verification.cpp", '#include "trusted_origins.hpp"', 1),
    ("service/hub/http/transport.cpp", '#include "nowhere.hpp"', 1),
    ("service/os/network.hpp", "#include <hub/hub.hpp>", 1),
    ("service/linux/network.cpp", "#include <linux/magic.h>\n#include <sys/socket.h>", 0),
    ("service/hub/extra/thing.cpp", "", 1),
    ("service/linux/service_host.cpp", '#include "hub/hub.hpp"\n#include "linux/descriptor.hpp"', 0),
    ("service/linux/service_host.cpp", '#include "windows/handle.hpp"', 1),
    ("main.cpp", '#include "service/hub/fatal_error.hpp"', 0),
]
SELF_TEST_FILES = {
    "service/hub/http/transport.hpp",
    "service/hub/http/limits.hpp",
    "service/hub/http/request_head.hpp",
    "service/hub/api/route_table.hpp",
    "service/hub/api/request_handling.hpp",
    "service/hub/supervision/log_buffer.hpp",
    "service/hub/hub.hpp",
    "service/hub/fatal_error.hpp",
    "service/hub/utf8.hpp",
    "service/os/stream_socket.hpp",
    "service/os/system_error.hpp",
    "service/os/supervision.hpp",
    "service/linux/descriptor.hpp",
    "service/windows/handle.hpp",
    "service/service_host.hpp",
}


def self_test() -> list[str]:
    wrong = []
    for path, text, expected in SELF_TEST:
        found = breaks_in(path, text, SELF_TEST_FILES)
        if len(found) != expected:
            wrong.append(f"the check itself: {path} with {text!r} gives {found}, expected {expected} break(s)")
    return wrong


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--views":
        write_views(Path(sys.argv[2]), Path(sys.argv[3]))
        return 0
    if len(sys.argv) != 2:
        print("usage: layering.py SRC_FOLDER | layering.py --views SRC_FOLDER OUT_FOLDER", file=sys.stderr)
        return 2
    wrong = self_test()
    if wrong:
        print("\n".join(wrong))
        return 1
    root = Path(sys.argv[1])
    files = sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)
    known = {p.relative_to(root).as_posix() for p in files}
    found = []
    for file in files:
        found += breaks_in(file.relative_to(root).as_posix(), file.read_text(encoding="utf-8"), known)
    if found:
        print("\n".join(found))
        print(f"{len(found)} break(s) of the layering (docs/architecture.md, 'The layers')")
        return 1
    print(f"{len(files)} files keep the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
