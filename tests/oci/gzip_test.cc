// The gzip writer and reader: one valid gzip member whatever the number of
// threads (checked by zlib, `gzip -t`, Python and our own reader), the same
// bytes for one thread and many, and a reader that checks every trailer.
#include <zlib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "oci/gzip_reader.h"
#include "oci/gzip_writer.h"
#include "support/process.h"

namespace vex::oci {
namespace {

using base::Status;

constexpr size_t kBlock = GzipWriter::kBlockSize;

// Text that compresses well with runs of bytes that do not, so that blocks
// reach back into their dictionaries and some deflate blocks are stored.
std::string Mixed(size_t n, uint32_t seed = 1) {
  std::string out;
  out.reserve(n);
  uint32_t x = seed;
  const std::string words[] = {"skill ", "layer ", "registry ", "manifest ", "digest ", "tar ", "\n"};
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    if ((x >> 28) < 3) {
      for (int i = 0; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<char>(x >> 16));
      }
    } else {
      out += words[(x >> 16) % 7];
    }
  }
  out.resize(n);
  return out;
}

// Compresses `data`, handing it to the writer in pieces of `piece` bytes.
std::string Compress(const std::string& data, int threads, size_t piece = 100000) {
  std::string out;
  GzipWriter w(
      [&out](std::string_view b) {
        out.append(b);
        return Status::OK();
      },
      GzipWriter::Options{.threads = threads});
  for (size_t i = 0; i < data.size(); i += piece) {
    EXPECT_TRUE(w.Write(std::string_view(data).substr(i, piece)).ok());
  }
  EXPECT_TRUE(w.Close().ok());
  return out;
}

// zlib's own gzip decoding, which checks the trailer.
bool ZlibGunzip(const std::string& gz, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::vector<char> buf(1 << 16);
  int rc = Z_OK;
  out->clear();
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf.data(), buf.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

// Everything our reader gives, or its error.
base::Result<std::string> OurGunzip(const std::string& gz, size_t chunk = 7000) {
  size_t pos = 0;
  GzipReader r([&](char* buf, size_t n) -> base::Result<size_t> {
    size_t take = std::min({n, chunk, gz.size() - pos});
    std::copy_n(gz.data() + pos, take, buf);
    pos += take;
    return take;
  });
  VEX_RETURN_IF_ERROR(r.Open());
  std::string out;
  std::vector<char> buf(50000);
  for (;;) {
    base::Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// One deflate call over the whole input, wrapped as gzip the way the layer
// writer heads its streams: what a single-threaded writer would give.
std::string SingleCallGzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string raw(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  raw.resize(raw.size() - zs.avail_out);
  deflateEnd(&zs);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out += raw;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(data.size() >> (8 * i)));
  return out;
}

TEST(GzipWriterTest, OneThreadOrManyGiveTheSameValidStream) {
  const size_t sizes[] = {0,
                          1,
                          kBlock - 1,
                          kBlock,
                          kBlock + 1,
                          3 * kBlock + 17,
                          GzipWriter::kParallelFrom + 1,
                          5 * 1024 * 1024 + 3};
  for (size_t size : sizes) {
    const std::string data = Mixed(size, static_cast<uint32_t>(size));
    const std::string one = Compress(data, 1);
    for (int threads : {2, 3, 8}) {
      EXPECT_EQ(Compress(data, threads, 4096), one) << size << " bytes, " << threads << " threads";
    }
    std::string back;
    ASSERT_TRUE(ZlibGunzip(one, &back)) << size;
    EXPECT_EQ(back, data) << size;
    auto ours = OurGunzip(one);
    ASSERT_TRUE(ours.ok()) << size << ": " << ours.status().message();
    EXPECT_EQ(*ours, data) << size;
    EXPECT_EQ(one.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)) << "no name, no time";
  }
}

// Up to one block the stream is what one deflate call makes, so small
// layers keep the digests they had before blocks existed.
TEST(GzipWriterTest, OneBlockIsASingleDeflateCall) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{20000}, kBlock}) {
    const std::string data = Mixed(size, 7);
    EXPECT_EQ(Compress(data, 2), SingleCallGzip(data)) << size;
  }
}

