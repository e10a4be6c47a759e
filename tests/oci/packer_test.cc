#include "oci/packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "oci/tar_layer.h"
#include "support/process.h"
#include "support/registry_harness.h"

namespace vex::oci {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

// One tar entry as stored, with the PAX records that preceded it.
struct TarEntry {
  std::string name;  // after PAX "path" and the ustar prefix are applied
  char type = 0;
  int64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
  std::string linkname, uname, gname, magic;
  std::map<std::string, std::string> pax;
  std::string data;
};

int64_t Octal(const char* p, size_t n) {
  int64_t v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

std::string CString(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The tar bytes inside a gzip file, through zlib's own gzip decoding (which
// checks the trailer); empty when the file is not one valid gzip member.
std::string Gunzip(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return "";
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return "";
  zs.next_in = reinterpret_cast<Bytef*>(bytes->data());
  zs.avail_in = static_cast<uInt>(bytes->size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0 ? out : "";
}

std::vector<TarEntry> ParseTar(const std::string& tar) {
  std::vector<TarEntry> entries;
  std::map<std::string, std::string> pax;
  size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const char* b = tar.data() + pos;
    if (std::all_of(b, b + 512, [](char c) { return c == 0; })) break;
    TarEntry e;
    e.name = CString(b, 100);
    e.mode = Octal(b + 100, 8);
    e.uid = Octal(b + 108, 8);
    e.gid = Octal(b + 116, 8);
    e.size = Octal(b + 124, 12);
    e.mtime = Octal(b + 136, 12);
    e.type = b[156];
    e.linkname = CString(b + 157, 100);
    e.magic = std::string(b + 257, 8);
    e.uname = CString(b + 265, 32);
    e.gname = CString(b + 297, 32);
    std::string prefix = CString(b + 345, 155);
    if (!prefix.empty()) e.name = prefix + "/" + e.name;
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    EXPECT_EQ(Octal(b + 148, 8), sum) << "checksum of " << e.name;
    pos += 512;
    e.data = tar.substr(pos, static_cast<size_t>(e.size));
    pos += (static_cast<size_t>(e.size) + 511) / 512 * 512;
    if (e.type == 'x') {
      size_t p = 0;
      while (p < e.data.size()) {
        size_t space = e.data.find(' ', p);
        size_t len = std::stoul(e.data.substr(p, space - p));
        std::string rec = e.data.substr(space + 1, len - (space - p) - 2);
        size_t eq = rec.find('=');
        pax[rec.substr(0, eq)] = rec.substr(eq + 1);
        p += len;
      }
      continue;
    }
    e.pax = pax;
    if (pax.count("path")) e.name = pax["path"];
    pax.clear();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<TarEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

std::vector<std::string> TempLayerFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("skill-layer-", 0) == 0) found.push_back(name);
  }
  return found;
}

class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("packer-test-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    skill_ = dir_->path() + "/skill";
    tmp_ = dir_->path() + "/tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    WriteTestFile(skill_ + "/SKILL.md", "---\nname: s\ndescription: d\n---\n# S\n");
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  Packer MakePacker() {
    PackerConfig cfg;
    cfg.SourceDir = skill_;
    cfg.Name = "my-skill";
    cfg.Version = "1.0.0";
    return NewPacker(cfg);
  }

  std::vector<TarEntry> Layer(Packer packer) {
    auto layer = packer.createTarLayer();
    EXPECT_TRUE(layer.ok()) << layer.status().message();
    if (!layer.ok()) return {};
    return ParseTar(Gunzip(layer->file.path()));
  }

  std::optional<base::TempDir> dir_;
  std::string skill_, tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(PackerTest, SkillWithOnlySkillMdHasOneEntry) {
  auto entries = Layer(MakePacker());
  ASSERT_EQ(Names(entries), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(entries[0].type, '0');
  EXPECT_EQ(entries[0].data, "---\nname: s\ndescription: d\n---\n# S\n");
  const char kMagic[] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
  EXPECT_EQ(entries[0].magic, std::string(kMagic, sizeof kMagic));
}

TEST_F(PackerTest, EntriesDepthFirstInByteOrderWithoutGitDirectories) {
  WriteTestFile(skill_ + "/docs/a.md", "a");
  WriteTestFile(skill_ + "/docs/b/c.txt", "c");
  WriteTestFile(skill_ + "/Zeta.txt", "z");
  WriteTestFile(skill_ + "/.hidden", "h");
  WriteTestFile(skill_ + "/.env", "SECRET=1");
  WriteTestFile(skill_ + "/.git/config", "x");
  WriteTestFile(skill_ + "/sub/.git/HEAD", "x");
  WriteTestFile(skill_ + "/sub/deeper/.git/objects/o", "x");
  WriteTestFile(skill_ + "/sub/x.txt", "x");
  WriteTestFile(skill_ + "/other/.git", "gitdir: elsewhere");
  fs::create_directories(skill_ + "/empty");

  auto entries = Layer(MakePacker());
  std::vector<std::string> want = {".env",       ".hidden", "SKILL.md",     "Zeta.txt", "docs",
                                   "docs/a.md",  "docs/b",  "docs/b/c.txt", "empty",    "other",
                                   "other/.git", "sub",     "sub/deeper",   "sub/x.txt"};
  EXPECT_EQ(Names(entries), want);
  for (const auto& e : entries) {
    EXPECT_EQ(e.type, fs::is_directory(skill_ + "/" + e.name) ? '5' : '0') << e.name;
    EXPECT_TRUE(e.pax.empty()) << e.name;
  }
}

TEST_F(PackerTest, HeadersCarryModeOwnerAndRoundedTime) {
  WriteTestFile(skill_ + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((skill_ + "/run.sh").c_str(), 04755), 0);
  WriteTestFile(skill_ + "/up.txt", "up");
  WriteTestFile(skill_ + "/down.txt", "down");
  fs::create_directories(skill_ + "/shared");
  ASSERT_EQ(::chmod((skill_ + "/shared").c_str(), 01777), 0);
  struct timespec up[2] = {{0, UTIME_OMIT}, {1700000000, 600000000}};
  struct timespec down[2] = {{0, UTIME_OMIT}, {1700000000, 400000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (skill_ + "/up.txt").c_str(), up, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (skill_ + "/down.txt").c_str(), down, 0), 0);

  std::map<std::string, TarEntry> by_name;
  for (auto& e : Layer(MakePacker())) by_name[e.name] = e;
  EXPECT_EQ(by_name["run.sh"].mode, 04755);
  EXPECT_EQ(by_name["shared"].mode, 01777);
  EXPECT_EQ(by_name["shared"].size, 0);
  EXPECT_EQ(by_name["up.txt"].mtime, 1700000001);
  EXPECT_EQ(by_name["down.txt"].mtime, 1700000000);
  EXPECT_EQ(by_name["down.txt"].size, 4);
  EXPECT_EQ(by_name["up.txt"].uid, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(by_name["up.txt"].gid, static_cast<int64_t>(::getgid()));
  struct passwd* pw = ::getpwuid(::getuid());
  struct group* gr = ::getgrgid(::getgid());
  EXPECT_EQ(by_name["up.txt"].uname, pw ? pw->pw_name : "");
  EXPECT_EQ(by_name["up.txt"].gname, gr ? gr->gr_name : "");
}

// Under SOURCE_DATE_EPOCH nothing of the machine or the checkout is left
// in a header: times clamped (never moved forward), owners 0 without names,
// modes normalised; the creation annotation is that time.
TEST_F(PackerTest, SourceDateEpochMakesHeadersIndependentOfTheMachine) {
  WriteTestFile(skill_ + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((skill_ + "/run.sh").c_str(), 04775), 0);
  WriteTestFile(skill_ + "/group-writable.txt", "x");
  ASSERT_EQ(::chmod((skill_ + "/group-writable.txt").c_str(), 0664), 0);
  WriteTestFile(skill_ + "/old.txt", "old");
  struct timespec old_time[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (skill_ + "/old.txt").c_str(), old_time, 0), 0);
  fs::create_directories(skill_ + "/dir");
  ASSERT_EQ(::chmod((skill_ + "/dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("run.sh", (skill_ + "/link").c_str()), 0);

  PackerConfig cfg = MakePacker().cfg();
  cfg.SourceDateEpoch = 1500000000;
  std::map<std::string, TarEntry> by_name;
  for (auto& e : Layer(NewPacker(cfg))) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 6u);
  for (const auto& [name, e] : by_name) {
    EXPECT_EQ(e.mtime, name == "old.txt" ? 1000000000 : 1500000000) << name;
    EXPECT_EQ(e.uid, 0) << name;
    EXPECT_EQ(e.gid, 0) << name;
    EXPECT_EQ(e.uname, "") << name;
    EXPECT_EQ(e.gname, "") << name;
  }
  EXPECT_EQ(by_name["run.sh"].mode, 0755);
  EXPECT_EQ(by_name["group-writable.txt"].mode, 0644);
  EXPECT_EQ(by_name["dir"].mode, 0755);
  EXPECT_EQ(by_name["link"].mode, 0777);
  EXPECT_EQ(NewPacker(cfg).manifestAnnotations()["org.opencontainers.image.created"], "2017-07-14T02:40:00Z");

  // The listing a dry run shows is the layer's own view of the same entries.
  LayerCallbacks options;
  options.source_date_epoch = cfg.SourceDateEpoch;
  auto listed = ListSkillLayer(skill_, options);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), by_name.size());
  for (const PackedEntry& e : *listed) {
    const TarEntry& stored = by_name[e.path];
    EXPECT_EQ(e.type, stored.type) << e.path;
    EXPECT_EQ(e.mode, stored.mode) << e.path;
    EXPECT_EQ(e.size, stored.size) << e.path;
    EXPECT_EQ(e.linkname, stored.linkname) << e.path;
  }
}

// Two copies of one tree made at different times, with other owners' bits
// and times on their files, pack to the same bytes under SOURCE_DATE_EPOCH.
TEST_F(PackerTest, SourceDateEpochGivesOneLayerForTwoCopies) {
  WriteTestFile(skill_ + "/docs/a.md", "a");
  WriteTestFile(skill_ + "/bin/tool", "#!/bin/sh\n", 0755);
  const std::string copy = dir_->path() + "/copy";
  fs::copy(skill_, copy, fs::copy_options::recursive);
  struct timespec later[2] = {{0, UTIME_OMIT}, {1900000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/docs/a.md").c_str(), later, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/docs").c_str(), later, 0), 0);
  ASSERT_EQ(::chmod((copy + "/docs/a.md").c_str(), 0664), 0);
  auto digest = [&](const std::string& dir, std::optional<int64_t> epoch) {
    PackerConfig cfg = MakePacker().cfg();
    cfg.SourceDir = dir;
    cfg.SourceDateEpoch = epoch;
    auto layer = NewPacker(cfg).createTarLayer();
    EXPECT_TRUE(layer.ok()) << layer.status().message();
    return layer.ok() ? layer->digest : std::string();
  };
  EXPECT_EQ(digest(skill_, 1600000000), digest(copy, 1600000000));
  EXPECT_NE(digest(skill_, std::nullopt), digest(copy, std::nullopt));
}

// .skillignore: what it leaves out is not in the layer; the file itself
// never is; SKILL.md always is.
TEST_F(PackerTest, SkillignoreLeavesEntriesOut) {
  WriteTestFile(skill_ + "/.skillignore", "*.md\n!docs/keep.md\nnotes/\n/tests/fixtures/\n**/*.tmp\n.env\n");
  WriteTestFile(skill_ + "/docs/keep.md", "k");
  WriteTestFile(skill_ + "/docs/drop.md", "d");
  WriteTestFile(skill_ + "/notes/n.txt", "n");
  WriteTestFile(skill_ + "/tests/fixtures/f.json", "{}");
  WriteTestFile(skill_ + "/tests/unit.py", "u");
  WriteTestFile(skill_ + "/a/b/c.tmp", "t");
  WriteTestFile(skill_ + "/a/b/c.txt", "t");
  WriteTestFile(skill_ + "/.env", "SECRET=1");
  EXPECT_EQ(Names(Layer(MakePacker())), (std::vector<std::string>{"SKILL.md", "a", "a/b", "a/b/c.txt", "docs",
                                                                  "docs/keep.md", "tests", "tests/unit.py"}));

  WriteTestFile(skill_ + "/.skillignore", std::string(70000, '#'));
  auto refused = MakePacker().createTarLayer();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().rfind("failed to read .skillignore: ", 0), 0u)
      << refused.status().message();
}

TEST_F(PackerTest, SymlinksAreStoredAsLinksAndSpecialFilesSkipped) {
  WriteTestFile(dir_->path() + "/secret.txt", "TOP-SECRET-BYTES");
  ASSERT_EQ(::symlink((dir_->path() + "/secret.txt").c_str(), (skill_ + "/leak").c_str()), 0);
  ASSERT_EQ(::symlink("missing-target", (skill_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("..", (skill_ + "/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((skill_ + "/pipe").c_str(), 0644), 0);

  Packer packer = MakePacker();
  std::vector<std::string> warnings;
  packer.OnWarning = [&](const std::string& w) { warnings.push_back(w); };
  auto layer = packer.createTarLayer();
  ASSERT_TRUE(layer.ok()) << layer.status().message();
  std::string tar = Gunzip(layer->file.path());
  EXPECT_EQ(tar.find("TOP-SECRET-BYTES"), std::string::npos);
  auto entries = ParseTar(tar);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"SKILL.md", "dangling", "leak", "up"}));
  for (const auto& e : entries) {
    if (e.name == "SKILL.md") continue;
    EXPECT_EQ(e.type, '2') << e.name;
    EXPECT_EQ(e.size, 0) << e.name;
  }
  EXPECT_EQ(entries[2].linkname, dir_->path() + "/secret.txt");
  EXPECT_EQ(entries[1].linkname, "missing-target");
  // Only the regular file counts as a file of the layer, as extraction
  // creates only that.
  EXPECT_EQ(layer->files, 1);
  EXPECT_EQ(layer->file_bytes, entries[0].size);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("pipe"), std::string::npos);
}

TEST_F(PackerTest, LongAndNonASCIINamesUsePaxOnlyWhenUstarCannotHoldThem) {
  std::string long_leaf(150, 'l');
  std::string split_dir(60, 'd'), split_file(60, 'f');
  WriteTestFile(skill_ + "/" + long_leaf, "1");
  WriteTestFile(skill_ + "/" + split_dir + "/" + split_file, "2");
  WriteTestFile(skill_ + "/caf\xc3\xa9.md", "3");

  std::map<std::string, TarEntry> by_name;
  for (auto& e : Layer(MakePacker())) by_name[e.name] = e;
  ASSERT_EQ(by_name.count(long_leaf), 1u);
  EXPECT_EQ(by_name[long_leaf].pax, (std::map<std::string, std::string>{{"path", long_leaf}}));
  EXPECT_EQ(by_name[long_leaf].data, "1");
  ASSERT_EQ(by_name.count(split_dir + "/" + split_file), 1u);
  EXPECT_TRUE(by_name[split_dir + "/" + split_file].pax.empty());
  ASSERT_EQ(by_name.count("caf\xc3\xa9.md"), 1u);
  EXPECT_EQ(by_name["caf\xc3\xa9.md"].pax.count("path"), 1u);
}

TEST_F(PackerTest, GzipHeaderHasNoNameNoTimeAndDigestMatchesFile) {
  WriteTestFile(skill_ + "/big.txt", std::string(300000, 'a'));
  auto layer = MakePacker().createTarLayer();
  ASSERT_TRUE(layer.ok());
  auto bytes = base::ReadFile(layer->file.path());
  ASSERT_TRUE(bytes.ok());
  ASSERT_GT(bytes->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]), 0x8b);
  EXPECT_EQ((*bytes)[3], 0) << "flags: no name, no comment, no extra";
  EXPECT_EQ(bytes->substr(4, 4), std::string(4, '\0')) << "no modification time";
  EXPECT_EQ(layer->digest, base::Sha256Digest(*bytes));
  EXPECT_EQ(layer->size, static_cast<int64_t>(bytes->size()));
  EXPECT_LT(bytes->size(), 10000u);  // compressed
  // The same tree packs to the same bytes.
  auto again = MakePacker().createTarLayer();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->digest, layer->digest);
}

