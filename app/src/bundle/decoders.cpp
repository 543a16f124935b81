/*
 * Turns the compressed bytes of a ZIP member into plain ones, piece by piece. make_decoder picks a
 * class by method number; the caller then passes the member's bytes in order to feed, which hands
 * decoded bytes to the sink in runs of at most OUT_CHUNK. The library's state lives in the decoder
 * between calls, so one decoder serves one member. expansion_bound stands apart from decoding: it
 * gives a ceiling against which a recorded size can be judged beforehand.
 */
#include "bundle/decoders.hpp"

#include <algorithm>
#include <bit>
#include <bzlib.h>
#include <lzma.h>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "bundle/zip_format.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;

constexpr std::size_t OUT_CHUNK = 256 * 1024;

// Deflate's own bound, whatever the member's size: at best a 258-byte match in two bits (a
// one-bit length code and a one-bit distance code), 1032 bytes from each byte.
constexpr ExpansionBound DEFLATE_EXPANSION{1032, 0};
// The other methods have no bound as plain (runs of one byte cost next to nothing, headers
// weigh on small members): a ratio no real member reaches, with a floor for small ones.
constexpr ExpansionBound OTHER_EXPANSION{4096, 16 << 20};

class DeflateDecoder final : public Decoder {
 public:
  // Negative window bits select raw deflate, without the zlib header and checksum, which is how
  // ZIP stores it. ready_ records whether there is library state for the destructor to release.
  DeflateDecoder() : out_(OUT_CHUNK) { ready_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK; }
  ~DeflateDecoder() override {
    if (ready_) inflateEnd(&zs_);
  }
  bool ready() const { return ready_; }

  // n must fit in 32 bits, since zlib's input counter is a uInt. A failure from the sink ends
  // decoding at once and is passed on as it is.
  Result<bool> feed(const char* data, std::size_t n, const Sink& sink) override {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - zs_.avail_out;
      if (produced > 0)
        if (auto s = sink(out_.data(), produced); !s) return Failure{s.error()};
      if (rc == Z_STREAM_END) return true;
      // Met when the last input filled out_ exactly: the loop runs once more, finds nothing left
      // to read or write, and zlib reports no progress. That is not damage.
      if (rc == Z_BUF_ERROR) return false;  // needs more input
      if (rc != Z_OK)
        return Failure{"deflate 形式の圧縮データが壊れています"};
      // Both conditions are needed. With the input used up but out_ full, zlib may still hold
      // decoded bytes, so the loop must go round again; room left in out_ shows it has been
      // drained.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return false;
    }
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
  std::vector<char> out_;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() : out_(OUT_CHUNK) { ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  bool ready() const { return ready_; }

  // The loop is the deflate one, except that libbz2 answers BZ_OK when it has no input left, so
  // running dry needs no case of its own. After true, feed must not be called again: libbz2 would
  // answer with a sequence error, reported here as damage.
  Result<bool> feed(const char* data, std::size_t n, const Sink& sink) override {
    bz_.next_in = const_cast<char*>(data);
    bz_.avail_in = static_cast<unsigned>(n);
    for (;;) {
      bz_.next_out = out_.data();
      bz_.avail_out = static_cast<unsigned>(out_.size());
      const int rc = BZ2_bzDecompress(&bz_);
      const std::size_t produced = out_.size() - bz_.avail_out;
      if (produced > 0)
        if (auto s = sink(out_.data(), produced); !s) return Failure{s.error()};
      if (rc == BZ_STREAM_END) return true;
      if (rc != BZ_OK) return Failure{"bzip2 形式の圧縮データが壊れています"};
      if (bz_.avail_in == 0 && bz_.avail_out != 0) return false;
    }
  }

 private:
  bz_stream bz_{};
  bool ready_ = false;
  std::vector<char> out_;
};

// ZIP's LZMA: a 2-byte version, a 2-byte properties size (5), the LZMA1 properties,
// then the raw LZMA1 stream, with or without an end marker.
class LzmaDecoder final : public Decoder {
 public:
  explicit LzmaDecoder(std::uint64_t expected_size)
      : expected_size_(expected_size), out_(OUT_CHUNK) {}
  ~LzmaDecoder() override { lzma_end(&strm_); }

  Result<bool> feed(const char* data, std::size_t n, const Sink& sink) override {
    if (!started_) {
      // The 9 header bytes may arrive split over several calls. With pieces of 4 and 10 bytes, the
      // first is kept whole and returns false; the second gives 5 to the header and its other 5 to
      // the decoder.
      const std::size_t take = std::min(n, HEADER_SIZE - header_.size());
      header_.append(data, take);
      data += take;
      n -= take;
      if (header_.size() < HEADER_SIZE) return false;
      if (auto s = start(); !s) return Failure{s.error()};
    }
    strm_.next_in = reinterpret_cast<const std::uint8_t*>(data);
    strm_.avail_in = n;
    for (;;) {
      strm_.next_out = reinterpret_cast<std::uint8_t*>(out_.data());
      strm_.avail_out = out_.size();
      const lzma_ret rc = lzma_code(&strm_, LZMA_RUN);
      const std::size_t produced = out_.size() - strm_.avail_out;
      if (produced > 0)
        if (auto s = sink(out_.data(), produced); !s) return Failure{s.error()};
      // Reached only by a stream with an end marker. One without it keeps returning false, even
      // after its last byte, so false alone does not mean the member is incomplete.
      if (rc == LZMA_STREAM_END) return true;
      if (rc == LZMA_BUF_ERROR) return false;
      if (rc != LZMA_OK) return Failure{"LZMA 形式の圧縮データが壊れています"};
      if (strm_.avail_in == 0 && strm_.avail_out != 0) return false;
    }
  }

