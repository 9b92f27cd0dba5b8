#!/usr/bin/env python3
"""Makes Kestrix's image assets in Resources/Images.

- supportButtonImage.png and supportButtonHighlightImage.png: the support
  button, an arcade coin-slot plate, unlit and lit; unusedImage.png: the same
  plate with the coin slot lit as well (embedded, but no code uses it).
- OfflineAlert.svg.gz: the picture of the offline overlay, which the program
  embeds; OfflineAlert.svg beside it is the same picture uncompressed, kept for
  reading and diffing.

Run from anywhere: python3 scripts/make-images.py
Standard library only; every run writes the same bytes.
"""

import gzip
import io
import pathlib
import struct
import zlib

IMAGES = pathlib.Path(__file__).resolve().parent.parent / "Resources" / "Images"

# =============================================================================
# Pixel font, shared by the plate and the offline picture.
# Capitals are 6 cells high; "s" and "t" are small letters 5 cells high that
# stand on the capitals' baseline. A glyph lists its rows top to bottom.

GLYPHS = {
    "A": ".##./#..#/#..#/####/#..#/#..#",
    "B": "###./#..#/###./#..#/#..#/###.",
    "C": ".###/#.../#.../#.../#.../.###",
    "D": "###./#..#/#..#/#..#/#..#/###.",
    "E": "####/#.../###./#.../#.../####",
    "F": "####/#.../###./#.../#.../#...",
    "G": ".###/#.../#.../#.##/#..#/.###",
    "H": "#..#/#..#/####/#..#/#..#/#..#",
    "I": "#/#/#/#/#/#",
    "J": "...#/...#/...#/...#/#..#/.##.",
    "K": "#..#/#.#./##../#.#./#..#/#..#",
    "L": "#.../#.../#.../#.../#.../####",
    "M": "#...#/##.##/#.#.#/#...#/#...#/#...#",
    "N": "#..#/##.#/#.##/#..#/#..#/#..#",
    "O": ".##./#..#/#..#/#..#/#..#/.##.",
    "P": "###./#..#/#..#/###./#.../#...",
    "Q": ".##./#..#/#..#/#..#/#.#./.#.#",
    "R": "###./#..#/#..#/###./#.#./#..#",
    "S": ".###/#.../.##./...#/...#/###.",
    "T": "#####/..#../..#../..#../..#../..#..",
    "U": "#..#/#..#/#..#/#..#/#..#/.##.",
    "V": "#...#/#...#/#...#/.#.#./.#.#./..#..",
    "W": "#...#/#...#/#...#/#.#.#/##.##/#...#",
    "X": "#..#/#..#/.##./.##./#..#/#..#",
    "Y": "#...#/#...#/.#.#./..#../..#../..#..",
    "Z": "####/...#/..#./.#../#.../####",
    "0": ".##./#..#/#.##/##.#/#..#/.##.",
    "1": ".#./##./.#./.#./.#./###",
    "2": ".##./#..#/...#/..#./.#../####",
    "3": "###./...#/.##./...#/...#/###.",
    "4": "#..#/#..#/####/...#/...#/...#",
    "5": "####/#.../###./...#/...#/###.",
    "6": ".##./#.../###./#..#/#..#/.##.",
    "7": "####/...#/..#./.#../.#../.#..",
    "8": ".##./#..#/.##./#..#/#..#/.##.",
    "9": ".##./#..#/#..#/.###/...#/.##.",
    "s": ".##/#../.#./..#/##.",
    "t": ".#./###/.#./.#./.##",
    ":": "./#/./././#",
    "!": "#/#/#/#/./#",
    " ": "./././././.",
}

FONT_HEIGHT = 6
LETTER_GAP = 1


def cells_of(rows, left=0, top=0):
    """The filled cells of a drawing given as rows of '#' and '.'."""
    return {(left + x, top + y) for y, row in enumerate(rows) for x, c in enumerate(row) if c == "#"}


