// Layer extraction on hand-built archives: type detection, the search for
// the layer file, the path rules, entry types, modes, and the refusal to
// follow symbolic links that already exist in the output directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "cmd/install_support.h"
#include "oci/gzip_writer.h"
#include "oci/packer.h"
#include "oci/tar_writer.h"
#include "oci/unpacker.h"
#include "support/process.h"
#include "support/registry_harness.h"

namespace vex::oci {
namespace {

namespace fs = std::filesystem;
using base::Status;
using testing::WriteTestFile;

struct Entry {
  std::string name;
  char type = 'f';  // f file, d dir, l symlink, h hard link, p fifo, c char device
  std::string content;
  std::string link;
  mode_t mode = 0644;
};

// Writes a tar (gzip-compressed when asked) with the tool's own writers.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries, bool gzip = true) {
  std::string tar;
  TarWriter writer([&tar](std::string_view bytes) {
    tar.append(bytes);
    return Status::OK();
  });
  for (const Entry& e : entries) {
    TarHeader h = testing::LayerHeader({e.name, e.type, e.content, e.link});
    h.mode = e.mode;
    ASSERT_TRUE(writer.WriteHeader(h).ok()) << e.name;
    if (h.type == '0') {
      ASSERT_TRUE(writer.WriteData(e.content).ok());
      ASSERT_TRUE(writer.Pad(h.size).ok());
    }
  }
  ASSERT_TRUE(writer.Close().ok());
  if (gzip) {
    auto compressed = GzipBytes(tar);
    ASSERT_TRUE(compressed.ok()) << compressed.status().message();
    tar = *compressed;
  }
  WriteTestFile(path, tar);
}

// A gzip-compressed tar of files and directories written by Python's
// tarfile in one of its formats ("USTAR_FORMAT", "GNU_FORMAT", "PAX_FORMAT"):
// archives from a writer other than the tool's own.
std::string PythonTar(const std::string& format, const std::vector<Entry>& entries) {
  base::json::Value list = base::json::Value::array();
  for (const Entry& e : entries) {
    list.push_back(base::json::Value{{"name", e.name}, {"dir", e.type == 'd'}, {"content", e.content}});
  }
  const std::string script = R"(
import gzip, io, json, sys, tarfile
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w", format=getattr(tarfile, sys.argv[1])) as t:
    for e in json.load(sys.stdin):
        info = tarfile.TarInfo(e["name"])
        data = e["content"].encode()
        if e["dir"]:
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            t.addfile(info)
        else:
            info.size, info.mode = len(data), 0o644
            t.addfile(info, io.BytesIO(data))
sys.stdout.buffer.write(gzip.compress(out.getvalue(), mtime=0))
)";
  testing::ProcessOptions o;
  o.stdin_data = base::json::Write(list, {});
  testing::ProcessResult r = testing::RunProcess({"python3", "-c", script, format}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// One raw ustar header block with the given type flag, for the old-style
// forms the tool's own writer does not produce.
std::string RawHeader(const std::string& name, char type, size_t size) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011zo", size);
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  return h;
}

std::string RawFile(const std::string& name, char type, const std::string& content) {
  std::string out = RawHeader(name, type, content.size()) + content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

// "<length> key=value\n", the length counting itself.
std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  return std::to_string(n) + body;
}

// An entry named by a PAX record, so any bytes and any length can be stored.
std::string PaxNamedFile(const std::string& name, const std::string& content) {
  return RawFile("PaxHeaders/entry", 'x', PaxRecord("path", name)) + RawFile("placeholder", '0', content);
}

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : "<unreadable>";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything below dir, relative, sorted; directories end in "/".
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-unpacker-test-");
    ASSERT_TRUE(dir.ok());
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    out_ = tmp_->path() + "/out";
    layer_ = tmp_->path() + "/layer";
    outside_ = tmp_->path() + "/outside";
    fs::create_directories(out_);
    fs::create_directories(outside_);
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::unique_ptr<base::TempDir> tmp_;
  Status Extract() { return extractLayer(layer_, out_); }

  std::string out_, outside_, layer_;
  mode_t old_umask_ = 0;
};

// ---- Type detection ----

TEST_F(ExtractTest, IsTarOrGzipByMagic) {
  std::string ustar = RawFile("a", '0', "x");
  std::string gnu = ustar;
  std::memcpy(&gnu[257], "ustar  ", 8);
  struct Case {
    std::string label, bytes;
    bool want;
  } cases[] = {
      {"gzip magic", std::string("\x1f\x8b", 2), true},
      {"posix ustar", ustar, true},
      {"gnu ustar", gnu, true},
      {"one byte", std::string("\x1f", 1), false},
      {"empty", "", false},
      {"text", "hello world, this is not an archive", false},
      {"magic cut short", ustar.substr(0, 261), false},
  };
  for (const Case& c : cases) {
    std::string path = tmp_->path() + "/probe";
    WriteTestFile(path, c.bytes);
    EXPECT_EQ(isTarOrGzip(path), c.want) << c.label;
  }
  EXPECT_FALSE(isTarOrGzip(tmp_->path() + "/missing"));
}

