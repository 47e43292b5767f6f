// gzip and .Z readers against files made by the gzip and compress programs, and against headers
// and streams cut or forged by hand.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "content/compressed_files.h"
#include "core_fixture.h"
#include "platform/process.h"

namespace qf::coretest {
namespace {

// Spawns the program with its standard streams set to null and waits up to 60 seconds for it.
// Returns -1 if it could not start or did not exit in time, and its exit code otherwise.
int RunProgram(const std::vector<std::string>& argv) {
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p = qf::platform::spawn(argv, options);
  if (!p.valid() || p.wait(60000) != qf::platform::WaitResult::kExited) return -1;
  return p.exit_code();
}

// Text that compresses well and runs the .Z dictionary through several code widths and clears.
std::string Sample(size_t size, unsigned seed) {
  // The text depends only on the seed, so each case rebuilds the same sample when rerun.
  std::mt19937 rng(seed);
  static const char* kWords[] = {"transport ", "request ", "client ", "000 ", "ABAP ", "\n", "kernel ", "patch "};
  std::string out;
  while (out.size() < size) {
    out += kWords[rng() % 8];
    // About one word in seven is followed by an arbitrary byte from 0 to 255. These add rare
    // symbols beyond the word list.
    if (rng() % 7 == 0) out += static_cast<char>(rng() % 256);
  }
  // Cuts the last word so the length is exactly `size`; a size of 0 gives an empty string.
  out.resize(size);
  return out;
}

class CompressedFiles : public BaseDirFixture {
 protected:
  std::string Path(const std::string& name) { return temp_ + "/" + name; }

  // Runs CompressDecompress from `from` into a new file; the result, with the output in `out`.
  int Uncompress(const std::string& from, std::string* out, std::string* messages) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string to = from + ".out";
    // Output goes to `from` + ".out", created or truncated with mode 0600. A failed open is only
    // reported, so the call below still runs.
    const int o = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(o, 0);
    // Any text the reader reports is placed in `messages`. The result code is passed back
    // unchanged, after the output file has been read into `out`.
    const int r = CompressDecompress(in, o, from.c_str(), to.c_str(), messages);
    ::close(in);
    ::close(o);
    *out = read_file(to);
    return r;
  }

  int Gunzip(const std::string& from, std::string* out, GzipHeader** header = nullptr) {
    FILE* in = std::fopen(from.c_str(), "rbe");
    FILE* o = std::fopen((from + ".out").c_str(), "wbe");
    EXPECT_NE(in, nullptr);
    GzipHeader* h = GzipReadHeader(in);
    // GzipReadHeader has consumed the header, so the stream is rewound. GzipDecompress then reads
    // from the magic bytes itself.
    std::rewind(in);
    const int r = GzipDecompress(in, o);
    std::fclose(in);
    std::fclose(o);
    *out = read_file(from + ".out");
    // The caller takes ownership of the header and must pass it to GzipFreeHeader. Without an out
    // pointer it is freed here.
    if (header) {
      *header = h;
    } else {
      GzipFreeHeader(h);
    }
    return r;
  }
};

TEST_F(CompressedFiles, DotZFromTheCompressProgramDecodesAtEveryWidth) {
  for (int bits : {10, 12, 16}) {  // 9 bits does not survive the compress program's own round trip
    for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{400000}}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(size) + " bytes");
      // The seed is size plus width, so each case gets different text.
      const std::string plain = Sample(size, static_cast<unsigned>(size + bits));
      const std::string file = Path("s" + std::to_string(bits) + "_" + std::to_string(size));
      write_file(file, plain);
      // `-f` makes compress write the .Z file even when it does not shrink, as with 0 or 1 bytes
      // of input.
      ASSERT_EQ(RunProgram({"/usr/bin/compress", "-f", "-b", std::to_string(bits), file}), 0);
      std::string out, messages;
      ASSERT_EQ(Uncompress(file + ".Z", &out, &messages), COMPRESS_OK) << messages;
      EXPECT_EQ(out, plain);
    }
  }
}

TEST_F(CompressedFiles, DotZRefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
    const char* message;
  };
  const Case cases[] = {
      {"empty input", "", COMPRESS_NOT_COMPRESSED, ""},
      {"no magic", "PK\x03\x04", COMPRESS_NOT_COMPRESSED, "not in compressed format"},
      {"17 bits in block mode", std::string("\x1f\x9d\x91", 3) + "abc", COMPRESS_TOO_MANY_BITS,
       "compressed with 17 bits, can only handle 16 bits"},
      // 9-bit code 0x1FF as the first code: above 255.
      {"first code above 255", std::string("\x1f\x9d\x90\xff\x01", 5), COMPRESS_CORRUPT, "oldcode:-1 code:511"},
      // 'a', then code 300 while the next free code is 257.
      {"code beyond the next free", std::string("\x1f\x9d\x90\x61\x58\x02\x00", 7), COMPRESS_CORRUPT,
       "uncompress: corrupt input"},
  };
  // Each case overwrites bad.Z. The empty expected message of the first case is found in any text,
  // so only its result is checked there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(Path("bad.Z"), c.bytes);
    std::string out, messages;
    EXPECT_EQ(Uncompress(Path("bad.Z"), &out, &messages), c.expected);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

