#pragma once
// Register and SRAM access to the Orlith sensor, as the power circuits, SPI master, sequencer and control object use
// it.

#include <cstdint>
#include <span>
#include <vector>

namespace orlith_control {

class DigitalAccess {
public:
    // The sensor mirrors the mode in bit 24 of register 179.
    enum class Mode : uint8_t { cci = 0, i2c = 1 };

    virtual ~DigitalAccess() = default;

    virtual void writeRegister(uint16_t start, std::span<const uint32_t> values) = 0;
    virtual std::vector<uint32_t> readRegister(uint16_t start, uint64_t count) = 0;
    virtual void writeSram(uint16_t start, std::span<const uint64_t> values) = 0;
    virtual std::vector<uint64_t> readSram(uint16_t start, uint64_t count) = 0;
    virtual void setMode(Mode mode) = 0;
    virtual Mode getMode() const = 0;
    virtual void updateAddress(uint8_t deviceAddress) = 0;
};

// Writes a register image as one register word.
template <typename Image>
void writeImage(DigitalAccess &access, const Image &image) {
    access.writeRegister(Image::index, std::span<const uint32_t>(&image.value, 1));
}

// Read-modify-write of the register behind the image type Image: one read, `edit` on the image, one write. A field
// that refuses its value throws from `edit`, after the read and before the write.
template <typename Image, typename Edit>
void modifyRegister(DigitalAccess &access, Edit &&edit) {
    Image image(access.readRegister(Image::index, 1).front());
    edit(image);
    writeImage(access, image);
}

} // namespace orlith_control