TEST_F(ExtractTest, IsGzipFileReadsFromCurrentPosition) {
  std::string path = tmp_->path() + "/probe";
  WriteTestFile(path, std::string("ab\x1f\x8b", 4));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  auto first = isGzipFile(fd.get());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(*first);
  auto second = isGzipFile(fd.get());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*second);
  auto at_end = isGzipFile(fd.get());
  ASSERT_FALSE(at_end.ok());
  EXPECT_EQ(at_end.status().message(), "EOF");

  WriteTestFile(path, "x");
  base::UniqueFd one(::open(path.c_str(), O_RDONLY));
  auto short_read = isGzipFile(one.get());
  ASSERT_TRUE(short_read.ok());
  EXPECT_FALSE(*short_read);
}

// ---- Extraction ----

TEST_F(ExtractTest, GzipLayerIsExtracted) {
  WriteArchive(layer_, {{"SKILL.md", 'f', "---\nname: s\n---\n"},
                        {"scripts", 'd', "", "", 0700},
                        {"scripts/run.sh", 'f', "echo hi\n"},
                        {"deep/er/file.txt", 'f', "deep"}});
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(Tree(out_), (std::vector<std::string>{"SKILL.md", "deep/", "deep/er/", "deep/er/file.txt",
                                                  "scripts/", "scripts/run.sh"}));
  EXPECT_EQ(ReadAll(out_ + "/scripts/run.sh"), "echo hi\n");
  EXPECT_TRUE(fs::exists(layer_));  // removing it is the pull's business
}

// Scripts stay runnable; nothing else of the archive's mode bits is taken.
TEST_F(ExtractTest, ModesKeepOnlyTheExecuteBit) {
  struct Case {
    mode_t archived;
    char type;
    mode_t created;  // under umask 022
  } cases[] = {
      {0644, 'f', 0644}, {0755, 'f', 0755},  {0700, 'f', 0755},  {0744, 'f', 0755},  {0600, 'f', 0644},
      {0001, 'f', 0755}, {04755, 'f', 0755}, {02711, 'f', 0755}, {01777, 'f', 0755}, {0000, 'f', 0644},
      {0700, 'd', 0755}, {01777, 'd', 0755}, {0555, 'd', 0755},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) {
    entries.push_back({"e" + std::to_string(entries.size()), c.type, "x", "", c.archived});
  }
  WriteArchive(layer_, entries);
  ASSERT_TRUE(Extract().ok());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(ModeOf(out_ + "/" + entries[i].name), cases[i].created)
        << std::oct << cases[i].archived << " " << cases[i].type;
  }
  // The umask narrows what the archive asks for.
  ::umask(077);
  fs::remove_all(out_);
  fs::create_directories(out_);
  WriteArchive(layer_, {{"run.sh", 'f', "x", "", 0755}, {"doc.md", 'f', "x", "", 0644}});
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(ModeOf(out_ + "/run.sh"), 0700u);
  EXPECT_EQ(ModeOf(out_ + "/doc.md"), 0600u);
}

TEST_F(ExtractTest, OutputDirectoryThatIsASymlinkIsNotFollowed) {
  fs::remove_all(out_);
  fs::create_directory_symlink(outside_, out_);
  WriteArchive(layer_, {{"authorized_keys", 'f', "planted"}});
  Status st = Extract();
  EXPECT_EQ(st.message(), "failed to create directory: open " + out_ + ": is a symbolic link, not followed");
  EXPECT_TRUE(fs::is_empty(outside_));
}

// A deep layer whose entries go up and down the tree: every file lands where
// its name says, with the descriptors held bounded (see DirChain).
TEST_F(ExtractTest, DeepTreeGoingUpAndDown) {
  std::string tar;
  std::string path;
  std::vector<std::string> files;
  for (int depth = 0; depth < 600; ++depth) {
    path += "d/";
    if (depth % 50 == 0) files.push_back(path + "f" + std::to_string(depth));
  }
  // Deepest first, then back up: the order of a depth-first walk that lists
  // a directory's files after its subdirectory.
  for (auto it = files.rbegin(); it != files.rend(); ++it) tar += PaxNamedFile(*it, *it);
  tar += PaxNamedFile(files.back(), "again");  // a name stored twice: the last wins
  WriteTestFile(layer_, tar + std::string(1024, '\0'));
  Status st = Extract();
  ASSERT_TRUE(st.ok()) << st.message();
  for (size_t i = 0; i + 1 < files.size(); ++i) EXPECT_EQ(ReadAll(out_ + "/" + files[i]), files[i]);
  EXPECT_EQ(ReadAll(out_ + "/" + files.back()), "again");
}

