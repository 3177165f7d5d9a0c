// Writes the seeds of every fuzz target into <folder>/<target>/, made by the project's own writers (the calibration
// and colour calibration files as the modules save them, configuration trees as the runtime saves them, requests and
// replies as the configuration server and ek-control build them, recordings as the recorder writes them, recordings
// of the older formats as the tests write them, camera streams from the tests' stream encoders) and, given the
// sample recording, a few packets cut from it.
//     fuzz_seeds <folder> [samples/tarin346.aedat4]

#include "fuzz_support.hpp"
#include "legacy_aedat_writer.hpp"
#include "module_harness.hpp"
#include "orlith_stream_encoder.hpp"
#include "pelgrin_m_stream_encoder.hpp"
#include "pelgrin_stream_encoder.hpp"
#include "quarl_stream_encoder.hpp"
#include "synthetic_recording.hpp"
#include "tarin_stream_encoder.hpp"
#include "test_packets.hpp"

#include "color_calibration.hpp"

#include "ek-processing/calibration/storage_file.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/io_header.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/config_xml.h"

#include <ek-net/config_protocol.hpp>

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ek::test::LegacyRecording;

// Root folder of the seeds. main sets it before it calls a seed function; write() builds its paths
// from it, and calibrationSeeds() also reads earlier seeds back from it.
fs::path out;