// Other decoders accept a stream compressed on several threads.
TEST(GzipWriterTest, GzipAndPythonReadTheParallelStream) {
  const std::string data = Mixed(3 * 1024 * 1024 + 999, 3);
  auto dir = base::TempDir::Create("vex-gzip-test-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/layer.gz";
  testing::WriteTestFile(path, Compress(data, 4));
  testing::ProcessResult gz = testing::RunProcess({"gzip", "-t", path});
  EXPECT_EQ(gz.exit_code, 0) << gz.err;
  testing::ProcessResult py = testing::RunProcess(
      {"python3", "-c",
       "import gzip, hashlib, sys; print(hashlib.sha256(gzip.open(sys.argv[1]).read()).hexdigest())", path});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  testing::ProcessResult want = testing::RunProcess(
      {"python3", "-c", "import hashlib, sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())"},
      testing::ProcessOptions{.stdin_data = data});
  EXPECT_EQ(py.out, want.out);
}

TEST(GzipWriterTest, SinkErrorStopsTheWriter) {
  int calls = 0;
  GzipWriter w(
      [&calls](std::string_view) { return ++calls == 3 ? Status::IOError("disk full") : Status::OK(); },
      GzipWriter::Options{.threads = 2});
  const std::string data = Mixed(4 * 1024 * 1024);
  Status st;
  for (size_t i = 0; i < data.size() && st.ok(); i += 65536)
    st = w.Write(std::string_view(data).substr(i, 65536));
  if (st.ok()) st = w.Close();
  EXPECT_EQ(st.message(), "disk full");
  EXPECT_EQ(w.Write("more").message(), "disk full");
}

// ---- The reader ----

std::string WithByte(std::string s, size_t from_end, char flip) {
  s[s.size() - from_end] = static_cast<char>(s[s.size() - from_end] ^ flip);
  return s;
}

TEST(GzipReaderTest, TrailerIsChecked) {
  const std::string data = Mixed(300000);
  const std::string good = Compress(data, 2);
  struct Case {
    const char* label;
    std::string stream;
    std::string error;
  } cases[] = {
      {"intact", good, ""},
      {"CRC-32 changed", WithByte(good, 8, 1), "gzip: invalid checksum"},
      {"length changed", WithByte(good, 1, 0x40), "gzip: invalid checksum"},
      {"trailer cut short", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"no trailer", good.substr(0, good.size() - 8), "unexpected EOF"},
      {"deflate cut short", good.substr(0, good.size() / 2), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto got = OurGunzip(c.stream);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.status().message();
      EXPECT_EQ(*got, data) << c.label;
    } else {
      EXPECT_EQ(got.status().message(), c.error) << c.label;
    }
  }
}

TEST(GzipReaderTest, HeadersAndMembers) {
  const std::string a = Mixed(1000, 1), b = Mixed(2000, 2);
  auto ga = GzipBytes(a), gb = GzipBytes(b);
  ASSERT_TRUE(ga.ok() && gb.ok());
  // A header with every optional field: extra, name, comment, header CRC.
  std::string full("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);
  full += std::string("\x03\0xyz", 5) + "name.tar" + '\0' + "a comment" + '\0' + "\xab\xcd";
  full += ga->substr(10);
  struct Case {
    const char* label;
    std::string stream;
    std::string want;   // the decompressed bytes
    std::string error;  // or the error
  } cases[] = {
      {"optional fields", full, a, ""},
      {"two members", *ga + *gb, a + b, ""},
      {"trailing zeros", *ga + std::string(100, '\0'), a, ""},
      {"trailing garbage", *ga + "not gzip", a, ""},
      {"bad second header", *ga + std::string("\x1f\x8b\x07", 3) + gb->substr(3), "", "gzip: invalid header"},
      {"reserved flag", std::string("\x1f\x8b\x08\x20", 4) + ga->substr(4), "", "gzip: invalid header"},
      {"not deflate", std::string("\x1f\x8b\x07", 3) + ga->substr(3), "", "gzip: invalid header"},
      {"name cut short", full.substr(0, 20), "", "unexpected EOF"},
      {"corrupt deflate", ga->substr(0, 10) + std::string(40, '\xff'), "",
       "flate: corrupt input before offset 11"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7000}}) {
      auto got = OurGunzip(c.stream, chunk);
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << c.label << ": " << got.status().message();
        EXPECT_EQ(*got, c.want) << c.label;
      } else {
        EXPECT_EQ(got.status().message(), c.error) << c.label << " in pieces of " << chunk;
      }
    }
  }
}

}  // namespace
}  // namespace vex::oci
