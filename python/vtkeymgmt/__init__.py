"""AES-256 keys in an encrypted key store, and encryption with them.

A pure-Python binding (ctypes) of the C interface of libVTKeyMgmt
(``KeyManagement/vtkeymgmt.h``)::

    import vtkeymgmt

    with vtkeymgmt.KeyStore("keys.store", "master.key", create=True) as store:
        key = store.create_key()
        text = store.encrypt_string(key, "a secret")
        assert store.decrypt_string(text) == "a secret"

The library is found through the environment variable ``VTKEYMGMT_LIBRARY``
(a path), else next to this module (the package folder, or the ``lib`` folder
of the prefix the module was installed into), else on the system's library
path.

Failures raise :class:`Error` or one of its subclasses, by class of failure;
each carries the library's result ``code`` (the exit status the ``keymgmt``
tool gives for the same class) and its text. Keys, stores and files made here
and by ``keymgmt`` are the same: either reads what the other wrote.

Threads: a :class:`KeyStore` serialises its calls, so it may be shared between
threads. The library wipes every buffer it hands out; the Python strings made
from decrypted plaintext are ordinary objects that Python cannot wipe.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import datetime
import os
import threading
from dataclasses import dataclass
from typing import Callable, List, Optional, Type, Union

__all__ = [
    "KeyStore",
    "StoreInfo",
    "is_encrypted",
    "Error",
    "InvalidArgument",
    "NotFound",
    "WrongKeyFile",
    "Busy",
    "Corrupt",
    "KeyExists",
    "OtherError",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

OK = 0
INVALID_ARGUMENT = 2
NOT_FOUND = 3
WRONG_KEY_FILE = 4
BUSY = 5
CORRUPT = 6
OTHER = 7
KEY_EXISTS = 8

_CREATE = 1
_ID_SIZE = 39


class Error(Exception):
    """A failed call of the library: ``code`` is its result code, ``message``
    its description (never key bytes or plaintext)."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return self.message


class InvalidArgument(Error, ValueError):
    """A bad argument: malformed key id, invalid text, a directory as file,
    an output that is the input, the store or its key file, a closed store."""


class NotFound(Error):
    """No such key, store, key file or input file (or a store without keys)."""


class WrongKeyFile(Error):
    """The key file does not open the key store."""


class Busy(Error):
    """Another process holds the file locked or changed it meanwhile;
    nothing was changed, and the call may be repeated."""


class Corrupt(Error):
    """Damaged or foreign input: not a key store, not ciphertext, a failed
    authentication, or no key of the store opens it."""


class KeyExists(Error):
    """``create_key(id)`` for an id the store holds already."""


class OtherError(Error):
    """Any other failure (an I/O error, out of memory, ...)."""


_ERRORS = {
    INVALID_ARGUMENT: InvalidArgument,
    NOT_FOUND: NotFound,
    WRONG_KEY_FILE: WrongKeyFile,
    BUSY: Busy,
    CORRUPT: Corrupt,
    KEY_EXISTS: KeyExists,
}


def _error_class(code: int) -> Type[Error]:
    return _ERRORS.get(code, OtherError)


# ---------------------------------------------------------------------------
# The library.


class _Info(ctypes.Structure):
    _fields_ = [
        ("key_count", ctypes.c_uint64),
        ("has_timestamp", ctypes.c_int),
        ("timestamp_seconds", ctypes.c_int64),
        ("timestamp", ctypes.c_char * 32),
        ("tag", ctypes.c_char * 96),
    ]


def _candidates() -> List[str]:
    names = ["libVTKeyMgmt.so.0", "libVTKeyMgmt.so"]
    here = os.path.dirname(os.path.abspath(__file__))
    # <prefix>/lib/python3/dist-packages/vtkeymgmt -> <prefix>/lib
    prefix_lib = os.path.normpath(os.path.join(here, "..", "..", ".."))
    found = [os.path.join(folder, name) for folder in (here, prefix_lib) for name in names]
    return [path for path in found if os.path.isfile(path)]


