#pragma once

// How AEDAT 4 packets and data tables are compressed: `ek::CompressionType` (numbers stored in files, names used
// as option values, both from the IO header schema) and the codec settings behind each of them.

#include <ek-schemas/io_header_generated.h>

#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <locale>
#include <optional>
#include <string>
#include <string_view>

namespace ek {

// The compression a name stands for, its case ignored; nothing for a name of none.
inline std::optional<CompressionType> findCompressionType(std::string_view name) {
    std::string upper(name);
    const std::locale locale;
    for (char &c : upper) {
        c = std::toupper(c, locale);
    }

    const char *const *names = EnumNamesCompressionType();
    for (size_t i = 0; names[i] != nullptr; i++) {
        if (upper == names[i]) {
            return EnumValuesCompressionType()[i];
        }
    }
    return std::nullopt;
}

// Unknown names, the empty one included, give NONE: a misspelt option records uncompressed rather than not at all.
inline CompressionType parseCompressionTypeFromString(std::string_view name) {
    return findCompressionType(name).value_or(CompressionType::NONE);
}

namespace detail {

constexpr LZ4F_preferences_t lz4Preferences(const int level) noexcept {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max64KB;
    preferences.frameInfo.blockMode = LZ4F_blockLinked;
    preferences.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    preferences.frameInfo.frameType = LZ4F_frame;
    preferences.frameInfo.contentSize = 0;
    preferences.frameInfo.dictID = 0;
    preferences.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    preferences.compressionLevel = level;
    preferences.autoFlush = 0;
    preferences.favorDecSpeed = 0;
    return preferences;
}

} // namespace detail

// One LZ4 frame per packet, 64 KB linked blocks, no checksums and no content size; fast mode for LZ4 and
// high-compression level 9 for LZ4_HIGH.
inline constexpr LZ4F_preferences_t lz4CompressionPreferences = detail::lz4Preferences(0);
inline constexpr LZ4F_preferences_t lz4HighCompressionPreferences = detail::lz4Preferences(9);

// Zstandard level of ZSTD; ZSTD_HIGH uses the library's maximum level (ZSTD_maxCLevel(), far from real time).
inline constexpr int zstdCompressionLevel = 3;

// The Zstandard level a compression type stands for (ZSTD_HIGH or else ZSTD).
inline int zstdCompressionLevelOf(const CompressionType type) noexcept {
    return (type == CompressionType::ZSTD_HIGH) ? ZSTD_maxCLevel() : zstdCompressionLevel;
}

} // namespace ek
