#include "OfflineAlert.h"
#include "ImageDataCheck.h"

#include <OfflineAlertData.h>
#include <sentry_juce/sentry_juce.h>

/*  The offline picture (Resources/Images/OfflineAlert.svg.gz, made by scripts/make-images.py) is a 500 x 900
    SVG: a near-black ground, a dark grey path "Off" and over it a red path "On" of the same shapes, so that the
    red texts and figure are what shows. The overlay finds "On" by its id and makes it glow: keep that element. */

namespace
{
    // The framework's SVG reader names each element's drawable after the element's id.
    const char* const glowingElementName = "On";

    // The red of the texts and figure; the glow spreads this far around them.
    const juce::Colour glowColour { 0xffef0032 };
    constexpr int glowRadius = 40;

    // The picture's own size, which the editor's area matches.
    constexpr int pictureWidth = 500;
    constexpr int pictureHeight = 900;
}

//==============================================================================
/*  Ownership: the drawable tree owns "On", so `on` stays valid as long as drawable1. The effect is this object's
    member, not the tree's, which is why drawable1 is declared after shadow and is destroyed first. */
OfflineAlert::OfflineAlert (std::function<void()> onClickToUse)
    : onClick (std::move (onClickToUse))
{
    drawable1 = createDrawableFromData (OfflineAlertData::OfflineAlert_svg_gz,
                                        (size_t) OfflineAlertData::OfflineAlert_svg_gzSize);

    shadow.setShadowProperties (juce::DropShadow (glowColour, glowRadius, { 0, 0 }));

    // An unreadable picture has no elements to search.
    if (drawable1 != nullptr)
        on = findChildByName (drawable1.get(), glowingElementName);

    // The embedded picture always has "On". Only a build with a broken or replaced asset lacks it, and such a
    // build is reported at the first editor it opens rather than shipped with a picture that does not glow
    // (the report comes from the message thread, which builds the editor).
    reportingAssert (on);

    on->setComponentEffect (&shadow);

    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    setSize (pictureWidth, pictureHeight);
}

OfflineAlert::~OfflineAlert() = default;

//==============================================================================
juce::Component* findChildByName (juce::Component* parent, const juce::String& name)
{
    jassert (parent != nullptr);

    // Depth-first in pre-order: a match anywhere below an earlier child beats a later sibling.
    for (auto* child : parent->getChildren())
    {
        if (child->getName() == name)
            return child;

        if (auto* found = findChildByName (child, name))
            return found;
    }

    return nullptr;
}

//==============================================================================
/*  Black first, so that the bars left beside the picture in an area of another shape are black. The glow is made
    by the effect on "On", at the scale the picture is drawn at; blurring the whole picture for it keeps the message
    thread busy for about a tenth of a second, so the picture is drawn once for each size and scale into an image
    that later paints (the window exposed again, a partial repaint) only copy. */
void OfflineAlert::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    reportingAssert (drawable1 != nullptr);

    const auto area = getLocalBounds();
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();

    if (! picture.isValid() || pictureArea != area || ! juce::approximatelyEqual (pictureScale, scale))
    {
        pictureArea = area;
        pictureScale = scale;
        picture = juce::Image (juce::Image::ARGB, juce::jmax (1, juce::roundToInt ((float) area.getWidth() * scale)),
                               juce::jmax (1, juce::roundToInt ((float) area.getHeight() * scale)), true);

        juce::Graphics pictureGraphics (picture);
        pictureGraphics.addTransform (juce::AffineTransform::scale (scale));

        // Fitted inside with its proportions kept, and centred.
        drawable1->drawWithin (pictureGraphics, area.toFloat(), juce::RectanglePlacement::centred, 1.0f);
    }

    g.drawImageTransformed (picture, juce::AffineTransform::scale (1.0f / scale));
}

// The picture is fitted at every paint, so a new size needs no work here. The owner sets the bounds: in the editor,
// the area of the web view above the keyboard.
void OfflineAlert::resized()
{
}

//==============================================================================
/*  Every mouse-up that reaches the overlay retries once, whatever the button, the position or the number of
    clicks: the owner hides the overlay in its callback, so a second click seldom arrives, and if one does the
    page is only loaded again.

    The overlay is the mouse target itself (the picture is painted, not a child), so a click anywhere on it
    lands here. A click without a callback is a broken invariant of the owner: the editor always supplies one,
    and a silent overlay would leave the user with no way back to the game. */
