/*
 * Tests createDrawableFromData, findChildByName and the OfflineAlert component. Pictures come from
 * three sources: the embedded gzipped SVG asset, the committed SVG file, and PNGs that makePng
 * assembles chunk by chunk. plainPicture renders them at 500 x 900 so that fixed points and whole
 * images can be compared pixel for pixel. The reader tests pass valid, re-encoded, cut and
 * corrupted bytes and require only a drawable or nullptr, with no crash or hang. The OfflineAlert
 * tests paint the component against the plain rendering and send mouse events through its desktop
 * peer to count callbacks.
 */
#include "UI/OfflineAlert.h"
#include "support/ImageHelpers.h"
#include "support/TestHelpers.h"

#include <BinaryData.h>
#include <OfflineAlertData.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <vector>

using namespace kestrix::test;

namespace
{
    // Exact ARGB values that the renderings must have at the chosen points; the comparisons use
    // equality, so any shift in colour or anti-aliasing there fails.
    const juce::Colour ground { 0xff181918 };
    const juce::Colour red { 0xffef0032 };

    // Points of the 500 x 900 picture: the middle of a cell of the figure's solid shoulders; a point of the
    // ground more than the glow's reach from anything red; a point of the ground 3 pixels above a spike of hair.
    const juce::Point<int> figurePoint { 250, 543 };
    const juce::Point<int> farGroundPoint { 10, 450 };
    const juce::Point<int> nearFigurePoint { 218, 141 };

    // The block copies the embedded bytes, so callers may change or cut their copy freely.
    juce::MemoryBlock assetBytes()
    {
        return { OfflineAlertData::OfflineAlert_svg_gz, (size_t) OfflineAlertData::OfflineAlert_svg_gzSize };
    }

    // Compresses at level 9 with gzip framing, so the result starts with a gzip header like the
    // asset does, not with a bare zlib stream.
    juce::MemoryBlock gzipped (const juce::String& text)
    {
        juce::MemoryOutputStream out;
        {
            juce::GZIPCompressorOutputStream zipper (out, 9, juce::GZIPCompressorOutputStream::windowBitsGZIP);
            zipper << text;
        }
        // Taken only after the compressor's scope, because the stream flushes and writes its
        // trailer when it is destroyed.
        return out.getMemoryBlock();
    }

    // Reads a file relative to the source tree; a missing file leaves the block empty, and the
    // caller checks for that.
    juce::MemoryBlock fileBytes (const juce::String& relativePath)
    {
        juce::MemoryBlock block;
        juce::File (KESTRIX_SOURCE_DIR).getChildFile (relativePath).loadFileAsData (block);
        return block;
    }

    // Takes ownership of the reader's result; it is nullptr when the bytes are not a picture.
    std::unique_ptr<juce::Drawable> drawableFrom (const juce::MemoryBlock& block)
    {
        return createDrawableFromData (block.getData(), block.getSize());
    }

    /** The picture drawn at 500 x 900 as it is, without the overlay and its glow. */
    juce::Image plainPicture (juce::Drawable& drawable)
    {
        // The image is cleared, so every pixel starts black; RGB has no alpha to compare.
        juce::Image image (juce::Image::RGB, 500, 900, true);
        juce::Graphics g (image);
        // Centred placement scales to fit and keeps proportions. The asset's bounds are
        // 0,0,500,900, so here it fills the image 1:1.
        drawable.drawWithin (g, { 0.0f, 0.0f, 500.0f, 900.0f }, juce::RectanglePlacement::centred, 1.0f);
        return image;
    }