// A tree gives the same layer however many threads compress it, and the
// layer is one gzip member that zlib reads back to the tar stream.
TEST_F(PackerTest, LayerDigestDoesNotDependOnThreads) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
    big += "line " + std::to_string(static_cast<int64_t>(i) * 7919 % 10007) + "\n";
  WriteTestFile(skill_ + "/data/big.txt", big);
  WriteTestFile(skill_ + "/data/small.txt", "small");
  auto layer_with = [&](int threads) {
    auto file = base::ScopedTempFile::Create("skill-layer-", ".tar.gz");
    EXPECT_TRUE(file.ok());
    LayerCallbacks callbacks;
    callbacks.threads = threads;
    auto written = WriteSkillLayer(skill_, file->fd(), callbacks);
    EXPECT_TRUE(written.ok()) << written.status().message();
    EXPECT_EQ(Gunzip(file->path()).size() % 512, 0u) << "a whole tar stream";
    return written.ok() ? written->digest : std::string();
  };
  const std::string one = layer_with(1);
  EXPECT_EQ(layer_with(2), one);
  EXPECT_EQ(layer_with(5), one);
  auto entries = Layer(MakePacker());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].data, big);
}

// Packing reports the bytes of file content as it reads them.
TEST_F(PackerTest, PackedBytesAreReported) {
  WriteTestFile(skill_ + "/data/big.bin", std::string(700 * 1024, 'b'));
  WriteTestFile(skill_ + "/empty.txt", "");
  Packer packer = MakePacker();
  int64_t packed = 0;
  int calls = 0;
  packer.OnPacked = [&](int64_t n) {
    packed += n;
    ++calls;
  };
  ASSERT_TRUE(packer.createTarLayer().ok());
  const int64_t skill_md = static_cast<int64_t>(fs::file_size(skill_ + "/SKILL.md"));
  EXPECT_EQ(packed, 700 * 1024 + skill_md);
  EXPECT_GE(calls, 3);  // the big file in more than one read
}