def _load() -> ctypes.CDLL:
    explicit = os.environ.get("VTKEYMGMT_LIBRARY")
    if explicit:
        return ctypes.CDLL(explicit)
    beside = _candidates()
    if beside:
        return ctypes.CDLL(beside[0])
    name = ctypes.util.find_library("VTKeyMgmt") or "libVTKeyMgmt.so.0"
    return ctypes.CDLL(name)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    p, s, u, i = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_int
    pp, pi = ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int)
    table = {
        "vtkm_store_open": [s, s, u, pp],
        "vtkm_create_key": [p, ctypes.c_char_p],
        "vtkm_create_key_with_id": [p, s],
        "vtkm_delete_key": [p, s],
        "vtkm_has_key": [p, s, pi],
        "vtkm_list_keys": [p, pp, ctypes.POINTER(ctypes.c_size_t)],
        "vtkm_store_info": [p, ctypes.POINTER(_Info)],
        "vtkm_encrypt_string": [p, s, s, pp],
        "vtkm_decrypt_string": [p, s, s, pp],
        "vtkm_encrypt_file": [p, s, s, s],
        "vtkm_decrypt_file": [p, s, s, s],
        "vtkm_is_encrypted": [s, pi],
    }
    for name, arguments in table.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = i
    lib.vtkm_store_close.argtypes = [p]
    lib.vtkm_store_close.restype = None
    lib.vtkm_free.argtypes = [p]
    lib.vtkm_free.restype = None
    lib.vtkm_last_error.argtypes = []
    lib.vtkm_last_error.restype = s
    return lib


_lib = _declare(_load())


def _check(code: int) -> None:
    if code != OK:
        text = _lib.vtkm_last_error() or b""
        raise _error_class(code)(code, text.decode("utf-8", "replace"))


def _invalid(message: str) -> InvalidArgument:
    return InvalidArgument(INVALID_ARGUMENT, message)


