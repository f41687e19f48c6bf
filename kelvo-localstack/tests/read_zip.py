"""Reads a zip archive with Python's zipfile and prints what it found as JSON, for the archive tests.

Usage: read_zip.py ARCHIVE [STANDIN_DIR]

Prints {"entries": [...], "testzip": null or the first bad entry, "standin": "ok" or the fault}, each entry
with its name, flags, method, system and version it was made by, version needed, external attributes, date,
CRC (as stored and as recomputed from the content), sizes and the content in hex. With STANDIN_DIR, the
archive is also given to the LocalStack stand-in's own archive check (lambda_zip.check there).
"""

import json
import sys
import zipfile
import zlib


def main():
    path = sys.argv[1]
    result = {}
    with zipfile.ZipFile(path) as archive:
        result["testzip"] = archive.testzip()
        result["comment"] = archive.comment.decode("latin-1")
        entries = []
        for info in archive.infolist():
            content = archive.read(info)
            entries.append({
                "name": info.filename,
                "flag_bits": info.flag_bits,
                "compress_type": info.compress_type,
                "create_system": info.create_system,
                "create_version": info.create_version,
                "extract_version": info.extract_version,
                "external_attr": info.external_attr,
                "internal_attr": info.internal_attr,
                "date_time": list(info.date_time),
                "crc": info.CRC,
                "crc_of_content": zlib.crc32(content) & 0xFFFFFFFF,
                "file_size": info.file_size,
                "compress_size": info.compress_size,
                "extra": len(info.extra),
                "content_hex": content.hex(),
            })
        result["entries"] = entries
    if len(sys.argv) > 2:
        sys.path.insert(0, sys.argv[2])
        import lambda_zip
        with open(path, "rb") as f:
            data = f.read()
        try:
            lambda_zip.check(data)
            result["standin"] = "ok"
        except lambda_zip.ZipLayoutError as e:
            result["standin"] = str(e)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