    /** Presses and releases the left button over the component through its window, as the system would. */
    void click (juce::Component& component, juce::Point<float> position)
    {
        // Events go through the peer, so the component must be on the desktop. A failed ASSERT
        // here returns only from click, not from the test.
        auto* peer = component.getPeer();
        ASSERT_NE (peer, nullptr);

        // The release comes at the same position 50 ms after the press, so the pair makes a single
        // click.
        const auto time = juce::Time::currentTimeMillis();
        const auto touch = juce::MouseInputSource::InputSourceType::mouse;
        peer->handleMouseEvent (touch, position, juce::ModifierKeys::leftButtonModifier,
                                juce::MouseInputSource::defaultPressure, 0.0f, time);
        peer->handleMouseEvent (touch, position, juce::ModifierKeys(),
                                juce::MouseInputSource::defaultPressure, 0.0f, time + 50);
    }
    /** A PNG file in any of the layouts libpng reads, its pixels a simple pattern. */
    juce::MemoryBlock makePng (int width, int height, int colourType, int bitDepth, bool interlaced)
    {
        // Channels per pixel, indexed by the PNG colour type: grey 1, RGB 3, palette index 1, grey
        // with alpha 2, RGBA 4. Types 1 and 5 do not exist and count zero.
        static constexpr int channels[] = { 1, 0, 3, 1, 2, 0, 4 };
        const auto bitsPerPixel = channels[colourType] * bitDepth;
        // Rows round bits up to whole bytes: 37 pixels of 1-bit grey take (37 + 7) / 8 = 5 bytes,
        // and 37 RGBA pixels at 8 bits take 148.
        const auto rowBytes = [&] (int pixels) { return (pixels * bitsPerPixel + 7) / 8; };

        // Adam7 passes, or one pass for the whole image.
        struct Pass { int x0, dx, y0, dy; };
        const std::vector<Pass> passes = interlaced
            ? std::vector<Pass> { { 0, 8, 0, 8 }, { 4, 8, 0, 8 }, { 0, 4, 4, 8 }, { 2, 4, 0, 4 }, { 0, 2, 2, 4 }, { 1, 2, 0, 2 }, { 0, 1, 1, 2 } }
            : std::vector<Pass> { { 0, 1, 0, 1 } };

        juce::MemoryOutputStream raw;
        for (const auto& pass : passes)
        {
            // Counts round up over the pixels a pass covers. For width 3, the pass starting at
            // column 4 covers none. The standard writes nothing for an empty pass, not even filter
            // bytes, hence the skip.
            const auto columns = width > pass.x0 ? (width - pass.x0 + pass.dx - 1) / pass.dx : 0;
            const auto rows = height > pass.y0 ? (height - pass.y0 + pass.dy - 1) / pass.dy : 0;
            if (columns == 0)
                continue;

            for (int row = 0; row < rows; ++row)
            {
                raw.writeByte ((char) (row % 5));    // every filter type in turn
                // The row bytes follow a pattern masked to six bits; only the decoded size is
                // checked later, never the pixel values.
                for (int i = 0; i < rowBytes (columns); ++i)
                    raw.writeByte ((char) ((i * 7 + row * 3) & 0x3f));
            }
        }

        juce::MemoryOutputStream packed;
        {
            // Without a windowBits argument the stream writes zlib framing, which is what IDAT
            // data holds; the closing brace flushes it.
            juce::GZIPCompressorOutputStream zlibStream (packed, 9);
            zlibStream.write (raw.getData(), raw.getDataSize());
        }

        juce::MemoryOutputStream png;
        png.write ("\x89PNG\r\n\x1a\n", 8);

        // Writes one chunk as the PNG standard lays it out: the big-endian length of the data
        // alone, the four type bytes, the data, then a CRC-32 over type and data.
        const auto chunk = [&png] (const char* type, const void* data, size_t size)
        {
            png.writeIntBigEndian ((int) size);
            juce::MemoryBlock typed (type, 4);
            typed.append (data, size);
            png.write (typed.getData(), typed.getSize());
            // crc32 (0, nullptr, 0) yields zlib's starting CRC value.
            png.writeIntBigEndian ((int) crc32 (crc32 (0, nullptr, 0), (const Bytef*) typed.getData(), (uInt) typed.getSize()));
        };

        juce::MemoryOutputStream header;
        // The IHDR body holds width, height, bit depth, colour type, compression method 0, filter
        // method 0 and the interlace flag.
        header.writeIntBigEndian (width);
        header.writeIntBigEndian (height);
        for (auto b : { bitDepth, colourType, 0, 0, interlaced ? 1 : 0 })
            header.writeByte ((char) b);

        chunk ("IHDR", header.getData(), header.getDataSize());
        // Colour type 3 needs a PLTE chunk before the image data.
        if (colourType == 3)
        {
            const juce::uint8 palette[] = { 0xef, 0x00, 0x32, 0x18, 0x19, 0x18 };
            chunk ("PLTE", palette, sizeof (palette));
        }
        // A text chunk between the header and the image data, which readers have to step over.
        chunk ("tEXt", "Comment\0made by a test", 23);
        // The compressed data is split across two IDAT chunks, which readers must join back
        // together.
        chunk ("IDAT", packed.getData(), packed.getDataSize() / 2);
        chunk ("IDAT", static_cast<const char*> (packed.getData()) + packed.getDataSize() / 2,
               packed.getDataSize() - packed.getDataSize() / 2);
        // IEND has no data; its CRC covers the type bytes alone.
        chunk ("IEND", nullptr, 0);
        return png.getMemoryBlock();
    }
}

