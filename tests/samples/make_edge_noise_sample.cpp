// Writes the edge-and-noise sample (tests/support/edge_noise_sample.hpp) as an AEDAT 4 recording with Zstandard,
// through the recording code's encoder and file writer, so that the file is what ek_output_file would write of a
// camera that sent those packets. scripts/make-noise-sample.sh builds and runs it.
//
//     make_edge_noise_sample <file>

#include "edge_noise_sample.hpp"
#include "module_harness.hpp"
#include "synthetic_recording.hpp"
#include "temporary_directory.hpp"

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: make_edge_noise_sample <file>\n";
        return 2;
    }
    namespace sample = ek::test::edge_noise_sample;
    try {
        const ek::test::TemporaryDirectory scratch("ek-edge-noise-sample");
        ek::test::SyntheticRecording recording(
            scratch.path(), "edge_noise", ek::CompressionType::ZSTD,
            {{0, "events", "EVTS", sample::SIZE_X, sample::SIZE_Y, sample::SOURCE, "camera"}});
        const ekType events = ek::test::systemType("EVTS");
        for (const ek::EventPacket &packet : sample::packets()) {
            recording.add(0, events, &packet);
        }
        std::filesystem::copy_file(recording.close(), argv[1], std::filesystem::copy_options::overwrite_existing);
    } catch (const std::exception &error) {
        std::cerr << "make_edge_noise_sample: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