void OfflineAlert::mouseUp (const juce::MouseEvent&)
{
    reportingAssert (onClick);

    onClick();
}

//==============================================================================
namespace
{
    /*  The text as the framework's XML reader can take it:
        - processing instructions ("<?...?>") are taken out: the reader never returns from one that is followed by
          text inside an element (it skips the instruction, rolls back to read the text, and meets the instruction
          again). They mean nothing to the SVG reader, the XML declaration among them, whose encoding does not
          apply to text that is already decoded;
        - it ends at its first null character, and a few line feeds follow its end: the reader steps one or two
          characters past an entity that is cut off by the end of the text ("&#x" there), and lands on those
          rather than outside the text. Whitespace after the document changes nothing. */
    juce::String textForXmlReader (const juce::String& text)
    {
        const std::string utf8 (text.toRawUTF8());   // "<?" and "?>" are ASCII, so bytes can be searched
        std::string kept;
        size_t from = 0;

        for (auto start = utf8.find ("<?"); start != std::string::npos; start = utf8.find ("<?", from))
        {
            const auto end = utf8.find ("?>", start + 2);
            if (end == std::string::npos)
                break;

            kept.append (utf8, from, start - from);
            from = end + 2;
        }

        kept.append (utf8, from, std::string::npos);
        kept.append ("\n\n\n\n");
        return juce::String::fromUTF8 (kept.data(), (int) kept.size());
    }

    /** The ids that a value may refer to: "#id" in a link, "url(#id)" in a paint, clip, mask or style value.
        Generous on purpose: every reading the framework's reader might make of a reference is included. */
    juce::StringArray referencedIds (const juce::String& name, const juce::String& value)
    {
        juce::StringArray ids;

        // Both as written and trimmed: the reader looks links up as written and trims paint references.
        if ((name == "xlink:href" || name == "href") && value.startsWithChar ('#'))
            ids.addArray ({ value.substring (1), value.substring (1).trim() });

        // The reader takes whatever follows the first "#" after "url" (in any case), up to the last ")".
        const auto lowerCase = value.toLowerCase();
        for (auto start = lowerCase.indexOf ("url"); start >= 0; start = lowerCase.indexOf (start + 3, "url"))
        {
            const auto hash = value.indexOfChar (start + 3, '#');
            if (hash < 0)
                break;

            const auto rest = value.substring (hash + 1);
            for (const auto& target : { rest.upToFirstOccurrenceOf (")", false, false), rest.upToLastOccurrenceOf (")", false, false) })
                ids.addArray ({ target, target.trim(), target.trim().unquoted().trim() });
        }

        ids.removeDuplicates (false);
        return ids;
    }

