// spooler-probe                   lists the installed printers
// spooler-probe PRINTER FILE      prints FILE on PRINTER as one RAW job
#include "InstalledPrinters.h"
#include "SpoolerPrinterSink.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

// Exits with 0 on success, 1 when the spooler reports an error and 2 on wrong usage. Errors go to
// standard error, which keeps the printer list on standard output clear of them.
int main(int argc, char** argv)
{
    using namespace pexolin;
    if (argc == 1) {
        auto const printers = listInstalledPrinters();
        if (!printers) {
            std::fprintf(stderr, "%s\n", printers.error().display().c_str());
            return 1;
        }
        std::printf("%zu printer(s)\n", printers->size());
        for (auto const& printer : *printers)
            std::printf("%s\t%s\n", printer.Name.c_str(), printer.DriverName.c_str());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: spooler-probe [PRINTER FILE]\n");
        return 2;
    }
    // Binary mode matters on Windows: text mode would turn CR LF into LF and stop at a 0x1A byte,
    // both of which can occur in printer data.
    std::ifstream file(argv[2], std::ios::binary);
    std::vector<std::uint8_t> const bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    auto sink = SpoolerPrinterSink::open(argv[1]);
    if (auto written = (*sink)->write(bytes); !written) {
        std::fprintf(stderr, "%s\n", written.error().display().c_str());
        return 1;
    }
    if (auto flushed = (*sink)->flush(); !flushed) {
        std::fprintf(stderr, "%s\n", flushed.error().display().c_str());
        return 1;
    }
    // Reached only after both the write and the flush succeeded.
    std::printf("printed %zu bytes\n", bytes.size());
    return 0;
}
