#pragma once

// What clients do wrong that costs them their connection (a frame out of protocol, a failed TLS handshake, a
// connection beyond the cap), said without letting any client fill the log: each kind of fault is logged the first
// time, then counted, and logged again with its count about once a minute while it goes on; every occurrence is a
// DEBUG line. A kind is what fails and why (a step and its error), never the line's text, whose figures (a client's
// id, a length) change from one to the next; the summary carries the latest. Server thread only.

#include "ek-sdk/log.hpp"
#include "ek-sdk/repeated_message.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class ClientFaultLog {
public:
    static constexpr int64_t REPORT_INTERVAL_MS = 60000;

    void report(std::string_view kind, ek::logLevel level, const std::string &line);

    // The counts not logged yet, when the server stops serving.
    void flush();

private:
    struct Kind {
        ek::RepeatedMessage count{REPORT_INTERVAL_MS};
        ek::logLevel level = ek::logLevel::WARNING;
        std::string lastLine;
    };
    std::map<std::string, Kind, std::less<>> kinds_;
};
