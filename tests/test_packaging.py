"""The modules as files: their architecture, what they export and link, and the wheels that carry them."""

from __future__ import annotations

import json
import os
import pathlib
import platform
import shutil
import struct
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import ARCH, MODULES_DIR, REPO, compiled_file

STEMS = ("because", "brevin", "tolland")
# Where a host needs each module, relative to site-packages.
PLACES = {"because": "velmora/quillet/recipes/", "brevin": "", "tolland": ""}
E_MACHINE = {"x86_64": 62, "aarch64": 183}  # EM_X86_64, EM_AARCH64
# What only a module built against the debug interpreter's headers calls.
DEBUG_REFCOUNT_API = {"_Py_INCREF_IncRefTotal", "_Py_DECREF_DecRefTotal"}
WHEEL_DIR = pathlib.Path(os.environ.get("MIXES_WHEEL_DIR") or REPO / "build" / "wheels")


class Elf:
    """The parts of a 64-bit little-endian ELF shared object these checks read."""

    SHT_DYNAMIC, SHT_DYNSYM = 6, 11
    DT_NEEDED = 1
    STB_LOCAL = 0
    STV_HIDDEN, STV_INTERNAL = 2, 1

    def __init__(self, data: bytes):
        assert data[:4] == b"\x7fELF", "not an ELF file"
        self.elf_class, self.encoding = data[4], data[5]
        assert (self.elf_class, self.encoding) == (2, 1), "not 64-bit little-endian"
        self.data = data
        self.e_type, self.e_machine = struct.unpack_from("<HH", data, 16)
        shoff = struct.unpack_from("<Q", data, 40)[0]
        shentsize, shnum = struct.unpack_from("<HH", data, 58)
        # (name, type, flags, addr, offset, size, link, info, addralign, entsize)
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def _section(self, sh_type):
        found = [s for s in self.sections if s[1] == sh_type]
        assert len(found) == 1, f"{len(found)} sections of type {sh_type}"
        return found[0]

    def _string(self, strtab, offset: int) -> str:
        start = strtab[4] + offset
        return self.data[start : self.data.index(b"\0", start)].decode()

    def dynamic_symbols(self):
        """(name, defined, visible from outside) for each entry of .dynsym."""
        dynsym = self._section(self.SHT_DYNSYM)
        strtab = self.sections[dynsym[6]]
        for offset in range(dynsym[4] + dynsym[9], dynsym[4] + dynsym[5], dynsym[9]):  # entry 0 is null
            st_name, st_info, st_other, st_shndx, _value, _size = struct.unpack_from("<IBBHQQ", self.data, offset)
            visible = st_info >> 4 != self.STB_LOCAL and st_other & 3 not in (self.STV_HIDDEN, self.STV_INTERNAL)
            yield self._string(strtab, st_name), st_shndx != 0, visible

    def exported(self) -> set[str]:
        return {name for name, defined, visible in self.dynamic_symbols() if defined and visible}

    def imported(self) -> set[str]:
        return {name for name, defined, _ in self.dynamic_symbols() if not defined}

    def needed(self) -> list[str]:
        dynamic = self._section(self.SHT_DYNAMIC)
        strtab = self.sections[dynamic[6]]
        names = []
        for offset in range(dynamic[4], dynamic[4] + dynamic[5], 16):
            tag, value = struct.unpack_from("<qQ", self.data, offset)
            if tag == 0:
                break
            if tag == self.DT_NEEDED:
                names.append(self._string(strtab, value))
        return names


def module_path(stem: str) -> pathlib.Path:
    path = compiled_file(stem)
    if path is None:
        pytest.skip(f"no built {stem} module in {MODULES_DIR} (run ./dev build)")
    return path


def check_binary(stem: str, elf: Elf):
    assert elf.e_type == 3, "not a shared object (ET_DYN)"
    assert elf.e_machine == E_MACHINE[ARCH], f"e_machine {elf.e_machine}, not {ARCH}"
    # Everything else stays inside the module: the runtime's inline
    # functions must not become symbols that one module's copy could take
    # from another's.
    assert elf.exported() == {f"PyInit_{stem}"}
    needed = elf.needed()
    assert not [n for n in needed if n.startswith("libpython")], needed
    assert not [n for n in needed for other in STEMS if other in n], needed


