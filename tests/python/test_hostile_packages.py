"""Hostile package search entries and broken package libraries. A typo in a
search path, a vendor name that climbs out of the vendors folder, an
interrupted copy of a library or a library exporting the pair's names as
data must neither reach outside what the search was given nor take the
process down: each is skipped with a warning that names it and says why,
and mul_add is then served by the next library that has the whole pair.

Each case loads the library in a child process of its own (the search lists
are built at load), with a time limit, and calls mul_add in the synchronous
and then the asynchronous queue. The runtime log is on at the warning level;
every line is compared."""
import json
import os
import subprocess

import pytest

import package_builds as pb
import support
from test_frame_processes import log_lines

TIME_LIMIT = 120
DEFAULT = "libvexa.so"


def warn(function, message):
    return ("WARNING", "find_op_path.cpp", function, "[ZEB]:" + message)


NO_CUSTOM = warn("GetCustomLibPath", "TEVRAN_CUSTOM_OPP_PATH is not exists")
NO_VENDOR = warn("GetDefaultCustomLibPath", "TEVRAN_OPP_PATH is not exists")


def dlopen_failed(path, reason):
    return warn("GetVexaLibHandler", f"dlopen {path} failed, error:{path}: {reason}.")


def dlsym_failed(symbol, error):
    return warn("GetVexaFuncAddrInLib", f"dlsym {symbol} from libcust_vexa.so failed, error:{error}.")


def undefined(path, symbol):
    return dlsym_failed(symbol, f"{path}: undefined symbol: {symbol}")


def vendor_tree(root, config, vendors):
    """<root>/vendors/config.ini holding `config` (bytes), and a copy of a
    package library for each vendor directory name -> package."""
    (root / "vendors").mkdir(parents=True)
    (root / "vendors" / "config.ini").write_bytes(config)
    for name, package in vendors.items():
        lib = root / "vendors" / name / "op_api" / "lib"
        lib.mkdir(parents=True)
        (lib / "libcust_vexa.so").write_bytes(
            (support.BUILD_DIR / "packages" / package / "op_api" / "lib" / "libcust_vexa.so").read_bytes())
    return {"TEVRAN_OPP_PATH": str(root)}


def hooks_missing_in(path):
    """A vendor package without the huge-memory hooks: each is looked up
    there and not found."""
    return [undefined(path, hook) for hook in pb.HOOKS]


def run_case(tmp_path, env, level="2"):
    log = tmp_path / "runtime.log"
    env = dict(env, TEVRAN_LOG_LEVEL=level, TEVRAN_LOG_FILE=str(log))
    # A value past what exec passes (128 KiB a string) is set by the child,
    # from a file.
    big = {}
    for name in [k for k, v in env.items() if len(v) > 65536]:
        big[name] = str(tmp_path / f"{name}.value")
        (tmp_path / f"{name}.value").write_text(env.pop(name))
    try:
        child = support.run_python(f"""
            import os
            from pathlib import Path
            os.environ.update({{name: Path(path).read_text() for name, path in {big!r}.items()}})
            import package_builds
            package_builds.serve_mul_add()
        """, env=env, timeout=TIME_LIMIT, drop_prefix="TEVRAN_")
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish in {TIME_LIMIT} s")
    assert child.returncode == 0, child.stdout + child.stderr
    served = json.loads(child.stdout)
    return served, log_lines(log)


def served_by(lib):
    """Both calls' query and launch served by `lib`."""
    return [{"query": lib, "launch": lib}] * 2


# ---------------------------------------------------------------------------
# Search entries: each case makes its tree under `root` and returns the
# environment, the served library and the warnings.
# ---------------------------------------------------------------------------
def custom_variable_empty(root):
    return {"TEVRAN_CUSTOM_OPP_PATH": ""}, DEFAULT, [
        warn("ProcessCustomLibPath", "empty entries of TEVRAN_CUSTOM_OPP_PATH skipped: 1"), NO_VENDOR]


def custom_empty_entries_around_a_root(root):
    package = support.BUILD_DIR / "packages" / "pkg_first"
    return {"TEVRAN_CUSTOM_OPP_PATH": f":{package}::"}, "pkg_first", [
        warn("ProcessCustomLibPath", "empty entries of TEVRAN_CUSTOM_OPP_PATH skipped: 3"), NO_VENDOR]


def custom_million_empty_entries(root):
    return {"TEVRAN_CUSTOM_OPP_PATH": ":" * 1_000_000}, DEFAULT, [
        warn("ProcessCustomLibPath", "empty entries of TEVRAN_CUSTOM_OPP_PATH skipped: 1000001"), NO_VENDOR]


