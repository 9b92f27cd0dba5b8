#pragma once

#include <cstddef>

/** Whether the framework's image readers may be handed these bytes without risk to the process.

    Debian's JUCE 7.0.5 reads PNG through the system's libpng with an error handler that returns into libpng, so
    any file that libpng reports an error for ends the process; its GIF reader overruns its own tables on crafted
    data and allocates whatever size a file claims; its JPEG reader lets the system's libjpeg go on after a fatal
    error. So: bytes in none of these formats pass (the readers turn them down unread); a PNG passes only when its
    whole structure checks out as below, so that libpng meets no error; GIF and JPEG never pass.

    The PNG check covers the signature, every chunk's length and CRC, the header's values, the order of the
    critical chunks, and the image data: one zlib stream that ends within the IDAT chunks and inflates to exactly
    the rows the header announces, each starting with a valid filter type. The image may be at most 8192 pixels
    wide or high and hold at most 16,777,216 pixels, which keeps the reader's buffers within reason.
*/
bool isSafeForFrameworkImageReaders (const void* data, size_t numBytes);