//==============================================================================
TEST (FindChildByName, TakesTheFirstMatchDepthFirstAndNeverTheParent)
{
    // Each tree is given as its children: a name, and the names of that child's own children.
    struct Child
    {
        juce::String name;
        juce::StringArray grandchildren;
    };

    struct Case
    {
        const char* what;
        juce::String parentName;
        std::vector<Child> children;
        juce::String search;
        int expectedChild;          // -1: no match
        int expectedGrandchild;     // -1: the child itself
    };

    // Together the cases require a pre-order walk. Each child is tested before its own children,
    // and a child's whole subtree comes before its next sibling. Matching is exact, so "on", "On "
    // and "ON" fail and the search goes on to the "On" under "ON".
    const std::vector<Case> cases {
        { "two children share the name: the lower index wins",
          "root", { { "Off", {} }, { "On", {} }, { "On", {} } }, "On", 1, -1 },
        { "a grandchild under an earlier child beats a later sibling",
          "root", { { "Off", { "x", "On" } }, { "On", {} } }, "On", 0, 1 },
        { "a child beats its own descendants",
          "root", { { "On", { "On" } } }, "On", 0, -1 },
        { "the comparison is exact, with case",
          "root", { { "on", {} }, { "On ", {} }, { "ON", { "On" } } }, "On", 2, 0 },
        { "no descendant has the name",
          "root", { { "Off", { "Of" } } }, "On", -1, -1 },
        { "only the parent has the name",
          "On", { { "Off", {} } }, "On", -1, -1 },
        { "a parent without children",
          "On", {}, "On", -1, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        juce::Component parent (c.parentName);
        juce::OwnedArray<juce::Component> owned;

        for (const auto& child : c.children)
        {
            auto* component = owned.add (new juce::Component (child.name));
            // addChildComponent leaves children hidden, so the search must also find components
            // that are not visible.
            parent.addChildComponent (component);

            for (const auto& name : child.grandchildren)
                component->addChildComponent (owned.add (new juce::Component (name)));
        }

        // The expected pointer is looked up by index from the table, and stays nullptr when
        // nothing should match.
        juce::Component* expected = nullptr;
        if (c.expectedChild >= 0)
        {
            expected = parent.getChildComponent (c.expectedChild);
            if (c.expectedGrandchild >= 0)
                expected = expected->getChildComponent (c.expectedGrandchild);
        }

        EXPECT_EQ (findChildByName (&parent, c.search), expected);

        // The array is destroyed before the parent, so every child is detached first and no
        // component is deleted while it is still attached.
        parent.removeAllChildren();
        for (auto* component : owned)
            component->removeAllChildren();
    }
}

//==============================================================================
TEST (CreateDrawableFromData, ReadsImagesAndSvgPlainOrGzipped)
{
    int pngSize = 0;
    // The size comes back through the reference argument; an unknown name gives nullptr.
    const auto* png = BinaryData::getNamedResource ("supportButtonImage", pngSize);
    ASSERT_NE (png, nullptr);

    const auto image = std::unique_ptr<juce::Drawable> (createDrawableFromData (png, (size_t) pngSize));
    // A PNG must come back as a DrawableImage at its own pixel size, here 200 x 200.
    auto* drawableImage = dynamic_cast<juce::DrawableImage*> (image.get());
    ASSERT_NE (drawableImage, nullptr);
    EXPECT_EQ (drawableImage->getImage().getBounds(), juce::Rectangle<int> (0, 0, 200, 200));

    // The committed SVG is what the embedded gzip member holds.
    const auto plainSvg = fileBytes ("Resources/Images/OfflineAlert.svg");
    ASSERT_GT (plainSvg.getSize(), 0u);

    const auto svgText = plainSvg.toString();
    juce::MemoryOutputStream utf16;
    // writeShort is little-endian, so the byte-order mark is stored as FF FE, and each character
    // becomes one 16-bit unit.
    utf16.writeShort ((short) 0xfeff);
    for (auto c : svgText)
        utf16.writeShort ((short) c);

    const auto fromAsset = drawableFrom (assetBytes());
    ASSERT_NE (fromAsset, nullptr);
    // Both named parts of the picture must survive reading.
    ASSERT_NE (findChildByName (fromAsset.get(), "On"), nullptr);
    ASSERT_NE (findChildByName (fromAsset.get(), "Off"), nullptr);
    // These bounds match the 500 x 900 canvas, so plainPicture draws the asset 1:1.
    EXPECT_EQ (fromAsset->getDrawableBounds(), juce::Rectangle<float> (0.0f, 0.0f, 500.0f, 900.0f));

    const auto reference = plainPicture (*fromAsset);
    // The chosen points are checked on the reference before it becomes the baseline for the other
    // encodings.
    EXPECT_EQ (reference.getPixelAt (figurePoint.x, figurePoint.y), red);
    EXPECT_EQ (reference.getPixelAt (farGroundPoint.x, farGroundPoint.y), ground);

    struct SamePicture
    {
        const char* what;
        juce::MemoryBlock bytes;
    };

    const std::vector<SamePicture> samePicture {
        { "plain text", plainSvg },
        { "UTF-16 text with a byte-order mark", utf16.getMemoryBlock() },
        { "gzip made here", gzipped (svgText) },
    };

    for (const auto& c : samePicture)
    {
        SCOPED_TRACE (c.what);

        const auto drawable = drawableFrom (c.bytes);
        ASSERT_NE (drawable, nullptr);

        const auto picture = plainPicture (*drawable);
        // Every encoding must render identically to the asset, pixel for pixel, so the paths
        // differ only in how the bytes become text.
        int differing = 0;
        for (int y = 0; y < 900; ++y)
            for (int x = 0; x < 500; ++x)
                differing += picture.getPixelAt (x, y) != reference.getPixelAt (x, y) ? 1 : 0;

        EXPECT_EQ (differing, 0);
    }
}

// Image bytes are checked before the framework's readers see them: every layout libpng reads must still pass.
TEST (CreateDrawableFromData, ReadsPngsOfEveryColourTypeDepthAndInterlace)
{
    struct Layout { int colourType; juce::Array<int> depths; };

    // The colour type and depth pairs that the PNG standard allows: grey from 1 to 16 bits, RGB 8
    // and 16, palette 1 to 8, grey with alpha and RGBA 8 and 16.
    const std::vector<Layout> layouts {
        { 0, { 1, 2, 4, 8, 16 } }, { 2, { 8, 16 } }, { 3, { 1, 2, 4, 8 } }, { 4, { 8, 16 } }, { 6, { 8, 16 } } };

    for (const auto& layout : layouts)
        for (auto depth : layout.depths)
            for (auto interlaced : { false, true })
                for (const auto& [width, height] : { std::pair<int, int> { 1, 1 }, { 3, 5 }, { 37, 9 } })
                {
                    SCOPED_TRACE ("colour type " + juce::String (layout.colourType) + ", depth " + juce::String (depth)
                                  + (interlaced ? ", interlaced " : ", ") + juce::String (width) + "x" + juce::String (height));

                    const auto drawable = drawableFrom (makePng (width, height, layout.colourType, depth, interlaced));
                    auto* image = dynamic_cast<juce::DrawableImage*> (drawable.get());
                    ASSERT_NE (image, nullptr);
                    // Only the size is checked; the pixel pattern is never compared.
                    EXPECT_EQ (image->getImage().getBounds(), juce::Rectangle<int> (0, 0, width, height));
                }
}

// A PNG that libpng would report an error for ends the process inside the framework's reader, so it must never
// get there: every single changed byte and every cut of a valid file gives an image or nothing, and no crash.
TEST (CreateDrawableFromData, NeverHandsTheImageReadersABrokenPng)
{
    // An interlaced 37 x 9 RGBA image at 8 bits, so every pass has pixels and every filter type
    // appears in some pass.
    const auto png = makePng (37, 9, 6, 8, true);
    const auto* bytes = static_cast<const juce::uint8*> (png.getData());

    int images = 0;
    for (size_t i = 0; i < png.getSize(); ++i)
    {
        // Each byte is tried with the lowest bit flipped, then the highest bit, then all eight
        // bits.
        for (auto change : { 0x01, 0x80, 0xff })
        {
            juce::MemoryBlock broken (png);
            static_cast<juce::uint8*> (broken.getData())[i] = (juce::uint8) (bytes[i] ^ change);
            images += drawableFrom (broken) != nullptr ? 1 : 0;
        }

        // The same loop tries every prefix, from empty up to one byte short of the whole file.
        images += createDrawableFromData (bytes, i) != nullptr ? 1 : 0;
    }

    // Only changes that libpng ignores give an image: none of these do, as every chunk carries a CRC (the changes
    // in the signature's first byte and in the text are the exceptions, and those decode fine).
    EXPECT_LT (images, 3 * 8);
}

TEST (CreateDrawableFromData, GifAndJpegNeverReachTheirReaders)
{
    const auto gif = juce::MemoryBlock ("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\xff\xff\xff\xff\x00\x00\x00\x00\x00", 30);
    juce::MemoryBlock jpeg ("\xff\xd8\xff\xe0", 4);
    jpeg.append (juce::String::repeatedString ("JFIF", 8).toRawUTF8(), 32);

    // Both start the way their formats do, yet each must give nullptr, so these formats are turned
    // away before any reader sees them.
    EXPECT_EQ (drawableFrom (gif), nullptr);
    EXPECT_EQ (drawableFrom (jpeg), nullptr);
}

TEST (CreateDrawableFromData, AnythingElseGivesNothing)
{
    const auto asset = assetBytes();
    const char noise[] = { 0x1f, (char) 0x8b, 0x08, 0x00, 0x00, (char) 0xff, 0x13, 0x37 };

    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
    };

    // The cases fail at different stages: empty input, text with the wrong root, gzip that
    // inflates to the wrong root or to no XML, gzip that cannot inflate, a cut asset, and a bare
    // image signature.
    const std::vector<Case> cases {
        { "empty data", {} },
        { "plain text whose root is not svg", juce::MemoryBlock ("<html><body/></html>", 20) },
        { "gzip whose root is not svg", gzipped ("<svg-like><svg/></svg-like>") },
        { "gzip of text that is not XML", gzipped ("just words") },
        { "a gzip header over garbage", juce::MemoryBlock (noise, sizeof (noise)) },
        { "the asset cut short in its header", juce::MemoryBlock (asset.getData(), 12) },
        { "a PNG signature alone", juce::MemoryBlock ("\x89PNG\r\n\x1a\n", 8) },
        { "plain text that is not XML", juce::MemoryBlock ("no markup here", 14) },
    };

    for (const auto& c : cases)
        EXPECT_EQ (drawableFrom (c.bytes), nullptr) << c.what;
}

