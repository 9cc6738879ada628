#!/usr/bin/env python3
"""Fails when a C++ include crosses a library boundary the wrong way.

The layers, lowest first: hv-base; hv-json and hv-crypto; hv-domain and hv-store; hv-app;
hv-mock; the desktop shell. Inside hv-app its folders are layers of their own, lowest first:
core; forms; audit; vault and session (one layer); backup. A folder's headers and sources
(include/hv/app/<folder>/ and src/<folder>/) include only their own layer and those below it,
by the public path or, for src/'s private headers, by the path under src/. A library's headers and sources include only the public headers
(hv/<lib>/...) of itself and of the libraries it may use, never another library's src/, and a
wrapped third-party library's headers only in the library that wraps it. Tests, benchmarks and
fuzz targets are not checked.

The shell's folders are its libraries, lowest first: core; updates and assets (each over core);
commands (over core and updates); gtk (over all of them). Each folder's public headers are in
<folder>/include/hv/shell/ (the updater's in hv/shell/updates/, the window's in hv/shell/gtk/),
its private ones in <folder>/src/, included beside the file; only gtk includes the display's
libraries (GTK, GDK, GLib, WebKitGTK, libsoup), only updates libcurl.

Usage: scripts/check-includes.py [repository root]
"""

import pathlib
import posixpath
import re
import sys

# The libraries each may include (besides itself).
ALLOWED = {
    "base": set(),
    "json": {"base"},
    "crypto": {"base"},
    "domain": {"base", "json", "crypto"},
    "store": {"base", "json", "crypto"},
    "app": {"base", "json", "crypto", "domain", "store"},
    "mock": {"base", "json", "crypto", "domain", "store", "app"},
    "shell": {"base", "json", "crypto", "domain", "store", "mock", "app"},
}

# hv-app's folders and their layers (a higher number may include a lower or an equal one).
APP_LAYERS = {"core": 0, "forms": 1, "audit": 2, "vault": 3, "session": 3, "backup": 4}


def app_folder(rel: str) -> str | None:
    """The hv-app folder of a file (relative to the root), or None outside hv-app."""
    for prefix in ("libs/hv-app/include/hv/app/", "libs/hv-app/src/"):
        if rel.startswith(prefix):
            rest = rel[len(prefix):].split("/")
            return rest[0] if len(rest) > 1 else "(top)"
    return None


def app_layer_problem(rel: str, header: str, quoted: bool) -> str | None:
    """Why an include inside hv-app goes up or sideways between its layers, or None."""
    here = app_folder(rel)
    if here is None:
        return None
    parts = header.split("/")
    if len(parts) >= 4 and parts[0] == "hv" and parts[1] == "app":
        there = parts[2]
    elif quoted and parts[0] == "..":
        # a private header by its path from the file's folder
        there = app_folder(posixpath.normpath(posixpath.join(posixpath.dirname(rel), header)))
        if there is None:
            return None
    elif quoted and len(parts) >= 2:
        there = parts[0]  # a private header by its path under src/
    else:
        return None  # a private header beside the file
    for folder in (here, there):
        if folder not in APP_LAYERS:
            return f"{folder} is not a layer of hv-app"
    if APP_LAYERS[there] > APP_LAYERS[here]:
        return f"hv-app's {here} may not include its {there} (a layer above)"
    return None


# The shell's folders and those each may include (besides itself).
SHELL_ROOT = "apps/desktop/shell"
SHELL_ALLOWED = {
    "core": set(),
    "updates": {"core"},
    "assets": {"core"},
    "commands": {"core", "updates"},
    "gtk": {"core", "updates", "assets", "commands"},
}
# The shell's folders that hold no library: its tests, its test build and its build tools.
SHELL_OUTSIDE = {"tests", "testbuild", "tools"}
# The headers generated from commands.json belong to core (cmake/HvContract.cmake).
SHELL_GENERATED = {"hv/shell/contract.hpp": "core", "hv/shell/version.hpp": "core"}
# Third-party headers only one of the shell's folders may include.
SHELL_THIRD_PARTY = {
    "gtk": "gtk", "gdk": "gtk", "glib.h": "gtk", "glib": "gtk", "webkit2": "gtk",
    "libsoup": "gtk", "curl": "updates",
}


def shell_folder(rel: str) -> str | None:
    """The shell folder (library) of a file, or None outside the shell's libraries."""
    prefix = SHELL_ROOT + "/"
    if not rel.startswith(prefix):
        return None
    first = rel[len(prefix):].split("/")[0]
    return first if first in SHELL_ALLOWED else None


def shell_owner(root: pathlib.Path, header: str) -> str | None:
    """The shell folder whose public headers hold `header` (hv/shell/...), or None."""
    if header in SHELL_GENERATED:
        return SHELL_GENERATED[header]
    for folder in SHELL_ALLOWED:
        if (root / SHELL_ROOT / folder / "include" / header).is_file():
            return folder
    return None