 private:
  static constexpr std::size_t HEADER_SIZE = 9;
  static constexpr std::uint64_t MEMORY_LIMIT = 256ull << 20;

  // Runs once, when header_ is full, and sets up strm_ from the properties; lzma_code cannot be
  // called before it.
  Result<void> start() {
    started_ = true;
    if (get_u16(header_.data() + 2) != 5) return Failure{"LZMA 形式の圧縮データの設定が読めません"};
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr,
                               reinterpret_cast<const std::uint8_t*>(header_.data() + 4),
                               5) != LZMA_OK)
      return Failure{"LZMA 形式の圧縮データの設定が読めません"};
    // The dictionary never needs to be larger than what the member holds.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A header asking for a 64 MiB dictionary in a member of 1 MiB gets 1 MiB; a member of 100
    // bytes gets LZMA_DICT_SIZE_MIN. An expected_size below the true size could cut off matches
    // that reach further back.
    const std::uint64_t needed = std::max<std::uint64_t>(expected_size_, LZMA_DICT_SIZE_MIN);
    options->dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(options->dict_size, needed));
    // Measured after the dictionary is reduced, so a large declared dictionary does not by itself
    // refuse a small member.
    const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
    const lzma_ret rc = usage <= MEMORY_LIMIT ? lzma_raw_decoder(&strm_, filters)
                                               : LZMA_MEMLIMIT_ERROR;
    // liblzma allocated the options with malloc, as no allocator was given, and the decoder no
    // longer needs them once set up. Freeing before rc is tested covers the failure path too.
    free(filters[0].options);
    if (rc != LZMA_OK) return Failure{"LZMA 形式の圧縮データの展開を始められません"};
    return {};
  }

  std::uint64_t expected_size_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool started_ = false;
  std::string header_;
  std::vector<char> out_;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::uint64_t expected_size) : out_(OUT_CHUNK) {
    ctx_ = ZSTD_createDCtx();
    // Enough window for any compression level's default, more only for large members.
    const int size_bits = std::bit_width(expected_size);
    // A size of 10,000,000 has 24 bits and allows a 16 MiB window; 100 MiB has 27 and allows 128
    // MiB, the most. A frame that needs a larger window fails in feed.
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, std::clamp(size_bits, 24, 27));
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  bool ready() const { return ctx_ != nullptr; }

  // Returns false or a failure, not true, so the caller has to know the member's end by other
  // means.
  Result<bool> feed(const char* data, std::size_t n, const Sink& sink) override {
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      if (ZSTD_isError(rc)) return Failure{"Zstandard 形式の圧縮データが壊れています"};
      if (out.pos > 0)
        if (auto s = sink(out_.data(), out.pos); !s) return Failure{s.error()};
      // A frame's end is not the member's: another frame may follow.
      if (in.pos == in.size && out.pos < out.size) return false;
    }
  }

 private:
  ZSTD_DCtx* ctx_;
  std::vector<char> out_;
};

template <class D, class... Args>
Result<std::unique_ptr<Decoder>> ready_or_failure(Args... args) {
  // A constructor has no result to return, so library set-up is checked here through ready().
  auto d = std::make_unique<D>(args...);
  if (!d->ready()) return Failure{"圧縮データの展開を始められません"};
  return std::unique_ptr<Decoder>(std::move(d));
}

}  // namespace

std::uint64_t ExpansionBound::most(std::uint64_t compressed_size) const {
  // Tested by division because the product itself could wrap round to a small bound.
  if (compressed_size > UINT64_MAX / ratio) return UINT64_MAX;
  // With OTHER_EXPANSION, 1000 bytes give 4,096,000, below the floor, so the answer is 16 MiB; the
  // ratio takes over above 4096 bytes. Deflate has no floor: 1000 bytes give 1,032,000.
  return std::max(floor, compressed_size * ratio);
}

ExpansionBound expansion_bound(std::uint16_t method) {
  return method == METHOD_DEFLATE ? DEFLATE_EXPANSION : OTHER_EXPANSION;
}

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, std::uint64_t expected_size) {
  switch (method) {
    case METHOD_DEFLATE:
      return ready_or_failure<DeflateDecoder>();
    case METHOD_BZIP2:
      return ready_or_failure<Bzip2Decoder>();
    case METHOD_LZMA:
      // Needs no ready() check: liblzma is set up only when feed has the header, and a failure
      // shows there.
      return std::unique_ptr<Decoder>(std::make_unique<LzmaDecoder>(expected_size));
    case METHOD_ZSTD:
      return ready_or_failure<ZstdDecoder>(expected_size);
    default:
      return Failure{"圧縮方式 " + std::to_string(method) + " 番には対応していません"};
  }
}

}  // namespace lumivex::bundle