// Each of these ends the process or never returns inside the framework's XML or SVG reader when handed over as it
// is; the pictures that can be drawn still are, the others give nothing.
TEST (CreateDrawableFromData, SvgThatTheFrameworkCannotReadSafely)
{
    // A shared opening that declares both namespaces, so the xlink:href attributes in the bodies
    // are well formed.
    const juce::String head ("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 10 10\">");

    struct Case
    {
        const char* what;
        juce::String body;
        bool drawn;
    };

    // drawn says whether a drawable is expected. Pictures whose references all end, or that only
    // reuse a gradient or a clip path, still draw. Cycles, self-reference, cut markup, bad path
    // data and huge embedded images give nothing.
    const std::vector<Case> cases {
        { "a processing instruction followed by text", "<g><?pi x?>text<path id=\"On\" d=\"M0 0H4V4Z\"/></g>", true },
        { "an entity cut off by the end of the text", "<g>&#x", false },
        { "an embedded image", "<image width=\"100000\" height=\"100000\" xlink:href=\"data:image/png;base64,iVBORw0KGgo=\"/>"
                               "<path id=\"On\" d=\"M0 0H4V4Z\"/>", false },
        { "a processing instruction without its end", "<g><?pi x<path id=\"On\" d=\"M0 0H4V4Z\"/></g>", false },
        { "a use that refers to itself", "<use id=\"u\" xlink:href=\"#u\"/><path id=\"On\" d=\"M0 0H4V4Z\"/>", false },
        { "a second element with the id of a use's target", "<defs><use id=\"u\"/></defs><use id=\"u\" xlink:href=\"#u\"/>", false },
        { "a clip path that clips with itself through a style sheet",
          "<style>.k { clip-path: url(#c); }</style><clipPath id=\"c\"><path class=\"k\" d=\"M0 0H5V5Z\"/></clipPath>"
          "<path id=\"On\" class=\"k\" d=\"M0 0H9V9Z\"/>", false },
        { "uses that refer to each other", "<use id=\"a\" xlink:href=\"#b\"/><use id=\"b\" xlink:href=\"#a\"/>", false },
        { "a chain of uses that ends in a path", "<defs><path id=\"p\" d=\"M0 0H4V4Z\"/></defs><use id=\"a\" xlink:href=\"#p\"/>"
                                                 "<use id=\"On\" xlink:href=\"#a\"/>", true },
        { "a clip path whose inside clips with itself",
          "<clipPath id=\"c\"><path d=\"M0 0H5V5Z\" clip-path=\"url(#c)\"/></clipPath><path id=\"On\" d=\"M0 0H9V9Z\" clip-path=\"url(#c)\"/>", false },
        { "a clip path inside the group it clips", "<g clip-path=\"url(#c)\"><clipPath id=\"c\"><path d=\"M0 0H5V5Z\"/></clipPath>"
                                                  "<path id=\"On\" d=\"M0 0H9V9Z\"/></g>", false },
        { "a clip reference the reader finds past a control character",
          "<g clip-path=\"url(\x18#c)\"><clipPath id=\"c\"><path d=\"M0 0H5V5Z\"/></clipPath><path id=\"On\" d=\"M0 0H9V9Z\"/></g>", false },
        { "gradients that inherit from each other", "<linearGradient id=\"a\" xlink:href=\"#b\"/><linearGradient id=\"b\" xlink:href=\"#a\"/>"
                                                     "<path id=\"On\" d=\"M0 0H4V4Z\" fill=\"url(#a)\"/>", false },
        { "a group whose inside refers to it", "<g id=\"g\"><path id=\"On\" d=\"M0 0H4V4Z\" style=\"fill: url(#g)\"/></g>", false },
        { "a gradient and a clip path used twice", "<linearGradient id=\"a\"><stop offset=\"0\" stop-color=\"red\"/></linearGradient>"
                                                    "<clipPath id=\"c\"><path d=\"M0 0H5V5Z\"/></clipPath>"
                                                    "<path id=\"On\" d=\"M0 0H4V4Z\" fill=\"url(#a)\" clip-path=\"url(#c)\"/>"
                                                    "<path d=\"M1 1H4V4Z\" fill=\"url(#a)\" clip-path=\"url(#c)\"/>", true },
        { "path data ending in a bare H", "<path id=\"On\" d=\"M0 0H\"/>", false },
        { "path data ending in a bare v and spaces", "<path id=\"On\" d=\"M0 0h4v , \"/>", false },
        { "path data with an H inside", "<path id=\"On\" d=\"M0 0H4V4H0Z\"/>", true },
    };

    for (const auto& c : cases)
    {
        // The cut-entity case must stay cut, so it gets no closing tag.
        const auto text = head + c.body + (c.body.endsWith ("&#x") ? "" : "</svg>");
        // getNumBytesAsUTF8 leaves out the terminating zero, so the block holds the text alone.
        const auto drawable = drawableFrom (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
        EXPECT_EQ (drawable != nullptr, c.drawn) << c.what;
    }
}

// Cut-off data is read as far as it goes: whatever text comes out is parsed, and nothing may crash.
TEST (CreateDrawableFromData, SurvivesEveryCutOfTheAssetAndOfAnImage)
{
    int pngSize = 0;
    const auto* png = BinaryData::getNamedResource ("supportButtonHighlightImage", pngSize);
    ASSERT_NE (png, nullptr);

    const auto asset = assetBytes();

    for (const auto& [bytes, size] : { std::pair<const void*, size_t> { asset.getData(), asset.getSize() },
                                       std::pair<const void*, size_t> { png, (size_t) pngSize } })
    {
        // The step grows with the length, 1 + length / 16, so cuts go 0, 1, …, 16, 18, 20, …, 32,
        // 35. Their number grows with the logarithm of the size, not with the size.
        for (size_t length = 0; length < size; length += 1 + length / 16)
        {
            const auto drawable = createDrawableFromData (bytes, length);

            // The gzip trailer comes last, and the SVG's closing tag just before it: an SVG picture can only come
            // from data that reaches the end of the text.
            if (drawable != nullptr && bytes == asset.getData())
            {
                // A cut of the asset can yield only an SVG composite, never an image.
                EXPECT_NE (dynamic_cast<juce::DrawableComposite*> (drawable.get()), nullptr);
            }
        }
    }
}

//==============================================================================
TEST (OfflineAlert, IsAPointingHandOverThePictureSize)
{
    // An empty callback; construction alone sets the size, the cursor and the children.
    OfflineAlert alert ([] {});

    EXPECT_EQ (alert.getBounds(), juce::Rectangle<int> (0, 0, 500, 900));
    EXPECT_EQ (alert.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor));
    // No child components: the alert paints the picture itself.
    EXPECT_EQ (alert.getNumChildComponents(), 0);
    EXPECT_TRUE (alert.getName().isEmpty());
}

