#!/usr/bin/env python3
"""Writes an xwd dump of a window or of the whole screen (`xwd -root`) of a
24-bit X server, such as Xvfb's, as an RGB PNG.

    scripts/xwd-to-png.py DUMP.xwd PICTURE.png
    xwd -root -silent | scripts/xwd-to-png.py - PICTURE.png

A dump named `-` is read from standard input.

A window dump holds a pixel in 32 bits, as the server does. A whole-screen
dump holds it in 32 bits too, or, when a window of another visual is on the
screen (the desktop window's), in three bytes, packed, in lines as long as
for four. The desktop window has a DirectColor visual (SDL's choice): each
pixel's red, green and blue fields index the window's colour map, which xwd
stores beside the pixels. A TrueColor pixel holds its values itself. Only the
standard library is used.
"""
import struct
import sys
import zlib

TRUE_COLOR, DIRECT_COLOR = 4, 5


def read_dump(path):
    """The dump's bytes: the file's, or standard input's for `-`."""
    if path == "-":
        return sys.stdin.buffer.read()
    with open(path, "rb") as file:
        return file.read()


def read_xwd(path):
    data = read_dump(path)
    name = "the standard input" if path == "-" else path
    if len(data) < 100:
        sys.exit("xwd-to-png: %s is no xwd file" % name)
    # The header and the colour map are big-endian; the pixels are in the
    # image's own byte order.
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order = fields[0], fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line, visual_class = fields[11], fields[12], fields[13]
    masks, colour_count = fields[14:17], fields[19]
    if bits_per_pixel not in (24, 32) or visual_class not in (TRUE_COLOR, DIRECT_COLOR):
        sys.exit("xwd-to-png: %d bits a pixel of visual class %d; only TrueColor and DirectColor pixels of 24 or "
                 "32 bits are read" % (bits_per_pixel, visual_class))
    pixel_size = bits_per_pixel // 8
    if bytes_per_line < pixel_size * width:
        sys.exit("xwd-to-png: lines of %d bytes cannot hold %d pixels of %d bits" %
                 (bytes_per_line, width, bits_per_pixel))
    colours = [struct.unpack_from(">IHHHBB", data, header_size + 12 * i) for i in range(colour_count)]
    pixels = data[header_size + 12 * colour_count:]
    if len(pixels) < bytes_per_line * height:
        sys.exit("xwd-to-png: %s ends inside its pixels" % name)
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    mapped = visual_class == DIRECT_COLOR and colour_count > 0
    endian = "little" if byte_order == 0 else "big"
    words = ("<%dI" if byte_order == 0 else ">%dI") % width
    rows = []
    for y in range(height):
        start = y * bytes_per_line
        if pixel_size == 4:
            values = struct.unpack_from(words, pixels, start)
        else:
            line = pixels[start:start + 3 * width]
            values = [int.from_bytes(line[i:i + 3], endian) for i in range(0, len(line), 3)]
        row = bytearray(3 * width)
        for x, value in enumerate(values):
            for channel in range(3):
                level = (value & masks[channel]) >> shifts[channel]
                if mapped:
                    level = colours[min(level, colour_count - 1)][1 + channel] >> 8
                row[3 * x + channel] = level
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    # Each row filtered by the one above it ("Up"): the window's flat areas
    # then compress to almost nothing.
    filtered = bytearray()
    previous = bytes(3 * width)
    for row in rows:
        filtered.append(2)
        filtered += bytes((a - b) & 0xFF for a, b in zip(row, previous))
        previous = row
    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n")
        png.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        png.write(chunk(b"IDAT", zlib.compress(bytes(filtered), 9)))
        png.write(chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: xwd-to-png.py DUMP.xwd|- PICTURE.png")
    width, height, rows = read_xwd(sys.argv[1])
    write_png(sys.argv[2], width, height, rows)


if __name__ == "__main__":
    main()
