#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Replays inputs through a libFuzzer entry point without libFuzzer: each argument is a file, or a folder whose
// files are all replayed. A crash fails the run; so does an argument with nothing in it, so that a moved
// corpus cannot pass unnoticed.

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
    std::vector<std::uint8_t> readFile (const std::filesystem::path& path)
    {
        std::ifstream in (path, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    void replay (const std::filesystem::path& path)
    {
        const auto bytes = readFile (path);
        std::printf ("%s (%zu bytes)\n", path.string().c_str(), bytes.size());
        std::fflush (stdout);

        // Through a copy of exactly its own size, so that a read past the end is seen by the sanitizers.
        auto* copy = new std::uint8_t[bytes.size()];
        std::copy (bytes.begin(), bytes.end(), copy);
        LLVMFuzzerTestOneInput (copy, bytes.size());
        delete[] copy;
    }
}

int main (int argc, char** argv)
{
    LLVMFuzzerInitialize (&argc, &argv);

    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path argument (argv[i]);
        std::vector<std::filesystem::path> inputs;

        if (std::filesystem::is_directory (argument))
        {
            for (const auto& entry : std::filesystem::directory_iterator (argument))
                if (entry.is_regular_file())
                    inputs.push_back (entry.path());
        }
        else if (std::filesystem::is_regular_file (argument))
        {
            inputs.push_back (argument);
        }

        if (inputs.empty())
        {
            std::fprintf (stderr, "nothing to replay in %s\n", argv[i]);
            return 1;
        }

        std::sort (inputs.begin(), inputs.end());
        for (const auto& input : inputs)
            replay (input);
    }

    return 0;
}
