/*
 * Builds the list of loaded ELF images that events carry as debug images. dl_iterate_phdr calls
 * collectImage once per loaded object; it measures the span of the PT_LOAD segments, picks a file
 * name and pulls the GNU build id out of the PT_NOTE segments into an Image. makeDebugImageList
 * then turns each Image into an object with type, code file, start address and size, plus a debug
 * id and hex code id when a build id was found.
 */
#include "sentry_internal.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include <elf.h>
#include <link.h>
#include <unistd.h>

namespace
{
// One loaded object: its path, the runtime address of its lowest loadable segment, the span to the
// end of its highest one, and the raw build id bytes, empty when none was found.
struct Image
{
    std::string codeFile;
    std::uintptr_t start = 0;
    std::uintptr_t size = 0;
    std::vector<unsigned char> buildId;
};

std::string executablePath()
{
    char path[PATH_MAX] = {};
    // readlink writes no terminator, so one byte is kept back and the returned length is used; a
    // failure gives an empty path.
    const auto length = readlink ("/proc/self/exe", path, sizeof (path) - 1);
    return length > 0 ? std::string (path, static_cast<std::size_t> (length)) : std::string();
}

/* The GNU build id from the image's note segments, as the linker wrote it. */
std::vector<unsigned char> findBuildId (const dl_phdr_info& info)
{
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i)
    {
        const auto& header = info.dlpi_phdr[i];

        if (header.p_type != PT_NOTE)
            continue;

        // Notes in a segment aligned to 8 are padded to 8 bytes, all others to 4.
        const auto alignment = header.p_align == 8 ? std::size_t { 8 } : std::size_t { 4 };
        const auto align = [alignment] (std::size_t n) { return (n + alignment - 1) & ~(alignment - 1); };
        // Notes are read in place from the loaded image, at the load bias plus the segment's
        // virtual address.
        const auto* notes = reinterpret_cast<const unsigned char*> (info.dlpi_addr + header.p_vaddr);
        std::size_t offset = 0;

        while (offset + sizeof (ElfW(Nhdr)) <= header.p_memsz)
        {
            ElfW(Nhdr) note;
            std::memcpy (&note, notes + offset, sizeof (note));

            const auto nameOffset = offset + sizeof (note);
            // Name and descriptor are each padded to the alignment: with 4, a name of size 4 and a
            // 20-byte build id put the next note 12 + 4 + 20 = 36 bytes after this one's 12-byte
            // header starts.
            const auto descOffset = nameOffset + align (note.n_namesz);
            const auto next = descOffset + align (note.n_descsz);

            // A note that would run past the segment ends the scan of that segment.
            if (next > header.p_memsz)
                break;

            // The name must be exactly "GNU" with its terminator, so n_namesz is 4.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp (notes + nameOffset, "GNU", 4) == 0)
                return { notes + descOffset, notes + descOffset + note.n_descsz };

            offset = next;
        }
    }

    return {};
}

int collectImage (dl_phdr_info* info, std::size_t, void* data)
{
    auto& images = *static_cast<std::vector<Image>*> (data);

    // The span of the loadable segments; the image starts where the first one is mapped.
    std::uintptr_t lowest = UINTPTR_MAX, highest = 0;

    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];

        if (header.p_type == PT_LOAD)
        {
            lowest = std::min (lowest, static_cast<std::uintptr_t> (header.p_vaddr));
            highest = std::max (highest, static_cast<std::uintptr_t> (header.p_vaddr + header.p_memsz));
        }
    }

    // An object with no PT_LOAD segment leaves lowest at UINTPTR_MAX and highest at 0, and is
    // skipped.
    if (lowest >= highest)
        return 0;

    Image image;
    // The first entry with an empty name is the executable itself.
    image.codeFile = (info->dlpi_name != nullptr && info->dlpi_name[0] != 0) ? info->dlpi_name
                                                                               : (images.empty() ? executablePath() : std::string());
    // dlpi_addr is the load bias: adding it turns the segment's link address into a runtime
    // address.
    image.start = info->dlpi_addr + lowest;
    image.size = highest - lowest;
    image.buildId = findBuildId (*info);

    // Unnamed objects met after the first image are left out.
    if (! image.codeFile.empty())
        images.push_back (std::move (image));

    return 0;
}

/* The debug id of an ELF image: the first 16 bytes of its build id (zero-padded) read as a GUID
   whose first three fields are little-endian, the form symbol servers index ELF files by. */
std::string debugIdFromBuildId (const std::vector<unsigned char>& buildId)
{
    // A shorter build id is padded with zeros, a longer one is cut to 16 bytes.
    unsigned char guid[16] = {};
    std::memcpy (guid, buildId.data(), std::min (buildId.size(), sizeof (guid)));

    // Bytes 00 11 22 33 44 55 66 77 become 33 22 11 00 55 44 77 66; the last eight bytes keep
    // their order.
    std::swap (guid[0], guid[3]);
    std::swap (guid[1], guid[2]);
    std::swap (guid[4], guid[5]);
    std::swap (guid[6], guid[7]);

    return sentry_client::uuidText (guid);
}

std::string addressText (std::uintptr_t address)
{
    // Room for "0x", two hex digits per byte of the address and the terminator: 19 bytes with
    // 8-byte addresses.
    char text[2 + 2 * sizeof (address) + 1] = {};
    std::snprintf (text, sizeof (text), "0x%" PRIxPTR, address);
    return text;
}
} // namespace

sentry_value_t sentry_client::makeDebugImageList()
{
    std::vector<Image> images;
    // collectImage returns 0 every time, so the walk covers each loaded object in the order the
    // loader reports them.
    dl_iterate_phdr (collectImage, &images);

    auto list = sentry_value_new_list();

    for (const auto& image : images)
    {
        auto entry = sentry_value_new_object();
        sentry_value_set_by_key (entry, "type", sentry_value_new_string ("elf"));
        sentry_value_set_by_key (entry, "code_file", sentry_value_new_string (image.codeFile.c_str()));
        sentry_value_set_by_key (entry, "image_addr", sentry_value_new_string (addressText (image.start).c_str()));

        // The protocol reads the size as a number; an image of 2 GiB or more needs a double.
        sentry_value_set_by_key (entry, "image_size",
                                 image.size <= static_cast<std::uintptr_t> (INT32_MAX)
                                     ? sentry_value_new_int32 (static_cast<std::int32_t> (image.size))
                                     : sentry_value_new_double (static_cast<double> (image.size)));

        if (! image.buildId.empty())
        {
            sentry_value_set_by_key (entry, "debug_id", sentry_value_new_string (debugIdFromBuildId (image.buildId).c_str()));
            sentry_value_set_by_key (entry, "code_id", sentry_value_new_string (sentry_client::toHex (image.buildId.data(), image.buildId.size()).c_str()));
        }

        sentry_value_append (list, entry);
    }

    return list;
}
