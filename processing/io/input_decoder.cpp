// Playback by ek::InputDecoder: one time window of every stream per call of run(), each element played in the window
// of its timestamp or counted with the reason it was left out.

#include "ek-processing/io/input_decoder.hpp"

#include "io/stored_packets.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <string_view>
#include <thread>
#include <utility>

namespace ek {

namespace {

// Clamps to the ends of the range instead of wrapping, as window bounds may lie there: the maximum
// plus 1 stays the maximum. Only operands of the same sign can overflow, so the sign of b tells
// which end was passed.
int64_t saturatedAdd(const int64_t a, const int64_t b) noexcept {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

} // namespace

// The reader's callback captures `this`, so the decoder has to stay at the address where it was
// constructed.
InputDecoder::InputDecoder(std::istream &fileStream, InputInformation &information, ekModuleData moduleData,
                           RuntimeConfig &config, Logger &log, const InputChecks &checks, const std::string &fileName)
    : fileStream(&fileStream), packetReader(
                                   [this](const int64_t offset, uint8_t *destination, const size_t count) {
                                       return detail::readUpTo(*this->fileStream, offset, destination, count);
                                   },
                                   READ_AHEAD_SIZE, READ_AHEAD_OVERLAP),
      information(&information), moduleData(moduleData), config(&config), log(&log),
      decompression(information.compression), buffer(information.dataTable), checks(checks),
      tooLargeError(moduleData, logLevel::ERROR, "packet too large", fileName),
      unreadableError(moduleData, logLevel::ERROR, "packet unreadable", fileName),
      undecodableError(moduleData, logLevel::ERROR, "packet undecodable", fileName),
      wrongTypeError(moduleData, logLevel::ERROR, "packet of another type", fileName),
      damagedError(moduleData, logLevel::ERROR, "packet damaged", fileName),
      unpackError(moduleData, logLevel::ERROR, "packet not unpacked", fileName),
      damagedEntryError(moduleData, logLevel::ERROR, "table entry damaged", fileName),
      lateError(moduleData, logLevel::ERROR, "elements before their window", fileName),
      windowFullError(moduleData, logLevel::ERROR, "window full", fileName),
      notStoredError(moduleData, logLevel::ERROR, "packet stored without data", fileName),
      slowPlaybackWarning(moduleData, logLevel::WARNING, "playback behind its delay", fileName),
      maxPacketSize(checks.maxPacketSize), maxWindowSize(checks.maxWindowSize) {
    // The streams that playStream will play: it skips a type that lacks either of these functions.
    std::vector<int32_t> timedStreams;
    for (const StreamInformation &stream : information.streams) {
        if (stream.type.unpackTimeElementRange != nullptr && stream.type.timeElementExtractor != nullptr) {
            timedStreams.push_back(stream.id);
        }
    }
    // Claiming entries already reads and decompresses packets within maxPacketSize, so it has to
    // wait for the body, when the members it uses are initialized.
    buffer.amend(claimEntriesOfNoStream(), timedStreams);
}

// Plays the window that starts at "seek", moves "seek" behind it and sleeps for the rest of the
// delay. Both ends of a window belong to it: from seek 0 with an interval of 10000 it covers 0 to
// 9999, and the next starts at 10000. The end of playback leaves this method as an exception from
// endPlayback.
void InputDecoder::run() {
    const auto windowStart = std::chrono::steady_clock::now();

    // Windows of time are the only mode: the option table says once per text that another is that one.
    config->choice("mode");

    const int64_t seek = config->get<Config::LONG>("seek");
    const int64_t seekEnd = config->get<Config::LONG>("seekEnd");
    // A position past the end of the range (an end put behind it, a seek beyond it) has reached it: nothing of the
    // range is left to play.
    if (seek > seekEnd) {
        endPlayback();
    }
    const int64_t interval = std::max<int64_t>(1, config->get<Config::LONG>("timeInterval"));
    int64_t end = saturatedAdd(seek, interval - 1);
    bool lastWindow = false;
    // The window is cut at the end of the recording and then at the end of the range. With a time
    // difference of 25000 and an interval of 10000 the windows are 0 to 9999, 10000 to 19999 and
    // 20000 to 25000, the last one.
    if (end >= information->timeDifference) {
        end = information->timeDifference;
        lastWindow = true;
    }
    if (end >= seekEnd) {
        end = seekEnd;
        lastWindow = true;
    }

    const int64_t startTimestamp = saturatedAdd(information->timeShift, seek);
    const int64_t endTimestamp = saturatedAdd(information->timeShift, end);
    log->debug.format("Generating time-bound packet for StartTS: {:d}, EndTS: {:d}.", startTimestamp, endTimestamp);

    // Windows that follow one another are one stretch of playback; a start, a seek or a pause begins another.
    const bool continues = nextWindowStart && startTimestamp == *nextWindowStart;
    nextWindowStart = saturatedAdd(endTimestamp, 1);

    // The recording's range comes from its entries and the few packets read at its ends; a packet read later may
    // hold elements beyond it. The windows at the recording's ends take those too, so that the range covers every
    // element a played packet holds.
    const int64_t lowest = (seek == 0) ? std::numeric_limits<int64_t>::min() : startTimestamp;
    const bool toTheEnd = end == information->timeDifference;
    const int64_t highest = toTheEnd ? std::numeric_limits<int64_t>::max() : endTimestamp;
    if (!continues) {
        // Each stretch accounts for its own elements: what the one before left out is said now.
        reportAccounts();
        accounts.clear();
        // unsettledFrom falls back to this value for packets the stretch has not touched, and
        // playStream recognizes the stretch's first window by it.
        playedFrom = lowest;
        stretchStart = startTimestamp;
        // A new number makes the settled marks of all packets stale at once, without a visit to
        // each of them.
        stretch++;
    }

    for (const StreamInformation &stream : information->streams) {
        playStream(stream, lowest, highest, startTimestamp);
    }

    // endPlayback throws, so after the last window "seek" is not moved on and there is no wait.
    if (lastWindow) {
        endPlayback();
    }

    if (!config->get<Config::BOOL>("pause")) {
        config->set<Config::LONG>("seek", saturatedAdd(end, 1));
    }

    pace(windowStart, seek, continues);
}

// Does not return, and run relies on that. The accounts are cleared after the report, so a further
// call of run after the end does not report them again.
void InputDecoder::endPlayback() {
    reportAccounts();
    accounts.clear();
    // The caller may look at the file's state once playback has ended.
    packetReader.finishPending();
    throw std::ios_base::failure("EOF");
}

// Only stores the limits, which are compared anew at each packet; a value that has not changed
// logs nothing.
void InputDecoder::setLimits(const int64_t packetSize, const int64_t windowSize) {
    if (packetSize != maxPacketSize) {
        log->info.format("Packets larger than {:d} bytes are skipped from the next window on.", packetSize);
        maxPacketSize = packetSize;
    }
    if (windowSize != maxWindowSize) {
        log->info.format("Windows gather at most {:d} bytes of packets of a stream from the next window on.",
                         windowSize);
        maxWindowSize = windowSize;
    }
}

void InputDecoder::flushMessages() {
    // The reports are listed by hand: one added to the class has to be added here as well, or it
    // is not ended with the others.
    for (const RepeatedReport *message :
         {&tooLargeError, &unreadableError, &undecodableError, &wrongTypeError, &damagedError, &unpackError,
          &damagedEntryError, &lateError, &windowFullError, &notStoredError, &slowPlaybackWarning}) {
        message->end();
    }
}

// Gives null when the bytes do not lie wholly in the file or cannot be read. In a file of 1000
// bytes, 100 bytes at offset 900 are accepted and 101 are not. The offset is tested first, so that
// the subtraction cannot become negative. Counts too large for the reader's stretch go to
// decompression.readBuffer, where the next such read overwrites them, so a caller has to use the
// result before it reads again.
const uint8_t *InputDecoder::storedBytesAt(const int64_t offset, const size_t count) {
    // A size read from the file (a stored packet header's) is no reason to make room for more than the file holds.
    if (offset < 0 || offset > information->fileSize || count > static_cast<uint64_t>(information->fileSize - offset)) {
        return nullptr;
    }
    if (count <= packetReader.stretchSize()) {
        return packetReader.bytesAt(offset, count);
    }
    ByteBuffer &stored = decompression.readBuffer;
    stored.resize(count);
    return packetReader.readExact(offset, stored.data(), count) ? stored.data() : nullptr;
}

const StreamInformation *InputDecoder::streamOf(const int32_t streamId) const {
    const auto found = std::find_if(information->streams.begin(), information->streams.end(),
                                    [streamId](const StreamInformation &stream) { return stream.id == streamId; });
    return (found == information->streams.end()) ? nullptr : &*found;
}

// True also for streams that the recording describes but that are not played; streamOf finds only
// the played ones.
bool InputDecoder::isDescribed(const int32_t streamId) const {
    return streamOf(streamId) != nullptr ||
           std::find(information->otherStreams.begin(), information->otherStreams.end(), streamId) !=
               information->otherStreams.end();
}

// Looks at each entry whose stream is not described and lets the header stored with the packet
// decide. If that names a played stream, the entry is returned as moved to it, for the constructor
// to pass to the buffer. If it names a stream that is described but not played, the entry is
// passed over. The rest is summed by stream for one warning each.
std::vector<MovedEntry> InputDecoder::claimEntriesOfNoStream() {
    // What packets of streams the recording does not describe hold, by stream: nothing plays them, so they are counted
    // where they are found and said once.
    struct Undescribed {
        int64_t packets{0};
        int64_t firstOffset{0};
        int64_t elements{0};
        int64_t uncounted{0};
    };
    std::map<int32_t, Undescribed> undescribed;
    std::vector<MovedEntry> moved;
    for (const PacketBuffer &packet : buffer.getPackets()) {
        const int32_t named = packet.Header.StreamID();
        if (isDescribed(named)) {
            continue;
        }
        PacketHeader stored{0, 0};
        // DataOffset points at the packet's data; its stored header lies directly before it.
        const uint8_t *bytes = packetReader.bytesAt(packet.DataOffset - 8, sizeof(stored));
        if (bytes != nullptr) {
            std::memcpy(&stored, bytes, sizeof(stored));
        }
        // An unreadable header leaves `stored` zeroed, which could match a stream with the id 0.
        // The test of `bytes` keeps such an entry from being moved there.
        if (const StreamInformation *owner = streamOf(stored.StreamID()); bytes != nullptr && owner != nullptr) {
            const std::optional<int64_t> elements = storedElements(packet.DataOffset, stored, owner);
            damagedEntryError.format("Data table entry of the packet at offset {:d} names stream {:d}, which the "
                                     "recording does not describe; its stored header names stream {:d} ({:s}): {:s}",
                                     packet.DataOffset, named, stored.StreamID(), owner->name,
                                     skippedElements(elements));
            // A packet whose elements cannot be counted is moved with a count of 0.
            moved.push_back({packet.index, stored.StreamID(), elements.value_or(0)});
            continue;
        }
        // A packet of a stream described but not played is that stream's, which was said to be skipped.
        const int32_t owner = (bytes != nullptr) ? stored.StreamID() : named;
        if (isDescribed(owner)) {
            continue;
        }
        Undescribed &found = undescribed[owner];
        // The count before the increment tells the first packet, whose offset the warning names.
        // For packets of 100 and 50 elements and one unreadable, the warning says 3 packets, 150
        // elements and 1 packet not counted.
        if (found.packets++ == 0) {
            found.firstOffset = packet.DataOffset;
        }
        const std::optional<int64_t> elements =
            (bytes != nullptr) ? storedElements(packet.DataOffset, stored, nullptr) : std::nullopt;
        if (elements) {
            found.elements += *elements;
        } else {
            found.uncounted++;
        }
    }
    for (const auto &[streamId, found] : undescribed) {
        log->warning.format("Stream {:d} is not described by the recording: its {:d} packet(s), from offset {:d} on, "
                            "are skipped with their {:d} element(s){:s}.",
                            streamId, found.packets, found.firstOffset, found.elements,
                            (found.uncounted > 0)
                                ? fmt::format(" ({:d} packet(s) could not be read to count theirs)", found.uncounted)
                                : std::string());
    }
    return moved;
}

// Counts a packet's elements by reading, decompressing and verifying it. No value means that they
// cannot be counted, which differs from a count of 0 for a packet stored without data. It
// overwrites windowBytes, so it may only be called while that holds nothing still needed: during
// construction, or in readPacket before the packet itself is decompressed.
std::optional<int64_t> InputDecoder::storedElements(const int64_t dataOffset, const PacketHeader &stored,
                                                    const StreamInformation *stream) {
    if (stored.Size() < 0 || stored.Size() > maxPacketSize) {
        return std::nullopt;
    }
    if (stored.Size() == 0) {
        return 0;
    }
    const uint8_t *bytes = storedBytesAt(dataOffset, static_cast<size_t>(stored.Size()));
    if (bytes == nullptr) {
        return std::nullopt;
    }
    try {
        decompression.decompress(bytes, static_cast<size_t>(stored.Size()), windowBytes, maxPacketSize);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    if (windowBytes.size() < PACKET_PREAMBLE_SIZE) {
        return std::nullopt;
    }
    // A packet of no stream the recording describes is read as the type it names.
    const std::string identifier =
        (stream != nullptr) ? stream->typeIdentifier : std::string(packetIdentifier(windowBytes.data()));
    if (!verifyPacket(checks, identifier, windowBytes.data(), windowBytes.size())) {
        return std::nullopt;
    }
    // When the check knows the packet's type it gives the count directly, which spares the
    // unpacking below.
    if (checks.systemPacketTimes != nullptr) {
        if (const std::optional<PacketTimes> times =
                checks.systemPacketTimes(identifier, windowBytes.data(), windowBytes.size())) {
            return times->count;
        }
    }
    const ekType type = (stream != nullptr) ? stream->type : ekTypeSystemGetInfoByIdentifier(identifier.c_str());
    const std::optional<ekTypeTimeElementExtractor> elements = detail::unpackedElements(type, windowBytes.data());
    if (!elements) {
        return std::nullopt;
    }
    return std::max<int64_t>(elements->numElements, 0);
}

std::string InputDecoder::skippedElements(const std::optional<int64_t> elements) {
    return elements ? fmt::format("skipped with its {:d} elements.", *elements)
                    : std::string("skipped; its packet cannot be read as that stream's to count its elements.");
}

// Returns a packet's decompressed bytes, or null if it cannot be played. A failed packet is not
// tried again, and a cached one is not read again. Freshly read bytes stay in windowBytes, valid
// only until another packet is read or keep() moves them to the cache. A fresh read can also
// change the packet's time span, so callers compare the span with their window after this call.
const ByteBuffer *InputDecoder::packetBytes(const PacketBuffer &packet, const StreamInformation &stream) {
    if (packet.state == PacketState::FAILED) {
        return nullptr;
    }
    if (const ByteBuffer *cached = buffer.getCached(packet); cached != nullptr) {
        return cached;
    }
    const ByteBuffer *bytes = readPacket(packet, stream);
    if (bytes == nullptr) {
        return nullptr;
    }
    placeInTime(packet, stream);
    return bytes;
}

// Returns null so that readPacket can record the fault and leave in one statement.
const ByteBuffer *InputDecoder::fail(const PacketBuffer &packet, const PacketFault fault, const int32_t owner) {
    buffer.setFailed(packet, fault, owner);
    return nullptr;
}

// Reads a packet into windowBytes and tests it step by step; the first fault is reported, recorded
// and ends the reading. The size limit comes before the read, so that an entry with an excessive
// size reads nothing. The identifier is compared before the content is verified, because the
// verification goes by the stream's type.
const ByteBuffer *InputDecoder::readPacket(const PacketBuffer &packet, const StreamInformation &stream) {
    if (packet.Header.Size() > maxPacketSize) {
        tooLargeError.format("Packet at offset {:d} of stream {:s} is larger than allowed ({:d} bytes), skipped "
                             "with its {:d} elements.",
                             packet.DataOffset, stream.name, maxPacketSize, packet.NumElements);
        return fail(packet, PacketFault::TOO_LARGE, stream.id);
    }
    // The stored packet header comes with the data: the entry must agree with it.
    const auto size = static_cast<size_t>(packet.Header.Size());
    const uint8_t *stored =
        storedBytesAt(packet.DataOffset - static_cast<int64_t>(sizeof(PacketHeader)), sizeof(PacketHeader) + size);
    if (stored == nullptr) {
        unreadableError.format("Packet at offset {:d} of stream {:s} could not be read, skipped with its {:d} "
                               "elements.",
                               packet.DataOffset, stream.name, packet.NumElements);
        return fail(packet, PacketFault::UNREADABLE, stream.id);
    }
    PacketHeader header{0, 0};
    // The header is copied out because storedElements below may read into the same memory that
    // `stored` points to.
    std::memcpy(&header, stored, sizeof(header));
    if (header.StreamID() != packet.Header.StreamID() || header.Size() != packet.Header.Size()) {
        // The packet's elements are those of the stream its stored header names, as many as it holds: the entry
        // says nothing true of them. Those of a stream not played are none of the played streams'.
        const StreamInformation *owner = streamOf(header.StreamID());
        const std::optional<int64_t> elements = storedElements(packet.DataOffset, header, owner);
        damagedEntryError.format(
            "Data table entry of the packet at offset {:d} names stream {:d} and {:d} bytes, "
            "its stored header stream {:d} and {:d} bytes: {:s}",
            packet.DataOffset, packet.Header.StreamID(), packet.Header.Size(), header.StreamID(), header.Size(),
            (owner != nullptr) ? skippedElements(elements)
            : elements ? fmt::format("skipped with its {:d} elements, a packet of a stream not played.", *elements)
                       : std::string("skipped, a packet of a stream not played."));
        // The failure is charged to the stream the stored header names, if that is played, with
        // the number of elements found. Otherwise the entry's own stream carries the failure with
        // 0 elements, so that its account does not grow by elements that are not its own.
        buffer.setFailed(packet, PacketFault::DAMAGED_ENTRY, (owner != nullptr) ? owner->id : stream.id,
                         (owner != nullptr) ? elements.value_or(0) : 0);
        return nullptr;
    }
    if (size == 0) {
        // What the recorder stores of a packet it could not compress: its entry's count is all there is to know of
        // its elements.
        notStoredError.format("Packet at offset {:d} of stream {:s} was stored without its data (it could not be "
                              "compressed when it was recorded), skipped with the {:d} elements its data table entry "
                              "counts.",
                              packet.DataOffset, stream.name, std::max<int64_t>(packet.NumElements, 0));
        return fail(packet, PacketFault::NOT_STORED, stream.id);
    }

    try {
        decompression.decompress(stored + sizeof(PacketHeader), size, windowBytes, maxPacketSize);
    } catch (const std::runtime_error &error) {
        // Larger than allowed once decompressed, or no valid frame of the file's codec.
        undecodableError.format("Packet at offset {:d} of stream {:s} could not be decompressed within {:d} bytes "
                                "({:s}), skipped with its {:d} elements.",
                                packet.DataOffset, stream.name, maxPacketSize, error.what(), packet.NumElements);
        return fail(packet, PacketFault::UNDECODABLE, stream.id);
    }

    if (!checkIdentifier(windowBytes, packet, stream)) {
        return fail(packet, PacketFault::WRONG_TYPE, stream.id);
    }
    if (!verifyPacket(checks, stream.typeIdentifier, windowBytes.data(), windowBytes.size())) {
        damagedError.format("Damaged packet at offset {:d} of stream {:s}, skipped with its {:d} elements.",
                            packet.DataOffset, stream.name, packet.NumElements);
        return fail(packet, PacketFault::DAMAGED, stream.id);
    }
    return &windowBytes;
}

// Replaces the time span known from the entry by what the packet itself tells, where it can. It
// works on windowBytes and may sort them in place, so it has to run before keep() moves them away;
// the cache then holds the sorted bytes for later windows.
void InputDecoder::placeInTime(const PacketBuffer &packet, const StreamInformation &stream) {
    std::optional<PacketTimes> times;
    if (checks.systemPacketTimes != nullptr && checks.sortSystemPacket != nullptr) {
        times = checks.systemPacketTimes(stream.typeIdentifier, windowBytes.data(), windowBytes.size());
    }
    if (times) {
        if (!times->ordered) {
            checks.sortSystemPacket(stream.typeIdentifier, windowBytes);
        }
        buffer.setSpan(packet, times->lowest, times->highest, times->count);
        return;
    }
    // An entry that already told a time keeps its span here and is only marked as looked at.
    if (packet.state != PacketState::UNREAD_UNPLACED) {
        buffer.setLookedAt(packet);
        return;
    }
    // Its entry told no time: the packet itself does, and may hold nothing at all.
    const std::optional<ekTypeTimeElementExtractor> elements =
        detail::unpackedElements(stream.type, windowBytes.data());
    if (!elements || elements->numElements <= 0) {
        buffer.setEmpty(packet);
        return;
    }
    // The span is stored with its lower end first, and the last argument notes that the packet
    // told it backwards: a start of 500 and an end of 300 become 300 to 500 with true.
    buffer.setSpan(packet, std::min(elements->startTimestamp, elements->endTimestamp),
                   std::max(elements->startTimestamp, elements->endTimestamp), elements->numElements,
                   elements->startTimestamp > elements->endTimestamp);
}

// Moves windowBytes into the cache without copying and puts a spare buffer in its place.
// windowBytes has to hold this very packet. A pointer to windowBytes no longer gives the packet's
// bytes afterwards, so callers go on with the returned one.
const ByteBuffer *InputDecoder::keep(const PacketBuffer &packet, const bool ahead) {
    buffer.addToCache(packet, std::exchange(windowBytes, buffer.takeSpareBuffer()), ahead);
    return buffer.getCached(packet);
}

bool InputDecoder::checkIdentifier(const ByteBuffer &bytes, const PacketBuffer &packet,
                                   const StreamInformation &stream) {
    if (bytes.size() >= PACKET_PREAMBLE_SIZE && packetIdentifier(bytes.data()) == stream.typeIdentifier) {
        return true;
    }
    // A packet shorter than the preamble has no identifier to read and is reported with an empty
    // one.
    const std::string_view found =
        (bytes.size() >= PACKET_PREAMBLE_SIZE) ? packetIdentifier(bytes.data()) : std::string_view();
    wrongTypeError.format("Wrong type identifier for packet: '{:s}', expected: '{:s}'. Packet at offset {:d} of "
                          "stream {:s} skipped with its {:d} elements.",
                          printable(found), stream.typeIdentifier, packet.DataOffset, stream.name, packet.NumElements);
    return false;
}

// Reads and caches packets that the buffer wants checked up to the window's end, and returns those
// that turn out to reach into the window. The next packet is asked for anew each time, because
// reading one places it or marks it failed. The limit is tested before a read, so the last packet
// may pass it: with a limit of 100 bytes and packets of 60, two are read.
std::vector<size_t> InputDecoder::readAhead(const StreamInformation &stream, const int64_t startTimestamp,
                                            const int64_t endTimestamp) {
    std::vector<size_t> reaching;
    int64_t read = 0;
    for (const PacketBuffer *next = buffer.nextToCheck(stream.id, endTimestamp);
         next != nullptr && read < maxWindowSize; next = buffer.nextToCheck(stream.id, endTimestamp)) {
        const PacketBuffer &packet = *next;
        if (packetBytes(packet, stream) == nullptr) {
            continue;
        }
        read += static_cast<int64_t>(keep(packet, true)->size());
        if (packet.overlaps(startTimestamp, endTimestamp)) {
            reaching.push_back(packet.index);
        }
    }
    return reaching;
}

// Looks among the packets before the window for unread ones that reach into it once their real
// span is known. playStream needs this only where a stretch begins, since the windows before it
// were not played. The callback's result tells whether to look further: a packet that ends before
// the window stops the search, and so does the byte limit.
std::vector<size_t> InputDecoder::readBehind(const StreamInformation &stream, const int64_t startTimestamp,
                                             const int64_t endTimestamp) {
    std::vector<size_t> reaching;
    int64_t read = 0;
    buffer.visitBefore(stream.id, startTimestamp, [&](const PacketBuffer &packet) {
        if (!packet.unread()) {
            return packet.TimestampEnd >= startTimestamp;
        }
        if (packetBytes(packet, stream) == nullptr) {
            // A failed packet counts with its stored size, and with at least 1, so that a long run
            // of failures also comes to the limit.
            read += std::max(packet.Header.Size(), 1);
            return read < maxWindowSize;
        }
        read += static_cast<int64_t>(keep(packet, false)->size());
        if (!packet.overlaps(startTimestamp, endTimestamp)) {
            return false;
        }
        reaching.push_back(packet.index);
        return read < maxWindowSize;
    });
    return reaching;
}

// Makes room for the elements of several event packets at once, so that the vector need not grow
// with each packet. The counts come from the table entries and may be wrong, so each is clamped to
// what a packet of the largest size could hold and the sum to what a window could: counts of 1000,
// -5 and 2000 ask for at most 3000 events.
void InputDecoder::reserveWindow(const StreamInformation &stream, const FileBuffer::Selection &selected) {
    if (stream.typeIdentifier != "EVTS" || selected.size() < 2) {
        return;
    }
    ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
    if (output == nullptr || output->object == nullptr) {
        return;
    }
    std::vector<Event> &elements = static_cast<EventPacket *>(output->object)->elements;
    const int64_t mostPerPacket = maxPacketSize / static_cast<int64_t>(sizeof(Event));
    const auto mostPerWindow = static_cast<size_t>(maxWindowSize / static_cast<int64_t>(sizeof(Event)));
    size_t wanted = 0;
    for (const PacketBuffer &packet : selected) {
        wanted += static_cast<size_t>(std::clamp<int64_t>(packet.NumElements, 0, mostPerPacket));
    }
    try {
        elements.reserve(elements.size() + std::min(wanted, mostPerWindow));
    } catch (const std::exception &) {
        // Growing packet by packet still works, within whatever memory there is.
    }
}

// What one window of one stream has gathered so far.
struct InputDecoder::WindowGathering {
    int64_t startTimestamp;
    int64_t endTimestamp;
    // The window's real start, for messages: startTimestamp is the lowest possible value in the
    // window at the recording's beginning.
    int64_t shownStart;
    // The pending output holds elements not committed yet.
    bool pending{false};
    // Decompressed sizes of the packets played so far, each counted in full even if only a part of
    // it falls into this window.
    int64_t bytes{0};
    int64_t skippedPackets{0};
    int64_t skippedElements{0};
    // The latest timestamp gathered so far; a packet whose elements start before it leaves the gathered elements
    // out of order.
    std::optional<int64_t> highest{};
    bool unordered{false};
};

// Plays one stream's part of a window: it selects the packets by time, settles them in the order
// of their starts, then those that reading ahead brings in, and commits what has gathered. A
// packet may turn up more than once on this way; settlePacket notices that it is settled for this
// window and does nothing.
void InputDecoder::playStream(const StreamInformation &stream, const int64_t startTimestamp, const int64_t endTimestamp,
                              const int64_t shownStart) {
    const ekType &type = stream.type;
    if (type.unpackTimeElementRange == nullptr || type.timeElementExtractor == nullptr) {
        return;
    }

    WindowGathering window{startTimestamp, endTimestamp, shownStart};
    buffer.updatePacketsTimeRange(startTimestamp, endTimestamp, stream.id);
    const FileBuffer::Selection &selected = buffer.getInRange();
    // In the order of their starts: single objects (frames) of writers that interleave go out in time order.
    std::vector<size_t> order;
    // True only in a stretch's first window, as the later ones start after playedFrom.
    if (window.startTimestamp == playedFrom) {
        order = readBehind(stream, startTimestamp, endTimestamp);
    }
    for (const PacketBuffer &packet : selected) {
        order.push_back(packet.index);
    }
    const std::vector<PacketBuffer> &packets = buffer.getPackets();
    // Starts of 300, 100 and 200 are settled as 100, 200 and 300; packets with equal starts keep
    // the order in which they were collected.
    std::stable_sort(order.begin(), order.end(), [&packets](const size_t a, const size_t b) {
        return packets[a].TimestampStart < packets[b].TimestampStart;
    });
    if (!selected.empty()) {
        log->debug.format("Stream {:s} ({:s}): found {:d} packet(s) involved in time-interval with StartTS: {:d}, "
                          "EndTS: {:d}.",
                          stream.name, stream.typeIdentifier, selected.size(), startTimestamp, endTimestamp);
        reserveWindow(stream, selected);
    }
    for (const size_t index : order) {
        settlePacket(packets[index], stream, window);
    }
    // These come after the sorted ones although they may start earlier. The window is then marked
    // unordered, and commitWindow sorts the elements if a sort function was given.
    for (const size_t index : readAhead(stream, startTimestamp, endTimestamp)) {
        settlePacket(packets[index], stream, window);
    }

    // Elements of several packets gather in the one pending packet; it goes out once the window's last packet
    // has been seen, also when that last packet failed.
    if (window.pending) {
        commitWindow(stream, window);
    }
    if (window.skippedPackets > 0) {
        windowFullError.format("Window from {:d} of stream {:s} reached its limit of {:d} bytes of packets: {:d} "
                               "more packet(s) skipped with their {:d} elements.",
                               shownStart, stream.name, maxWindowSize, window.skippedPackets, window.skippedElements);
    }
}

// Sends the gathered elements. Sorting comes first, so that noteSent sees the time range of the
// object as it goes out.
void InputDecoder::commitWindow(const StreamInformation &stream, WindowGathering &window) {
    ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
    if (output != nullptr && output->object != nullptr) {
        if (window.unordered && checks.sortSystemObject != nullptr) {
            checks.sortSystemObject(stream.typeIdentifier, output->object);
        }
        noteSent(stream, stream.type.timeElementExtractor(output->object));
    }
    ekModuleOutputCommit(moduleData, stream.name.c_str());
    window.pending = false;
}

// Keeps the latest time sent, which never goes back: after 500, an object that ends at 450 leaves
// it at 500. settlePacket plays nothing earlier than this. Empty objects say nothing about time
// and are ignored.
void InputDecoder::noteSent(const StreamInformation &stream, const ekTypeTimeElementExtractor &sent) {
    std::optional<int64_t> &last = accounts[stream.id].lastSent;
    if (sent.numElements > 0) {
        last = std::max(last.value_or(sent.endTimestamp), sent.endTimestamp);
    }
}

// Tells from which time on a packet is still to be dealt with in this stretch. Settled through
// 9999 it gives 10000; a mark left by another stretch does not count and gives playedFrom. The
// maximum means that the packet is done with and gives no value, which also keeps the addition
// from overflowing.
std::optional<int64_t> InputDecoder::unsettledFrom(const PacketBuffer &packet) const {
    if (packet.stretch != stretch) {
        return playedFrom;
    }
    if (packet.settledThrough == std::numeric_limits<int64_t>::max()) {
        return std::nullopt;
    }
    return packet.settledThrough + 1;
}

// Counts a packet's elements from lowest to highest, both included. If the packet lies wholly
// inside and its count is known, that count is used. Otherwise the part is unpacked into a scratch
// object: for a span of 100 to 200 and a range of 150 to 300, only the elements from 150 on are
// counted. An empty range, a type without the needed functions or a failed unpacking gives 0.
int64_t InputDecoder::countElements(const PacketBuffer &packet, const ByteBuffer &bytes, const ekType &type,
                                    const int64_t lowest, const int64_t highest) const {
    if (lowest > highest || packet.TimestampEnd < lowest || packet.TimestampStart > highest) {
        return 0;
    }
    if (packet.counted && packet.TimestampStart >= lowest && packet.TimestampEnd <= highest) {
        return std::max<int64_t>(packet.NumElements, 0);
    }
    // Part of a packet of elements (a single object's span is a point), or a packet whose elements only its entry
    // counted: counted by unpacking that part.
    if (type.construct == nullptr || type.destruct == nullptr) {
        return 0;
    }
    void *scratch = type.construct(type.sizeOfType);
    if (scratch == nullptr) {
        return 0;
    }
    int64_t count = 0;
    try {
        type.unpackTimeElementRange(scratch, packetRootTable(bytes.data()), {lowest, highest, -1});
        count = std::max<int64_t>(type.timeElementExtractor(scratch).numElements, 0);
    } catch (const std::exception &) {
        count = 0;
    }
    // Reached after a failed unpacking too, because the catch block only resets the count; the
    // scratch object is thus released on both paths.
    type.destruct(scratch);
    return count;
}

// Decides what becomes of the part of a packet that is still open up to the window's end: it is
// played, or counted with the reason why not. Each way on marks how far the packet is settled, so
// that neither a second call in this window nor a later window of the stretch plays or counts the
// same elements again.
void InputDecoder::settlePacket(const PacketBuffer &packet, const StreamInformation &stream, WindowGathering &window) {
    const std::optional<int64_t> unsettled = unsettledFrom(packet);
    if (!unsettled || *unsettled > window.endTimestamp) {
        return;
    }
    const int64_t from = *unsettled;
    const ByteBuffer *bytes = packetBytes(packet, stream);
    if (bytes == nullptr) {
        // Left out whole, once a stretch.
        accounts[packet.owner].unplayable[packet.fault] += std::max<int64_t>(packet.NumElements, 0);
        buffer.settle(packet, stretch, std::numeric_limits<int64_t>::max());
        return;
    }
    StreamAccount &account = accounts[stream.id];
    const ekType &type = stream.type;

    if (packet.state == PacketState::WHOLE) {
        // Its elements are in no order the player can mend: played whole, when the stretch holds its start.
        if (packet.TimestampStart >= from) {
            playWhole(packet, *bytes, stream, window);
        }
        buffer.settle(packet, stretch, std::numeric_limits<int64_t>::max());
        return;
    }

    // Nothing goes out earlier than what has been sent.
    const int64_t playFrom = std::max({window.startTimestamp, from, account.lastSent.value_or(from)});
    const int64_t late =
        (playFrom > from) ? countElements(packet, *bytes, type, from, std::min(playFrom - 1, window.endTimestamp)) : 0;
    if (late > 0) {
        account.late += late;
        lateError.format("Packet at offset {:d} of stream {:s} holds {:d} element(s) from {:d} on, earlier than the "
                         "last element sent (window from {:d}): those were not played.",
                         packet.DataOffset, stream.name, late, std::max(from, packet.TimestampStart),
                         window.shownStart);
    }

    // Tested before the packet's size is added, so a window takes its first packet even if that
    // alone exceeds the limit. With a limit of 100 bytes and packets of 60, two are played and the
    // third is left out.
    if (window.bytes >= maxWindowSize) {
        // Left out from here on: a packet that spans many full windows is neither kept nor read for each of them,
        // and its elements are counted once.
        if (const int64_t skipped = countElements(packet, *bytes, type, playFrom, std::numeric_limits<int64_t>::max());
            skipped > 0) {
            account.overLimit += skipped;
            window.skippedPackets++;
            window.skippedElements += skipped;
        }
        buffer.settle(packet, stretch, std::numeric_limits<int64_t>::max());
        return;
    }
    buffer.settle(packet, stretch, window.endTimestamp);
    // A packet that goes on after this window is cached, so that the next one need not read it
    // again. If it is not cached yet, its bytes are in windowBytes, which keep() needs.
    if (packet.TimestampEnd > window.endTimestamp && buffer.getCached(packet) == nullptr) {
        bytes = keep(packet, false);
    }
    window.bytes += static_cast<int64_t>(bytes->size());
    unpackRange(packet, *bytes, stream, window, playFrom);
}

// Adds the packet's elements from playFrom to the window's end to the output that the window's
// packets share. Unpacking returns true for a type whose object goes out by itself; that is
// committed at once. Other elements stay pending until playStream commits them.
void InputDecoder::unpackRange(const PacketBuffer &packet, const ByteBuffer &bytes, const StreamInformation &stream,
                               WindowGathering &window, const int64_t playFrom) {
    ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
    if (output == nullptr || output->object == nullptr) {
        return;
    }
    const ekType &type = stream.type;
    const int64_t before = type.timeElementExtractor(output->object).numElements;
    bool wholeObject = false;
    try {
        wholeObject = type.unpackTimeElementRange(output->object, packetRootTable(bytes.data()),
                                                  {playFrom, window.endTimestamp, -1});
    } catch (const std::exception &exception) {
        // Only this window's part is counted as lost; a later window tries its own part of the
        // packet.
        leaveOutNotUnpacked(packet, stream, exception,
                            countElements(packet, bytes, type, playFrom, window.endTimestamp));
        return;
    }

    StreamAccount &account = accounts[stream.id];
    if (wholeObject) {
        account.played++;
        noteSent(stream, type.timeElementExtractor(output->object));
        ekModuleOutputCommit(moduleData, stream.name.c_str());
        window.pending = false;
        return;
    }
    // The output may hold elements of earlier packets, so the difference is what this one added:
    // 120 before and 170 after make 50.
    const int64_t added = type.timeElementExtractor(output->object).numElements - before;
    if (added <= 0) {
        return;
    }
    account.played += added;
    window.pending = true;
    const int64_t lowest = std::max(playFrom, packet.TimestampStart);
    // After a packet from 100 to 200, one that starts at 150 leaves the gathered elements out of
    // order, while one that starts at 200 does not.
    if (window.highest && lowest < *window.highest) {
        window.unordered = true;
    }
    window.highest = std::max(window.highest.value_or(lowest), std::min(window.endTimestamp, packet.TimestampEnd));
}

// Sends a packet as an object of its own, over all times and without regard to the window's end or
// byte limit. What has gathered is committed first, so that it goes out before this packet and
// does not mix with it.
void InputDecoder::playWhole(const PacketBuffer &packet, const ByteBuffer &bytes, const StreamInformation &stream,
                             WindowGathering &window) {
    if (window.pending) {
        commitWindow(stream, window);
    }
    ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
    if (output == nullptr || output->object == nullptr) {
        return;
    }
    const ekType &type = stream.type;
    try {
        type.unpackTimeElementRange(output->object, packetRootTable(bytes.data()),
                                    {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1});
    } catch (const std::exception &exception) {
        leaveOutNotUnpacked(packet, stream, exception, std::max<int64_t>(packet.NumElements, 0));
        return;
    }
    const ekTypeTimeElementExtractor sent = type.timeElementExtractor(output->object);
    if (sent.numElements > 0) {
        accounts[stream.id].played += sent.numElements;
        // The latest time in this packet now bounds what follows: earlier elements of later
        // packets are counted as late.
        noteSent(stream, sent);
        ekModuleOutputCommit(moduleData, stream.name.c_str());
    }
}

// Reports the failure and books the number of elements the caller counted: a window's part from
// unpackRange, the whole packet from playWhole.
void InputDecoder::leaveOutNotUnpacked(const PacketBuffer &packet, const StreamInformation &stream,
                                       const std::exception &exception, const int64_t elements) {
    unpackError.format("Packet at offset {:d} of stream {:s} could not be unpacked: {:s}", packet.DataOffset,
                       stream.name, exception.what());
    accounts[stream.id].unplayable[PacketFault::NOT_UNPACKED] += elements;
}

// Says what the stretch left out, one line for each played stream; a stream that left out nothing
// is passed over. It only reads the accounts, so callers clear them afterwards.
void InputDecoder::reportAccounts() const {
    for (const StreamInformation &stream : information->streams) {
        const auto found = accounts.find(stream.id);
        if (found == accounts.end() || found->second.leftOut() == 0) {
            continue;
        }
        const StreamAccount &account = found->second;
        // Sums the elements lost to the given faults; a fault that did not occur has no entry and
        // adds 0. Damaged table entries are summed apart from the packets that could not be
        // played. A new kind of fault has to be added to one of the lists below to show up in the
        // line.
        const auto unplayable = [&account](const std::initializer_list<PacketFault> faults) {
            int64_t sum = 0;
            for (const PacketFault fault : faults) {
                const auto count = account.unplayable.find(fault);
                sum += (count == account.unplayable.end()) ? 0 : count->second;
            }
            return sum;
        };
        log->info.format("Stream {:s}, windows from {:d} on: {:d} element(s) played, {:d} left out: {:d} earlier "
                         "than the last one sent, {:d} over the window limit, {:d} in packets that could not be "
                         "played, {:d} of damaged table entries.",
                         stream.name, stretchStart, account.played, account.leftOut(), account.late, account.overLimit,
                         unplayable({PacketFault::TOO_LARGE, PacketFault::UNREADABLE, PacketFault::UNDECODABLE,
                                     PacketFault::WRONG_TYPE, PacketFault::DAMAGED, PacketFault::NOT_UNPACKED,
                                     PacketFault::NOT_STORED}),
                         unplayable({PacketFault::DAMAGED_ENTRY}));
    }
}

// Waits until the delay, in microseconds, has passed since the window began, so that the work done
// counts towards it: with a delay of 10000 and 4000 spent working, it sleeps for 6000. A window
// that took longer than its delay does not wait at all.
void InputDecoder::pace(const std::chrono::steady_clock::time_point windowStart, const int64_t position,
                        const bool continues) {
    const auto worked = std::chrono::steady_clock::now();
    const int64_t delay = config->get<Config::LONG>("timeDelay");
    if (pacer.windowTook(windowStart, worked, delay, continues)) {
        // Its position makes no line new: falling behind again is counted.
        slowPlaybackWarning.write("Cannot keep up with requested time delay during playback (at position " +
                                  std::to_string(position) + ").");
    }
    const auto wakeUp = windowStart + std::chrono::microseconds(delay);
    const Config::Node moduleNode(moduleData->moduleNode);
    auto now = worked;
    while (now < wakeUp) {
        // Sleeping in slices lets the loop look at "running" in between, so that stopping the
        // module does not have to wait for a long delay to pass.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wakeUp - now, SLEEP_SLICE));
        now = std::chrono::steady_clock::now();
        if (!moduleNode.get<Config::BOOL>("running")) {
            break;
        }
    }
    // Gets the time at which the wait really ended, which may be before wakeUp after a stop or a
    // little behind it.
    pacer.paced(now);
}

} // namespace ek
