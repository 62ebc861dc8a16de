"""The Python module against the library and the keymgmt tool: stores, keys
and ciphertexts made by one are used by the other, and every class of failure
arrives as its exception.

VTKEYMGMT_LIBRARY names the library and VTKEYMGMT_TOOL the keymgmt binary
(CTest sets both)."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import threading

import pytest

import vtkeymgmt

TOOL = os.environ.get("VTKEYMGMT_TOOL", "")


def tool(store: pathlib.Path, *args: str, input: str = "") -> subprocess.CompletedProcess:
    return subprocess.run(
        [TOOL, "--store", str(store), "--key-file", str(store.parent / "master.key"), *args],
        input=input,
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.fixture
def store_path(tmp_path: pathlib.Path) -> pathlib.Path:
    """A store made by `keymgmt init --new-key-file`."""
    store = tmp_path / "keys.store"
    done = tool(store, "init", "--new-key-file")
    assert done.returncode == 0, done.stderr
    return store


@pytest.fixture
def store(store_path: pathlib.Path):
    with vtkeymgmt.KeyStore(store_path, store_path.parent / "master.key") as s:
        yield s


def test_tool_is_given() -> None:
    assert TOOL and os.access(TOOL, os.X_OK), "VTKEYMGMT_TOOL must name the keymgmt binary"


def test_keys_made_by_either_side_are_seen_by_the_other(store_path, store) -> None:
    mine = store.create_key()
    assert mine.startswith("{") and mine.endswith("}") and len(mine) == 38 and mine == mine.upper()
    assert tool(store_path, "has-key", mine).returncode == 0

    # Made by the tool while the store is open here: seen at the next call.
    theirs = tool(store_path, "create-key").stdout.strip()
    assert store.has_key(theirs)
    assert sorted(store.keys()) == sorted([mine, theirs])
    assert store.info().key_count == 2

    store.delete_key(theirs)
    assert tool(store_path, "has-key", theirs).returncode == 1
    assert store.keys() == [mine]

    given = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
    assert store.create_key(given) == "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
    with pytest.raises(vtkeymgmt.KeyExists) as raised:
        store.create_key("{" + given.upper() + "}")
    assert raised.value.code == 8
    with pytest.raises(vtkeymgmt.NotFound):
        store.delete_key(theirs)


def test_info(store_path, store) -> None:
    info = store.info()
    assert info.key_count == 0
    assert info.tag.startswith("VLTN_KEY_STORE_VER_")
    assert info.timestamp is not None and info.timestamp.tzinfo is not None
    listed = tool(store_path, "list", "--json").stdout
    assert info.timestamp.strftime("%Y-%m-%dT%H:%M:%S") in listed


@pytest.mark.parametrize("text", ["", "database password", "gr\u00fc\u00dfe \u20ac \U0001f511 \u65e5\u672c"])
def test_strings_cross_between_module_and_tool(store_path, store, text: str) -> None:
    key = store.create_key()
    mine = store.encrypt_string(key, text)
    assert mine.startswith("00000002")
    done = tool(store_path, "decrypt-string", input=mine + "\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout == text + "\n"

    theirs = tool(store_path, "encrypt-string", "--key", key, input=text).stdout.strip()
    assert store.decrypt_string(theirs) == text
    assert store.decrypt_string(theirs, key=key) == text


def test_files_cross_between_module_and_tool(store_path, store, tmp_path) -> None:
    first = store.create_key()
    second = store.create_key()
    data = bytes(range(256)) * 700 + b"tail"
    plain = tmp_path / "data.bin"
    plain.write_bytes(data)

    store.encrypt_file(second, plain, tmp_path / "mine.enc")
    assert store.is_encrypted(tmp_path / "mine.enc") and not vtkeymgmt.is_encrypted(plain)
    done = tool(store_path, "decrypt-file", "--key", second, str(tmp_path / "mine.enc"), str(tmp_path / "a.out"))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a.out").read_bytes() == data

    done = tool(store_path, "encrypt-file", "--key", first, str(plain), str(tmp_path / "theirs.enc"))
    assert done.returncode == 0, done.stderr
    store.decrypt_file(str(tmp_path / "theirs.enc"), os.fsencode(tmp_path / "b.out"))
    assert (tmp_path / "b.out").read_bytes() == data
    store.decrypt_file(tmp_path / "theirs.enc", tmp_path / "c.out", key=first)
    assert (tmp_path / "c.out").read_bytes() == data


def test_failures_raise_their_classes(store_path, store, tmp_path) -> None:
    key = store.create_key()
    with pytest.raises(vtkeymgmt.NotFound) as raised:
        vtkeymgmt.KeyStore(tmp_path / "none.store", tmp_path / "master.key")
    assert raised.value.code == 3 and "none.store" in str(raised.value)

    other = tmp_path / "other.key"
    other.write_bytes(os.urandom(64))
    with pytest.raises(vtkeymgmt.WrongKeyFile) as raised:
        vtkeymgmt.KeyStore(store_path, other)
    assert raised.value.code == 4

    encrypted = store.encrypt_string(key, "never in a message")
    damaged = encrypted[:-4] + ("0000" if encrypted[-4:] != "0000" else "1111")
    with pytest.raises(vtkeymgmt.Corrupt) as raised:
        store.decrypt_string(damaged)
    assert "never in a message" not in str(raised.value)

    plain = tmp_path / "p.txt"
    plain.write_text("content")
    store.encrypt_file(key, plain, tmp_path / "p.enc")
    raw = bytearray((tmp_path / "p.enc").read_bytes())
    raw[len(raw) // 2] ^= 1
    (tmp_path / "p.enc").write_bytes(bytes(raw))
    (tmp_path / "p.out").write_text("kept")
    with pytest.raises(vtkeymgmt.Corrupt):
        store.decrypt_file(tmp_path / "p.enc", tmp_path / "p.out")
    assert (tmp_path / "p.out").read_text() == "kept"

    with pytest.raises(vtkeymgmt.NotFound):
        store.encrypt_string("{00000000-1111-2222-3333-444444444444}", "x")


@pytest.mark.parametrize(
    "call",
    [
        lambda s, d: s.has_key("not a key"),
        lambda s, d: s.has_key("{00000000-0000-0000-0000-00000000000}"),
        lambda s, d: s.delete_key(""),
        lambda s, d: s.create_key("{}"),
        lambda s, d: s.encrypt_string(s.keys()[0], "nul \0 inside"),
        lambda s, d: s.encrypt_string(s.keys()[0], "lone \ud800 surrogate"),
        lambda s, d: s.decrypt_string("00000002\0"),
        lambda s, d: s.encrypt_file(s.keys()[0], d / "p.txt", d / "p.txt"),
        lambda s, d: s.encrypt_file(s.keys()[0], d / "p.txt", d / "keys.store"),
        lambda s, d: s.encrypt_file(s.keys()[0], d / "p.txt", b"bad \xff utf-8"),
        lambda s, d: s.decrypt_file(d / "p.txt", "a\0b"),
        lambda s, d: s.encrypt_file(s.keys()[0], 42, d / "x"),
        lambda s, d: vtkeymgmt.is_encrypted(d),
    ],
)
def test_bad_arguments_raise_invalid_argument(store, tmp_path, call) -> None:
    store.create_key()
    (tmp_path / "p.txt").write_text("content")
    with pytest.raises(vtkeymgmt.InvalidArgument) as raised:
        call(store, tmp_path)
    assert raised.value.code == 2
    assert isinstance(raised.value, ValueError)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keys.store", "master.key", "p.txt"]


def test_a_lock_held_by_another_process_is_busy(store_path, store) -> None:
    key = store.create_key()
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import fcntl, os, struct, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n",
            str(store_path),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "locked"
        before = store_path.read_bytes()
        with pytest.raises(vtkeymgmt.Busy) as raised:
            store.create_key()
        assert raised.value.code == 5
        with pytest.raises(vtkeymgmt.Busy):
            store.delete_key(key)
        assert store_path.read_bytes() == before
        assert store.keys() == [key]
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    store.create_key()
    assert len(store.keys()) == 2


def test_closed_store_and_context_manager(store_path) -> None:
    with vtkeymgmt.KeyStore(store_path, store_path.parent / "master.key") as s:
        s.create_key()
    with pytest.raises(vtkeymgmt.InvalidArgument):
        s.keys()
    s.close()


def test_create_makes_a_store_the_tool_opens(tmp_path) -> None:
    key_file = tmp_path / "master.key"
    key_file.write_bytes(os.urandom(64))
    store = tmp_path / "new.store"
    with pytest.raises(vtkeymgmt.NotFound):
        vtkeymgmt.KeyStore(store, key_file)
    with vtkeymgmt.KeyStore(store, key_file, create=True) as s:
        key = s.create_key()
    done = tool(store, "list")
    assert done.returncode == 0 and key in done.stdout


def test_one_store_shared_between_threads(store) -> None:
    key = store.create_key()
    texts = [f"text {i}" for i in range(8)]
    results = {}

    def work(text: str) -> None:
        results[text] = store.decrypt_string(store.encrypt_string(key, text))

    threads = [threading.Thread(target=work, args=(t,)) for t in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {t: t for t in texts}


def test_library_named_by_the_environment_is_required(tmp_path) -> None:
    env = dict(os.environ, VTKEYMGMT_LIBRARY=str(tmp_path / "missing.so"))
    done = subprocess.run([sys.executable, "-c", "import vtkeymgmt"], env=env, capture_output=True, text=True)
    assert done.returncode != 0 and "missing.so" in done.stderr