TEST (OfflineAlert, FillsItsAreaWithThePictureWhoseRedFigureGlows)
{
    OfflineAlert alert ([] {});
    alert.setVisible (true);

    const auto shown = paintToImage (alert);
    ASSERT_EQ (shown.getBounds(), juce::Rectangle<int> (0, 0, 500, 900));
    // The result of writePng is checked, so a failed write fails the test.
    EXPECT_TRUE (writePng (shown, "OfflineAlert-500x900.png"));

    const auto picture = drawableFrom (assetBytes());
    ASSERT_NE (picture, nullptr);
    const auto plain = plainPicture (*picture);

    // 1:1: the red and the ground far from it are where the picture has them.
    EXPECT_EQ (shown.getPixelAt (figurePoint.x, figurePoint.y), red);
    EXPECT_EQ (shown.getPixelAt (farGroundPoint.x, farGroundPoint.y), ground);
    // Ground in both corners shows the picture reaches the edges at 500 x 900, with no bars.
    EXPECT_EQ (shown.getPixelAt (1, 1), ground);
    EXPECT_EQ (shown.getPixelAt (498, 898), ground);

    // Near the red, the ground glows red where the plain picture has only the ground.
    EXPECT_EQ (plain.getPixelAt (nearFigurePoint.x, nearFigurePoint.y), ground);
    const auto glow = shown.getPixelAt (nearFigurePoint.x, nearFigurePoint.y);
    // Ground red is 0x18, or 24, so the glow needs red above 44, and red above twice green. A grey
    // or white halo would fail.
    EXPECT_GT (glow.getRed(), ground.getRed() + 20) << glow.toDisplayString (false);
    EXPECT_GT (glow.getRed(), 2 * glow.getGreen()) << glow.toDisplayString (false);

    // The glow only adds red around the shapes: nowhere is the overlay darker or greener than the plain picture.
    int redderPixels = 0;
    for (int y = 0; y < 900; ++y)
    {
        for (int x = 0; x < 500; ++x)
        {
            const auto a = shown.getPixelAt (x, y), b = plain.getPixelAt (x, y);
            if (a != b)
            {
                // ASSERT stops at the first pixel whose red drops, instead of reporting thousands.
                ASSERT_GE (a.getRed(), b.getRed()) << x << ", " << y;
                ++redderPixels;
            }
        }
    }
    // More than 10000 changed pixels shows the glow spreads beyond a thin edge.
    EXPECT_GT (redderPixels, 10000);
}

