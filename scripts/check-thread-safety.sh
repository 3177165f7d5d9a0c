#!/usr/bin/env bash
# Checks the lock rules that the code states with Clang's thread-safety attributes (docs/locking.md):
# Clang parses every source of libeksdk, the runtime and the modules (and with them the headers they include:
# include/ek-processing, the camera layer among them) with -Wthread-safety, warnings as errors, taking the flags
# from a configured build tree. -Wthread-safety-beta adds the order of locks (EK_ACQUIRED_AFTER, EK_ACQUIRED_BEFORE),
# which Clang checks only there. ek-control and the network library hold no lock. Clang 16, because Clang 14 cannot
# compile std::source_location of GCC 12's library, which the modules use.
#   scripts/check-thread-safety.sh [build dir, default build-asan] [source file...]
# Source files named (of the build's compile_commands.json, absolute or relative to the checkout) are checked instead
# of the three folders: tests that must fail the check use it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build_dir="${1:-build-asan}"
[[ "$build_dir" = /* ]] || build_dir="$EK_ROOT/$build_dir"
shift $(($# > 0 ? 1 : 0))
[ -f "$build_dir/compile_commands.json" ] || { echo "No compile_commands.json in $build_dir: configure it first." >&2; exit 1; }

python3 - "$EK_ROOT" "$build_dir/compile_commands.json" "$EK_JOBS" "$@" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys

root, database, jobs, named = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
checked = tuple(os.path.join(os.path.realpath(root), folder) + os.sep for folder in ("runtime", "sdk", "modules"))

def clang_command(entry):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # Drops the compiler launcher and the compiler, the output, the sanitizers and GCC's warning set: this pass
    # reports the lock rules only.
    while words and not words[0].startswith("-") and not re.search(r"(c|g|clang)\+\+(-\d+)?$", words[0]):
        words = words[1:]
    flags, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word in ("-c", "-MD", "-MMD") or word.startswith(("-fsanitize", "-W")) or word == entry["file"]:
            continue
        elif word == "-DBOOST_STACKTRACE_USE_BACKTRACE":
            # Its header lies in GCC's private include folder; which back end prints stack traces does not touch
            # any lock.
            flags.append("-DBOOST_STACKTRACE_USE_NOOP")
        elif word in ("-std=c++23", "-std=gnu++23"):
            # Clang 16 knows the standard by its draft name only.
            flags.append(word.replace("23", "2b"))
        else:
            flags.append(word)
    # Every finding is reported (-ferror-limit=0: Clang stops at 20 errors otherwise). GCC 12's library offers
    # std::expected only to compilers that announce C++20's concepts in full; Clang 16 has what it needs but announces
    # an older level.
    return (["clang++-16", "-fsyntax-only", "-ferror-limit=0", "-Wthread-safety", "-Wthread-safety-beta",
             "-Werror=thread-safety", "-Werror=thread-safety-beta", "-Wno-builtin-macro-redefined",
             "-D__cpp_concepts=202002L"] + flags + [entry["file"]])

def sources(entry):
    """The sources an entry compiles: its file, or the files a unity file of a target compiled as one unit includes."""
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not re.search(r"/Unity/unity_\w+\.cxx$", path):
        return [path]
    with open(path, encoding="utf-8") as unity:
        return [os.path.realpath(m[1]) for m in re.finditer(r'^#include "([^"]+)"', unity.read(), re.MULTILINE)]

entries = json.load(open(database))
if named:
    wanted = {os.path.realpath(os.path.join(root, name)) for name in named}
    found = {}
    for e in entries:
        for source in sources(e):
            found.setdefault(source, e)
    if missing := sorted(wanted - found.keys()):
        sys.exit(f"Not in {database} (configure the build again): {' '.join(missing)}")
    entries = list({id(found[name]): found[name] for name in sorted(wanted)}.values())
else:
    entries = [e for e in entries if any(source.startswith(checked) for source in sources(e))]
def check(entry):
    result = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], result.returncode, result.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, code, errors in pool.map(check, entries):
        if code != 0:
            failed += 1
            sys.stderr.write(errors)
print(f"Thread-safety check: {len(entries)} files, {failed} with errors.")
sys.exit(1 if failed else 0)
PY
