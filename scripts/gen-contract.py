#!/usr/bin/env python3
"""Turns the command description (apps/desktop/shell/commands.json) into the files that restate it.

Checked-in outputs (the interface builds before CMake runs, so these live in the tree):
  apps/desktop/src/api/commands.ts          the command names, argument and result types, error codes
  apps/desktop/shell/permissions/app.json   the application's permission manifest
  apps/desktop/shell/capabilities/main.json the capability of the window `main`
  apps/desktop/e2e/app/commands.json        the commands the end-to-end flows must call
  apps/desktop/package.json, package-lock.json  their "version": the program's (HV_APP_VERSION)

Build-tree outputs (written at configure time):
  <dir>/hv/shell/contract.hpp  the command table's data and the error-code constants
  <dir>/hv/shell/version.hpp   the version the program reports and the updater compares against

Usage:
  scripts/gen-contract.py                 rewrite the checked-in outputs
  scripts/gen-contract.py --check         exit 1 naming every checked-in output that is stale
  scripts/gen-contract.py --cxx-dir DIR --version VERSION
"""

import argparse
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "apps/desktop/shell/commands.json"
TYPES_TS = ROOT / "apps/desktop/src/api/types.ts"
TS_OUT = "apps/desktop/src/api/commands.ts"
MANIFEST_OUT = "apps/desktop/shell/permissions/app.json"
PACKAGE_OUT = "apps/desktop/package.json"
PACKAGE_LOCK_OUT = "apps/desktop/package-lock.json"
CAPABILITY_DIR = "apps/desktop/shell/capabilities"
COVERAGE_OUT = "apps/desktop/e2e/app/commands.json"

NAME = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")
KEY = re.compile(r"^[a-z][A-Za-z0-9]*$")
TYPE_NAME = re.compile(r"\b[A-Z][A-Za-z0-9]*\b")
# SemVer 2.0.0: core, optional pre-release, optional build metadata.
SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?"
    r"(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$"
)
GENERATED = "Generated from apps/desktop/shell/commands.json by scripts/gen-contract.py; do not edit."


class ContractError(Exception):
    pass


def load():
    data = json.loads(SOURCE.read_text(encoding="utf-8"))
    exported = set(re.findall(r"^export (?:interface|type) ([A-Za-z0-9]+)", TYPES_TS.read_text(encoding="utf-8"), re.M))
    scalars = data["argumentTypes"]
    names = set()
    for c in data["commands"]:
        name = c["name"]
        if not NAME.match(name) or not 4 <= len(name) <= 25:
            raise ContractError(f"command name {name!r}: snake_case, 4 to 25 characters")
        if name in names:
            raise ContractError(f"command {name} is described twice")
        names.add(name)
        if c["mode"] not in ("sync", "long"):
            raise ContractError(f"command {name}: mode is sync or long, not {c['mode']!r}")
        keys = set()
        for a in c["args"]:
            if not KEY.match(a["key"]) or a["key"] in ("app", "core") or a["key"] in keys:
                raise ContractError(f"command {name}: argument key {a['key']!r}")
            keys.add(a["key"])
            if a["type"] not in scalars and a["type"] not in exported:
                raise ContractError(f"command {name}: argument type {a['type']!r} is neither "
                                    f"{sorted(scalars)} nor a type of {TYPES_TS.name}")
        for t in TYPE_NAME.findall(c["result"]):
            if t not in exported:
                raise ContractError(f"command {name}: result type {t} is not a type of {TYPES_TS.name}")
    codes = [e["code"] for e in data["errorCodes"]]
    if len(set(codes)) != len(codes) or any(not NAME.match(c) for c in codes):
        raise ContractError("error codes: snake_case, each once")
    if "unknown" in codes:
        raise ContractError("error codes: `unknown` is the interface's own, not the back end's")
    return data


def carries_secret(command):
    return any(a["type"] == "secret" for a in command["args"])


def sorted_names(data):
    # Byte order of the names, as the manifest and the capability list them.
    return sorted((c["name"] for c in data["commands"]), key=lambda n: n.encode())