TEST_F(CompressedFiles, GzipHeaderFieldsAreRead) {
  // Flags 0x1E: extra field, name, comment and header checksum.
  std::string header = std::string("\x1f\x8b\x08\x1e", 4) + std::string("\x78\x56\x34\x12", 4) + "\x02\x03";
  // Extra length 3, low byte first, then its bytes. Name and comment each end in NUL, then the
  // header checksum, read low byte first as 0xABCD.
  header += std::string("\x03\x00xyz", 5) + std::string("name.txt\0", 9) + std::string("a comment\0", 10) + "\xcd\xab";
  write_file(Path("h.gz"), header);
  FILE* in = std::fopen(Path("h.gz").c_str(), "rbe");
  GzipHeader* h = GzipReadHeader(in);
  std::fclose(in);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->method, 8);
  EXPECT_EQ(h->mtime, 0x12345678u);
  EXPECT_EQ(h->extraLength, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->extra), 3), "xyz");
  EXPECT_STREQ(h->name, "name.txt");
  EXPECT_STREQ(h->comment, "a comment");
  EXPECT_EQ(h->headerCrc, 0xABCD);
  GzipFreeHeader(h);

  // Every cut of that header is refused.
  for (size_t cut = 0; cut < header.size(); ++cut) {
    write_file(Path("cut.gz"), header.substr(0, cut));
    in = std::fopen(Path("cut.gz").c_str(), "rbe");
    EXPECT_EQ(GzipReadHeader(in), nullptr) << cut;
    std::fclose(in);
  }
}

TEST_F(CompressedFiles, GzipDecompressesAndTellsATruncatedStreamApart) {
  const std::string plain = Sample(300000, 7);
  write_file(Path("g"), plain);
  // `-k` keeps the input file and `-n` stores neither name nor time, so the header is the plain 10
  // bytes.
  ASSERT_EQ(RunProgram({"/usr/bin/gzip", "-f", "-k", "-n", Path("g")}), 0);
  std::string out;
  GzipHeader* h = nullptr;
  ASSERT_EQ(Gunzip(Path("g.gz"), &out, &h), GZIP_OK);
  EXPECT_EQ(out, plain);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->name, nullptr);  // -n: no name stored
  GzipFreeHeader(h);

  const std::string whole = read_file(Path("g.gz"));
  write_file(Path("t.gz"), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(Gunzip(Path("t.gz"), &out), GZIP_TRUNCATED);
  EXPECT_FALSE(out.empty());
  // A cut stream still yields a non-empty prefix, and it must match the start of the plain text.
  EXPECT_EQ(plain.compare(0, out.size(), out), 0);  // what is there came out

  std::string corrupt = whole;
  // With the 10-byte header, bytes 20 and 21 lie inside the compressed data. Inverting them must
  // give a corrupt result rather than a truncated one.
  corrupt[20] = static_cast<char>(corrupt[20] ^ 0xFF);
  corrupt[21] = static_cast<char>(corrupt[21] ^ 0xFF);
  write_file(Path("c.gz"), corrupt);
  EXPECT_EQ(Gunzip(Path("c.gz"), &out), GZIP_CORRUPT);
}

TEST(CompressPrintRatio, PrintsPercentagesWithoutDividingByZero) {
  struct Case {
    int64_t num, den;
    const char* text;
  };
  // A zero or negative denominator prints 100.00%. A negative numerator keeps its sign, e.g.
  // -1/100 gives -1.00%.
  const Case cases[] = {
      {1, 100, "1.00%"},           {5, 0, "100.00%"},       {7, -3, "100.00%"},
      {-1, 100, "-1.00%"},         {300000, 5000, "6000.00%"}, {500000, 1000000, "50.00%"},
  };
  for (const Case& c : cases) {
    char buffer[64] = {};
    // The stream gets one byte less than the zeroed buffer, so the last byte stays NUL and
    // EXPECT_STREQ always finds an end.
    FILE* f = fmemopen(buffer, sizeof buffer - 1, "w");
    CompressPrintRatio(f, c.num, c.den);
    std::fclose(f);
    EXPECT_STREQ(buffer, c.text) << c.num << "/" << c.den;
  }
}

}  // namespace
}  // namespace qf::coretest