// Where unnamed files are not supported, the layer is a named 0600 file in
// the temporary directory, removed with its owner.
TEST_F(PackerTest, NamedTempFileFallback) {
  std::string path;
  {
    auto file = base::ScopedTempFile::CreateNamed("skill-layer-", ".tar.gz");
    ASSERT_TRUE(file.ok()) << file.status().message();
    EXPECT_TRUE(file->named());
    path = file->path();
    std::string name = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp_));
    EXPECT_EQ(name.rfind("skill-layer-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 7), ".tar.gz");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(base::WriteAll(file->fd(), "abc").ok());
    ASSERT_TRUE(file->DoneWriting().ok());
    EXPECT_EQ(base::ReadFile(path).value(), "abc");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());
}

TEST_F(PackerTest, TempFileIsPrivateAndRemovedOnEveryPath) {
  {
    // On a file system with O_TMPFILE (this one) the layer has no name, so
    // nothing can be left behind even by SIGKILL; it is read through its
    // descriptor's /proc entry.
    auto layer = MakePacker().createTarLayer();
    ASSERT_TRUE(layer.ok());
    EXPECT_FALSE(layer->file.named());
    EXPECT_EQ(layer->file.path(), "/proc/self/fd/" + std::to_string(layer->file.fd()));
    EXPECT_TRUE(fs::is_empty(tmp_));
    struct stat st {};
    ASSERT_EQ(::stat(layer->file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, layer->size);
    auto bytes = base::ReadFile(layer->file.path());
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(base::Sha256Digest(*bytes), layer->digest);
  }
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());

  if (::geteuid() != 0) {  // root reads anything
    WriteTestFile(skill_ + "/locked.txt", "x");
    ASSERT_EQ(::chmod((skill_ + "/locked.txt").c_str(), 0), 0);
    auto failed = MakePacker().createTarLayer();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.status().message().find("locked.txt"), std::string::npos);
    EXPECT_TRUE(TempLayerFiles(tmp_).empty());
    ::chmod((skill_ + "/locked.txt").c_str(), 0644);
  }

  {
    // A tree deeper than PATH_MAX fails the walk for every user, root included.
    std::string deep = skill_ + "/deep";
    fs::create_directories(deep);
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(250, 'p');
    for (int i = 0; i < 20 && fd >= 0; ++i) {
      ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
      int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto failed = MakePacker().createTarLayer();
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(TempLayerFiles(tmp_).empty());
    testing::RunProcess({"rm", "-rf", deep});  // rm copes with paths beyond PATH_MAX
  }

  setenv("TMPDIR", (dir_->path() + "/no-such-dir").c_str(), 1);
  auto no_tmp = MakePacker().createTarLayer();
  ASSERT_FALSE(no_tmp.ok());
  EXPECT_EQ(no_tmp.status().message().rfind("failed to create temp file: ", 0), 0u);
}