def text_cells(text, width=None):
    """Lays a line of text out on the font grid.

    Returns the cells of each visible glyph (a list of sets) and the line's
    width in cells. Given a width, the spare cells go into the gaps between
    words, so that several lines can share both margins.
    """
    glyphs = []
    for char in text:
        rows = GLYPHS[char].split("/")
        assert all(len(r) == len(rows[0]) for r in rows), char
        glyphs.append(["." * len(rows[0])] * (FONT_HEIGHT - len(rows)) + rows)

    natural = sum(len(g[0]) for g in glyphs) + LETTER_GAP * (len(glyphs) - 1)
    spaces = [i for i, c in enumerate(text) if c == " "]
    extra = {}
    if width is not None:
        spare = width - natural
        assert spare >= 0 and (spare == 0 or spaces), (text, natural, width)
        for n, i in enumerate(spaces):
            extra[i] = spare // len(spaces) + (1 if n < spare % len(spaces) else 0)

    placed = []
    x = 0
    for i, rows in enumerate(glyphs):
        cells = cells_of(rows, left=x)
        if cells:
            placed.append(cells)
        x += len(rows[0]) + extra.get(i, 0) + LETTER_GAP
    return placed, x - LETTER_GAP


# =============================================================================
# PNG writer: 8-bit RGB without alpha, not interlaced.

# Ancillary, private and safe to copy: every decoder skips it.
PAD_CHUNK = b"kxPd"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_scanlines(rows, bpp=3):
    """Filters each scanline with the type whose output has the smallest sum
    of absolute values (as signed bytes), the usual choice for small files."""
    out = bytearray()
    prior = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        left = bytes(bpp) + row[:-bpp]
        upleft = bytes(bpp) + prior[:-bpp]
        candidates = [
            row,
            bytes((row[i] - left[i]) & 255 for i in range(n)),
            bytes((row[i] - prior[i]) & 255 for i in range(n)),
            bytes((row[i] - ((left[i] + prior[i]) >> 1)) & 255 for i in range(n)),
            bytes((row[i] - paeth(left[i], prior[i], upleft[i])) & 255 for i in range(n)),
        ]
        cost = [sum(b if b < 128 else 256 - b for b in c) for c in candidates]
        kind = cost.index(min(cost))
        out.append(kind)
        out += candidates[kind]
        prior = row
    return bytes(out)


def encode_png(pixels, size):
    """Encodes rows of (r, g, b) pixels into a PNG file of exactly size bytes.

    The resource table lists each image's byte size, so a file that comes out
    smaller is padded with a private ancillary chunk of zeros.
    """
    height, width = len(pixels), len(pixels[0])
    rows = [bytes(v for px in row for v in px) for row in pixels]
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    idat = zlib.compress(filter_scanlines(rows), 9)
    head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat)
    tail = png_chunk(b"IEND", b"")
    spare = size - len(head) - len(tail)
    if spare == 0:
        return head + tail
    if spare < 12:
        raise SystemExit(f"a PNG came out at {size - spare} bytes and cannot be padded to {size}")
    return head + png_chunk(PAD_CHUNK, bytes(spare - 12)) + tail


# =============================================================================
# The support button's plate, 200 x 200 pixels. The editor shows it at
# 100 x 100, so every detail is at least two pixels wide.

PLATE_SIZE = 200

GROUND = (0x2D, 0x2C, 0x2C)
RED = (0xEF, 0x00, 0x32)
SLOT = (0x1C, 0x1C, 0x1C)
UNLIT = (0x20, 0x20, 0x20)

SKULL = [
    "...#######...",
    ".###########.",
    "#############",
    "#############",
    "##...###...##",
    "#....###....#",
    "#....###....#",
    "##..##.##..##",
    ".#####.#####.",
    "..###...###..",
    "..#########..",
    "..#.#.#.#.#..",
    "...#######...",
]


def chamfered(x0, y0, x1, y1, chamfer):
    """The pixels of [x0, x1) x [y0, y1) with the corners cut off at 45 degrees."""
    cells = set()
    for y in range(y0, y1):
        inset = max(0, chamfer - min(y - y0, y1 - 1 - y))
        cells.update((x, y) for x in range(x0 + inset, x1 - inset))
    return cells


def scaled(cells, scale, left, top):
    """Grid cells drawn as scale x scale pixel blocks from (left, top)."""
    return {(left + x * scale + i, top + y * scale + j)
            for x, y in cells for i in range(scale) for j in range(scale)}


def box_blur(rows, radius):
    """Averages each row over a window of 2 * radius + 1 (zeros outside)."""
    width = 2 * radius + 1
    out = []
    for row in rows:
        n = len(row)
        acc = sum(row[: radius + 1])
        blurred = []
        for x in range(n):
            blurred.append(acc / width)
            if x + radius + 1 < n:
                acc += row[x + radius + 1]
            if x - radius >= 0:
                acc -= row[x - radius]
        out.append(blurred)
    return out