    /*  The framework's SVG reader cannot take everything that parses as SVG. Three kinds of picture are refused:
        - references by id that lead back where they started. Reading a referenced element means reading it and
          everything inside it, with the values it inherits from the elements around it (the reader looks up
          every presentation value, clip-path among them, on the ancestors too). So an element whose inside or
          whose ancestors refer, directly or through other elements, back to it sends the reader into endless
          recursion. A reference may lead to any element with that id (other than a "defs"): the reader tries
          them in document order until one serves;
        - path data that ends in a horizontal or vertical line command without its number, where the reader
          steps past the end of the text;
        - pictures with "image" elements: the reader hands embedded image data to the image readers unchecked,
          loads linked files from the disk, and scales an image to whatever size the element asks for. */
    bool svgReaderCanTake (const juce::XmlElement& svg)
    {
        std::map<juce::String, std::vector<const juce::XmlElement*>> elementsById;
        std::map<const juce::XmlElement*, std::vector<juce::String>> references;   // element with an id -> ids
        std::vector<const juce::XmlElement*> enclosingWithId;
        std::vector<juce::StringArray> ancestorsReferences;
        bool pathDataComplete = true, hasImages = false;

        const auto isSeparator = [] (juce::juce_wchar c) { return juce::CharacterFunctions::isWhitespace (c) || c == ','; };

        // Style sheets apply to elements by class, so whatever they refer to counts for every element with one.
        juce::StringArray styleSheetReferences;
        std::function<void (const juce::XmlElement&)> findStyleSheets = [&] (const juce::XmlElement& element)
        {
            for (auto* child : element.getChildIterator())
            {
                if (child->getTagNameWithoutNamespace() == "style")
                    styleSheetReferences.addArray (referencedIds ("style", child->getAllSubText()));

                findStyleSheets (*child);
            }
        };
        findStyleSheets (svg);

        const auto ownReferences = [&] (const juce::XmlElement& element)
        {
            juce::StringArray ids;
            for (int i = 0; i < element.getNumAttributes(); ++i)
                ids.addArray (referencedIds (element.getAttributeName (i), element.getAttributeValue (i)));

            if (element.hasAttribute ("class"))
                ids.addArray (styleSheetReferences);

            return ids;
        };

        std::function<void (const juce::XmlElement&)> collect = [&] (const juce::XmlElement& element)
        {
            for (auto* child : element.getChildIterator())
            {
                const auto own = ownReferences (*child);
                const auto hasId = child->hasAttribute ("id");

                if (hasId)
                {
                    if (child->getTagNameWithoutNamespace() != "defs")
                        elementsById[child->getStringAttribute ("id")].push_back (child);

                    enclosingWithId.push_back (child);

                    // What it inherits is read with it.
                    for (const auto& inherited : ancestorsReferences)
                        for (const auto& id : inherited)
                            references[child].push_back (id);
                }

                // What this element refers to is read whenever any element with an id around it is read.
                for (const auto& id : own)
                    for (const auto* enclosing : enclosingWithId)
                        references[enclosing].push_back (id);

                if (child->getTagNameWithoutNamespace() == "image")
                    hasImages = true;

                if (child->hasAttribute ("d"))
                {
                    const auto pathData = child->getStringAttribute ("d");
                    auto end = pathData.getCharPointer().findTerminatingNull();

                    while (end > pathData.getCharPointer() && isSeparator (end[-1]))
                        --end;

                    if (end > pathData.getCharPointer() && juce::String ("HhVv").containsChar (end[-1]))
                        pathDataComplete = false;
                }

                ancestorsReferences.push_back (own);
                collect (*child);
                ancestorsReferences.pop_back();

                if (hasId)
                    enclosingWithId.pop_back();
            }
        };
        ancestorsReferences.push_back (ownReferences (svg));
        collect (svg);

        if (! pathDataComplete || hasImages)
            return false;

        // Depth-first search for a cycle among the elements that references lead to.
        enum class Mark { unseen, onPath, done };
        std::map<const juce::XmlElement*, Mark> marks;

        std::function<bool (const juce::XmlElement*)> leadsBack = [&] (const juce::XmlElement* element)
        {
            auto& mark = marks[element];
            if (mark != Mark::unseen)
                return mark == Mark::onPath;

            mark = Mark::onPath;
            for (const auto& id : references[element])
            {
                const auto targets = elementsById.find (id);
                if (targets != elementsById.end())
                    for (const auto* target : targets->second)
                        if (leadsBack (target))
                            return true;
            }

            marks[element] = Mark::done;
            return false;
        };

        for (const auto& entry : elementsById)
            for (const auto* element : entry.second)
                if (leadsBack (element))
                    return false;

        return true;
    }
}

std::unique_ptr<juce::Drawable> createDrawableFromData (const void* data, size_t numBytes)
{
    // Bytes that the framework's image readers could stumble over never reach them (see ImageDataCheck.h); as they
    // are no SVG text either, they end as nullptr below.
    if (numBytes > 0 && isSafeForFrameworkImageReaders (data, numBytes))
    {
        const auto image = juce::ImageFileFormat::loadFrom (data, numBytes);

        if (image.isValid())
        {
            auto drawable = std::make_unique<juce::DrawableImage>();
            drawable->setImage (image);
            return drawable;
        }
    }

    // Read to its end: bytes that are not gzip give no text at all, and cut-off gzip gives what could be read.
    juce::GZIPDecompressorInputStream unzipped (new juce::MemoryInputStream (data, numBytes, false), true,
                                                juce::GZIPDecompressorInputStream::gzipFormat);
    auto text = unzipped.readEntireStreamAsString();

    if (text.isEmpty())
        text = juce::String::createStringFromData (data, (int) numBytes);

    if (const auto svg = juce::parseXMLIfTagMatches (textForXmlReader (text), "svg"))
        if (svgReaderCanTake (*svg))
            return juce::Drawable::createFromSVG (*svg);

    return nullptr;
}