TEST_F(PackerTest, TempFileRemovedWhenProcessIsInterrupted) {
  // A child creates the layer, then kills itself with SIGTERM while the
  // layer file exists.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto layer = MakePacker().createTarLayer();
    if (!layer.ok()) _exit(3);
    ::raise(SIGTERM);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());
}

TEST_F(PackerTest, SourceChecks) {
  WriteTestFile(dir_->path() + "/plain", "x");
  fs::create_directories(dir_->path() + "/no-skill-md");
  fs::create_directories(dir_->path() + "/md-is-dir/SKILL.md");
  ASSERT_EQ(::symlink(skill_.c_str(), (dir_->path() + "/link").c_str()), 0);
  struct Case {
    std::string dir;
    std::string want_prefix;  // empty: passes
  };
  std::string d = dir_->path();
  for (const Case& c : {Case{d + "/missing", "source directory does not exist: "},
                        Case{d + "/plain", "source path is not a directory: " + d + "/plain"},
                        Case{d + "/no-skill-md", "SKILL.md not found in " + d + "/no-skill-md"},
                        Case{d + "/md-is-dir", ""}, Case{d + "/link", ""}}) {
    PackerConfig cfg;
    cfg.SourceDir = c.dir;
    base::Status st = NewPacker(cfg).validateSource();
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st.ok()) << c.dir << ": " << st.message();
    } else {
      EXPECT_EQ(st.message().rfind(c.want_prefix, 0), 0u) << st.message();
    }
  }
  // A source directory reached through a link is packed through the link.
  PackerConfig cfg;
  cfg.SourceDir = d + "/link";
  EXPECT_EQ(Names(Layer(NewPacker(cfg))), std::vector<std::string>{"SKILL.md"});
}

