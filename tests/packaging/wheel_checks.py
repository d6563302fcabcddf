"""Checks behind scripts/inner/wheel_check.sh.

    python3.14 wheel_checks.py wheel WHEEL README LICENSE
        the wheel holds the module and its metadata, nothing else
    <venv python> -I wheel_checks.py installed STATE
        what the environment imports in STATE: "both" (the stand-in package
        and the native wheel), "standin" or "native" (one of them alone),
        "none" (neither)
"""
import email.parser
import importlib
import importlib.metadata
import pathlib
import sys
import sysconfig
import zipfile

STANDIN_SOURCE = pathlib.Path(__file__).resolve().parent / "standin" / "qxpyobjects"
NATIVE = "qxpyobjects-native"
STANDIN = "qxpyobjects"


def check(condition, message):
    if not condition:
        sys.exit(f"wheel check: {message}")


def check_wheel(wheel, readme, license_file):
    with zipfile.ZipFile(wheel) as z:
        names = sorted(z.namelist())
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        payload = [n for n in names if not n.startswith(info + "/")]
        module = "qxpyobjects/_qxobjects" + sysconfig.get_config_var("EXT_SUFFIX")
        check(payload == [module], f"payload {payload}, want only {module}")
        check(sorted(n.removeprefix(info + "/") for n in names if n.startswith(info + "/"))
              == ["METADATA", "RECORD", "WHEEL", "licenses/LICENSE"], f"metadata files {names}")
        check(z.read(f"{info}/licenses/LICENSE") == pathlib.Path(license_file).read_bytes(),
              "LICENSE differs from the repository's")
        meta = email.parser.BytesParser().parsebytes(z.read(f"{info}/METADATA"))
        wheel_info = email.parser.BytesParser().parsebytes(z.read(f"{info}/WHEEL"))
    check(meta["Name"] == NATIVE, f"Name {meta['Name']}")
    check(meta["Summary"], "no Summary")
    check(meta["License-Expression"] == "MIT", f"License-Expression {meta['License-Expression']}")
    check(meta["Requires-Python"] == ">=3.14", f"Requires-Python {meta['Requires-Python']}")
    classifiers = meta.get_all("Classifier") or []
    for wanted in ("Programming Language :: Python :: 3.14",
                   "Programming Language :: Python :: Implementation :: CPython"):
        check(wanted in classifiers, f"classifier {wanted!r} missing")
    check(any(c.startswith("Programming Language :: Python :: Free Threading :: ") for c in classifiers),
          "no free-threading classifier")
    check(meta["Description-Content-Type"] == "text/markdown",
          f"Description-Content-Type {meta['Description-Content-Type']}")
    check(meta.get_payload().strip() == pathlib.Path(readme).read_text().strip(),
          "long description is not the README")
    check(wheel_info["Root-Is-Purelib"] == "false", "wheel marked pure")
    print(f"wheel: {pathlib.Path(wheel).name}: {payload[0]} and metadata only")


def distribution_files(name):
    try:
        dist = importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        return None
    return {str(f): dist.locate_file(f) for f in dist.files}


def check_installed(state):
    site = pathlib.Path(sysconfig.get_paths()["purelib"])
    check(site == pathlib.Path(sysconfig.get_paths()["platlib"]), "purelib and platlib differ")
    check(sys.prefix != sys.base_prefix, "not inside a virtual environment")
    native_files = distribution_files(NATIVE)
    standin_files = distribution_files(STANDIN)
    check((native_files is not None) == (state in ("both", "native")), f"{NATIVE} installed: {native_files}")
    check((standin_files is not None) == (state in ("both", "standin")), f"{STANDIN} installed: {standin_files}")
    if native_files and standin_files:
        shared = native_files.keys() & standin_files.keys()
        check(not shared, f"files claimed by both distributions: {sorted(shared)}")

    package_dir = site / "qxpyobjects"
    if state == "none":
        check(not package_dir.exists(), f"{package_dir} left behind: {list(package_dir.rglob('*'))}")
        return

    if state in ("both", "standin"):
        # Every file of the package byte for byte as it was shipped.
        sources = sorted(p.relative_to(STANDIN_SOURCE) for p in STANDIN_SOURCE.rglob("*.py"))
        check(sources, f"no stand-in sources under {STANDIN_SOURCE}")
        for rel in sources:
            installed = package_dir / rel
            check(installed.is_file() and installed.read_bytes() == (STANDIN_SOURCE / rel).read_bytes(),
                  f"{installed} missing or changed")

    import qxpyobjects
    if state in ("both", "standin"):
        check(qxpyobjects.__file__ == str(package_dir / "__init__.py"),
              f"qxpyobjects from {qxpyobjects.__file__}")
        check(qxpyobjects.STANDIN == "qxpyobjects stand-in", "stand-in __init__ not run")
        import qxpyobjects.net.objects as objects
    else:
        # No package: the module's directory is a namespace portion.
        check(qxpyobjects.__file__ is None, f"qxpyobjects from {qxpyobjects.__file__}")
        check(list(qxpyobjects.__path__) == [str(package_dir)], f"qxpyobjects path {qxpyobjects.__path__}")

    if state == "standin":
        check(not list(package_dir.glob("_qxobjects*")), "module file left behind")
        try:
            importlib.import_module("qxpyobjects._qxobjects")
        except ModuleNotFoundError:
            pass
        else:
            check(False, "qxpyobjects._qxobjects still imports")
        print("installed: stand-in alone imports, the module is gone")
        return

    import qxpyobjects._qxobjects as qx
    check(pathlib.Path(qx.__file__).parent == package_dir, f"module from {qx.__file__}")
    frame = {"id": 7, "tags": ["a", "b"], "blob": b"\x00\x01"}
    check(qx.msgpack_decode(qx.msgpack_encode(frame)) == frame, "module does not round-trip")
    if state == "both":
        check(objects.native() is qx, "the package does not reach the module")
        print("installed: stand-in package and module import side by side")
    else:
        print("installed: module alone imports as a namespace portion")


if __name__ == "__main__":
    match sys.argv[1:]:
        case ["wheel", wheel, readme, license_file]:
            check_wheel(wheel, readme, license_file)
        case ["installed", ("both" | "standin" | "native" | "none") as state]:
            check_installed(state)
        case _:
            sys.exit(__doc__)
