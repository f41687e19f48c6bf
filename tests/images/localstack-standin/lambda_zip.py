"""Checks an uploaded Lambda code archive against the layout the library promises to write.

The layout: one entry per regular file, named by its path relative to the source directory ("/" between
components, no leading "/", no "." or ".." parts, no directory entries), sorted by the bytes of the names,
each Deflate-compressed (method 8, normal option), made on Unix with external attributes 0o100755 << 16,
dated 1980-01-01 00:00:00, without encryption, comments, extra fields or ZIP64. Names that are not ASCII
carry the UTF-8 flag.

Python's zipfile reads the archive (central directory, CRCs, decompression); the local headers are compared
with the central directory by hand, since zipfile only checks their names.
"""

import io
import struct
import zipfile

UNIX = 3
MODE = 0o100755
EXTERNAL_ATTR = MODE << 16
DATE_TIME = (1980, 1, 1, 0, 0, 0)
DOS_DATE = 0x0021
DOS_TIME = 0x0000
DEFLATE_VERSION = 20  # the version needed to extract a Deflate entry without ZIP64

FLAG_ENCRYPTED = 0x0001
FLAG_OPTION_MASK = 0x0006  # Deflate option bits: 00 normal (levels 4 to 7)
FLAG_DATA_DESCRIPTOR = 0x0008
FLAG_STRONG_ENCRYPTION = 0x0040
FLAG_UTF8 = 0x0800
FLAG_MASKED_HEADER = 0x2000
ALLOWED_FLAGS = FLAG_DATA_DESCRIPTOR | FLAG_UTF8

_LOCAL = struct.Struct("<4sHHHHHIIIHH")
_EOCD = b"PK\x05\x06"
_ZIP64_LOCATOR = b"PK\x06\x07"


class ZipLayoutError(Exception):
    pass


def _name_problem(name):
    if not name:
        return "has an empty name"
    if name.startswith("/"):
        return "has a leading '/'"
    if "\\" in name:
        return "uses '\\' in its name (components are joined with '/')"
    if name.endswith("/"):
        return "is a directory entry (directories get no entries of their own)"
    for part in name.split("/"):
        if part in ("", ".", ".."):
            return f"has a '{part}' component" if part else "has an empty component ('//')"
    return None