def vendor_variable_empty(root):
    return {"TEVRAN_OPP_PATH": ""}, DEFAULT, [
        NO_CUSTOM, warn("GetDefaultCustomLibPath", "TEVRAN_OPP_PATH is empty, no vendor package is searched")]


def empty_vendor_names(root):
    env = vendor_tree(root, b"load_priority=,x,\n", {"x": "vendor_x"})
    lib = os.path.realpath(root / "vendors" / "x" / "op_api" / "lib" / "libcust_vexa.so")
    return env, "vendor_x", [NO_CUSTOM, warn("ProcessVendorsList", "empty vendor names of load_priority skipped: 2")
                             ] + hooks_missing_in(lib)


def vendor_out_of_the_vendors_folder(root):
    # What "../outside" names: a package beside the vendors folder.
    env = vendor_tree(root, b"load_priority=../outside\n", {})
    lib = pb.package_dir(root, "outside")
    (lib / "libcust_vexa.so").write_bytes(pb.PACKAGE.read_bytes())
    return env, DEFAULT, [NO_CUSTOM, warn("ProcessVendorsList",
                                          "vendor \"../outside\" of load_priority is skipped: it contains '/'")]


def vendor_name_climbing_alone(root):
    env = vendor_tree(root, b"load_priority=..\n", {})
    (root / "op_api" / "lib").mkdir(parents=True)
    (root / "op_api" / "lib" / "libcust_vexa.so").write_bytes(pb.PACKAGE.read_bytes())
    return env, DEFAULT, [NO_CUSTOM, warn("ProcessVendorsList", "vendor \"..\" of load_priority is skipped: it is '..'")]


def vendor_name_with_nul(root):
    env = vendor_tree(root, b"load_priority=x\0junk\n", {"x": "vendor_x"})
    return env, DEFAULT, [NO_CUSTOM, warn("ProcessVendorsList", "vendor \"x\\x00junk\" of load_priority is skipped: "
                                          "it contains a control character")]


def crlf_line_end(root):
    env = vendor_tree(root, b"[vendors]\r\nload_priority=x\r\n", {"x": "vendor_x"})
    return env, DEFAULT, [NO_CUSTOM, warn("ProcessVendorsList", "vendor \"x\\r\" of load_priority is skipped: "
                                          "it contains a control character")]


def blank_after_comma(root):
    env = vendor_tree(root, b"load_priority=y, x\n", {"x": "vendor_x", "y": "vendor_y"})
    vendors = root / "vendors"
    lib = os.path.realpath(vendors / "y" / "op_api" / "lib" / "libcust_vexa.so")
    return env, "vendor_y", [NO_CUSTOM, warn("ProcessVendorsList", f"vendor \" x\" of load_priority does not resolve: "
                                             f"{vendors}/ x/op_api/lib/: No such file or directory")
                             ] + hooks_missing_in(lib)


def byte_order_mark(root):
    env = vendor_tree(root, "\ufeffload_priority=x\n".encode(), {"x": "vendor_x"})
    config = os.path.realpath(root / "vendors" / "config.ini")
    return env, DEFAULT, [NO_CUSTOM, warn("ReadLoadPriorityLine", f"load_priority= does not begin line 1 of {config}, "
                                          "no vendor package is searched")]


def overlong_load_priority_line(root):
    env = vendor_tree(root, b"load_priority=" + b"," * 1_600_000 + b"\n", {})
    config = os.path.realpath(root / "vendors" / "config.ini")
    return env, DEFAULT, [NO_CUSTOM, warn("ReadLoadPriorityLine", f"load_priority line of {config} is longer than "
                                          "65536 bytes, no vendor package is searched")]


SEARCH_ENTRIES = [custom_variable_empty, custom_empty_entries_around_a_root, custom_million_empty_entries,
                  vendor_variable_empty, empty_vendor_names, vendor_out_of_the_vendors_folder,
                  vendor_name_climbing_alone, vendor_name_with_nul, crlf_line_end, blank_after_comma, byte_order_mark,
                  overlong_load_priority_line]


@pytest.mark.parametrize("make", SEARCH_ENTRIES, ids=lambda f: f.__name__)
def test_search_entry(tmp_path, make):
    env, lib, warnings = make(tmp_path / "tree")
    served, log = run_case(tmp_path, env)
    assert served == served_by(lib)
    assert log == warnings