TEST_F(ExtractTest, CancelledContextStopsBeforeTheNextEntry) {
  WriteArchive(layer_, {{"a.txt", 'f', "a"}});
  registry::Context ctx;
  ctx.cancelled->store(true);
  EXPECT_EQ(extractLayer(layer_, out_, ctx).message(), "context canceled");
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ExtractTest, PlainTarLayerIsExtracted) {
  WriteArchive(layer_, {{"a.txt", 'f', "plain"}}, /*gzip=*/false);
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(Tree(out_), std::vector<std::string>{"a.txt"});
}

TEST_F(ExtractTest, LargeFileStreamsIntact) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteArchive(layer_, {{"big.bin", 'f', big}});
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(ReadAll(out_ + "/big.bin"), big);
}

// Names are cleaned; the rejection message shows the name as stored. A
// directory entry for the root itself ("./", as `tar -C dir -cf x .` writes
// it) stands for the output directory; a file cannot be the root.
TEST_F(ExtractTest, PathRules) {
  struct Case {
    std::string name;
    char type;
    std::string created;  // empty: rejected; "." the root, nothing created
  } cases[] = {
      {"../evil", 'f', ""},   {"/etc/x", 'f', ""},
      {"a/../../x", 'f', ""}, {"..", 'f', ""},
      {"./../x", 'f', ""},    {"/", 'd', ""},
      {"./", 'f', ""},        {"a/../b", 'f', "b"},
      {"./a", 'f', "a"},      {"x//y/./z", 'f', "x/y/z"},
      {"./", 'd', "."},       {".", 'd', "."},
      {"a/..", 'd', "."},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    WriteArchive(layer_, {{c.name, c.type, "data"}});
    Status st = Extract();
    if (c.created.empty()) {
      EXPECT_EQ(st.message(), "invalid tar entry path: " + c.name) << c.name;
    } else if (c.created == ".") {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_TRUE(fs::is_empty(out_)) << c.name;
    } else {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(ReadAll(out_ + "/" + c.created), "data") << c.name;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(fs::exists(tmp_->path() + "/evil"));
  EXPECT_FALSE(fs::exists(tmp_->path() + "/x"));
}

// An archive made from inside the skill's directory: every name starts with
// "./", and the first entry is the root.
TEST_F(ExtractTest, ArchiveOfTheDirectoryItselfExtracts) {
  WriteArchive(layer_, {{"./", 'd'},
                        {"./SKILL.md", 'f', "skill"},
                        {"./scripts/", 'd'},
                        {"./scripts/run.sh", 'f', "run", "", 0755}});
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(Tree(out_), (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_EQ(ReadAll(out_ + "/scripts/run.sh"), "run");
}

// Entries and their content are counted against the limits before anything
// of the entry that goes past one is written; up to the limit is fine.
TEST_F(ExtractTest, LimitsOnEntriesAndFileData) {
  const std::vector<Entry> entries = {{"a.txt", 'f', std::string(600, 'a')},
                                      {"d", 'd'},
                                      {"link", 'l', "", "a.txt"},
                                      {"d/b.txt", 'f', "bbbb"}};
  struct Case {
    ExtractLimits limits;
    std::string error;  // empty: extracted
    std::vector<std::string> left;
  } cases[] = {
      {{.file_bytes = 604, .entries = 4}, "", {"a.txt", "d/", "d/b.txt"}},
      {{.file_bytes = 604, .entries = 3}, "layer exceeds the limit of 3 entries", {"a.txt", "d/"}},
      {{.file_bytes = 603, .entries = 4},
       "layer exceeds the limit of 603 bytes of file data",
       {"a.txt", "d/"}},
      {{.file_bytes = 599, .entries = 4}, "layer exceeds the limit of 599 bytes of file data", {}},
      {{.file_bytes = 1024, .entries = 4}, "", {"a.txt", "d/", "d/b.txt"}},
  };
  WriteArchive(layer_, entries);
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    Status st = extractLayer(layer_, out_, {}, {}, c.limits);
    EXPECT_EQ(st.message(), c.error) << c.limits.file_bytes << " " << c.limits.entries;
    EXPECT_EQ(Tree(out_), c.left) << c.error;
  }
  EXPECT_EQ(ExtractLimits{}.file_bytes, int64_t{1} << 30);
  EXPECT_EQ(ExtractLimits{}.entries, 100000);
  EXPECT_EQ(ExtractLimits{}.name_bytes, int64_t{16} << 20);
}

// The directories a path implies are made by extraction too, so they count
// as entries and their names as names, each once: a short entry
// "a/a/.../f" must not make any number of them.
TEST_F(ExtractTest, ImpliedDirectoriesCountOnce) {
  // Counted: "a/b/c.txt", then "a/b" and "a"; "a/b/d.txt"; "a/e". Names:
  // 9 + 3 + 1 + 9 + 3 = 25 bytes.
  const std::vector<Entry> entries = {{"a/b/c.txt", 'f', "c"}, {"a/b/d.txt", 'f', "d"}, {"a/e", 'd'}};
  struct Case {
    ExtractLimits limits;
    std::string error;  // empty: extracted
    std::vector<std::string> left;
  } cases[] = {
      {{.entries = 5, .name_bytes = 25}, "", {"a/", "a/b/", "a/b/c.txt", "a/b/d.txt", "a/e/"}},
      {{.entries = 4, .name_bytes = 25},
       "layer exceeds the limit of 4 entries",
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.txt"}},
      {{.entries = 2, .name_bytes = 25}, "layer exceeds the limit of 2 entries", {}},
      {{.entries = 5, .name_bytes = 24},
       "layer exceeds the limit of 24 bytes of entry names",
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.txt"}},
      {{.entries = 5, .name_bytes = 12}, "layer exceeds the limit of 12 bytes of entry names", {}},
  };
  WriteArchive(layer_, entries);
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    Status st = extractLayer(layer_, out_, {}, {}, c.limits);
    EXPECT_EQ(st.message(), c.error) << c.limits.entries << " " << c.limits.name_bytes;
    EXPECT_EQ(Tree(out_), c.left) << c.error;
  }

  // One entry of a few bytes compressed whose path implies 200,000
  // directories is refused before it makes any.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a/";
  WriteArchive(layer_, {{deep + "f", 'f', "x"}});
  fs::remove_all(out_);
  fs::create_directories(out_);
  EXPECT_EQ(Extract().message(), "layer exceeds the limit of 16 MiB of entry names");
  EXPECT_EQ(Tree(out_), std::vector<std::string>{});
}

TEST_F(ExtractTest, RejectionStopsAtOnceKeepingEarlierEntries) {
  WriteArchive(layer_, {{"first.txt", 'f', "1"}, {"../evil", 'f', "2"}, {"last.txt", 'f', "3"}});
  EXPECT_EQ(Extract().message(), "invalid tar entry path: ../evil");
  EXPECT_TRUE(fs::exists(out_ + "/first.txt"));
  EXPECT_FALSE(fs::exists(out_ + "/last.txt"));
}

TEST_F(ExtractTest, LinksDevicesAndFifosCreateNothing) {
  WriteArchive(layer_, {{"target.txt", 'f', "t"},
                        {"sym", 'l', "", "/etc/passwd"},
                        {"hard", 'h', "", "target.txt"},
                        {"fifo", 'p'},
                        {"null", 'c'},
                        {"sym/through.txt", 'f', "through"},
                        {"after.txt", 'f', "a"}});
  ASSERT_TRUE(Extract().ok());
  // The file "through" the link entry lands in a real directory of that name.
  EXPECT_EQ(Tree(out_), (std::vector<std::string>{"after.txt", "sym/", "sym/through.txt", "target.txt"}));
}

TEST_F(ExtractTest, OldStyleTypeFlags) {
  std::string tar = RawFile("plain", '\0', "old") + RawFile("olddir/", '\0', "") + std::string(1024, '\0');
  WriteTestFile(layer_, tar);
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(ReadAll(out_ + "/plain"), "old");
  EXPECT_TRUE(fs::is_directory(out_ + "/olddir"));
}

TEST_F(ExtractTest, CorruptArchives) {
  struct Case {
    std::string label, bytes, prefix;
  } cases[] = {
      {"not deflate", std::string("\x1f\x8b\x00garbage-garbage-garbage", 26),
       "failed to create gzip reader: gzip: invalid header"},
      {"short gzip", std::string("\x1f\x8b\x08", 3), "failed to create gzip reader: unexpected EOF"},
      {"corrupt deflate", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage-garbage", 25),
       "failed to read tar header: "},
      {"bad checksum",
       [] {
         std::string t = RawFile("a", '0', "x");
         t[148] = '7';
         return t;
       }(),
       "failed to read tar header: "},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    WriteTestFile(layer_, c.bytes);
    Status st = Extract();
    EXPECT_TRUE(st.message().starts_with(c.prefix)) << c.label << ": " << st.message();
  }
}

// The gzip trailer is checked even though the archive ends before it: a
// layer whose CRC-32 or length does not match what it decompressed to fails.
TEST_F(ExtractTest, GzipTrailerIsChecked) {
  WriteArchive(layer_, {{"a.txt", 'f', "abc"}});
  const std::string good = ReadAll(layer_);
  struct Case {
    const char* label;
    size_t from_end;  // the byte flipped, counted from the end
  } cases[] = {{"CRC-32", 8}, {"CRC-32 high byte", 5}, {"length", 4}};
  for (const Case& c : cases) {
    std::string bad = good;
    bad[bad.size() - c.from_end] ^= 0x10;
    WriteTestFile(layer_, bad);
    EXPECT_EQ(Extract().message(), "failed to read tar header: gzip: invalid checksum") << c.label;
  }
  WriteTestFile(layer_, good.substr(0, good.size() - 4));
  EXPECT_EQ(Extract().message(), "failed to read tar header: unexpected EOF");
  WriteTestFile(layer_, good);
  EXPECT_TRUE(Extract().ok());
}

TEST_F(ExtractTest, GzipThatIsNotTarFails) {
  // A gzip stream of plain text.
  auto text = GzipBytes(std::string(600, 'z'));
  ASSERT_TRUE(text.ok());
  WriteTestFile(layer_, *text);
  Status st = Extract();
  EXPECT_TRUE(st.message().starts_with("failed to read tar header: ")) << st.message();
}

// What a tar header's type flag makes, whatever other readers make of it.
TEST_F(ExtractTest, OnlyRegularFilesAndDirectoriesAreCreated) {
  std::string tar = RawFile("contiguous", '7', "c") + RawFile("unknown", 'Z', "u") +
                    RawFile("vendor", 'A', "v") + RawFile("slashed/", '0', "s") +
                    RawFile("dir-entry", '5', "") + RawFile("after", '0', "a") + std::string(1024, '\0');
  WriteTestFile(layer_, tar);
  ASSERT_TRUE(Extract().ok());
  // A type-0 entry is a file even when its name ends in "/".
  EXPECT_EQ(Tree(out_), (std::vector<std::string>{"after", "dir-entry/", "slashed"}));
  EXPECT_EQ(ReadAll(out_ + "/slashed"), "s");
  EXPECT_EQ(ReadAll(out_ + "/after"), "a");
}

TEST_F(ExtractTest, MetaRecordsNameTheEntryTheyFollow) {
  const std::string long_name = std::string(120, 'g') + "/long.txt";
  std::string tar =
      RawFile("././@LongLink", 'L', long_name + '\0') + RawFile("truncated", '0', "gnu") +
      RawFile("PaxHeaders/x", 'x', PaxRecord("path", "pax/caf\xc3\xa9.txt") + PaxRecord("size", "3")) +
      RawHeader("header-name", '0', 0) + "pax" + std::string(509, '\0') +
      RawFile("global", 'g', PaxRecord("path", "global-name")) + RawFile("plain.txt", '0', "p") +
      std::string(1024, '\0');
  WriteTestFile(layer_, tar);
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(ReadAll(out_ + "/" + long_name), "gnu");
  EXPECT_EQ(ReadAll(out_ + "/pax/caf\xc3\xa9.txt"), "pax");
  EXPECT_EQ(ReadAll(out_ + "/plain.txt"), "p");  // global records name nothing
  EXPECT_FALSE(fs::exists(out_ + "/truncated"));
  EXPECT_FALSE(fs::exists(out_ + "/header-name"));
  EXPECT_FALSE(fs::exists(out_ + "/global-name"));
}

// Archives from the writers people use: ustar's name prefix, GNU long
// names, PAX for long and non-ASCII names (all three from Python's tarfile),
// and V7 (no magic, directories marked by a trailing slash).
TEST_F(ExtractTest, EveryCommonTarDialectExtracts) {
  const std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e') + "/file.txt";
  const std::string longer = std::string(200, 'l') + "/x.txt";
  auto v7 = [](const std::vector<Entry>& entries) {
    std::string tar;
    for (const Entry& e : entries) {
      std::string block = RawFile(e.name, '\0', e.content);
      std::memset(&block[257], 0, 8);  // no magic, no version
      std::memset(&block[148], ' ', 8);
      unsigned sum = 0;
      for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
      std::snprintf(&block[148], 8, "%06o", sum);
      tar += block;
    }
    auto gz = GzipBytes(tar + std::string(1024, '\0'));
    return gz.ok() ? *gz : std::string();
  };
  struct Case {
    const char* label;
    std::string format;  // Python's name of it, or "v7"
    std::vector<Entry> entries;
  } cases[] = {
      {"ustar", "USTAR_FORMAT", {{"dir", 'd'}, {deep, 'f', "ustar"}}},
      {"gnu", "GNU_FORMAT", {{longer, 'f', "gnu"}, {"dir", 'd'}}},
      {"pax", "PAX_FORMAT", {{longer, 'f', "pax"}, {"with space.md", 'f', "s"}, {"caf\xc3\xa9", 'f', "e"}}},
      {"v7", "v7", {{"dir/", 'd'}, {"dir/v7.txt", 'f', "v7"}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    WriteTestFile(layer_, c.format == "v7" ? v7(c.entries) : PythonTar(c.format, c.entries));
    Status st = Extract();
    ASSERT_TRUE(st.ok()) << c.label << ": " << st.message();
    for (const Entry& e : c.entries) {
      if (e.type == 'f') {
        EXPECT_EQ(ReadAll(out_ + "/" + e.name), e.content) << c.label << " " << e.name;
      } else {
        EXPECT_TRUE(fs::is_directory(out_ + "/" + e.name)) << c.label << " " << e.name;
      }
    }
  }
}

TEST_F(ExtractTest, ArchiveEnds) {
  const std::string file = RawFile("a.txt", '0', "abc");
  struct Case {
    const char* label;
    std::string tar;
    std::string error;  // empty: extracts a.txt
  } cases[] = {
      {"two zero blocks", file + std::string(1024, '\0'), ""},
      {"one zero block", file + std::string(512, '\0'), ""},
      {"no end blocks", file, ""},
      {"no padding either", file.substr(0, 515), ""},
      {"zero block then a header", file + std::string(512, '\0') + file,
       "failed to read tar header: archive/tar: invalid tar header"},
      {"header cut short", file + file.substr(0, 300), "failed to read tar header: unexpected EOF"},
      {"content cut short", file.substr(0, 513), "failed to write file: unexpected EOF"},
      {"bad PAX record", RawFile("h", 'x', "5 x\n") + file,
       "failed to read tar header: archive/tar: invalid tar header"},
      {"PAX size not a number", RawFile("h", 'x', PaxRecord("size", "ten")) + file,
       "failed to read tar header: archive/tar: invalid tar header"},
      {"oversized long name", RawHeader("././@LongLink", 'L', (1 << 20) + 1),
       "failed to read tar header: archive/tar: header field too long"},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    WriteTestFile(layer_, c.tar);
    Status st = Extract();
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.label << ": " << st.message();
      EXPECT_EQ(ReadAll(out_ + "/a.txt"), "abc") << c.label;
    } else {
      EXPECT_EQ(st.message(), c.error) << c.label;
    }
  }
}

TEST_F(ExtractTest, OddLongAndDeepNamesAreCreatedAsStored) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "d/";
  deep += "bottom.txt";
  const std::vector<std::string> names = {"line\nbreak.txt", "tab\there.txt", "bad\xff\xfe utf8.txt",
                                          std::string(255, 'n'), deep};
  std::string tar;
  for (const std::string& name : names) tar += PaxNamedFile(name, "content of " + name.substr(0, 8));
  WriteTestFile(layer_, tar + std::string(1024, '\0'));
  Status st = Extract();
  ASSERT_TRUE(st.ok()) << st.message();
  for (const std::string& name : names) {
    EXPECT_EQ(ReadAll(out_ + "/" + name), "content of " + name.substr(0, 8)) << name.substr(0, 20);
  }
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ExtractTest, NameLongerThanTheFileSystemTakesFails) {
  const std::string name = std::string(300, 'n');
  WriteTestFile(layer_, PaxNamedFile("ok.txt", "ok") + PaxNamedFile(name, "x") + std::string(1024, '\0'));
  Status st = Extract();
  EXPECT_EQ(st.message(), "failed to create file: open " + out_ + "/" + name + ": file name too long");
  EXPECT_EQ(ReadAll(out_ + "/ok.txt"), "ok");
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ExtractTest, GzipOfNothingIsAnEmptyLayer) {
  auto nothing = GzipBytes("");
  ASSERT_TRUE(nothing.ok());
  WriteTestFile(layer_, *nothing);
  ASSERT_TRUE(isTarOrGzip(layer_));
  Status st = Extract();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(fs::is_empty(out_));
}

// ---- Existing content of the output directory ----

TEST_F(ExtractTest, ExistingFilesAreReplacedOthersStay) {
  WriteTestFile(out_ + "/SKILL.md", "old version");
  WriteTestFile(out_ + "/stale.txt", "stale");
  WriteArchive(layer_, {{"SKILL.md", 'f', "new"}});
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(ReadAll(out_ + "/SKILL.md"), "new");
  EXPECT_EQ(ReadAll(out_ + "/stale.txt"), "stale");
}

TEST_F(ExtractTest, SymlinkedParentIsNotFollowed) {
  fs::create_directory_symlink(outside_, out_ + "/sub");
  WriteArchive(layer_, {{"sub/planted.txt", 'f', "x"}});
  Status st = Extract();
  EXPECT_EQ(st.message(),
            "failed to create parent directory: mkdir " + out_ + "/sub: is a symbolic link, not followed");
  EXPECT_TRUE(fs::is_empty(outside_));

  WriteArchive(layer_, {{"sub/", 'd'}});
  EXPECT_TRUE(Extract().message().starts_with("failed to create directory: mkdir "));
}

TEST_F(ExtractTest, SymlinkOrHardLinkTargetIsReplacedNotWrittenThrough) {
  WriteTestFile(outside_ + "/victim", "precious");
  WriteTestFile(outside_ + "/victim2", "precious");
  fs::create_symlink(outside_ + "/victim", out_ + "/SKILL.md");
  fs::create_hard_link(outside_ + "/victim2", out_ + "/notes.txt");
  WriteArchive(layer_, {{"SKILL.md", 'f', "new"}, {"notes.txt", 'f', "new notes"}});
  ASSERT_TRUE(Extract().ok());
  EXPECT_EQ(ReadAll(outside_ + "/victim"), "precious");
  EXPECT_EQ(ReadAll(outside_ + "/victim2"), "precious");
  EXPECT_FALSE(fs::is_symlink(out_ + "/SKILL.md"));
  EXPECT_EQ(ReadAll(out_ + "/SKILL.md"), "new");
  EXPECT_EQ(ReadAll(out_ + "/notes.txt"), "new notes");
}

TEST_F(ExtractTest, FileWhereDirectoryIsNeeded) {
  WriteTestFile(out_ + "/docs", "a file");
  WriteArchive(layer_, {{"docs/readme.md", 'f', "x"}});
  Status st = Extract();
  EXPECT_TRUE(st.message().starts_with("failed to create parent directory: mkdir ")) << st.message();
  WriteArchive(layer_, {{"dir/", 'd'}, {"dir", 'f', "x"}});
  st = Extract();
  EXPECT_TRUE(st.message().starts_with("failed to create file: open ")) << st.message();
}

}  // namespace
}  // namespace vex::oci

// ---- Pull against a real registry ----

namespace vex::oci {
namespace {

using testing::RegistryHarness;

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = &RegistryHarness::Shared();
    ::setenv("SSL_CERT_FILE", h_->ca_file().c_str(), 1);
    auto dir = base::TempDir::Create("vex-pull-test-");
    ASSERT_TRUE(dir.ok());
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
  }

  UnpackerConfig Config(const std::string& name, const std::string& version) const {
    return UnpackerConfig{.Registry = h_->host(),
                          .Namespace = "pull",
                          .Name = name,
                          .Version = version,
                          .Username = h_->username(),
                          .Password = h_->password(),
                          .OutputDir = tmp_->path() + "/out/" + name,
                          .CLIVersion = "1.0.0-test"};
  }

  RegistryHarness* h_ = nullptr;
  std::unique_ptr<base::TempDir> tmp_;
};

// Records the callbacks; OnProgress may run on several threads.
struct Recorder {
  std::vector<std::string> stages;
  std::mutex mu;
  std::vector<registry::Descriptor> stored;  // guarded by mu

  void Attach(Unpacker& u) {
    u.OnStage = [this](const std::string& s) { stages.push_back(s); };
    u.OnProgress = [this](const registry::Descriptor& d) {
      std::lock_guard<std::mutex> lock(mu);
      stored.push_back(d);
    };
  }
};

TEST_F(PullTest, StagesProgressAndResult) {
  std::string manifest_digest = testing::PushSkill(*h_, "pull", "pull-ok", "1.0.0", tmp_->path());
  Unpacker u = NewUnpacker(Config("pull-ok", "1.0.0"));
  Recorder rec;
  rec.Attach(u);
  Status st = u.Pull(registry::Context{});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(rec.stages, (std::vector<std::string>{"pulling", "extracting", "done"}));
  ASSERT_EQ(rec.stored.size(), 3u);
  EXPECT_EQ(rec.stored.back().digest, manifest_digest);
  EXPECT_EQ(rec.stored.back().media_type, registry::kMediaTypeImageManifest);
  // Only the skill's files remain: the layer file is gone, the manifest and
  // config never touched the disk.
  EXPECT_EQ(Tree(u.cfg().OutputDir), (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
}

// Bytes are reported as they stream in and as they are extracted: the
// layer's size in the download reports, the files' sizes in extraction.
TEST_F(PullTest, DownloadAndExtractionBytes) {
  std::string big(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string layer =
      testing::BuildLayer({{"SKILL.md", 'f', "---\nname: s\n---\n"}, {"big.bin", 'f', big}});
  testing::PushArtifact(*h_, "pull/pull-bytes", "1.0.0", layer, testing::PushOptions{.title = "pull-bytes"},
                        tmp_->path());
  Unpacker u = NewUnpacker(Config("pull-bytes", "1.0.0"));
  std::mutex mu;
  std::map<std::string, int64_t> downloaded;
  int64_t extracted = 0;
  int extract_calls = 0;
  u.OnBytes = [&](const registry::Descriptor& d, int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    downloaded[d.digest] += n;
  };
  u.OnExtracted = [&](int64_t n) {
    extracted += n;
    ++extract_calls;
  };
  ASSERT_TRUE(u.Pull(registry::Context{}).ok());
  EXPECT_EQ(downloaded[base::Sha256Digest(layer)], static_cast<int64_t>(layer.size()));
  EXPECT_EQ(extracted, static_cast<int64_t>(big.size() + 16));
  EXPECT_GT(extract_calls, 2);
}

TEST_F(PullTest, WithoutCallbacks) {
  testing::PushSkill(*h_, "pull", "pull-quiet", "2.0.0", tmp_->path());
  Unpacker u = NewUnpacker(Config("pull-quiet", "2.0.0"));
  ASSERT_TRUE(u.Pull(registry::Context{}).ok());
  EXPECT_TRUE(fs::exists(u.cfg().OutputDir + "/SKILL.md"));
}

TEST_F(PullTest, MissingTagStopsAfterPulling) {
  testing::PushSkill(*h_, "pull", "pull-missing", "1.0.0", tmp_->path());
  Unpacker u = NewUnpacker(Config("pull-missing", "9.9.9"));
  Recorder rec;
  rec.Attach(u);
  Status st = u.Pull(registry::Context{});
  EXPECT_EQ(st.message(), "failed to pull artifact: failed to perform \"FetchReference\" on source: " +
                              h_->host() + "/pull/pull-missing:9.9.9: not found");
  EXPECT_EQ(rec.stages, std::vector<std::string>{"pulling"});
  EXPECT_TRUE(fs::is_empty(u.cfg().OutputDir));
}

TEST_F(PullTest, BadRepositoryNameFailsBeforePulling) {
  UnpackerConfig cfg = Config("Upper", "1.0.0");
  Unpacker u = NewUnpacker(cfg);
  Recorder rec;
  rec.Attach(u);
  Status st = u.Pull(registry::Context{});
  EXPECT_EQ(st.message(),
            "failed to create repository: invalid reference: invalid repository \"pull/Upper\"");
  EXPECT_TRUE(rec.stages.empty());
}

// Untitled layers are never extracted, so never downloaded: an artifact of
// only such layers, small or large, fails for want of a layer.
TEST_F(PullTest, UntitledLayers) {
  std::string small = testing::BuildLayer(testing::SkillFiles("x", "1"));
  testing::PushArtifact(*h_, "pull/pull-untitled", "1.0.0", small, {.title = std::nullopt}, tmp_->path());
  Unpacker u = NewUnpacker(Config("pull-untitled", "1.0.0"));
  EXPECT_EQ(u.Pull(registry::Context{}).message(),
            "failed to extract layer: no tar file found in output directory");
  EXPECT_TRUE(fs::is_empty(u.cfg().OutputDir));

  std::string big(4 * 1024 * 1024 + 1, 'b');
  testing::PushArtifact(*h_, "pull/pull-untitled-big", "1.0.0", big, {.title = std::nullopt}, tmp_->path());
  Unpacker u2 = NewUnpacker(Config("pull-untitled-big", "1.0.0"));
  EXPECT_EQ(u2.Pull(registry::Context{}).message(),
            "failed to extract layer: no tar file found in output directory");
}

// The layer extracted is the file the copy wrote for the manifest's titled
// layer, whatever the skill itself holds: an archive at its root that sorts
// first, a folder named like the skill.
TEST_F(PullTest, InstalledTreeIsThePublishedTree) {
  std::string inner = testing::BuildLayer({{"from-assets.txt", 'f', "wrong layer"}});
  std::vector<testing::LayerEntry> files = {{"SKILL.md", 'f', "---\nname: pull-exact\n---\n"},
                                            {"assets.tar.gz", 'f', inner},
                                            {"pull-exact", 'd'},
                                            {"pull-exact/letter.md", 'f', "dear"},
                                            {"a.tgz", 'f', inner}};
  testing::PushArtifact(*h_, "pull/pull-exact", "1.0.0", testing::BuildLayer(files), {.title = "pull-exact"},
                        tmp_->path());
  Unpacker u = NewUnpacker(Config("pull-exact", "1.0.0"));
  Status st = u.Pull(registry::Context{});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Tree(u.cfg().OutputDir), (std::vector<std::string>{"SKILL.md", "a.tgz", "assets.tar.gz",
                                                               "pull-exact/", "pull-exact/letter.md"}));
  EXPECT_EQ(ReadAll(u.cfg().OutputDir + "/assets.tar.gz"), inner);
  // Nothing of the download is left beside the output directory.
  EXPECT_EQ(Tree(tmp_->path() + "/out"),
            (std::vector<std::string>{"pull-exact/", "pull-exact/SKILL.md", "pull-exact/a.tgz",
                                      "pull-exact/assets.tar.gz", "pull-exact/pull-exact/",
                                      "pull-exact/pull-exact/letter.md"}));
}

// Untitled layers beside the skill's are never extracted, so a pull leaves
// them in the registry: five of nearly 4 MiB each (more than the pull may
// hold in memory together) do not stop it.
TEST_F(PullTest, UntitledLayersBesideTheSkillAreLeft) {
  const std::string blob(static_cast<size_t>(kStoreFallbackLimit - 1), 'u');
  testing::LayoutBlob config{"application/vnd.oci.empty.v1+json", "{}", {}};
  const std::string skill = testing::BuildLayer(testing::SkillFiles("pull-many", "1.0.0"));
  std::vector<testing::LayoutBlob> layers = {
      {"application/vnd.agent.skill.content.v1.tar+gzip", skill, {{"org.opencontainers.image.title", "s"}}}};
  std::vector<std::string> blobs{config.data, skill};
  for (char c = 'a'; c < 'f'; ++c) {
    layers.push_back({"application/octet-stream", std::string(blob.size(), c), {}});
    blobs.push_back(layers.back().data);
  }
  std::string layout = tmp_->path() + "/layout";
  testing::WriteOciLayout(layout, "1.0.0", testing::BuildManifest(config, layers), blobs);
  auto copied =
      h_->Skopeo({"copy", "--quiet", "oci:" + layout + ":1.0.0", h_->DockerRef("pull/pull-many:1.0.0")});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  Unpacker u = NewUnpacker(Config("pull-many", "1.0.0"));
  Status st = u.Pull(registry::Context{});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Tree(u.cfg().OutputDir), (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
}

}  // namespace
}  // namespace vex::oci
