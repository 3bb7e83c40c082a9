// libFuzzer target: zelgdput's files, read by the program's own functions
// (its source is compiled into this target, its main renamed). The first
// byte chooses:
//   0  a request file: each line cut into its first words, and the
//      reference option taken out of a registration;
//   1  an ostm listing: the values of the lines zelgdput reads.
// Nothing may read past the bytes, and a request line never grows.
//
//   zelgdput_files_fuzz -max_total_time=60 NEW-DIR setup/zelgdput/fuzz/corpus/zelgdput_files_fuzz
#define main zelgdput_main
#include "setup/zelgdput/zelgdput.cpp"
#undef main

#include <cstdlib>

#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || data[0] > 1) return 0;
    const char* path = fuzz_input::as_file(data + 1, size - 1);
    if (data[0] == 0) {
        // The request file, read as the program reads it.
        zel::line_reader in(path, kRequestLimits);
        for (std::string line; in.next(line);) {
            const auto words = first_words(line);
            for (const std::string& w : words)
                if (w.size() > line.size()) std::abort();
            if (without_reference_option(line, words[2]).size() > line.size()) std::abort();
            if (without_reference_option(line, "REF1").size() > line.size()) std::abort();
        }
    } else {
        std::string value;
        for (std::size_t number : {kLocalNameLine, kReferenceLine})
            if (listing_value(path, number, value) == 0 && value.size() >= size) std::abort();
    }
    return 0;
}
