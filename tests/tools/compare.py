"""compare.py TORRENT JSON: prints "same" when qfdl-metainfo's JSON output
says what libtorrent reads from TORRENT, else each difference."""
import json
import sys

import libtorrent as lt


def main():
    info = lt.torrent_info(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        ours = json.load(f)
    storage = info.files()
    top = info.name() + "/"
    theirs_files = []
    for i in range(storage.num_files()):
        path = storage.file_path(i)
        theirs_files.append([path[len(top):] if ours["is_batch"] else path, storage.file_size(i)])
    expected = {
        "infohash": str(info.info_hashes().v1),
        "total_bytes": info.total_size(),
        "pieces": info.num_pieces(),
        "piece_length": info.piece_length(),
        "name": info.name(),
        "files": theirs_files,
        "url_list": [seed["url"] for seed in info.web_seeds()],
    }
    actual = dict(ours, files=[[f["path"], f["size"]] for f in ours["files"]])
    differences = [f"{key}: ours {actual[key]!r}, libtorrent {value!r}"
                   for key, value in expected.items() if actual[key] != value]
    print("\n".join(differences) if differences else "same")


main()