class Canvas:
    def __init__(self, size, colour):
        self.size = size
        self.px = [[colour] * size for _ in range(size)]

    def paint(self, cells, colour):
        for x, y in cells:
            self.px[y][x] = colour

    def glow(self, cells, colour, radius, gain, peak):
        """Lays a soft halo of colour around cells.

        The halo is the cells blurred (three box blurs, close to a Gaussian),
        amplified by gain and kept below peak opacity, so that holes in the lit
        shapes (eyes, the insides of letters) stay darker than the shapes.
        """
        alpha = [[0.0] * self.size for _ in range(self.size)]
        for x, y in cells:
            alpha[y][x] = 1.0
        for _ in range(3):
            alpha = box_blur(alpha, radius)
            alpha = [list(col) for col in zip(*box_blur([list(col) for col in zip(*alpha)], radius))]
        for y, row in enumerate(alpha):
            for x, a in enumerate(row):
                a = peak * min(1.0, a * gain)
                if a > 0.0:
                    base = self.px[y][x]
                    self.px[y][x] = tuple(round(b + (c - b) * a) for b, c in zip(base, colour))


def plate(lit, slot_lit):
    canvas = Canvas(PLATE_SIZE, GROUND)
    canvas.paint(chamfered(8, 8, 192, 192, 6) - chamfered(14, 14, 186, 186, 3), RED)

    slot = chamfered(24, 30, 44, 170, 4)
    canvas.paint(slot, SLOT)
    # A lit slot is a red mouth around a dark slit.
    slot_light = slot - chamfered(31, 40, 37, 160, 2) if slot_lit else set()

    # Emblem and words centred between the slot and the frame.
    centre = (44 + 186) // 2
    emblem = scaled(cells_of(SKULL), 4, centre - len(SKULL[0]) * 2, 40)
    words = set()
    for text, top in (("INSERT", 104), ("COIN", 138)):
        glyphs, width = text_cells(text)
        words |= scaled(set().union(*glyphs), 4, centre - width * 2, top)

    lights = emblem | words
    if lit:
        canvas.glow(lights | slot_light, RED, radius=4, gain=2.0, peak=0.55)
    canvas.paint(slot_light, RED)
    canvas.paint(lights, RED if lit else UNLIT)
    return canvas.px


def make_plates():
    # Sizes are those of the resource table.
    for name, lit, slot_lit, size in (
        ("supportButtonImage.png", False, False, 4362),
        ("supportButtonHighlightImage.png", True, False, 14285),
        ("unusedImage.png", True, True, 14768),
    ):
        (IMAGES / name).write_bytes(encode_png(plate(lit, slot_lit), size))


# =============================================================================
# The offline picture, 500 x 900 units: texts on a 4.8-unit pixel grid and a
# head-and-shoulders silhouette on a 7.9-unit grid. The overlay looks the path
# with id "On" up by name and puts its glow on it; "Off" lies under it with the
# same geometry.

TEXT_GRID = 4.8
FIGURE_GRID = 7.9

# text, left, top, width in cells (None: as the glyphs come)
TEXT_LINES = [
    ("TRANSMISSION ERROR", 35.6, 42.4, None),
    ("WYATT: TRAVEL BACK", 41.0, 680.2, 86),
    ("TO THE 21st CENTURY", 41.0, 747.2, 86),
    ("AND CLICK TO RELOAD!", 41.0, 814.2, 86),
]

FIGURE_ORIGIN = (120.0, 144.0)
# Face to the right, hair swept back.
FIGURE = [
    "............#......#.............",
    "............##....##.............",
    "............##....###....##......",
    ".....##....####..####...##.......",
    "......###..####..####.####.......",
    "......####.##############........",
    "......####.##################....",
    ".......#####################.....",
    ".......####################......",
    ".#########################.......",
    "..#########################......",
    "...########################......",
    "....#######################......",
    ".....######################......",
    ".....#######################.....",
    "...##########################....",
    ".############################....",
    ".##########################......",
    "..##########################.....",
    "...##########################....",
    ".....#########################...",
    "......#########################..",
    "....############################.",
    "..##############################.",
    "#############################....",
    "....##########################...",
    "......######################.....",
    ".....########################....",
    "....########################.....",
    "........#####################....",
    ".........####################....",
    "..........##################.....",
    "...........###############.......",
    "............###########..........",
    "............#########............",
    "...........##########............",
    "...........###########...........",
    "..........############...........",
    "..........############...........",
    ".........#############...........",
    "........###############..........",
    "......####################.......",
    "....#########################....",
    "..#############################..",
    ".###############################.",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
    "#################################",
]


