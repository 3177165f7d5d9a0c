#pragma once

// A NUL-terminated copy of a key or child name handed to listeners: the caller's text need
// not be terminated, and a listener may erase the record that owns the original. Short
// names stay on the stack, so telling an event allocates nothing.

#include <cstring>
#include <string>
#include <string_view>

class ekEventText {
public:
    explicit ekEventText(std::string_view text) {
        if (text.size() < sizeof(small_)) {
            std::memcpy(small_, text.data(), text.size());
            small_[text.size()] = '\0';
            text_ = small_;
        } else {
            large_.assign(text);
            text_ = large_.c_str();
        }
    }

    ekEventText(const ekEventText &) = delete;
    ekEventText &operator=(const ekEventText &) = delete;

    const char *c_str() const noexcept { return text_; }

private:
    char small_[128];
    std::string large_;
    const char *text_;
};
