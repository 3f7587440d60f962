#!/usr/bin/env python3
"""A RomFS image reader of its own, written from the format alone.

usage: romfs_reader.py IMAGE OUTDIR

Parses the header and the four tables, walks the directory tree from the
root, resolves every directory and file again through its hash chain, checks
the bucket counts, sibling order and data placement, and extracts the tree
into OUTDIR. Exits 0 when the image is sound, 1 with a message otherwise.
"""
import os
import struct
import sys

NONE = 0xFFFFFFFF


class Bad(Exception):
    pass


def buckets(n):
    if n < 3:
        return 3
    if n < 19:
        return n | 1
    c = n
    while any(c % p == 0 for p in (2, 3, 5, 7, 11, 13, 17)):
        c += 1
    return c


def name_hash(parent, name):
    h = parent ^ 123456789
    for b in name:
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= b
    return h


def pad4(n):
    return (n + 3) & ~3


def main():
    image_path, out = sys.argv[1], sys.argv[2]
    with open(image_path, "rb") as f:
        img = f.read()
    if len(img) < 0x50:
        raise Bad("image shorter than its header")
    hdr = struct.unpack_from("<10Q", img, 0)
    if hdr[0] != 0x50:
        raise Bad("header size %#x" % hdr[0])
    dh_off, dh_size, dt_off, dt_size, fh_off, fh_size, ft_off, ft_size, data_off = hdr[1:]
    for off, size in ((dh_off, dh_size), (dt_off, dt_size), (fh_off, fh_size), (ft_off, ft_size)):
        if off + size > len(img):
            raise Bad("table past the end")
    dirhash = struct.unpack_from("<%dI" % (dh_size // 4), img, dh_off)
    filehash = struct.unpack_from("<%dI" % (fh_size // 4), img, fh_off)
    dt = img[dt_off:dt_off + dt_size]
    ft = img[ft_off:ft_off + ft_size]

    def dir_entry(o):
        if o + 24 > len(dt):
            raise Bad("directory entry %#x outside its table" % o)
        parent, sib, child, first_file, nxt, nlen = struct.unpack_from("<6I", dt, o)
        name = dt[o + 24:o + 24 + nlen]
        if len(name) != nlen or any(dt[o + 24 + nlen:o + 24 + pad4(nlen)]):
            raise Bad("directory entry %#x: bad name or padding" % o)
        return parent, sib, child, first_file, nxt, name

    def file_entry(o):
        if o + 32 > len(ft):
            raise Bad("file entry %#x outside its table" % o)
        parent, sib, doff, dsize, nxt, nlen = struct.unpack_from("<IIQQII", ft, o)
        name = ft[o + 32:o + 32 + nlen]
        if len(name) != nlen or any(ft[o + 32 + nlen:o + 32 + pad4(nlen)]):
            raise Bad("file entry %#x: bad name or padding" % o)
        return parent, sib, doff, dsize, nxt, name

    # Every entry in table order, to know the counts and that the walk sees all.
    def all_offsets(table, base, name_at):
        offs, o = [], 0
        while o < len(table):
            nlen = struct.unpack_from("<I", table, o + name_at)[0]
            offs.append(o)
            o += base + pad4(nlen)
        if o != len(table):
            raise Bad("entry table does not end on an entry")
        return offs

    dir_offs = all_offsets(dt, 24, 20)
    file_offs = all_offsets(ft, 32, 28)
    if len(dirhash) != buckets(len(dir_offs)) or len(filehash) != buckets(len(file_offs)):
        raise Bad("bucket counts %d/%d for %d directories and %d files"
                  % (len(dirhash), len(filehash), len(dir_offs), len(file_offs)))

    def resolve(heads, entry, parent, name):
        o = heads[name_hash(parent, name) % len(heads)]
        seen = 0
        while o != NONE:
            e = entry(o)
            if e[0] == parent and e[5] == name:
                return o
            o = e[4]
            seen += 1
            if seen > 1 << 24:
                raise Bad("hash chain loops")
        return None

    seen_dirs, seen_files = set(), set()
    data_ends = []

    def walk(o, path):
        if o in seen_dirs:
            raise Bad("directory %#x reached twice" % o)
        seen_dirs.add(o)
        parent, _, child, first_file, _, name = dir_entry(o)
        if resolve(dirhash, dir_entry, parent, name) != o:
            raise Bad("directory %r not found through its hash chain" % path)
        os.makedirs(path, exist_ok=True)
        prev, f = None, first_file
        while f != NONE:
            if f in seen_files:
                raise Bad("file %#x reached twice" % f)
            seen_files.add(f)
            fparent, fsib, doff, dsize, _, fname = file_entry(f)
            if fparent != o:
                raise Bad("file %r has parent %#x, not %#x" % (fname, fparent, o))
            if prev is not None and not prev < fname:
                raise Bad("files %r and %r out of byte order" % (prev, fname))
            if resolve(filehash, file_entry, o, fname) != f:
                raise Bad("file %r not found through its hash chain" % fname)
            if doff % 16:
                raise Bad("file %r data not 16-byte aligned" % fname)
            start = data_off + doff
            if start + dsize > len(img):
                raise Bad("file %r data past the end" % fname)
            data_ends.append((start, start + dsize))
            with open(os.path.join(path, os.fsdecode(fname)), "wb") as w:
                w.write(img[start:start + dsize])
            prev, f = fname, fsib
        prev, c = None, child
        while c != NONE:
            cparent, csib, _, _, _, cname = dir_entry(c)
            if cparent != o:
                raise Bad("directory %r has parent %#x, not %#x" % (cname, cparent, o))
            if prev is not None and not prev < cname:
                raise Bad("directories %r and %r out of byte order" % (prev, cname))
            walk(c, os.path.join(path, os.fsdecode(cname)))
            prev, c = cname, csib

    root = dir_entry(0)
    if root[0] != 0 or root[5] != b"" or root[1] != NONE:
        raise Bad("root entry is not a root")
    walk(0, out)
    if seen_dirs != set(dir_offs) or seen_files != set(file_offs):
        raise Bad("%d of %d directories and %d of %d files reachable"
                  % (len(seen_dirs), len(dir_offs), len(seen_files), len(file_offs)))
    data_ends.sort()
    for (a0, a1), (b0, _) in zip(data_ends, data_ends[1:]):
        if b0 < a1:
            raise Bad("file data overlaps at %#x" % b0)
    print("ok: %d directories, %d files" % (len(dir_offs), len(file_offs)))


if __name__ == "__main__":
    try:
        main()
    except (Bad, struct.error) as e:
        print("romfs_reader: %s" % e, file=sys.stderr)
        sys.exit(1)
