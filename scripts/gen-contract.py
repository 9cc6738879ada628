#!/usr/bin/env python3
"""Turns the command description (apps/desktop/shell/commands.json) and the description of the
commands' answers (apps/desktop/shell/answers.json) into the files that restate them.

Checked-in outputs (the interface builds before CMake runs, so these live in the tree):
  apps/desktop/src/api/commands.ts          the command names, argument and result types, error codes
  apps/desktop/src/api/answers.ts           the answers' types (apps/desktop/src/api/types.ts re-exports them)
  apps/desktop/src/test/answerShapes.ts      the answers' keys and JSON types, for the tests' canned answers
  apps/desktop/shell/permissions/app.json   the application's permission manifest
  apps/desktop/shell/capabilities/main.json the capability of the window `main`
  apps/desktop/e2e/app/commands.json        the commands the end-to-end flows must call
  apps/desktop/package.json, package-lock.json  their "version": the program's (HV_APP_VERSION)

Build-tree outputs (written at configure time):
  <dir>/hv/shell/contract.hpp  the command table's data and the error-code constants
  <dir>/hv/shell/version.hpp   the version the program reports and the updater compares against
  <dir>/hv/shell/command_bodies.hpp  one declaration per command body and the table binding them
  <dir>/hv/shell/answers.hpp   the answers' keys and JSON types, which the reply forms are checked against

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
ANSWERS = ROOT / "apps/desktop/shell/answers.json"
TYPES_TS = ROOT / "apps/desktop/src/api/types.ts"
TS_OUT = "apps/desktop/src/api/commands.ts"
ANSWERS_TS_OUT = "apps/desktop/src/api/answers.ts"
SHAPES_TS_OUT = "apps/desktop/src/test/answerShapes.ts"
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
GENERATED_ANSWERS = "Generated from apps/desktop/shell/answers.json by scripts/gen-contract.py; do not edit."
JSON_KINDS = ("string", "number", "boolean", "array", "object")


class ContractError(Exception):
    pass


def hand_kept_kinds():
    """The JSON type of each type that types.ts writes by hand: a text for unions of quoted texts
    and for string aliases, an object for the rest."""
    text = TYPES_TS.read_text(encoding="utf-8")
    kinds = {name: "object" for name in re.findall(r"^export interface ([A-Za-z0-9]+)", text, re.M)}
    for name, rhs in re.findall(r"^export type ([A-Za-z0-9]+)(?:<[^>]*>)? =\s*([^;]*);", text, re.M | re.S):
        rhs = rhs.strip()
        kinds[name] = "string" if rhs.startswith("'") or rhs == "string" else "object"
    return kinds


def field_of(value):
    return (value, None) if isinstance(value, str) else (value["type"], value.get("note"))


def json_shape(expr, answers, kinds, where):
    """(JSON type, may be null, described answer type of the object or of the array's elements)."""
    parts = [p.strip() for p in expr.split("|")]
    nullable = "null" in parts
    rest = [p for p in parts if p != "null"]
    if rest and all(re.fullmatch(r"'[A-Za-z0-9_.-]+'", p) for p in rest):
        return "string", nullable, ""
    if len(rest) != 1:
        raise ContractError(f"{where}: type {expr!r}: one type, quoted texts, or either with | null")
    t = rest[0]
    if t.endswith("[]"):
        element = t[:-2]
        json_shape(element, answers, kinds, where)
        return "array", nullable, element if element in answers else ""
    if re.fullmatch(r"\[number, number\]", t):
        return "array", nullable, ""
    if t in ("string", "number", "boolean"):
        return t, nullable, ""
    if t in answers:
        return "object", nullable, t
    if t in kinds:
        return kinds[t], nullable, ""
    raise ContractError(f"{where}: type {t!r} is neither described here nor a type of {TYPES_TS.name}")


def load_answers():
    doc = json.loads(ANSWERS.read_text(encoding="utf-8"))
    answers = doc["answers"]
    kinds = hand_kept_kinds()
    for name, answer in answers.items():
        if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", name):
            raise ContractError(f"answer {name!r}: PascalCase")
        if name in kinds:
            raise ContractError(f"answer {name} is described here and written by hand in {TYPES_TS.name}")
        if not answer["fields"]:
            raise ContractError(f"answer {name}: no keys")
        shapes = []
        for key, value in answer["fields"].items():
            if not KEY.match(key):
                raise ContractError(f"answer {name}: key {key!r}")
            expr, _ = field_of(value)
            shapes.append((key, *json_shape(expr, answers, kinds, f"answer {name}, key {key}")))
        answer["shapes"] = shapes
    return answers, kinds


def load():
    data = json.loads(SOURCE.read_text(encoding="utf-8"))
    answers, kinds = load_answers()
    data["answers"] = answers
    exported = set(kinds) | set(answers)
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


def answers_typescript(data):
    answers = data["answers"]
    used = set()
    for answer in answers.values():
        for value in answer["fields"].values():
            used.update(t for t in TYPE_NAME.findall(field_of(value)[0]) if t not in answers)
    out = [f"// {GENERATED_ANSWERS}", "// After changing the answers run `python3 scripts/gen-contract.py`.", ""]
    if used:
        out.append("import type {")
        out += [f"  {t}," for t in sorted(used)]
        out += ["} from './types';", ""]
    for name, answer in answers.items():
        if answer.get("note"):
            out.append(f"/** {answer['note']} */")
        out.append(f"export interface {name} {{")
        for key, value in answer["fields"].items():
            expr, note = field_of(value)
            if note:
                out.append(f"  /** {note} */")
            out.append(f"  {ts_key(key)}: {expr};")
        out += ["}", ""]
    return "\n".join(out)


def shapes_typescript(data):
    out = [f"// {GENERATED_ANSWERS}", "// After changing the answers run `python3 scripts/gen-contract.py`.", "",
           "/** A JSON type of an answer's value. */",
           "export type JsonKind = " + " | ".join(f"'{k}'" for k in JSON_KINDS) + ";", "",
           "/** One key of an answer: its JSON type, whether it may be null, and the described type of the",
           " * object or of the array's elements ('' for none). */",
           "export type AnswerKey = readonly [key: string, kind: JsonKind, nullable: boolean, type: string];", "",
           "/** Every described answer's keys, in the order the shell writes them. */",
           "export const ANSWER_SHAPES: Readonly<Record<string, readonly AnswerKey[]>> = {"]
    for name, answer in data["answers"].items():
        out.append(f"  {name}: [")
        for key, kind, nullable, t in answer["shapes"]:
            out.append(f"    ['{key}', '{kind}', {'true' if nullable else 'false'}, '{t}'],")
        out.append("  ],")
    out += ["};", ""]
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
        ANSWERS_TS_OUT: answers_typescript(data),
        SHAPES_TS_OUT: shapes_typescript(data),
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


def command_bodies_header(data):
    names = [c["name"] for c in data["commands"]]
    out = ["#pragma once", f"// {GENERATED}", "",
           "#include <array>", "",
           "namespace hv::shell {", "class CommandOutcome;", "struct CommandContext;",
           "}  // namespace hv::shell", "",
           "// The body of every described command, each defined once in the shell's command sources as",
           "// `CommandOutcome command_bodies::<name>(CommandContext& ctx)`. A described command without a",
           "// definition leaves the program unlinked; a qualified definition of a name not declared here",
           "// does not compile.",
           "namespace hv::shell::command_bodies {", ""]
    out += [f"CommandOutcome {n}(CommandContext& ctx);" for n in names]
    out += ["", "using Body = CommandOutcome (*)(CommandContext&);", "",
            "// The bodies in the order of contract::kCommands.",
            f"inline constexpr std::array<Body, {len(names)}> kBodies = {{{{"]
    out += [f"    &{n}," for n in names]
    out += ["}};", "", "}  // namespace hv::shell::command_bodies", ""]
    return "\n".join(out)


def answers_header(data):
    answers = data["answers"]
    kind_names = {"string": "String", "number": "Number", "boolean": "Boolean", "array": "Array",
                  "object": "Object"}
    out = ["#pragma once", f"// {GENERATED_ANSWERS}", "",
           "#include <array>", "#include <cstdint>", "#include <span>", "#include <string_view>", "",
           "namespace hv::shell::answers {", "",
           "enum class Json : std::uint8_t { " + ", ".join(kind_names[k] for k in JSON_KINDS) + " };", "",
           "// One key of an answer, in the order it is written: its JSON type, whether it may be null, and",
           "// the described answer type of the object or of the array's elements (empty for none).",
           "struct Member {", "  std::string_view key;", "  Json json;", "  bool nullable;",
           "  std::string_view type;", "};", "",
           "struct Answer {", "  std::string_view name;", "  std::span<const Member> members;", "};", ""]
    for name, answer in answers.items():
        out.append(f"inline constexpr Member k{name}[] = {{")
        for key, kind, nullable, t in answer["shapes"]:
            out.append(f"    {{{cxx_string(key)}, Json::{kind_names[kind]}, {'true' if nullable else 'false'}, "
                       f"{cxx_string(t)}}},")
        out.append("};")
    out += ["", f"inline constexpr std::array<Answer, {len(answers)}> kAnswers = {{{{"]
    out += [f"    {{{cxx_string(name)}, k{name}}}," for name in answers]
    out += ["}};", "", "}  // namespace hv::shell::answers", ""]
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
            write_if_changed(opts.cxx_dir / "hv/shell/command_bodies.hpp", command_bodies_header(data))
            write_if_changed(opts.cxx_dir / "hv/shell/answers.hpp", answers_header(data))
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
