#pragma once

// The peak resident memory that some work adds to this process, as the
// kernel counts it (Linux only): what a test bounds and a benchmark reports.

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace pexolin::test {

// A size field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes; 0 when missing.
inline std::size_t statusBytes(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size())) * 1024;
    return 0;
}

// Peak resident growth of `work`, in bytes: the kernel's peak is brought down
// to the present before it runs.
template<typename Work>
std::size_t peakGrowth(Work&& work)
{
    std::ofstream("/proc/self/clear_refs") << "5";
    std::size_t const before = statusBytes("VmRSS:");
    work();
    std::size_t const peak = statusBytes("VmHWM:");
    return peak > before ? peak - before : 0;
}

}
