"""Makes a v1 .torrent with libtorrent: make_torrent.py SOURCE PIECE_SIZE OUT [--zero-data].

--zero-data: the source is known to hold only zero bytes (a sparse file), so
the piece digests are computed from zeros instead of reading the file.
"""
import hashlib
import os
import sys

import libtorrent as lt


def main():
    source, piece_size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    storage = lt.file_storage()
    lt.add_files(storage, source)
    torrent = lt.create_torrent(storage, piece_size, flags=lt.create_torrent.v1_only)
    torrent.add_tracker("http://127.0.0.1:6969/announce")
    if "--zero-data" in sys.argv[4:]:
        digests = {}
        for index in range(torrent.num_pieces()):
            size = torrent.piece_size(index)
            if size not in digests:
                digests[size] = hashlib.sha1(bytes(size)).digest()
            torrent.set_hash(index, digests[size])
    else:
        lt.set_piece_hashes(torrent, os.path.dirname(os.path.abspath(source)))
    with open(out, "wb") as f:
        f.write(lt.bencode(torrent.generate()))


main()