def check(data):
    """Returns a list of (name, size) of the archive's entries; raises ZipLayoutError on the first fault."""
    if len(data) < 22 or data[-22:-18] != _EOCD:
        raise ZipLayoutError("the archive does not end with an end-of-central-directory record without a "
                             "comment (an archive comment or trailing bytes are not expected)")
    if len(data) >= 42 and data[-42:-38] == _ZIP64_LOCATOR:
        raise ZipLayoutError("the archive has a ZIP64 end-of-central-directory locator (ZIP64 is off)")
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile as e:
        raise ZipLayoutError(f"not a readable zip archive: {e}") from None
    with archive:
        if archive.comment:
            raise ZipLayoutError("the archive has a comment")
        infos = archive.infolist()
        if not infos:
            raise ZipLayoutError("the archive has no entries")
        seen = set()
        names = []
        for info in infos:
            name = info.filename
            label = f"entry '{name}'"
            problem = _name_problem(name)
            if problem:
                raise ZipLayoutError(f"{label} {problem}")
            if name in seen:
                raise ZipLayoutError(f"{label} appears twice")
            seen.add(name)
            names.append(name)
            if not (info.flag_bits & FLAG_UTF8) and not name.isascii():
                raise ZipLayoutError(f"{label} has a name that is not ASCII without the UTF-8 flag (bit 11)")
            if info.flag_bits & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION | FLAG_MASKED_HEADER):
                raise ZipLayoutError(f"{label} is encrypted (flags 0x{info.flag_bits:04x})")
            if info.compress_type != zipfile.ZIP_DEFLATED:
                raise ZipLayoutError(f"{label} uses compression method {info.compress_type}, not 8 (Deflate)")
            if info.flag_bits & FLAG_OPTION_MASK:
                raise ZipLayoutError(f"{label} has Deflate option bits {(info.flag_bits >> 1) & 3} in its flags "
                                     f"0x{info.flag_bits:04x}; level 6 is the normal option, 0")
            if info.flag_bits & ~(ALLOWED_FLAGS | FLAG_OPTION_MASK):
                raise ZipLayoutError(f"{label} has unexpected general purpose flags 0x{info.flag_bits:04x}")
            if info.date_time != DATE_TIME:
                raise ZipLayoutError(f"{label} is dated {info.date_time}, not 1980-01-01 00:00:00")
            if info.create_system != UNIX:
                raise ZipLayoutError(f"{label} says it was made on system {info.create_system}, not 3 (Unix), "
                                     "so its Unix mode would not be honoured")
            if info.external_attr != EXTERNAL_ATTR:
                raise ZipLayoutError(f"{label} has external attributes 0x{info.external_attr:08x} (mode "
                                     f"0o{info.external_attr >> 16:o}), not 0x{EXTERNAL_ATTR:08x} (0o100755 << 16)")
            if info.extract_version != DEFLATE_VERSION:
                raise ZipLayoutError(f"{label} needs version {info.extract_version} to extract, not "
                                     f"{DEFLATE_VERSION} (Deflate without ZIP64)")
            if info.extra:
                raise ZipLayoutError(f"{label} has an extra field of {len(info.extra)} bytes in the central "
                                     "directory (no extra fields, no ZIP64)")
            if info.comment:
                raise ZipLayoutError(f"{label} has a comment")
            _check_local_header(data, info, label)
            try:
                archive.read(info)
            except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError) as e:
                raise ZipLayoutError(f"{label} cannot be read back: {e}") from None
            except Exception as e:  # zlib.error and the like
                raise ZipLayoutError(f"{label} cannot be read back: {type(e).__name__}: {e}") from None
        ordered = sorted(names, key=lambda n: n.encode("utf-8"))
        if names != ordered:
            for i, (got, want) in enumerate(zip(names, ordered)):
                if got != want:
                    raise ZipLayoutError(f"entries are not sorted by the bytes of their names: entry {i} is "
                                         f"'{got}', expected '{want}'")
        return [(info.filename, info.file_size) for info in infos]


def _check_local_header(data, info, label):
    offset = info.header_offset
    if offset + _LOCAL.size > len(data):
        raise ZipLayoutError(f"{label} has a local header offset {offset} outside the archive")
    (signature, version, flags, method, dos_time, dos_date, crc, compressed, size,
     name_length, extra_length) = _LOCAL.unpack_from(data, offset)
    if signature != b"PK\x03\x04":
        raise ZipLayoutError(f"{label} has no local file header at offset {offset}")
    if flags != info.flag_bits:
        raise ZipLayoutError(f"{label} has flags 0x{flags:04x} in its local header but 0x{info.flag_bits:04x} "
                             "in the central directory")
    if method != info.compress_type:
        raise ZipLayoutError(f"{label} has method {method} in its local header but {info.compress_type} in the "
                             "central directory")
    if (dos_date, dos_time) != (DOS_DATE, DOS_TIME):
        raise ZipLayoutError(f"{label} has DOS date 0x{dos_date:04x} time 0x{dos_time:04x} in its local header, "
                             f"not 0x{DOS_DATE:04x} 0x{DOS_TIME:04x}")
    if version != DEFLATE_VERSION:
        raise ZipLayoutError(f"{label} needs version {version} in its local header, not {DEFLATE_VERSION}")
    if not flags & FLAG_DATA_DESCRIPTOR and (crc, compressed, size) != (info.CRC, info.compress_size,
                                                                         info.file_size):
        raise ZipLayoutError(f"{label} has CRC/sizes in its local header that differ from the central directory")
    name_bytes = data[offset + _LOCAL.size: offset + _LOCAL.size + name_length]
    central_name = info.orig_filename.encode("utf-8" if info.flag_bits & FLAG_UTF8 else "cp437")
    if name_bytes != central_name:
        raise ZipLayoutError(f"{label} has the name {name_bytes!r} in its local header")
    if extra_length:
        raise ZipLayoutError(f"{label} has an extra field of {extra_length} bytes in its local header (no extra "
                             "fields, no ZIP64)")