def test_package_directory_name_cannot_forge_log_lines(tmp_path):
    """A newline in a package's path is written as \\n: every line of the
    log is one of the search's own."""
    name = "pkg\n[WARNING] find_op_path.cpp forged"  # no ':', which would split the variable
    lib = pb.package_dir(tmp_path, name)
    (lib / "libcust_vexa.so").write_bytes(pb.PACKAGE.read_bytes())
    path = os.path.realpath(lib / "libcust_vexa.so").replace("\n", "\\n")
    served, log = run_case(tmp_path, {"TEVRAN_CUSTOM_OPP_PATH": str(tmp_path / name)}, level="1")
    assert served == served_by("pkg_first")
    assert log == [NO_VENDOR] + [("INFO", "find_op_path.cpp", "FindFuncInCustomLibPath",
                                  f"[ZEB]:{f} is found in {path}.") for f in (pb.QUERY, pb.LAUNCH) + pb.HOOKS]


# ---------------------------------------------------------------------------
# Broken libraries: a custom package whose libcust_vexa.so each case makes;
# it returns the served library and the warnings given the library's path.
# ---------------------------------------------------------------------------
def refused(reason):
    """Not opened: the pair's search and each hook's report it."""
    return lambda path: [dlopen_failed(path, reason)] * 4


def empty_file(lib):
    lib.write_bytes(b"")
    return DEFAULT, refused("file too short")


def cut_to(size):
    def make(lib):
        data = pb.cut_copy(lib, size)
        return DEFAULT, refused(f"truncated: segment {pb.first_segment_past(data, size)} ends past the end of the "
                                f"file ({size} bytes)")
    make.__name__ = f"cut_to_{size}_bytes"
    return make


def cut_in_the_loadable_segments(lib):
    return cut_to(pb.loadable_end(pb.PACKAGE.read_bytes()) // 2)(lib)


def cut_after_the_loadable_segments(lib):
    pb.cut_copy(lib, pb.loadable_end(pb.PACKAGE.read_bytes()))
    return "pkg_first", lambda path: []


def text_file(lib):
    lib.write_text("/* A linker script, as some distributions ship in place of a library. */\nINPUT(libvexa.so)\n")
    return DEFAULT, refused("not an ELF file")


def elf_32_bit(lib):
    pb.patched_copy(lib, pb.EI_CLASS, "<B", 1)
    return DEFAULT, refused("not a 64-bit ELF file")


def big_endian(lib):
    pb.patched_copy(lib, pb.EI_DATA, "<B", 2)
    return DEFAULT, refused("not a little-endian ELF file")


def executable(lib):
    pb.patched_copy(lib, pb.E_TYPE, "<H", 2)
    return DEFAULT, refused("not a shared object (ELF type 2)")


def object_file(lib):
    pb.compile_c(lib, pb.LAUNCH_ONLY, shared=False)
    return DEFAULT, refused("not a shared object (ELF type 1)")


def program_headers_past_the_end(lib):
    pb.patched_copy(lib, pb.E_PHOFF, "<Q", pb.PACKAGE.stat().st_size - 8)
    return DEFAULT, refused(f"truncated: the program headers end past the end of the file "
                            f"({pb.PACKAGE.stat().st_size} bytes)")


def pair_as_data(lib):
    pb.compile_c(lib, pb.PAIR_AS_DATA)
    return DEFAULT, lambda path: [dlsym_failed(pb.QUERY, f"{pb.QUERY} is not a function"),
                                  dlsym_failed(pb.LAUNCH, f"{pb.LAUNCH} is not a function")] + hooks_missing_in(path)


def launch_as_data(lib):
    pb.compile_c(lib, pb.LAUNCH_AS_DATA)
    return DEFAULT, lambda path: [dlsym_failed(pb.LAUNCH, f"{pb.LAUNCH} is not a function")] + hooks_missing_in(path)


def launch_only(lib):
    pb.compile_c(lib, pb.LAUNCH_ONLY)
    return DEFAULT, lambda path: [undefined(path, pb.QUERY)] + hooks_missing_in(path)


BROKEN_LIBRARIES = [empty_file, cut_to(700), cut_to(4096), cut_in_the_loadable_segments, cut_after_the_loadable_segments,
                    text_file, elf_32_bit, big_endian, executable, object_file, program_headers_past_the_end,
                    pair_as_data, launch_as_data, launch_only]


@pytest.mark.parametrize("make", BROKEN_LIBRARIES, ids=lambda f: f.__name__)
def test_broken_library(tmp_path, make):
    lib = pb.package_dir(tmp_path) / "libcust_vexa.so"
    served_lib, warnings = make(lib)
    served, log = run_case(tmp_path, {"TEVRAN_CUSTOM_OPP_PATH": str(tmp_path / "pkg")})
    assert served == served_by(served_lib)
    assert log == [NO_VENDOR] + warnings(os.path.realpath(lib))
