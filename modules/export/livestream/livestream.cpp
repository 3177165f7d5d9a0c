// ek_livestream: sends the frames of one stream live as H.264 video in an MPEG transport stream over RTP to one
// address and port, with FFmpeg's default H.264 encoder tuned for latency. Pictures go out as fast as frames arrive,
// stamped with their count at `fps`; nothing waits for or knows about receivers. The address must be an IP address
// (IPv6 bare or in brackets) or a host name: any other text could reach FFmpeg's URL parameters and is refused
// before anything is set up.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/video/video_encoder.hpp"
#include "ek-sdk/printable_text.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using ek::Config::INT;
using ek::Config::STRING;

// The 12 bytes of the RTP header and one 188-byte MPEG-TS packet.
constexpr const char *RTP_PACKET_SIZE = "200";
constexpr const char *OPEN_FAILURE = "Could not open resource (FFMPEG built with no streaming support?).";

bool isLetterOrDigit(const char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHostName(const std::string &text) {
    if (text.empty() || text.size() > 253 || !isLetterOrDigit(text.front())) {
        return false;
    }
    for (const char c : text) {
        if (!isLetterOrDigit(c) && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

// The host part of the stream's URL: an IPv4 address or a host name as written, an IPv6 address in brackets.
std::optional<std::string> urlHost(const std::string &ip) {
    const bool bracketed = ip.size() >= 2 && ip.front() == '[' && ip.back() == ']';
    const std::string literal = bracketed ? ip.substr(1, ip.size() - 2) : ip;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(literal, error);
    if (!error) {
        if (address.is_v6()) {
            return "[" + literal + "]";
        }
        return bracketed ? std::nullopt : std::optional<std::string>(literal);
    }
    if (!bracketed && isHostName(ip)) {
        return ip;
    }
    return std::nullopt;
}

} // namespace

class LiveStream : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Stream live video via FFMPEG."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("ip", ek::ConfigOption::stringOption("IP address for stream.", "127.0.0.1"));
        config.add("port", ek::ConfigOption::intOption("Port number for stream.", 8554, 1, 65535));
        config.add("fps", ek::ConfigOption::intOption("Number of frames per second to stream.", 30, 1, 10000));
    }

    static void avSetOption(void *object, const std::string &name, const std::string &value) {
        ek::video::avSetOption(object, name, value);
    }

    LiveStream()
        : url_(streamUrl()), frames_(inputs.getFrameInput("frames")),
          encoder_(avcodec_find_encoder(AV_CODEC_ID_H264), frames_, config.get<INT>("fps")) {
        avSetOption(encoder_.privateOptions(), "profile", "main");
        avSetOption(encoder_.privateOptions(), "preset", "ultrafast");
        avSetOption(encoder_.privateOptions(), "tune", "zerolatency");
        // One transport stream packet per RTP packet: the RTP muxer holds back a partly filled packet until more data
        // comes, and drops it at the end, with the last pictures in it.
        encoder_.open("rtp_mpegts", url_, {{"protocol_whitelist", "rtp,udp"}, {"pkt_size", RTP_PACKET_SIZE}}, false,
                      OPEN_FAILURE);
    }

    ~LiveStream() override { encoder_.finish(); }

    void run() override { encoder_.encodeNext(frames_, encodable_); }

private:
    std::string streamUrl() {
        const int32_t port = config.get<INT>("port");
        const std::string &ip = config.get<STRING>("ip");
        const std::optional<std::string> host = urlHost(ip);
        if (!host) {
            log.error.format("Stream address '{:s}' is neither an IP address nor a host name.", ek::printable(ip));
            throw ek::LoggedFailure(OPEN_FAILURE);
        }
        return fmt::format("rtp://{:s}:{:d}", *host, port);
    }

    std::string url_;
    ek::RuntimeInput<ek::Frame> frames_;
    ek::video::VideoEncoder encoder_;
    ek::FrameCheck encodable_{moduleData, "frames", ek::video::ENCODED_FRAMES};
};

EK_REGISTER_MODULE_CLASS(LiveStream)