TEST_F(PackerTest, ManifestAnnotationsFromFrontmatter) {
  struct Case {
    std::string skill_md;
    std::map<std::string, std::string> want;  // beyond name, version, created
  };
  const std::string kCompat = "org.agent.skill.compatibility";
  const Case cases[] = {
      {"# no frontmatter\n", {}},
      {"---\nname: x\ndescription: Does <things> & more\nlicense: MIT\n---\n",
       {{"org.agent.skill.description", "Does <things> & more"}, {"org.agent.skill.license", "MIT"}}},
      {"---\ncompatibility:\n  - a<b\n  - c\n---\n", {{kCompat, "[\"a\\u003cb\",\"c\"]"}}},
      {"---\ncompatibility: []\n---\n", {}},
      // The one-line forms of the public skill format keep every annotation.
      {"---\nname: x\ndescription: d\ncompatibility: Requires Git, Python 3.11+\nallowed-tools: Bash "
       "Read\n---\n",
       {{"org.agent.skill.description", "d"}, {kCompat, "[\"Requires Git, Python 3.11+\"]"}}},
      {"---\nmetadata:\n  author: Jane\n  team: x\n---\n", {{"org.agent.skill.author", "Jane"}}},
      {"---\nmetadata:\n  author: 42\n---\n", {}},
      {"---\nmetadata:\n  author: [a]\n---\n", {}},
      {"---\nname: [unclosed\n---\n", {}},
      // Only the first MiB of SKILL.md is read: frontmatter there counts
      // however long the rest is; one that does not close there is none.
      {"---\ndescription: d\n---\n" + std::string(3 << 20, 'x'), {{"org.agent.skill.description", "d"}}},
      {"---\ndescription: d\nbody: " + std::string(3 << 20, 'x') + "\n---\n", {}},
  };
  for (const Case& c : cases) {
    WriteTestFile(skill_ + "/SKILL.md", c.skill_md);
    auto got = MakePacker().manifestAnnotations();
    ASSERT_EQ(got.count("org.opencontainers.image.created"), 1u);
    const std::string created = got["org.opencontainers.image.created"];
    EXPECT_EQ(created.size(), 20u) << created;
    EXPECT_EQ(created.back(), 'Z');
    std::map<std::string, std::string> want = c.want;
    want["org.agent.skill.name"] = "my-skill";
    want["org.agent.skill.version"] = "1.0.0";
    want["org.opencontainers.image.created"] = created;
    EXPECT_EQ(got, want) << c.skill_md.substr(0, 80);
  }
}

