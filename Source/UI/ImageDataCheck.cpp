/*
 * Decides whether a block of bytes may be handed to the framework's image readers. Bytes the PNG
 * reader would claim pass only after a full structural check, bytes the JPEG or GIF readers would
 * claim are refused, and anything else passes. The PNG check walks the chunks once, testing each
 * CRC, the header's limits and the chunk order, and gathers the IDAT data. passesOf then derives
 * the row layout the header announces, and imageDataMatches inflates the gathered data in
 * fixed-size pieces, requiring exactly that layout. No pixels are decoded.
 */
#include "ImageDataCheck.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
    // Up to 8192 on a side but at most 16777216 pixels in all: 4096 by 4096 passes, while 8192 by
    // 4096 is refused.
    constexpr std::uint32_t maxSide = 8192;
    constexpr std::uint64_t maxPixels = 16777216;

    // Most significant byte first, as PNG stores lengths, sizes and CRCs; four bytes must be
    // readable at p.
    std::uint32_t bigEndian32 (const std::uint8_t* p)
    {
        return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | p[3];
    }

    bool isChunkType (const std::uint8_t* type, const char* name)
    {
        return std::memcmp (type, name, 4) == 0;
    }

    //==============================================================================
    /** The rows of filtered image data that a PNG's header announces, pass by pass. */
    struct Pass
    {
        std::uint64_t rows, rowBytes;     // rowBytes includes the filter type byte
    };

    std::vector<Pass> passesOf (std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPixel, bool interlaced)
    {
        // One filter byte plus the row's bits rounded up to whole bytes: 5 pixels at 1 bit give 1
        // + 12 / 8 = 2, and 10 pixels at 24 bits give 1 + 247 / 8 = 31.
        const auto rowBytes = [bitsPerPixel] (std::uint64_t pixels) { return 1 + (pixels * bitsPerPixel + 7) / 8; };

        if (! interlaced)
            return { { height, rowBytes (width) } };

        // Adam7: where each of the seven passes starts and how far it steps, across and down.
        constexpr std::array<std::uint32_t, 7> xStart { 0, 4, 0, 2, 0, 1, 0 }, xStep { 8, 8, 4, 4, 2, 2, 1 };
        constexpr std::array<std::uint32_t, 7> yStart { 0, 0, 4, 0, 2, 0, 1 }, yStep { 8, 8, 8, 4, 4, 2, 2 };

        std::vector<Pass> passes;
        for (size_t i = 0; i < 7; ++i)
        {
            const std::uint64_t columns = width > xStart[i] ? (width - xStart[i] + xStep[i] - 1) / xStep[i] : 0;
            const std::uint64_t rows = height > yStart[i] ? (height - yStart[i] + yStep[i] - 1) / yStep[i] : 0;

            // A pass with no columns or no rows holds no data, not even filter bytes, so it is
            // left out: a 3 by 3 image keeps the passes at index 0, 3, 4, 5 and 6, whose 1 + 1 + 2
            // + 2 + 3 pixels add up to 9.
            if (columns > 0 && rows > 0)
                passes.push_back ({ rows, rowBytes (columns) });
        }

        return passes;
    }

    /** Inflates the image data and walks it row by row: it must be one complete zlib stream with nothing after
        it, giving exactly the announced rows, each led by a filter type from 0 to 4. */
    bool imageDataMatches (const std::vector<std::uint8_t>& compressed, const std::vector<Pass>& passes)
    {
        z_stream stream {};
        if (inflateInit (&stream) != Z_OK)
            return false;

        stream.next_in = const_cast<Bytef*> (compressed.data());
        stream.avail_in = (uInt) compressed.size();

        size_t pass = 0;
        std::uint64_t row = 0, byteInRow = 0;
        bool filtersValid = true, tooLong = false;
        // Each piece is inflated into this buffer, checked byte by byte, then overwritten, so
        // memory use does not grow with the inflated size.
        std::array<std::uint8_t, 16384> out;
        int result = Z_OK;

        while (result == Z_OK && filtersValid && ! tooLong)
        {
            stream.next_out = out.data();
            stream.avail_out = (uInt) out.size();
            result = inflate (&stream, Z_NO_FLUSH);

            const auto produced = out.size() - stream.avail_out;
            for (size_t i = 0; i < produced && filtersValid && ! tooLong; ++i)
            {
                // Every announced row is already filled, so this byte is surplus; stopping here
                // also ends inflation early for data that expands far beyond the header's size.
                if (pass == passes.size())
                {
                    tooLong = true;
                    break;
                }

                // A row's first byte is its filter type, valid only from 0 to 4.
                if (byteInRow == 0 && out[i] > 4)
                    filtersValid = false;

                if (++byteInRow == passes[pass].rowBytes)
                {
                    byteInRow = 0;
                    if (++row == passes[pass].rows)
                    {
                        row = 0;
                        ++pass;
                    }
                }
            }

            // No progress without an error means the stream wants input that is not there.
            if (result == Z_OK && produced == 0 && stream.avail_in == 0)
                break;
        }

        inflateEnd (&stream);

        // Zlib must have reached the stream's end, every row of every pass must be filled, and no
        // compressed bytes may remain after the stream.
        return result == Z_STREAM_END && filtersValid && ! tooLong && pass == passes.size() && stream.avail_in == 0;
    }

    //==============================================================================
    bool isSoundPng (const std::uint8_t* bytes, size_t size)
    {
        static const std::uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
        if (size < sizeof (signature) || std::memcmp (bytes, signature, sizeof (signature)) != 0)
            return false;

        std::uint32_t width = 0, height = 0, bitDepth = 0, colourType = 0, interlace = 0;
        bool seenHeader = false, seenPalette = false, inImageData = false, seenImageData = false, seenEnd = false;
        std::vector<std::uint8_t> compressed;

        for (size_t pos = sizeof (signature); ! seenEnd;)
        {
            // A chunk needs at least 12 bytes: length, type and CRC. pos never passes size, since
            // a chunk is stepped over only after its length fits what remains, so this subtraction
            // cannot wrap.
            if (size - pos < 12)
                return false;

            const auto length = bigEndian32 (bytes + pos);
            // PNG limits a chunk length to 2^31 - 1; the second test keeps the data and its CRC
            // inside the given bytes.
            if (length > 0x7fffffffu || length > size - pos - 12)
                return false;

            const auto* type = bytes + pos + 4;
            const auto* data = type + 4;

            for (int i = 0; i < 4; ++i)
                if (! ((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                    return false;

            // The CRC covers type and data, not the length, and is stored right after the data.
            if (crc32 (crc32 (0, nullptr, 0), type, 4 + length) != bigEndian32 (data + length))
                return false;

            const auto isImageData = isChunkType (type, "IDAT");
            // Any other chunk ends the IDAT run, so a later IDAT is refused below.
            if (inImageData && ! isImageData)
                inImageData = false;

            if (! seenHeader)
            {
                // The header must come first, with exactly 13 data bytes.
                if (! isChunkType (type, "IHDR") || length != 13)
                    return false;

                width = bigEndian32 (data);
                height = bigEndian32 (data + 4);
                bitDepth = data[8];
                colourType = data[9];
                interlace = data[12];

                const auto depthAllowed = [&]
                {
                    switch (colourType)
                    {
                        case 0:  return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8
                                        || bitDepth == 16;
                        case 3:  return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
                        case 2: case 4: case 6:  return bitDepth == 8 || bitDepth == 16;
                        default: return false;
                    }
                }();

                // Bytes 10 and 11 are the compression and filter methods, which must be 0;
                // interlace may only be 0 or 1.
                if (width == 0 || height == 0 || width > maxSide || height > maxSide
                     || (std::uint64_t) width * height > maxPixels
                     || ! depthAllowed || data[10] != 0 || data[11] != 0 || interlace > 1)
                    return false;

                seenHeader = true;
            }
            else if (isChunkType (type, "IHDR"))
            {
                return false;
            }
            else if (isChunkType (type, "PLTE"))
            {
                // At most one palette, before the image data, never for grey images, with 1 to 256
                // three-byte entries.
                if (seenPalette || seenImageData || colourType == 0 || colourType == 4
                     || length == 0 || length % 3 != 0 || length / 3 > 256)
                    return false;

                seenPalette = true;
            }
            else if (isImageData)
            {
                // One unbroken run of IDAT chunks, after the palette that an indexed image needs.
                if ((seenImageData && ! inImageData) || (colourType == 3 && ! seenPalette))
                    return false;

                compressed.insert (compressed.end(), data, data + length);
                seenImageData = inImageData = true;
            }
            else if (isChunkType (type, "IEND"))
            {
                if (! seenImageData || length != 0)
                    return false;

                seenEnd = true;
            }
            else if ((type[0] & 0x20) == 0)
            {
                return false;   // a critical chunk libpng does not know
            }

            // Length, type and CRC take 12 bytes besides the data.
            pos += 12 + (size_t) length;
        }

        // Samples per pixel by colour type: grey 1, truecolour 3, indexed 1, grey with alpha 2,
        // truecolour with alpha 4. Types 1 and 5 were refused by the header check, so their zero
        // entries are never used. For example, 16-bit truecolour with alpha gives 4 * 16 = 64 bits
        // per pixel.
        static constexpr std::uint32_t channels[] = { 1, 0, 3, 1, 2, 0, 4 };
        return imageDataMatches (compressed, passesOf (width, height, channels[colourType] * bitDepth, interlace == 1));
    }
}

//==============================================================================
bool isSafeForFrameworkImageReaders (const void* data, size_t numBytes)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    // What each of the framework's readers looks at to claim the bytes as its own.
    const auto claimedByPngReader  = numBytes >= 4 && std::memcmp (bytes + 1, "PNG", 3) == 0;
    const auto claimedByJpegReader = numBytes >= 24 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
    const auto claimedByGifReader  = numBytes >= 4 && std::memcmp (bytes, "GIF", 3) == 0;

    if (claimedByPngReader)
        return isSoundPng (bytes, numBytes);

    // Bytes that no reader claims go through unchecked.
    return ! (claimedByJpegReader || claimedByGifReader);
}