def _text(value: str, what: str) -> bytes:
    """`value` as UTF-8 for the library: a str without NUL characters and
    without lone surrogates (which UTF-8 cannot carry)."""
    if not isinstance(value, str):
        raise _invalid(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise _invalid(f"{what} holds a NUL character")
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError:
        raise _invalid(f"{what} is not valid Unicode text (a lone surrogate)") from None


def _path(value: PathLike, what: str) -> bytes:
    """A path's bytes: str paths as the file system encodes them, bytes as
    they are. The library accepts UTF-8 only."""
    try:
        raw = os.fsencode(value)
    except TypeError:
        raise _invalid(f"{what} must be a str, bytes or os.PathLike") from None
    if b"\0" in raw:
        raise _invalid(f"{what} holds a NUL character")
    return raw


def _taken(pointer: ctypes.c_void_p) -> bytes:
    """The NUL-terminated text of a library buffer, which is then wiped and
    released."""
    try:
        return ctypes.string_at(pointer.value) if pointer.value else b""
    finally:
        _lib.vtkm_free(pointer)


def _canonical_id(key: str) -> str:
    bare = key[1:-1] if key.startswith("{") and key.endswith("}") else key
    return "{" + bare.upper() + "}"


# ---------------------------------------------------------------------------
# The key store.


@dataclass(frozen=True)
class StoreInfo:
    """What :meth:`KeyStore.info` reports."""

    key_count: int
    #: The store's timestamp (UTC), or None when it has none.
    timestamp: Optional[datetime.datetime]
    #: The header tag at the start of the store file.
    tag: str


def is_encrypted(path: PathLike) -> bool:
    """True when the file at `path` begins as an encrypted form (whole-file
    or stream form). Needs no store. Raises NotFound for a missing file."""
    answer = ctypes.c_int(0)
    _check(_lib.vtkm_is_encrypted(_path(path, "the path"), ctypes.byref(answer)))
    return answer.value == 1


class KeyStore:
    """An open key store: the file at `store_path` under the master key of
    the key file at `key_file`.

    With ``create=True`` a missing store is created empty (the key file must
    exist); otherwise it must exist (:class:`NotFound`). Use it as a context
    manager, or call :meth:`close`. Each call first reloads the store when
    another process replaced it, so keys made elsewhere (by ``keymgmt`` too)
    are seen.
    """

    def __init__(self, store_path: PathLike, key_file: PathLike, create: bool = False) -> None:
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        handle = ctypes.c_void_p()
        _check(
            _lib.vtkm_store_open(
                _path(store_path, "the key-store path"),
                _path(key_file, "the key-file path"),
                _CREATE if create else 0,
                ctypes.byref(handle),
            )
        )
        self._handle = handle.value

    # -- life time -------------------------------------------------------

    def close(self) -> None:
        """Releases the store and its key material. Closing twice is fine."""
        with self._lock:
            if self._handle is not None:
                _lib.vtkm_store_close(self._handle)
                self._handle = None

    def __enter__(self) -> "KeyStore":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def _call(self, function: Callable[..., int], *arguments: object) -> None:
        with self._lock:
            if self._handle is None:
                raise _invalid("the key store is closed")
            _check(function(self._handle, *arguments))

    # -- keys --------------------------------------------------------------

    def create_key(self, id: Optional[str] = None) -> str:
        """Creates a key, saves the store and returns the key's id
        (``{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}``): a fresh random id, or
        `id`, which must not exist yet (:class:`KeyExists`)."""
        if id is not None:
            self._call(_lib.vtkm_create_key_with_id, _text(id, "the key id"))
            return _canonical_id(id)
        out = ctypes.create_string_buffer(_ID_SIZE)
        self._call(_lib.vtkm_create_key, out)
        return out.value.decode("ascii")

    def delete_key(self, id: str) -> None:
        """Deletes key `id` and saves the store (NotFound when it has none)."""
        self._call(_lib.vtkm_delete_key, _text(id, "the key id"))

    def has_key(self, id: str) -> bool:
        """True when the store holds key `id`."""
        answer = ctypes.c_int(0)
        self._call(_lib.vtkm_has_key, _text(id, "the key id"), ctypes.byref(answer))
        return answer.value == 1

    def keys(self) -> List[str]:
        """The ids of the store's keys, in store order."""
        buffer = ctypes.c_void_p()
        count = ctypes.c_size_t(0)
        self._call(_lib.vtkm_list_keys, ctypes.byref(buffer), ctypes.byref(count))
        try:
            raw = ctypes.string_at(buffer.value, count.value * _ID_SIZE) if buffer.value else b""
        finally:
            _lib.vtkm_free(buffer)
        return [raw[i * _ID_SIZE : i * _ID_SIZE + _ID_SIZE - 1].decode("ascii") for i in range(count.value)]

    def info(self) -> StoreInfo:
        """The key count, the timestamp and the header tag."""
        info = _Info()
        self._call(_lib.vtkm_store_info, ctypes.byref(info))
        timestamp = None
        if info.has_timestamp:
            timestamp = datetime.datetime.fromtimestamp(info.timestamp_seconds, tz=datetime.timezone.utc)
        return StoreInfo(int(info.key_count), timestamp, info.tag.decode("utf-8", "replace"))

    # -- data --------------------------------------------------------------

    def encrypt_string(self, id: str, text: str) -> str:
        """The hex text of `text` encrypted with key `id` (what
        ``keymgmt encrypt-string`` makes)."""
        out = ctypes.c_void_p()
        self._call(_lib.vtkm_encrypt_string, _text(id, "the key id"), _text(text, "the text"), ctypes.byref(out))
        return _taken(out).decode("ascii")

    def decrypt_string(self, text: str, key: Optional[str] = None) -> str:
        """The plaintext of a hex text, decrypted with key `key`, or with
        whichever key of the store opens it when `key` is None."""
        out = ctypes.c_void_p()
        key_bytes = None if key is None else _text(key, "the key id")
        self._call(_lib.vtkm_decrypt_string, key_bytes, _text(text, "the encrypted text"), ctypes.byref(out))
        return _taken(out).decode("utf-8")

    def encrypt_file(self, id: str, src: PathLike, dst: PathLike) -> None:
        """Encrypts the file `src` into `dst` (the whole-file form) with key
        `id`. `dst` is replaced only when the encryption succeeded."""
        self._call(_lib.vtkm_encrypt_file, _text(id, "the key id"), _path(src, "src"), _path(dst, "dst"))

    def decrypt_file(self, src: PathLike, dst: PathLike, key: Optional[str] = None) -> None:
        """Decrypts `src` (whole-file or stream form) into `dst` with key
        `key`, or with whichever key opens it when `key` is None. `dst` is
        replaced only when the decryption succeeded."""
        key_bytes = None if key is None else _text(key, "the key id")
        self._call(_lib.vtkm_decrypt_file, key_bytes, _path(src, "src"), _path(dst, "dst"))

    def is_encrypted(self, path: PathLike) -> bool:
        """See the module function :func:`is_encrypted`."""
        return is_encrypted(path)