// ---------------------------------------------------------------------------
// Push against a real registry.

class PackerPushTest : public PackerTest {
 protected:
  void SetUp() override {
    // Started before TMPDIR points into this test's directory.
    harness_ = &testing::RegistryHarness::Shared();
    PackerTest::SetUp();
    setenv("SSL_CERT_FILE", harness_->ca_file().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }

  Packer RegistryPacker(const std::string& name, const std::string& password) {
    PackerConfig cfg;
    cfg.SourceDir = skill_;
    cfg.Registry = harness_->host();
    cfg.Namespace = "packer";
    cfg.Name = name;
    cfg.Version = "1.0.0";
    cfg.Username = harness_->username();
    cfg.Password = password;
    cfg.CLIVersion = "1.0.0-test";
    return NewPacker(cfg);
  }

  testing::RegistryHarness* harness_ = nullptr;
};

TEST_F(PackerPushTest, PushStoresArtifactAndSkipsKnownBlobs) {
  WriteTestFile(skill_ + "/docs/a.md", "hello");
  std::vector<std::string> stages;
  std::vector<std::string> transferred;
  std::mutex mu;
  Packer packer = RegistryPacker("push-once", harness_->password());
  packer.OnStage = [&](const std::string& s) { stages.push_back(s); };
  packer.OnProgress = [&](const registry::Descriptor& d) {
    std::lock_guard<std::mutex> lock(mu);
    transferred.push_back(d.media_type);
  };
  auto digest = packer.Push(registry::Context{});
  ASSERT_TRUE(digest.ok()) << digest.status().message();
  EXPECT_EQ(stages, (std::vector<std::string>{"validating", "packaging", "pushing", "done"}));
  ASSERT_EQ(transferred.size(), 3u);
  EXPECT_EQ(transferred.back(), "application/vnd.oci.image.manifest.v1+json");

  auto raw = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("packer/push-once:1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  std::string bytes = raw.out;
  if (base::Sha256Digest(bytes) != *digest && !bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  EXPECT_EQ(base::Sha256Digest(bytes), *digest);
  auto manifest = base::json::Parse(bytes);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ((*manifest)["artifactType"], "application/vnd.agent.skill.v1+json");
  EXPECT_EQ((*manifest)["layers"][0]["annotations"]["org.opencontainers.image.title"], "push-once");
  EXPECT_EQ((*manifest)["annotations"]["org.agent.skill.description"], "d");
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());

  EXPECT_TRUE(packer.Outcome().uploaded);
  EXPECT_EQ(packer.Outcome().previous, "");

  // Unchanged tree: the tag already names this content; nothing travels.
  transferred.clear();
  auto second = packer.Push(registry::Context{});
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(*second, *digest);
  EXPECT_TRUE(transferred.empty());
  EXPECT_FALSE(packer.Outcome().uploaded);
  EXPECT_EQ(packer.Outcome().previous, *digest);
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());
}

// A version tag names one content: other content is refused before any
// upload unless replaced on purpose; "latest" moves.
TEST_F(PackerPushTest, VersionWithOtherContentIsRefusedUnlessReplaced) {
  Packer first = RegistryPacker("one-content", harness_->password());
  auto published = first.Push(registry::Context{});
  ASSERT_TRUE(published.ok()) << published.status().message();

  WriteTestFile(skill_ + "/new.txt", "new");
  Packer other = RegistryPacker("one-content", harness_->password());
  std::vector<std::string> transferred;
  std::mutex mu;
  other.OnProgress = [&](const registry::Descriptor& d) {
    std::lock_guard<std::mutex> lock(mu);
    transferred.push_back(d.media_type);
  };
  auto refused = other.Push(registry::Context{});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(ErrVersionPublished()));
  EXPECT_EQ(refused.status().message(),
            "version 1.0.0 is already published with other content (" + *published + ")");
  EXPECT_EQ(other.Outcome().previous, *published);
  EXPECT_TRUE(transferred.empty());
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());

  PackerConfig cfg = other.cfg();
  cfg.Replace = true;
  Packer replace = NewPacker(cfg);
  auto replaced = replace.Push(registry::Context{});
  ASSERT_TRUE(replaced.ok()) << replaced.status().message();
  EXPECT_NE(*replaced, *published);
  EXPECT_TRUE(replace.Outcome().uploaded);
  EXPECT_EQ(replace.Outcome().previous, *published);

  cfg.Replace = false;
  cfg.Version = "latest";
  auto latest = NewPacker(cfg).Push(registry::Context{});
  ASSERT_TRUE(latest.ok()) << latest.status().message();
  WriteTestFile(skill_ + "/new.txt", "newer");
  Packer moving = NewPacker(cfg);
  auto moved = moving.Push(registry::Context{});
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  EXPECT_NE(*moved, *latest);
  EXPECT_EQ(moving.Outcome().previous, *latest);
  EXPECT_TRUE(moving.Outcome().uploaded);
}