@pytest.mark.parametrize("stem", STEMS)
def test_module_is_built_for_the_running_interpreter(stem):
    path = module_path(stem)
    # The run claims an architecture; the interpreter running it must be of it.
    assert platform.machine() == ARCH
    assert path.name == stem + sysconfig.get_config_var("EXT_SUFFIX")
    check_binary(stem, Elf(path.read_bytes()))


@pytest.mark.leaks
@pytest.mark.parametrize("stem", STEMS)
def test_module_counts_references_as_its_interpreter_does(stem):
    # Reference totals from the debug interpreter mean something only when
    # the module's own increments and decrements are counted in them.
    calls = Elf(module_path(stem).read_bytes()).imported() & DEBUG_REFCOUNT_API
    if hasattr(sys, "gettotalrefcount"):
        assert calls == DEBUG_REFCOUNT_API
    else:
        assert not calls


# ---------------------------------------------------------------------------
# Wheels


@pytest.fixture(scope="module")
def wheel() -> pathlib.Path:
    found = sorted(WHEEL_DIR.glob(f"velmora_mixes-*-cp313-cp313-linux_{ARCH}.whl"))
    if not found:
        pytest.skip(f"no {ARCH} wheel in {WHEEL_DIR} (run ./dev wheel --arch {ARCH})")
    assert len(found) == 1, found
    return found[0]


def test_wheel_is_tagged_and_places_the_modules_where_a_host_needs_them(wheel):
    suffix = f".cpython-313-{ARCH}-linux-gnu.so"
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        info_dir = next(name.split("/")[0] for name in names if name.endswith(".dist-info/WHEEL"))
        metadata = archive.read(f"{info_dir}/WHEEL").decode().splitlines()
        assert f"Tag: cp313-cp313-linux_{ARCH}" in metadata
        assert "Root-Is-Purelib: false" in metadata
        # Exactly the three modules: an __init__.py for velmora or its
        # subpackages would replace the host's own on installation.
        payload = sorted(name for name in names if not name.startswith(info_dir + "/"))
        assert payload == sorted(PLACES[stem] + stem + suffix for stem in STEMS)
        for stem in STEMS:
            check_binary(stem, Elf(archive.read(PLACES[stem] + stem + suffix)))


def test_wheel_installs_into_the_hosts_environment_and_imports(wheel, tmp_path):
    # A host installs the wheel into the environment that holds its own
    # velmora package; here a fresh venv holds the stand-in host.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    venv_dir = tmp_path / "venv"

    def run(*args):
        done = subprocess.run(args, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
        return done.stdout

    run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv_dir))
    python = str(venv_dir / "bin" / "python")
    site = pathlib.Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").strip())
    shutil.copytree(REPO / "host" / "velmora", site / "velmora", ignore=shutil.ignore_patterns("__pycache__"))
    # No index: flask-openapi3 and pydantic must already be there.
    run(python, "-m", "pip", "install", "--no-index", str(wheel))
    probe = """
import json, sys
import velmora, brevin, tolland
from velmora.quillet.recipes import because
print(json.dumps({
    "files": {m.__name__: m.__file__ for m in (velmora, because, brevin, tolland)},
    "same_class": tolland.BecauseYouListened is because.BecauseYouListened,
}))
"""
    # Isolated: nothing from the clone or the environment variables.
    answer = json.loads(run(python, "-I", "-c", probe))
    suffix = f".cpython-313-{ARCH}-linux-gnu.so"
    assert answer["files"] == {
        "velmora": str(site / "velmora" / "__init__.py"),
        **{
            ("velmora.quillet.recipes." if PLACES[stem] else "") + stem: str(site / (PLACES[stem] + stem + suffix))
            for stem in STEMS
        },
    }
    assert answer["same_class"]