// Both overloads end here. The target's folder is made on first use, and a seed of the same name
// is replaced, so a second run into the same folder does not append to old files.
void write(const std::string &target, const std::string &name, const Bytes &bytes) {
    const fs::path folder = out / target;
    fs::create_directories(folder);
    // Binary mode keeps the bytes exactly as given; text mode could change line ends on some
    // platforms and spoil packets and lengths.
    std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the characters without a terminating zero, so the seed is exactly as long as the text and
// an empty text gives an empty file.
void write(const std::string &target, const std::string &name, const std::string &text) {
    write(target, name, Bytes(text.begin(), text.end()));
}

// Reads through stream buffer iterators, which do not skip white space as formatted input would. A
// path that cannot be opened gives an empty vector, not an exception.
Bytes readFile(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// ---- Calibration files ----

cv::Mat cameraMatrix(double focal) {
    // The principal point (173, 130) is the centre of the 346 x 260 image that writeCamera()
    // states, so matrix and image size agree.
    return (cv::Mat_<double>(3, 3) << focal, 0, 173, 0, focal, 130, 0, 0, 1);
}

// A camera's entry as the calibration module writes it.
void writeCamera(cv::FileStorage &file, const std::string &id, const cv::Mat &distortion) {
    // The braces open and close a nested map under the camera's id. They must stay paired, since
    // what the caller writes next belongs to the top level of the document.
    file << id << "{";
    file << "camera_matrix" << cameraMatrix(250.0);
    file << "distortion_coefficients" << distortion;
    file << "image_width" << 346;
    file << "image_height" << 260;
    file << "}";
}

// Each layout is written by OpenCV to a scratch file in three formats, then read back and stored
// as a seed: five layouts in three formats give fifteen files. The hand-written documents and the
// parser's answers follow, and the answers depend on the seeds written before them.
void calibrationSeeds() {
    // Five coefficients suit the ordinary lens model and four the fisheye model, which is why
    // writeCamera() takes the distortion from its caller.
    const cv::Mat five = (cv::Mat_<double>(1, 5) << -0.35, 0.12, 0.001, -0.002, 0.0);
    const cv::Mat four = (cv::Mat_<double>(1, 4) << 0.1, -0.02, 0.003, -0.001);
    const fs::path folder = ek::fuzz::scratchDirectory();
    for (const char *extension : {"xml", "yml", "json"}) {
        // Runs one layout's fill function on a fresh file in the current format. OpenCV picks the
        // format from the extension, so "camera" with "yml" becomes camera.yml in the scratch
        // folder and the seed camera_yml.
        const auto made = [&](const std::string &name, auto &&fill) {
            const fs::path path = folder / (name + "." + extension);
            cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
            fill(file);
            // The file has to be released before it is read back: only then is the document
            // finished and flushed, and without this the seed could be cut short.
            file.release();
            write("calibration", name + "_" + extension, readFile(path));
        };
        made("camera", [&](cv::FileStorage &file) {
            writeCamera(file, "TARIN346_00000042", five);
            file << "pattern_width" << 9 << "pattern_height" << 6 << "pattern_type"
                 << "chessboard";
            file << "calibration_error" << 0.1332 << "calibration_time"
                 << "2024-01-01 12:00:00";
            file << "use_fisheye_model" << 0 << "type"
                 << "camera";
        });
        made("fisheye", [&](cv::FileStorage &file) {
            writeCamera(file, "TARIN346_00000042", four);
            file << "use_fisheye_model" << 1 << "type"
                 << "camera";
        });
        made("stereo", [&](cv::FileStorage &file) {
            writeCamera(file, "left", five);
            writeCamera(file, "right", five);
            // The rotation is a 3 x 3 matrix here; stereo_vector below gives it as three numbers
            // instead.
            file << "R" << cv::Mat::eye(3, 3, CV_64F);
            file << "T" << (cv::Mat_<double>(3, 1) << -0.06, 0.0, 0.001);
            file << "E" << cv::Mat::eye(3, 3, CV_64F) << "F" << cv::Mat::eye(3, 3, CV_64F);
            file << "epipolar_error" << 0.5 << "type"
                 << "stereo";
        });
        made("stereo_vector", [&](cv::FileStorage &file) {
            writeCamera(file, "left", four);
            writeCamera(file, "right", four);
            // The same keys as in the stereo layout with other shapes and types: a rotation vector
            // in place of the matrix, and a translation that is a 1 x 3 row of floats where the
            // stereo layout has a 3 x 1 column of doubles. The essential and fundamental matrices
            // and the epipolar error are left out.
            file << "R" << (cv::Mat_<double>(3, 1) << 0.01, -0.02, 0.0);
            file << "T" << (cv::Mat_<float>(1, 3) << -0.06F, 0.0F, 0.0F);
            file << "type"
                 << "stereo";
        });
        // Here the matrices stand at the top level, not under a camera's id, and the distortion is
        // a 5 x 1 column of floats where the other layouts have a row of doubles.
        made("old_layout", [&](cv::FileStorage &file) {
            file << "camera_matrix" << cameraMatrix(300.0);
            file << "distortion_coefficients" << (cv::Mat_<float>(5, 1) << 0.1F, 0.0F, 0.0F, 0.0F, 0.0F);
        });
    }
    // Deep nesting, where the recursive parser's stack is at stake: the fuzzer makes it deeper.
    write("calibration", "nested_lists", "%YAML:1.0\n---\nk:\n  " + std::string(20000, '-') + " 1\n");
    // Fifty brackets open and fifty close around a single number, so this document is balanced and
    // nests through the flow syntax, not through list dashes.
    write("calibration", "nested_flow",
          "%YAML:1.0\n---\nk: " + std::string(50, '[') + "1" + std::string(50, ']') + "\n");
    // The colour calibration module's own file.
    ek::color_calibration::ColorCalibration colors;
    // The calibration is filled with its defaults first, so that the saved file holds entries for
    // the fuzzer to change.
    colors.openTarinDefaultCalibration();
    const fs::path path = folder / "colors.yml";
    colors.saveCalibration(path);
    write("calibration", "colors_yml", readFile(path));
    // The parse worker's answers for some of them, and a refusal, as the modules read them back.
    for (const char *name : {"camera_xml", "stereo_yml", "stereo_vector_json", "old_layout_xml", "colors_yml"}) {
        // Reads seeds written above, so this loop has to stay after them. Each name is a layout
        // and a format joined by an underscore, and a layout renamed above must be renamed here
        // too.
        const Bytes document = readFile(out / "calibration" / name);
        write("calibration", std::string(name) + "_answer",
              ek::calibration::storage_detail::parseAnswer(std::string(document.begin(), document.end())));
    }
    // The list opened with "[ 1," is never closed, so the document is not valid YAML.
    write("calibration", "refusal_answer", ek::calibration::storage_detail::parseAnswer("%YAML:1.0\n---\nk: [ 1,\n"));
}

// ---- Configuration trees ----

struct TreeDeleter {
    // The handle type is itself a pointer, so the alias below strips the pointer to let unique_ptr
    // hold it. unique_ptr calls this only for a handle that is not null.
    void operator()(ekConfigTree tree) const noexcept { ekConfigTreeDelete(tree); }
};
using Tree = std::unique_ptr<std::remove_pointer_t<ekConfigTree>, TreeDeleter>;

// Builds a small tree with string, int, bool, long, float and double attributes and saves it whole
// and by one module. The nested and the near-empty documents are written by hand, because the tree
// built here has neither shape.
void configurationSeeds() {
    namespace Config = ek::Config;
    // Owns the tree for the whole function; the nodes below belong to it, so the exports have to
    // happen before it goes out of scope.
    const Tree tree(ekConfigTreeNew());
    const Config::Node root = ekConfigTreeGetNode(tree.get(), "/");
    const Config::Node system = root.getRelativeNode("system/server/");
    system.create<Config::STRING>("ipAddress", "127.0.0.1", {2, 39}, Config::NORMAL, "Address.");
    system.create<Config::INT>("portNumber", 4040, {0, 65535}, Config::NORMAL, "Port.");
    system.create<Config::BOOL>("tls", false, {}, Config::NORMAL, "TLS.");
    const Config::Node module = root.getRelativeNode("mainloop/camera/");
    module.create<Config::STRING>("moduleLibrary", "ek_tarin", {1, 64}, Config::NORMAL, "Library.");
    module.create<Config::STRING>("logLevel", "INFO", {1, 16}, Config::NORMAL, "Level.");
    module.create<Config::LONG>("timeInterval", 10000, {1, 10'000'000}, Config::NORMAL, "Interval.");
    module.create<Config::FLOAT>("gain", 0.1F, {0.0F, 1.0F}, Config::NORMAL, "Gain.");
    module.create<Config::DOUBLE>("rate", 1e-5, {0.0, 1.0}, Config::NORMAL, "Rate.");
    // Spaces at both ends, angle brackets, an ampersand and both kinds of quotes: the characters
    // that XML has to escape, and white space that a careless reader would trim.
    module.create<Config::STRING>("label", "  <a&b> \"q\" 'x'  ", {0, 64}, Config::NORMAL, "Label.");
    module.create<Config::STRING>("empty", "", {0, 64}, Config::NORMAL, "Empty.");
    module.getRelativeNode("inputs/events/")
        .create<Config::STRING>("from", "camera[events]", {0, 64}, Config::NORMAL, "From.");
    module.getRelativeNode("sourceInfo/").create<Config::BOOL>("deviceIsMaster", true, {}, Config::NORMAL, "Master.");
    const Config::Node recorder = root.getRelativeNode("mainloop/rec/");
    recorder.create<Config::STRING>("file", "~/recordings/it's here.aedat4", {0, 4096}, Config::NORMAL, "File.");
    // A letter outside ASCII, so that the saved text has a character longer than one byte in
    // UTF-8.
    recorder.create<Config::STRING>("prefix", "rec_é", {0, 4096}, Config::NORMAL, "Prefix.");

    write("config_xml", "runtime", std::string(root.exportSubTreeToXMLString(true)));
    write("config_xml", "module", std::string(module.exportSubTreeToXMLString(false)));
    // 200 nodes inside one another around a single attribute. Both loops must run equally often,
    // or the document would no longer be well formed and a parser could refuse it before reaching
    // the depth.
    std::string nested = "<ek version=\"2.0\">";
    for (int level = 0; level < 200; level++) {
        nested += "<node name=\"a\">";
    }
    nested += "<attr key=\"k\" type=\"int\">1</attr>";
    for (int level = 0; level < 200; level++) {
        nested += "</node>";
    }
    write("config_xml", "nested_nodes", nested + "</ek>\n");
    // The same text serves a second target, which is given XML descriptions of streams.
    write("stream_description", "nested_nodes", nested + "</ek>\n");
    // A node with neither a name nor attributes, the smallest content under the root element.
    write("config_xml", "empty", std::string("<ek version=\"2.0\">\n    <node/>\n</ek>\n"));
}

// ---- Configuration protocol ----

Bytes frame(const ek::net::ConfigMessageFields &fields) {
    // The builder's buffer lives only as long as this message, so its bytes are copied into the
    // result before the function returns.
    const auto message = ek::net::buildConfigMessage(fields);
    return {message->GetBufferPointer(), message->GetBufferPointer() + message->GetSize()};
}

// Joins the messages in the given order with nothing between them, so that one input carries a
// whole conversation and a later message can build on an earlier one.
Bytes frames(std::initializer_list<ek::net::ConfigMessageFields> all) {
    Bytes bytes;
    for (const ek::net::ConfigMessageFields &fields : all) {
        const Bytes one = frame(fields);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// Fills the fields that requests and replies have in common. An argument left out stays an absent
// optional, which is not the same as an empty string. The callers pass string literals, so the
// views stay valid for as long as the fields are used.
ek::net::ConfigMessageFields request(ek::ConfigAction action, std::optional<std::string_view> node = std::nullopt,
                                     std::optional<std::string_view> key = std::nullopt,
                                     std::optional<std::string_view> value = std::nullopt,
                                     ek::ConfigType type = ek::ConfigType::UNKNOWN, int32_t flags = 0) {
    ek::net::ConfigMessageFields fields;
    fields.action = action;
    fields.node = node;
    fields.key = key;
    fields.value = value;
    fields.type = type;
    fields.flags = flags;
    // One fixed id for every message; nothing in these seeds tells messages apart by it.
    fields.id = 7;
    return fields;
}

void protocolSeeds() {
    using ek::ConfigAction;
    using ek::ConfigType;
    // The reads name several attributes of one node and one attribute two levels below it. Some
    // carry a type and others leave it UNKNOWN, so both forms are in the corpus.
    write(
        "config_protocol", "reads",
        frames({request(ConfigAction::NODE_EXISTS, "/fuzz/"),
                request(ConfigAction::ATTR_EXISTS, "/fuzz/", "count", std::nullopt, ConfigType::INT),
                request(ConfigAction::GET_CHILDREN, "/fuzz/"), request(ConfigAction::GET_ATTRIBUTES, "/fuzz/"),
                request(ConfigAction::GET, "/fuzz/", "gain", std::nullopt, ConfigType::FLOAT),
                request(ConfigAction::GET_TYPE, "/fuzz/", "rate"), request(ConfigAction::GET_RANGES, "/fuzz/", "name"),
                request(ConfigAction::GET_FLAGS, "/fuzz/", "fixed"),
                request(ConfigAction::GET_DESCRIPTION, "/fuzz/child/deep/", "depth")}));
    // Values at the edges of their types: a negative int, the largest 64-bit integer, and 1e300,
    // which fits a double but not a float. The PUTs of gain and enabled carry no type, and one
    // goes to a node that the other seeds do not name.
    write("config_protocol", "writes",
          frames({request(ConfigAction::PUT, "/fuzz/", "count", "-7", ConfigType::INT),
                  request(ConfigAction::PUT, "/fuzz/", "name", "it's \"here\"", ConfigType::STRING),
                  request(ConfigAction::PUT, "/fuzz/", "gain", "0.25"),
                  request(ConfigAction::PUT, "/fuzz/", "enabled", "true"),
                  request(ConfigAction::PUT, "/fuzz/new/", "x", "1e300", ConfigType::DOUBLE, ek::Config::IMPORTED),
                  request(ConfigAction::PUT, "/fuzz/", "position", "9223372036854775807", ConfigType::LONG)}));
    // The order matters: the PUT comes while the client is registered for pushes, and the module
    // is added before it is removed. ADD_MODULE carries the module's name in the node field and
    // its library in the key field.
    write("config_protocol", "session",
          frames({request(ConfigAction::GET_CLIENT_ID), request(ConfigAction::ADD_PUSH_CLIENT),
                  request(ConfigAction::PUT, "/fuzz/", "press", "true"), request(ConfigAction::REMOVE_PUSH_CLIENT),
                  request(ConfigAction::ADD_MODULE, "camera", "ek_tarin"),
                  request(ConfigAction::REMOVE_MODULE, "camera"), request(ConfigAction::DUMP_TREE)}));
    // Replies as the server sends them, for ek-control's end.
    ek::net::ConfigMessageFields node = request(ConfigAction::DUMP_TREE_NODE, "/fuzz/");
    // request() has no parameters for ranges and description, so these two fields are set on the
    // finished attribute.
    ek::net::ConfigMessageFields attribute =
        request(ConfigAction::DUMP_TREE_ATTR, "/fuzz/", "count", "3", ConfigType::INT);
    // Lower and upper bound in one string, parted by a bar, as the list of children in
    // "child|other" below.
    attribute.ranges = "-10|10";
    attribute.description = "A bounded integer.";
    // Empty braces for node, key or value mean an absent field here, so most of these replies
    // carry only an action with a value or a type.
    write("config_protocol", "replies",
          frames({node, attribute, request(ConfigAction::DUMP_TREE), request(ConfigAction::GET, {}, {}, "3"),
                  request(ConfigAction::GET_CHILDREN, {}, {}, "child|other"),
                  request(ConfigAction::CFG_ERROR, {}, {}, "Node doesn't exist."),
                  request(ConfigAction::GET_TYPE, {}, {}, {}, ConfigType::FLOAT),
                  request(ConfigAction::GET_DESCRIPTION, {}, {}, {}, ConfigType::UNKNOWN)}));
}

// ---- Recordings ----

std::vector<ek::test::SyntheticRecording::Stream> fourStreams() {
    // The ids 0 to 3 are the ones addPackets() writes to. Change them together, or packets would
    // land in a stream of another type.
    return {{0, "events", "EVTS", 346, 260, "TARIN346 SN: 00000042, USB: 1-2"},
            {1, "frames", "FRME", 346, 260},
            {2, "imu", "IMUS"},
            {3, "triggers", "TRIG", 0, 0, ""}};
}

// Small, so that the corpus stays small: mutations of a seed are as large as it is.
ek::Frame smallFrame(const int64_t timestamp) {
    // The image is 8 wide and 6 high, though the stream declares 346 x 260. A pixel is 16 * x + y:
    // the largest, at x = 7 and y = 5, is 117, so nothing overflows a byte and all 48 pixels
    // differ.
    ek::Frame frame;
    frame.timestamp = timestamp;
    frame.exposure = 5000;
    frame.image = cv::Mat(6, 8, CV_8UC1);
    for (int y = 0; y < frame.image.rows; y++) {
        for (int x = 0; x < frame.image.cols; x++) {
            frame.image.at<uint8_t>(y, x) = static_cast<uint8_t>(16 * x + y);
        }
    }
    return frame;
}

// Writes events and an IMU sample in each round, a frame in every second one and a single trigger
// at the end. A count of 4 gives 4 event, 2 frame, 4 IMU and 1 trigger packets, eleven in all. The
// recording must have the streams of fourStreams().
void addPackets(ek::test::SyntheticRecording &recording, const int count) {
    for (int64_t i = 0; i < count; i++) {
        const ek::EventPacket events = ek::test::makeEvents(12, static_cast<uint64_t>(i), 1'000'000 + i * 12'000);
        recording.add(0, ek::test::systemType("EVTS"), &events);
        if (i % 2 == 0) {
            const ek::Frame frame = smallFrame(1'004'000 + i * 12'000);
            recording.add(1, ek::test::systemType("FRME"), &frame);
        }
        ek::IMUPacket imu;
        // In an even round this sample is written after the frame but is 2'000 earlier, so the
        // order in the file is not the order in time across streams.
        imu.elements.push_back(ek::IMU{1'002'000 + i * 12'000, 25.0F, 0.0F, 0.0F, 1.0F, 0.1F, 0.0F, 0.0F});
        recording.add(2, ek::test::systemType("IMUS"), &imu);
    }
    ek::TriggerPacket triggers;
    // The last packet of the file has a time near its start, which a reader that takes the final
    // packet for the end of the recording would get wrong.
    triggers.elements.push_back(ek::Trigger{1'001'000, ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE});
    recording.add(3, ek::test::systemType("TRIG"), &triggers);
}

// Writes recordings in every listed compression, one closed with close(false), one with unsorted
// times, and some bare stream descriptions. With a sample it also cuts a short recording from it;
// without one it stops before that part.
void recordingSeeds(const fs::path &sample) {
    using ek::CompressionType;
    const fs::path folder = ek::fuzz::scratchDirectory();
    for (const CompressionType compression : {CompressionType::NONE, CompressionType::LZ4, CompressionType::LZ4_HIGH,
                                              CompressionType::ZSTD, CompressionType::ZSTD_HIGH}) {
        const std::string name = ek::EnumNameCompressionType(compression);
        ek::test::SyntheticRecording closed(folder, "closed", compression, fourStreams());
        addPackets(closed, 4);
        // close() has to come before the read, and does, since it returns the path that readFile()
        // opens. The compression's name in the seed's name keeps the five files apart.
        write("recording", "closed_" + name, readFile(closed.close()));
    }
    ek::test::SyntheticRecording open(folder, "open", CompressionType::LZ4, fourStreams());
    addPackets(open, 3);
    write("recording", "without_table", readFile(open.close(false)));

    // A packet whose time goes back inside it, as recorders before the sorted ones wrote.
    ek::test::SyntheticRecording unsorted(folder, "unsorted", CompressionType::NONE, {{0, "events", "EVTS", 640, 480}});
    ek::EventPacket back;
    // The smallest time is third and the largest second. A reader that takes the range from the
    // first and last events gets 1000 to 2500, while the true range is 200 to 5000.
    for (const int64_t time : {1000, 5000, 200, 3000, 1500, 2500}) {
        back.elements.push_back({time, 1, 2, true, {}});
    }
    unsorted.add(0, ek::test::systemType("EVTS"), &back);
    const ek::EventPacket after = ek::test::makeEvents(10, 3, 30'000);
    unsorted.add(0, ek::test::systemType("EVTS"), &after);
    write("recording", "unsorted", readFile(unsorted.close()));

    // Descriptions for the stream description's target.
    write("stream_description", "four_streams",
          ek::test::SyntheticRecording::describe(fourStreams(), CompressionType::NONE));
    // Two streams share a name, and the third already has the name that a reader would make by
    // adding "_1" to tell them apart.
    write("stream_description", "same_names",
          ek::test::SyntheticRecording::describe(
              {{0, "events", "EVTS", 640, 480}, {1, "events", "EVTS", 640, 480}, {2, "events_1", "FRME", 64, 48}},
              CompressionType::LZ4));
    write("stream_description", "empty", std::string());

    if (sample.empty()) {
        return;
    }
    // The sample's header with its first packets, closed by a table of them.
    const Bytes bytes = readFile(sample);
    uint32_t headerLength = 0;
    std::memcpy(&headerLength, bytes.data() + ek::AEDAT4_VERSION_LINE.size(), sizeof(headerLength));
    // The file starts with the version line, four bytes of length and the header itself. A header
    // of 1000 bytes puts the first packet 1004 bytes after the version line.
    const size_t packetsStart = ek::AEDAT4_VERSION_LINE.size() + 4 + headerLength;
    // The span starts at the length field, not after it, because the header is unpacked together
    // with its four-byte size.
    const std::optional<ek::IOHeader> header =
        ek::unpackIOHeader({bytes.data() + ek::AEDAT4_VERSION_LINE.size(), 4 + size_t{headerLength}});
    if (!header) {
        throw std::runtime_error("the sample's header does not verify");
    }
    write("stream_description", "sample", header->description);

    std::vector<std::pair<size_t, ek::PacketHeader>> packets;
    size_t at = packetsStart;
    // Takes at most three packets and stops early when the bytes left cannot hold another packet
    // header.
    while (at + sizeof(ek::PacketHeader) <= bytes.size() && packets.size() < 3) {
        ek::PacketHeader packet{0, 0};
        std::memcpy(&packet, bytes.data() + at, sizeof(packet));
        const size_t dataStart = at + sizeof(packet);
        // A size that is not positive would keep the loop from moving on, and one past the end
        // would cut a packet in half. Leaving here keeps "at" at the end of the last whole packet,
        // where the cut is made.
        if (packet.Size() <= 0 || dataStart + static_cast<size_t>(packet.Size()) > bytes.size()) {
            break;
        }
        packets.emplace_back(dataStart, packet);
        at = dataStart + static_cast<size_t>(packet.Size());
    }
    // Without a table: the reader rebuilds it by scanning, which also gives each packet's time range.
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
    // Keeps the sample's compression and description and puts -1 where the position of the table
    // was, since that position means nothing in the shortened file.
    const flatbuffers::DetachedBuffer openHeader = ek::packIOHeader({header->compression, -1, header->description});
    // The new header is laid over the old one, so it must have exactly the same length: a shorter
    // one would leave old bytes before the packets and a longer one would overwrite the first
    // packet.
    if (openHeader.size() != 4 + size_t{headerLength}) {
        throw std::runtime_error("the sample's header changes its length");
    }
    std::copy(openHeader.data(), openHeader.data() + openHeader.size(),
              cut.begin() + static_cast<ptrdiff_t>(ek::AEDAT4_VERSION_LINE.size()));
    write("recording", "sample_start", cut);
}

// ---- Older recordings ----

void legacySeeds() {
    using L = LegacyRecording;
    // Each packet is given its event type, the size of one event and the events' bytes. The size
    // has to match what the events take up, because a reader steps through the packet by it.
    LegacyRecording v31 = L::aedat3("3.1", "1: TARIN346B", {"#Start-Time: 2017-08-03 11:37:51 (TZ+0200)"});
    v31.packetOf(1, 8, L::concat({L::polarity(3, 1, true, 100), L::polarity(4, 2, false, 120)}));
    v31.packetOf(0, 8, L::concat({L::special(0, 130), L::special(2, 140)}));
    // 36 bytes besides the pixels and two bytes for each of 4 x 3 pixels: 36 + 24 = 60 bytes for
    // the event, with twelve values to fill it.
    v31.packetOf(2, 36 + 2 * 4 * 3, L::frame(0, 150, 160, 4, 3, std::vector<uint16_t>(12, 1000)));
    // Seven floats take 28 of the 36 bytes.
    v31.packetOf(3, 36, L::imu6(170, {0.0F, 0.0F, 1.0F, 0.1F, 0.2F, 0.3F, 25.0F}));
    write("converter", "aedat31_tarin", v31.bytes());

    // The source line gives the sensor's size as 128 x 64 and no camera model, so the size has to
    // come from the text; both events lie inside it.
    LegacyRecording v30 = L::aedat3("3.0", "1: File,eksSizeX=128,eksSizeY=64,apsSizeX=0,apsSizeY=0");
    v30.packetOf(1, 8, L::concat({L::polarity(5, 6, true, 10), L::polarity(7, 8, true, 20)}));
    write("converter", "aedat30_file", v30.bytes());

    LegacyRecording colour = L::aedat3("3.1", "2: TARIN640het", {}, "SerializedTS,PNGFrames");
    // Three channels this time: 2 x 2 pixels of three 16-bit values are 24 bytes, again 60 with
    // the other 36.
    colour.packetOf(2, 36 + 2 * 2 * 2 * 3, L::frame(2, 10, 20, 2, 2, std::vector<uint16_t>(12, 500)));
    write("converter", "aedat31_colour", colour.bytes());

    // This format names the camera in comment lines, which must all come before the first record.
    LegacyRecording tarin;
    tarin.line("#!AER-DAT2.0")
        .line("# AEChip: eu.seebetter.ek.TARIN346")
        .line("# DataStartTime: System.currentTimeMillis() 0");
    tarin.record(L::tarinEvent(1, 1, true), 10).record(L::tarinEvent(300, 5, false), 20);
    tarin.record(L::tarinTrigger(true), 30);
    // Each column gets two samples, 200 and then 100, so every pair differs by 100.
    for (uint32_t x = 0; x < 2; x++) {
        tarin.record(L::tarinAps(0, x, 0, 200), 40).record(L::tarinAps(1, x, 0, 100), 50);
    }
    // One IMU sample is spread over seven records, one for each quantity, with the values 0, 100
    // and so on to 600 at the times 60 to 66.
    for (uint32_t quantity = 0; quantity < 7; quantity++) {
        tarin.record(L::tarinImu(quantity, static_cast<int16_t>(100 * quantity)), 60 + quantity);
    }
    write("converter", "aedat2_tarin", tarin.bytes());

    LegacyRecording quarl;
    quarl.line("#!AER-DAT2.0")
        .line("# AEChip: eu.seebetter.ek.QUARL128")
        .line("# Creation time: System.currentTimeMillis() 1000");
    quarl.record(L::quarlEvent(1, 1, true), 100).record(L::quarlEvent(2, 2, false), 999);
    quarl.record(L::quarlTrigger(true), 1200);
    write("converter", "aedat2_quarl", quarl.bytes());

    LegacyRecording aedat1;
    // There is no version line here, unlike in the two files above, and the records are six bytes
    // long: a 16-bit address, hence the cast, and a 32-bit time.
    aedat1.line("# QUARL128 recording", "\n");
    aedat1.record6(static_cast<uint16_t>(L::quarlEvent(3, 4, true)), 10).record6(0x8001, 20);
    write("converter", "aedat1_quarl", aedat1.bytes());
}

// ---- Camera streams ----

void cameraSeeds() {
    using ek::fuzz::framed;
    using ek::test::TarinStreamEncoder;
    // A TARIN346 (settings: model, colour, module bytes) with events, a frame, IMU samples and triggers.
    TarinStreamEncoder tarin;
    // The reset comes first, so that the times after it count from a known start.
    tarin.timestampReset()
        .timestamp(100)
        .event(3, 4, true)
        .event(5, 6, false)
        .special(TarinStreamEncoder::INPUT_RISING);
    tarin.imuSample({100, -200, 16384, 300, 10, -10, 5});
    TarinStreamEncoder::FrameSpec frame;
    frame.width = 4;
    frame.height = 3;
    frame.exposure = 1000;
    // Pixels differ by position, from 100 at the first to 105 at the last of the 4 x 3 frame, so a
    // swapped row or column shows in the values.
    frame.signal = [](int column, int row) { return static_cast<uint16_t>(100 + column + row); };
    // 70'000 and 140'000 are both above 65'535, so a 16-bit counter alone cannot hold them and the
    // decoder has to follow the wraps.
    tarin.timestamp(200).frame(frame).timestamp(70'000).wrap(2).timestamp(140'000).event(1, 1, true);
    // The settings go in front without a length, because the target takes them off before it reads
    // transfers. Only the stream after them is framed.
    Bytes tarinBytes{0x81, 0, 0};
    // Short transfers, far below the default of 8192 bytes, let messages of the stream straddle a
    // cut even in a small seed.
    const Bytes tarinStream = framed(tarin.bytes(), 64);
    tarinBytes.insert(tarinBytes.end(), tarinStream.begin(), tarinStream.end());
    write("camera_tarin", "tarin346", tarinBytes);
    // The same stream under other settings, so one encoding exercises two configurations of the
    // decoder.
    Bytes ctarin{0x83, 0xE2, 0x08};
    ctarin.insert(ctarin.end(), tarinStream.begin(), tarinStream.end());
    write("camera_tarin", "ctarin_colour", ctarin);

    ek::test::PelgrinStreamEncoder pelgrin;
    pelgrin.timestampReset()
        .timestamp(50)
        .columnAddress(3)
        .groupAddress(1, 0)
        .group(0x81, true)
        .group(0x10, false, true);
    // The sample's bytes stand between the special codes 5 and 7, after its scale. There are
    // fourteen, enough for seven 16-bit values, running 0x00, 0x11 and so on to 0xDD.
    pelgrin.imuScale(0x12).special(5);
    for (int i = 0; i < 14; i++) {
        pelgrin.imuByte(static_cast<uint8_t>(i * 17));
    }
    // Column 639 and group 59 are the far edge of a 640 x 480 sensor: with eight rows to a group,
    // the last row is 59 * 8 + 7 = 479.
    pelgrin.special(7).timestamp(40'000).columnAddress(639).groupAddress(59, 1, true).group(0xFF, true);
    Bytes pelgrinBytes{0, 0x08};
    const Bytes pelgrinStream = framed(pelgrin.bytes(), 32);
    pelgrinBytes.insert(pelgrinBytes.end(), pelgrinStream.begin(), pelgrinStream.end());
    write("camera_pelgrin", "pelgrin", pelgrinBytes);

    ek::test::Sx640StreamEncoder sx640;
    // The first, an inner and the last group, with different bits set in each. The list is sent
    // under columns 0 and 639, the two edges, and again under column 10.
    std::vector<ek::test::SxGroup> groups{{0, 0x81, false}, {5, 0x0F, true}, {59, 0xF0, false}};
    sx640.reference(1).column(0, 5, true).groups(groups).column(639, 5, false).groups(groups);
    // The last column has no groups after it, so the stream ends on an address without events.
    sx640.reference(2).column(10, 7, true).groups(groups).reference(3).column(0, 0, true);
    Bytes sx640Bytes{0x08};
    const Bytes sx640Stream = framed(sx640.bytes(), 40);
    sx640Bytes.insert(sx640Bytes.end(), sx640Stream.begin(), sx640Stream.end());
    write("camera_pelgrin_m", "sx640", sx640Bytes);

    ek::test::Sx960StreamEncoder sx960;
    // Each columnEnd() repeats the second number of the column it closes, 8 and then 9. Column 959
    // and pixel group 89 reach the far edges of a 960 x 720 sensor.
    sx960.reference(900).subTime(0).column(10, 8, true).pixel(0, 0x01, false).pixel(89, 0x80, true, 3, 0x11, false);
    sx960.columnEnd(8).reference(901).subTime(100).column(959, 9, true, true).pixel(5, 0xFF, false, 2, 0x0F, true);
    // The reference goes from 901 to 903, so the decoder meets a gap in the count.
    sx960.columnEnd(9).reference(903).subTime(0);
    Bytes sx960Bytes{0x09};
    const Bytes sx960Stream = framed(sx960.bytes(), 40);
    sx960Bytes.insert(sx960Bytes.end(), sx960Stream.begin(), sx960Stream.end());
    write("camera_pelgrin_m", "sx960", sx960Bytes);

    ek::test::QuarlStreamEncoder quarl;
    // Two events share the time 10, the second in the last corner of the 128 x 128 sensor.
    quarl.timestampReset().event(10, 1, 2, true).event(10, 127, 127, false).inputEdge(20'000).event(40'000, 5, 5, true);
    Bytes quarlBytes{0x08};
    const Bytes quarlStream = framed(quarl.take(), 16);
    quarlBytes.insert(quarlBytes.end(), quarlStream.begin(), quarlStream.end());
    write("camera_quarl", "quarl", quarlBytes);

    // Orlith: real frames of every mode, cut into virtual frames, with an IMU message and a power report.
    using ek::test::OrlithStreamEncoder;
    // A fixed seed, so that running the same build again gives the same frames and the corpus does
    // not change.
    std::mt19937 random(62);
    Bytes orlith{0x21};
    // Like framed(), but the top bit of the length word marks a debug transfer, which leaves 15
    // bits for the length. A debug message of 16 bytes gives 0x8010, stored as 0x10 and 0x80.
    // Transfers must therefore stay below 0x8000 bytes.
    const auto transfer = [&orlith](const Bytes &bytes, const bool debug) {
        const auto word = static_cast<uint16_t>(bytes.size() | (debug ? 0x8000U : 0U));
        orlith.push_back(static_cast<uint8_t>(word));
        orlith.push_back(static_cast<uint8_t>(word >> 8));
        orlith.insert(orlith.end(), bytes.begin(), bytes.end());
    };
    uint8_t realId = 0;
    // One frame for each mode from 1 to 7, at the times 1000 to 7000, all in a single stream so
    // that the decoder has to change modes on the way.
    for (int mode = 1; mode <= 7; mode++) {
        const OrlithStreamEncoder::RealFrame real =
            OrlithStreamEncoder::randomFrame(random, mode, static_cast<uint32_t>(1000 * mode), 2, 4, 1, 50, 0.2);
        // The id goes up once per real frame, so all virtual frames cut from it carry the same id
        // and can be put together again.
        for (const Bytes &virtualFrame : OrlithStreamEncoder::split(OrlithStreamEncoder::encode(real), realId++, 512)) {
            transfer(virtualFrame, false);
        }
        // The two debug messages fall between the frames of modes 3 and 4. Their first bytes, 1
        // and 2, tell them apart, and the bytes not set here stay zero.
        if (mode == 3) {
            Bytes imu(16, 0);
            imu[0] = 1;
            imu[1] = 0x3F;
            transfer(imu, true);
            Bytes power(61, 0);
            power[0] = 2;
            power[1] = 10;
            transfer(power, true);
        }
    }
    write("camera_orlith", "every_mode", orlith);
}

} // namespace

// Returns 2 for a wrong call, 1 when a group of seeds fails and 0 when all are written.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_seeds <folder> [sample recording]\n";
        return 2;
    }
    out = argv[1];
    // Has to come before the seed functions: the tree and the modules' code they use log through
    // what this installs.
    ek::fuzz::quietRuntime();
    // The first exception ends the run. Seeds written until then stay in the folder, and the
    // groups after it are not written.
    try {
        calibrationSeeds();
        configurationSeeds();
        protocolSeeds();
        // An empty path stands for no sample, which recordingSeeds() checks for.
        recordingSeeds(argc > 2 ? fs::path(argv[2]) : fs::path());
        legacySeeds();
        cameraSeeds();
    } catch (const std::exception &error) {
        std::cerr << "fuzz_seeds: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