def json_text(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


# ---- checked-in outputs -----------------------------------------------------------------------


def ts_arg_type(arg, scalars):
    t = scalars.get(arg["type"], arg["type"])
    if arg.get("partial"):
        t = f"Partial<{t}>"
    if arg.get("optional"):
        return f"{arg['key']}?: {t} | null"
    return f"{arg['key']}: {t}"


def ts_key(key):
    return key if re.match(r"^[A-Za-z_$][A-Za-z0-9_$]*$", key) else json.dumps(key)


def typescript(data):
    scalars = data["argumentTypes"]
    used = set()
    for c in data["commands"]:
        used.update(TYPE_NAME.findall(c["result"]))
        used.update(a["type"] for a in c["args"] if a["type"] not in scalars)
    used.discard("Partial")
    out = [f"// {GENERATED}", "// After changing the commands run `python3 scripts/gen-contract.py`.", ""]
    out.append("import type {")
    out += [f"  {t}," for t in sorted(used)]
    out += ["} from './types';", ""]
    out.append("/** The back end's commands, in the order of the dispatcher's table. */")
    out.append("export const COMMAND_NAMES = [")
    out += [f"  '{c['name']}'," for c in data["commands"]]
    out += ["] as const;", "", "export type CommandName = (typeof COMMAND_NAMES)[number];", ""]
    out.append("/** The named arguments of each command; optional ones may be left out or null. */")
    out.append("export interface CommandArgs {")
    for c in data["commands"]:
        if c["args"]:
            out.append(f"  {c['name']}: {{ {'; '.join(ts_arg_type(a, scalars) for a in c['args'])} }};")
        else:
            out.append(f"  {c['name']}: Record<string, never>;")
    out += ["}", ""]
    out.append("/** What each command resolves with. */")
    out.append("export interface CommandResults {")
    out += [f"  {c['name']}: {c['result']};" for c in data["commands"]]
    out += ["}", ""]
    out.append("/** The codes a failing command answers with (`CommandError.code`). */")
    out.append("export const COMMAND_ERROR_CODES = [")
    out += [f"  '{e['code']}'," for e in data["errorCodes"]]
    out += ["] as const;", "", "export type CommandErrorCode = (typeof COMMAND_ERROR_CODES)[number];", ""]
    return "\n".join(out)


def manifest(data):
    p = data["permissions"]
    return json_text({"manifest": p["manifest"], "description": p["manifestDescription"],
                      "commands": sorted_names(data)})


def capability(data):
    cap = data["permissions"]["capability"]
    return cap["identifier"], json_text({
        "identifier": cap["identifier"],
        "description": cap["description"],
        "local": cap["local"],
        "windows": cap["windows"],
        "webviews": cap["webviews"],
        "permissions": ["allow-" + n.replace("_", "-") for n in sorted_names(data)],
    })


def coverage(data):
    return json_text({"about": GENERATED, "commands": [c["name"] for c in data["commands"]]})


def app_version():
    """HV_APP_VERSION as the top CMakeLists.txt sets it: the one place the version is kept."""
    m = re.search(r'^set\(HV_APP_VERSION "([^"]+)"\)', (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"), re.M)
    if not m:
        raise ContractError("the top CMakeLists.txt sets no HV_APP_VERSION")
    return m.group(1)


def with_version(rel, version, lock):
    """The interface package's file with its version fields set to the program's version."""
    doc = json.loads((ROOT / rel).read_text(encoding="utf-8"))
    doc["version"] = version
    if lock:
        doc["packages"][""]["version"] = version
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


def checked_in(data):
    cap_id, cap_text = capability(data)
    version = app_version()
    return {
        TS_OUT: typescript(data),
        MANIFEST_OUT: manifest(data),
        f"{CAPABILITY_DIR}/{cap_id}.json": cap_text,
        COVERAGE_OUT: coverage(data),
        PACKAGE_OUT: with_version(PACKAGE_OUT, version, lock=False),
        PACKAGE_LOCK_OUT: with_version(PACKAGE_LOCK_OUT, version, lock=True),
    }


# ---- build-tree outputs -----------------------------------------------------------------------


def cxx_string(s):
    return json.dumps(s)  # the names and codes are ASCII without escapes


def constant_name(code):
    return "k" + "".join(part.capitalize() for part in code.split("_"))


def contract_header(data):
    out = ["#pragma once", f"// {GENERATED}", "",
           "#include <array>", "#include <cstddef>", "#include <span>", "#include <string_view>", "",
           "namespace hv::shell::contract {", "",
           "struct ArgumentDescription {", "  std::string_view key;",
           "  // uuid, text, secret, u32, u64, or the name of a record type of the interface.",
           "  std::string_view type;", "  bool optional;", "};", "",
           "struct CommandDescription {", "  std::string_view name;", "  bool long_running;",
           "  // A passphrase or recovery code is among the arguments.", "  bool carries_secret;",
           "  std::span<const ArgumentDescription> args;", "};", ""]
    for c in data["commands"]:
        if c["args"]:
            items = ", ".join(f"{{{cxx_string(a['key'])}, {cxx_string(a['type'])}, "
                              f"{'true' if a.get('optional') else 'false'}}}"
                              for a in c["args"])
            out.append(f"inline constexpr ArgumentDescription kArgs_{c['name']}[] = {{{items}}};")
    out.append("")
    out.append(f"inline constexpr std::array<CommandDescription, {len(data['commands'])}> kCommands = {{{{")
    for c in data["commands"]:
        args = f"kArgs_{c['name']}" if c["args"] else "{}"
        out.append(f"    {{{cxx_string(c['name'])}, {'true' if c['mode'] == 'long' else 'false'}, "
                   f"{'true' if carries_secret(c) else 'false'}, {args}}},")
    out += ["}};", "", "// Every code a command error may carry.",
            f"inline constexpr std::array<std::string_view, {len(data['errorCodes'])}> kErrorCodes = {{"]
    out += [f"    {cxx_string(e['code'])}," for e in data["errorCodes"]]
    out += ["};", "", "}  // namespace hv::shell::contract", "",
            "// The command error codes by name.", "namespace hv::shell::codes {", ""]
    out += [f"inline constexpr std::string_view {constant_name(e['code'])} = {cxx_string(e['code'])};"
            for e in data["errorCodes"]]
    out += ["", "}  // namespace hv::shell::codes", ""]
    return "\n".join(out)


def version_header(version):
    if not SEMVER.match(version):
        raise ContractError(f"the version {version!r} is not a semantic version")
    return "\n".join([
        "#pragma once",
        "// Generated by scripts/gen-contract.py from HV_APP_VERSION (the top CMakeLists.txt); do not edit.",
        "", "#include <string_view>", "", "namespace hv::shell {", "",
        "// The version this build reports (app_info, the update status, the update site's user agent)",
        "// and compares the update site's releases against.",
        f"inline constexpr std::string_view kAppVersion = {cxx_string(version)};", "",
        "}  // namespace hv::shell", ""])


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return False
    path.write_text(text, encoding="utf-8")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--cxx-dir", type=pathlib.Path)
    parser.add_argument("--version")
    opts = parser.parse_args()
    try:
        data = load()
        if opts.cxx_dir is not None:
            if opts.version is None:
                parser.error("--cxx-dir needs --version")
            write_if_changed(opts.cxx_dir / "hv/shell/contract.hpp", contract_header(data))
            write_if_changed(opts.cxx_dir / "hv/shell/version.hpp", version_header(opts.version))
            return 0
        stale = []
        for rel, text in checked_in(data).items():
            path = ROOT / rel
            if opts.check:
                if not path.exists() or path.read_text(encoding="utf-8") != text:
                    stale.append(rel)
            elif write_if_changed(path, text):
                print(f"wrote {rel}")
        if stale:
            print("These files differ from what apps/desktop/shell/commands.json gives; "
                  "run `python3 scripts/gen-contract.py` and commit them:", file=sys.stderr)
            for rel in stale:
                print(f"  {rel}", file=sys.stderr)
            return 1
        return 0
    except (ContractError, KeyError, ValueError) as e:
        print(f"gen-contract: {SOURCE.relative_to(ROOT)}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
