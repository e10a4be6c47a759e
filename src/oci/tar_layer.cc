#include "oci/tar_layer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/dir_walk.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "oci/gzip_writer.h"
#include "oci/tar_writer.h"
#include "skill/ignore.h"

namespace vex::oci {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

// ---------------------------------------------------------------------------
// The layer file: the compressed stream, hashed and counted on its way in.

class LayerOutput {
 public:
  explicit LayerOutput(int fd) : fd_(fd) {}

  base::Status Write(std::string_view bytes) {
    base::Status st = base::WriteAll(fd_, bytes);
    if (!st.ok()) return st.Wrap("failed to write layer");
    hash_.Update(bytes.data(), bytes.size());
    size_ += static_cast<int64_t>(bytes.size());
    return base::Status::OK();
  }

  LayerDigest Digest() {
    LayerDigest d;
    d.digest = "sha256:" + hash_.HexDigest();
    d.size = size_;
    return d;
  }

 private:
  int fd_;
  base::Sha256 hash_;
  int64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// The directory walk.

// Writes the entries into a tar stream, or, without one, only lists them.
class LayerBuilder {
 public:
  LayerBuilder(TarWriter* tar, const LayerCallbacks& callbacks)
      : tar_(tar), callbacks_(callbacks), buf_(tar != nullptr ? kReadChunk : 0) {}

  // Every entry below root, each directory before its contents, without
  // what the skill's .skillignore leaves out.
  base::Status Walk(const std::string& root) {
    auto rules = skill::IgnoreRules::Load(root);
    if (!rules.ok()) return rules.status();
    base::TreeWalkOptions options;
    options.leave_out = [&rules](const base::TreeEntry& e) {
      return rules->LeavesOut(e.rel, S_ISDIR(e.st.st_mode));
    };
    return base::WalkTree(root, options, [this](const base::TreeEntry& e) { return Add(e); });
  }

  std::vector<PackedEntry> TakeListed() { return std::move(listed_); }
  // The regular files written, and their bytes.
  int64_t files() const { return files_; }
  int64_t file_bytes() const { return file_bytes_; }

 private:
  base::Status Add(const base::TreeEntry& e) {
    if (S_ISDIR(e.st.st_mode)) return Put(MakeHeader(e.rel, '5', e.st, 0, ""));
    if (S_ISREG(e.st.st_mode)) {
      if (tar_ == nullptr) return Put(MakeHeader(e.rel, '0', e.st, e.st.st_size, ""));
      return WriteFile(e.path, e.rel);
    }
    if (S_ISLNK(e.st.st_mode)) {
      auto target = ReadLink(e.path, e.st);
      if (!target.ok()) return target.status();
      return Put(MakeHeader(e.rel, '2', e.st, 0, *target));
    }
    if (callbacks_.on_skip) callbacks_.on_skip(e.rel);
    return base::Status::OK();
  }

  // A header without content: written, or listed.
  base::Status Put(const TarHeader& h) {
    if (tar_ != nullptr) return tar_->WriteHeader(h);
    listed_.push_back(PackedEntry{h.name, h.type, h.mode, h.size, h.linkname});
    return base::Status::OK();
  }

  static base::Result<std::string> ReadLink(const std::string& path, const struct stat& st) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return base::ErrnoStatus("readlink", path, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  // The file is opened without following a link and described by fstat of
  // the open descriptor, so header and content come from the same file.
  base::Status WriteFile(const std::string& path, const std::string& entry_name) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return base::ErrnoStatus("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return base::Status::IOError(path + ": changed while packing");
    VEX_RETURN_IF_ERROR(tar_->WriteHeader(MakeHeader(entry_name, '0', st, st.st_size, "")));
    int64_t left = st.st_size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf_.size())));
      ssize_t n = ::read(fd.get(), buf_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoStatus("read", path, errno);
      }
      if (n == 0) return base::Status::IOError(path + ": file shrank while packing");
      VEX_RETURN_IF_ERROR(tar_->WriteData(std::string_view(buf_.data(), static_cast<size_t>(n))));
      left -= n;
      if (callbacks_.on_packed) callbacks_.on_packed(n);
    }
    VEX_RETURN_IF_ERROR(tar_->Pad(st.st_size));
    ++files_;
    file_bytes_ += st.st_size;
    base::Status closed = fd.Close();
    if (!closed.ok()) return base::Status::IOError(path + ": " + closed.message());
    return base::Status::OK();
  }

  TarHeader MakeHeader(const std::string& name, char type, const struct stat& st, int64_t size,
                       const std::string& linkname) {
    TarHeader h;
    h.name = name;
    h.type = type;
    h.mode = static_cast<int64_t>(st.st_mode & 07777);
    h.uid = static_cast<int64_t>(st.st_uid);
    h.gid = static_cast<int64_t>(st.st_gid);
    h.size = size;
    h.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    h.linkname = linkname;
    if (callbacks_.source_date_epoch) {
      h.mtime = std::min(h.mtime, *callbacks_.source_date_epoch);
      h.uid = 0;
      h.gid = 0;
      h.mode = type == '2' ? 0777 : (type == '5' || (h.mode & 0111) != 0) ? 0755 : 0644;
      return h;
    }
    h.uname = UserName(st.st_uid);
    h.gname = GroupName(st.st_gid);
    return h;
  }

  const std::string& UserName(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) name = pw.pw_name;
    return users_.emplace(uid, std::move(name)).first->second;
  }

  const std::string& GroupName(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    struct group gr {};
    struct group* result = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &result) == 0 && result != nullptr) name = gr.gr_name;
    return groups_.emplace(gid, std::move(name)).first->second;
  }

  TarWriter* tar_;  // null: only list
  const LayerCallbacks& callbacks_;
  std::vector<char> buf_;
  std::vector<PackedEntry> listed_;
  int64_t files_ = 0;
  int64_t file_bytes_ = 0;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

base::Status CheckSourceDir(const std::string& source_dir) {
  struct stat st {};
  if (::stat(source_dir.c_str(), &st) != 0) return base::ErrnoStatus("stat", source_dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Status::Invalid(source_dir + ": not a directory");
  return base::Status::OK();
}

std::string WalkRoot(const std::string& source_dir) {
  std::string root = source_dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

base::Result<LayerDigest> WriteSkillLayer(const std::string& source_dir, int fd,
                                          const LayerCallbacks& callbacks) {
  VEX_RETURN_IF_ERROR(CheckSourceDir(source_dir));
  LayerOutput out(fd);
  GzipWriter gzip([&out](std::string_view bytes) { return out.Write(bytes); },
                  GzipWriter::Options{.threads = callbacks.threads});
  TarWriter tar([&gzip](std::string_view bytes) { return gzip.Write(bytes); });
  LayerBuilder builder(&tar, callbacks);
  VEX_RETURN_IF_ERROR(builder.Walk(WalkRoot(source_dir)));
  VEX_RETURN_IF_ERROR(tar.Close());
  VEX_RETURN_IF_ERROR(gzip.Close());
  LayerDigest written = out.Digest();
  written.files = builder.files();
  written.file_bytes = builder.file_bytes();
  return written;
}

base::Result<std::vector<PackedEntry>> ListSkillLayer(const std::string& source_dir,
                                                      const LayerCallbacks& callbacks) {
  VEX_RETURN_IF_ERROR(CheckSourceDir(source_dir));
  LayerBuilder builder(nullptr, callbacks);
  VEX_RETURN_IF_ERROR(builder.Walk(WalkRoot(source_dir)));
  return builder.TakeListed();
}

}  // namespace vex::oci