def shell_layer_problem(root: pathlib.Path, rel: str, header: str, quoted: bool) -> str | None:
    """Why an include inside the shell goes up or sideways between its folders, or None."""
    here = shell_folder(rel)
    if here is None:
        return f"{rel} is outside the shell's library folders ({', '.join(SHELL_ALLOWED)})"
    parts = header.split("/")
    if len(parts) >= 3 and parts[0] == "hv" and parts[1] != "shell":
        return None  # another library's public header: the check between libraries
    if len(parts) >= 3 and parts[0] == "hv" and parts[1] == "shell":
        there = shell_owner(root, header)
        if there is None:
            return f"{header} is no public header of the shell's libraries"
        if there != here and there not in SHELL_ALLOWED[here]:
            return f"the shell's {here} may not include its {there}"
        return None
    if quoted and len(parts) == 1:
        if not (root / rel).parent.joinpath(header).is_file():
            return f"{header} is not beside {rel}"
        return None
    owner = SHELL_THIRD_PARTY.get(parts[0]) or SHELL_THIRD_PARTY.get(header)
    if owner and owner != here:
        return f"{header} belongs to the shell's {owner} only"
    if quoted:
        return f"{header} is neither a public header nor one beside the file"
    return None


# Where each library's code lives.
FOLDERS = {name: [f"libs/hv-{name}/include", f"libs/hv-{name}/src"] for name in ALLOWED}
FOLDERS["shell"] = [f"{SHELL_ROOT}/{folder}" for folder in SHELL_ALLOWED]

# Third-party headers (by their first path part or file name) and the only libraries that
# may include them.
THIRD_PARTY = {
    "sodium.h": {"crypto"},
    "sodium": {"crypto"},
    "argon2.h": {"crypto"},
    "blake3.h": {"crypto"},
    "unicode": {"crypto", "domain"},
    "sqlite3.h": {"store"},
    "sqlcipher": {"store"},
    "curl": {"shell"},
    "brotli": {"shell"},
    "gtk": {"shell"},
    "gdk": {"shell"},
    "glib.h": {"shell"},
    "glib": {"shell"},
    "webkit2": {"shell"},
    "libsoup": {"shell"},
}

# Known crossings, each with its reason: (library, file relative to the root, header).
EXCEPTIONS = {
    # The update signature check verifies minisign signatures with libsodium's Ed25519 and
    # BLAKE2b directly; hv-crypto offers no BLAKE2b.
    ("shell", "apps/desktop/shell/updates/src/minisign.cpp", "sodium.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SUFFIXES = {".hpp", ".h", ".cpp", ".cc", ".ipp"}


def check(root: pathlib.Path) -> list[str]:
    problems = []
    for lib, folders in FOLDERS.items():
        for folder in folders:
            base = root / folder
            if not base.is_dir():
                continue
            for path in sorted(base.rglob("*")):
                if path.suffix not in SUFFIXES or not path.is_file():
                    continue
                rel = path.relative_to(root).as_posix()
                for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(2)
                    where = f"{rel}:{number}: {line.strip()}"
                    parts = header.split("/")
                    if ".." in parts and ("src" in parts or "include" in parts):
                        problems.append(f"{where}: reaches into another folder by a relative path")
                        continue
                    if lib == "app":
                        why = app_layer_problem(rel, header, m.group(1) == '"')
                        if why:
                            problems.append(f"{where}: {why}")
                            continue
                    if lib == "shell":
                        why = shell_layer_problem(root, rel, header, m.group(1) == '"')
                        if why:
                            problems.append(f"{where}: {why}")
                            continue
                    if len(parts) >= 3 and parts[0] == "hv":
                        target = parts[1]
                        if target in ALLOWED and target != lib and target not in ALLOWED[lib]:
                            problems.append(f"{where}: hv-{lib} may not include hv-{target}")
                        continue
                    first = parts[0]
                    owners = THIRD_PARTY.get(first) or THIRD_PARTY.get(header)
                    if owners and lib not in owners and (lib, rel, header) not in EXCEPTIONS:
                        problems.append(
                            f"{where}: {header} belongs to {', '.join(sorted(owners))} only")
    # Every C++ file of the shell belongs to one of its libraries, or to its tests, test build
    # and build tools.
    for path in sorted((root / SHELL_ROOT).rglob("*")):
        rel = path.relative_to(root).as_posix()
        first = rel[len(SHELL_ROOT) + 1:].split("/")[0]
        if path.suffix in SUFFIXES and path.is_file() and first not in SHELL_ALLOWED and \
                first not in SHELL_OUTSIDE:
            problems.append(f"{rel}: outside the shell's library folders")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    problems = check(root.resolve())
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"include check: {len(problems)} forbidden include(s)", file=sys.stderr)
        return 1
    print("include check: every include follows the library layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
