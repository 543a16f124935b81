/*
 * Builds a whole ZIP archive in memory. For each member build_zip has the data compressed, appends
 * a local header and the packed bytes to the file, and collects the matching directory entry in a
 * second string; the directory and the end record follow once the members are written. Both
 * headers must carry the same method, flags, checksum and sizes. The fields are 16 and 32 bits
 * wide, so fixtures must stay below 4 GiB and 65,536 members.
 */
#include "support/zip_fixture.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <stdexcept>
#include <zlib.h>
#include <zstd.h>

#include "bundle/zip_format.hpp"

namespace lumivex::testing {

using bundle::put_u16;
using bundle::put_u32;

std::string compress_for_zip(const std::string& data, std::uint16_t method) {
  switch (method) {
    case 0:
      return data;
    case 8: {
      z_stream zs{};
      // Negative window bits make raw deflate without zlib's header and checksum, which is the
      // form ZIP stores.
      deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // The bound depends on the settings above, so it is asked for after the initialisation; with
      // that much room a single deflate call can finish the stream.
      std::string out(deflateBound(&zs, data.size()), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }
    case 12: {
      // bzip2 asks for room of the input plus 1% and 600 bytes; this gives more: 100,000 bytes get
      // 103,024.
      unsigned len = static_cast<unsigned>(data.size() * 1.02 + 1024);
      std::string out(len, '\0');
      BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0);
      out.resize(len);
      return out;
    }
    case 14: {
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, 6);
      // The list ends with LZMA_VLI_UNKNOWN, and the filter points at opt, which must live until
      // the encoding is done.
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::uint32_t props_size = 0;
      lzma_properties_size(&props_size, &filters[0]);
      std::string props(props_size, '\0');
      lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(props.data()));
      std::string out(data.size() + data.size() / 2 + 1024, '\0');
      std::size_t pos = 0;
      lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                             data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                             out.size());
      out.resize(pos);
      // A raw LZMA stream does not describe itself, so ZIP puts a version, the length of the
      // properties and the properties in front of it.
      std::string header;
      put_u16(header, 0x0514);  // LZMA SDK version, as other writers put it
      put_u16(header, static_cast<std::uint16_t>(props.size()));
      return header + props + out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      return out;
    }
    default:
      throw std::invalid_argument("no such method in the fixture");
  }
}

std::string build_zip(const std::vector<FixtureMember>& members, const std::string& comment) {
  std::string file;
  std::string cd;
  for (const FixtureMember& m : members) {
    const std::string packed = compress_for_zip(m.data, m.method);
    // ZIP's checksum covers the data before compression, not the packed bytes.
    std::uint32_t crc = bundle::crc32_update(0, m.data.data(), m.data.size());
    // Flipping one bit always gives a different checksum. Both headers get the same wrong value,
    // so they agree with each other and only the data contradicts them.
    if (m.wrong_crc) crc ^= 1;
    const std::uint16_t flags = m.method == 14 ? 2 : 0;  // LZMA end marker present
    // Taken before the header is appended, so it points at the header's signature. A stored member
    // "a" of 5 bytes takes 30 + 1 + 5 bytes, which puts the next one at 36.
    const auto offset = static_cast<std::uint32_t>(file.size());
    put_u32(file, bundle::LOCAL_HEADER_SIG);
    put_u16(file, 20);
    put_u16(file, flags);
    put_u16(file, m.method);
    put_u16(file, 0);
    put_u16(file, 0x21);
    put_u32(file, crc);
    put_u32(file, static_cast<std::uint32_t>(packed.size()));
    put_u32(file, static_cast<std::uint32_t>(m.data.size()));
    put_u16(file, static_cast<std::uint16_t>(m.name.size()));
    put_u16(file, 0);
    file += m.name + packed;

    put_u32(cd, bundle::CENTRAL_ENTRY_SIG);
    put_u16(cd, 20);
    put_u16(cd, 20);
    put_u16(cd, flags);
    put_u16(cd, m.method);
    put_u16(cd, 0);
    put_u16(cd, 0x21);
    put_u32(cd, crc);
    put_u32(cd, static_cast<std::uint32_t>(packed.size()));
    put_u32(cd, static_cast<std::uint32_t>(m.data.size()));
    put_u16(cd, static_cast<std::uint16_t>(m.name.size()));
    put_u16(cd, 0);
    put_u16(cd, 0);
    put_u16(cd, 0);
    put_u16(cd, 0);
    put_u32(cd, 0);
    put_u32(cd, offset);
    cd += m.name;
  }
  // Must be read before the directory is appended, as the end record gives the place where the
  // directory starts.
  const auto cd_offset = static_cast<std::uint32_t>(file.size());
  file += cd;
  put_u32(file, bundle::END_RECORD_SIG);
  put_u16(file, 0);
  put_u16(file, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same in an
  // archive of one part.
  put_u16(file, static_cast<std::uint16_t>(members.size()));
  put_u16(file, static_cast<std::uint16_t>(members.size()));
  put_u32(file, static_cast<std::uint32_t>(cd.size()));
  put_u32(file, cd_offset);
  put_u16(file, static_cast<std::uint16_t>(comment.size()));
  return file + comment;
}

}  // namespace lumivex::testing
