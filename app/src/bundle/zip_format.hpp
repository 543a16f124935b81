#pragma once
// ZIP record signatures, little-endian fields and MS-DOS times (PKWARE APPNOTE).
#include <chrono>
#include <cstdint>
#include <string>

namespace lumivex::bundle {

inline constexpr std::uint32_t LOCAL_HEADER_SIG = 0x04034b50;
inline constexpr std::uint32_t CENTRAL_ENTRY_SIG = 0x02014b50;
inline constexpr std::uint32_t END_RECORD_SIG = 0x06054b50;
inline constexpr std::uint32_t ZIP64_END_RECORD_SIG = 0x06064b50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
inline constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 1 << 3;

inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_ENTRY_SIZE = 46;
inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
// A 32-bit field holding this value says "look in the ZIP64 record".
inline constexpr std::uint64_t ZIP32_LIMIT = 0xFFFFFFFF;

inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
inline constexpr std::uint16_t METHOD_BZIP2 = 12;
inline constexpr std::uint16_t METHOD_LZMA = 14;
inline constexpr std::uint16_t METHOD_ZSTD = 93;

inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint16_t get_u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t get_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
inline std::uint64_t get_u64(const char* p) {
  return static_cast<std::uint64_t>(get_u32(p)) |
         (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The UTC time in MS-DOS form (two-second resolution); a time outside 1980..2107 gives
// 1980-01-01 00:00:00.
DosTime dos_time(std::chrono::system_clock::time_point t);

// CRC-32 as the APPNOTE defines it, continued from crc.
std::uint32_t crc32_update(std::uint32_t crc, const char* data, std::size_t n);
// The CRC-32 of two byte runs one after the other, from the CRC-32 of each.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

}  // namespace lumivex::bundle