// The same tree from a copy with other file times: another layer digest,
// the same content, so nothing is uploaded and the tag stays.
TEST_F(PackerPushTest, SameContentFromAnotherCheckoutIsNotUploaded) {
  WriteTestFile(skill_ + "/bin/tool", "#!/bin/sh\n", 0755);
  Packer first = RegistryPacker("same-content", harness_->password());
  auto published = first.Push(registry::Context{});
  ASSERT_TRUE(published.ok()) << published.status().message();

  const std::string copy = dir_->path() + "/checkout";
  fs::copy(skill_, copy, fs::copy_options::recursive);
  struct timespec later[2] = {{0, UTIME_OMIT}, {1900000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/SKILL.md").c_str(), later, 0), 0);
  PackerConfig cfg = first.cfg();
  cfg.SourceDir = copy;
  Packer again = NewPacker(cfg);
  auto layer = again.createTarLayer();
  ASSERT_TRUE(layer.ok());
  auto first_layer = first.createTarLayer();
  ASSERT_TRUE(first_layer.ok());
  ASSERT_NE(layer->digest, first_layer->digest);  // other bytes
  auto same = again.Push(registry::Context{});
  ASSERT_TRUE(same.ok()) << same.status().message();
  EXPECT_EQ(*same, *published);
  EXPECT_FALSE(again.Outcome().uploaded);

  // An execute bit is content.
  ASSERT_EQ(::chmod((copy + "/bin/tool").c_str(), 0644), 0);
  auto exec_changed = NewPacker(cfg).Push(registry::Context{});
  ASSERT_FALSE(exec_changed.ok());
  EXPECT_TRUE(exec_changed.status().Is(ErrVersionPublished()));
}

TEST_F(PackerPushTest, FailedTransferLeavesNoTempFile) {
  std::vector<std::string> stages;
  Packer packer = RegistryPacker("refused", "wrong-password");
  packer.OnStage = [&](const std::string& s) { stages.push_back(s); };
  auto digest = packer.Push(registry::Context{});
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.status().message().rfind("failed to push to registry: failed to perform ", 0), 0u)
      << digest.status().message();
  EXPECT_EQ(stages, (std::vector<std::string>{"validating", "packaging", "pushing"}));
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());
}

TEST_F(PackerPushTest, EmptyVersionFailsAtLocalTag) {
  PackerConfig cfg;
  cfg.SourceDir = skill_;
  cfg.Name = "x";
  auto digest = NewPacker(cfg).Push(registry::Context{});
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.status().message(), "failed to tag manifest: missing reference");
  EXPECT_TRUE(TempLayerFiles(tmp_).empty());
}

}  // namespace
}  // namespace vex::oci
