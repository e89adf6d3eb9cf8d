// Decoders of the codings the server sends, for tests that check a coded
// reply against its plain bytes. Test-only; failures are gtest expectations.
#pragma once

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillery::http::testing {

// Inflates one gzip stream through a fixed 16 KiB buffer, looping while zlib reports Z_OK. A plain
// text of 20000 bytes takes at least two rounds. Cut or corrupt input ends the loop with another
// code and fails the expectation, which is non-fatal, so the caller still gets the bytes decoded
// so far.
inline std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window, 32 KiB; adding 16 accepts only the gzip wrapper, so a zlib-wrapped
  // body fails here.
  inflateInit2(&z, 16 + 15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream not complete";
  return out;
}

// All the input is offered at once, so a request for more input means the stream was cut short; it
// ends the loop and fails the expectation.
inline std::string Unbrotli(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  std::string out;
  BrotliDecoderResult rc;
  do {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS) << "brotli stream not complete";
  BrotliDecoderDestroyInstance(s);
  return out;
}

inline std::string Decode(const std::string& coding, const std::string& body) {
  if (coding == "gzip") return Gunzip(body);
  if (coding == "br") return Unbrotli(body);
  return body;
}

}  // namespace quillery::http::testing