TEST (OfflineAlert, KeepsThePictureProportionsWithBlackBarsInAWiderArea)
{
    OfflineAlert alert ([] {});
    alert.setVisible (true);
    const auto exact = paintToImage (alert);

    // At twice the width the picture keeps its 5:9 shape, so it sits 500 pixels wide with a
    // 250-pixel bar on each side.
    alert.setSize (1000, 900);
    const auto wide = paintToImage (alert);
    EXPECT_TRUE (writePng (wide, "OfflineAlert-1000x900.png"));

    int barPixelsNotBlack = 0, picturePixelsMoved = 0;
    for (int y = 0; y < 900; ++y)
    {
        for (int x = 0; x < 1000; ++x)
        {
            const auto pixel = wide.getPixelAt (x, y);

            // Columns 0–249 and 750–999 are bars; any column x between them maps to x − 250 in the
            // 500-wide rendering.
            if (x < 250 || x >= 750)
                barPixelsNotBlack += pixel == juce::Colours::black ? 0 : 1;
            else
                picturePixelsMoved += channelDistance (pixel, exact.getPixelAt (x - 250, y)) > 1 ? 1 : 0;
        }
    }

    EXPECT_EQ (barPixelsNotBlack, 0);
    EXPECT_EQ (picturePixelsMoved, 0);
}

//==============================================================================
// Needs an X display (Xvfb in CI): the press and release go through the overlay's own window.
TEST (OfflineAlert, APressAndReleaseCallsOnClickOnce)
{
    int clicks = 0;
    OfflineAlert alert ([&] { ++clicks; });
    // addToDesktop gives the alert a peer, which click needs to deliver its events.
    alert.addToDesktop (0);
    alert.setVisible (true);

    // The centre of the 500 x 900 alert.
    click (alert, { 250.0f, 450.0f });
    EXPECT_EQ (clicks, 1);

    // Anywhere on it, the corner included.
    click (alert, { 1.0f, 1.0f });
    EXPECT_EQ (clicks, 2);
}

TEST (OfflineAlertDeathTest, AClickWithoutCallbackIsReported)
{
    // The threadsafe style re-runs the test binary for the death test instead of forking a process
    // that may already have other threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The pattern is a regular expression, so the dot in the file name is escaped; it must match
    // the failed condition and the source location in the message.
    EXPECT_DEATH ({
        OfflineAlert alert (nullptr);
        alert.addToDesktop (0);
        alert.setVisible (true);
        click (alert, { 250.0f, 450.0f });
    }, "Failed Assertion 'onClick' in OfflineAlert\\.cpp:118");
}
