/*
 * Packs a UTC time into the two 16-bit MS-DOS fields and wraps zlib's CRC-32 calls in fixed-width
 * types. The functions share no state.
 */
#include "bundle/zip_format.hpp"

#include <zlib.h>

namespace lumivex::bundle {

DosTime dos_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  const int year = static_cast<int>(ymd.year());
  // Seven bits hold the year counted from 1980, so 2107 (127) is the last that fits. The fallback
  // date is month 1, day 1.
  if (year < 1980 || year > 2107) return DosTime{0, (1 << 5) | 1};
  return DosTime{
      static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                 (hms.seconds().count() / 2)),
      static_cast<std::uint16_t>(((year - 1980) << 9) |
                                 (static_cast<unsigned>(ymd.month()) << 5) |
                                 static_cast<unsigned>(ymd.day()))};
}

std::uint32_t crc32_update(std::uint32_t crc, const char* data, std::size_t n) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}

// The leading :: picks zlib's function; without it the name would resolve to this one.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
  return static_cast<std::uint32_t>(
      ::crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

}  // namespace lumivex::bundle
