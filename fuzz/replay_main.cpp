// Runs a harness over files and directories of inputs, without libFuzzer:
// the ordinary test suite replays the seeds and every input a long run
// found, so that the properties hold in every build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int bad = 0, runs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (::stat(argv[i], &st) != 0)
            continue; // a harness without regressions has no such directory
        if (!S_ISDIR(st.st_mode)) {
            bad += run_file(argv[i]);
            ++runs;
            continue;
        }
        DIR* d = ::opendir(argv[i]);
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            if (e->d_name[0] == '.')
                continue;
            bad += run_file(std::string(argv[i]) + "/" + e->d_name);
            ++runs;
        }
        if (d)
            ::closedir(d);
    }
    std::fprintf(stderr, "%d inputs, %d unreadable\n", runs, bad);
    return bad || runs == 0;
}