def rectangles(cells):
    """Covers grid cells with rectangles (x, y, w, h) that do not overlap.

    Runs of cells along the rows are merged with equal runs in the rows below;
    the same is done along the columns, and the cover with fewer rectangles is
    kept. No cell may be covered twice: the picture fills even-odd, where it
    would become a hole.
    """
    def cover(cells):
        runs = {}
        for x, y in sorted(cells, key=lambda c: (c[1], c[0])):
            row = runs.setdefault(y, [])
            if row and row[-1][1] == x:
                row[-1][1] = x + 1
            else:
                row.append([x, x + 1])
        done, growing = [], {}
        for y in sorted(runs):
            now = {}
            for x0, x1 in runs[y]:
                r = growing.pop((x0, x1), None)
                if r is not None and r[1] + r[3] == y:
                    r[3] += 1
                else:
                    if r is not None:
                        done.append(r)
                    r = [x0, y, x1 - x0, 1]
                now[(x0, x1)] = r
            done.extend(growing.values())
            growing = now
        done.extend(growing.values())
        return done

    by_rows = [tuple(r) for r in cover(cells)]
    by_columns = [(y, x, h, w) for x, y, w, h in cover({(y, x) for x, y in cells})]
    best = by_columns if len(by_columns) < len(by_rows) else by_rows
    return sorted(best, key=lambda r: (r[1], r[0]))


def number(v):
    return f"{v:.1f}".rstrip("0").rstrip(".")


def subpath(rect, grid, left, top):
    """A closed axis-aligned sub-path around one rectangle of grid cells."""
    x, y, w, h = rect
    x0, y0 = number(left + x * grid), number(top + y * grid)
    x1, y1 = number(left + (x + w) * grid), number(top + (y + h) * grid)
    return f"M{x0} {y0}H{x1}V{y1}H{x0}Z"


def picture_geometry():
    """The geometry of "Off" and "On" as lines of path data: one line per
    glyph, then one per row on which rectangles of the figure start."""
    lines = []
    for text, left, top, width in TEXT_LINES:
        glyphs, _ = text_cells(text, width)
        for cells in glyphs:
            lines.append(" ".join(subpath(r, TEXT_GRID, left, top) for r in rectangles(cells)))
    rects = rectangles(cells_of(FIGURE))
    for y in sorted({r[1] for r in rects}):
        lines.append(" ".join(subpath(r, FIGURE_GRID, *FIGURE_ORIGIN) for r in rects if r[1] == y))
    return lines


def svg_text():
    geometry = "\n                ".join(picture_geometry())
    return f"""<svg viewBox="0 0 500 900" version="1.1" xmlns="http://www.w3.org/2000/svg">
    <g id="Page" stroke="none" stroke-width="1" fill="none" fill-rule="evenodd">
        <g id="OfflineAlert">
            <path d="M0 0H500V900H0Z" fill="#181918"></path>
            <path d="{geometry}" id="Off" fill="#202020"></path>
            <path d="{geometry}" id="On" fill="#EF0032"></path>
        </g>
    </g>
</svg>
"""


def make_offline_picture():
    svg = svg_text().encode("utf-8")
    (IMAGES / "OfflineAlert.svg").write_bytes(svg)
    packed = io.BytesIO()
    # One gzip member whose header names the file; a fixed time keeps the
    # bytes the same from run to run.
    with gzip.GzipFile(filename="OfflineAlert.svg", mode="wb", fileobj=packed,
                       compresslevel=9, mtime=0) as out:
        out.write(svg)
    (IMAGES / "OfflineAlert.svg.gz").write_bytes(packed.getvalue())


# =============================================================================

def main():
    IMAGES.mkdir(parents=True, exist_ok=True)
    make_plates()
    make_offline_picture()


if __name__ == "__main__":
    main()
